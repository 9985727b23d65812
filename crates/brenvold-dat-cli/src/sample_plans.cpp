// The sample archives' plans.
#include "sample_plans.hpp"

#include <algorithm>
#include <string>

#include "brenvold_dat/file_type/region.hpp"

namespace brenvold_dat::cli {

std::vector<std::uint8_t> make_content(const PlannedFile& f, std::uint64_t seed) {
    Rng rng(file_seed(seed, f.id));
    switch (f.content) {
        case Content::Text: return text_content(f.size, rng);
        case Content::Records: return record_content(f.size, rng);
        case Content::Noise: return noise_content(f.size, rng);
        case Content::RegionRecord: return region_content(f.id, rng, 3, std::max(f.size, 3u));
        case Content::LandBlock: return landblock_content(rng);
    }
    return {};
}

namespace {

void stamp(PlannedFile& f, Rng& rng) {
    f.timestamp = 1'000'000'000u + rng.below(300'000'000u);
    f.version = rng.between(1, 12);
}

Plan small_plan(std::uint64_t seed) {
    Rng rng(seed);
    Plan plan;
    plan.version_string = "sample-small";
    auto add = [&](std::uint32_t id, Content content, std::uint32_t size, bool compressed, bool scattered = false) {
        PlannedFile f{id, content, size, compressed, scattered};
        stamp(f, rng);
        plan.files.push_back(f);
    };
    add(0x13000001, Content::RegionRecord, 8, false);
    add(0x13000002, Content::RegionRecord, 8, true);
    add(0x13000003, Content::RegionRecord, 8, false, true);
    add(0x13000004, Content::RegionRecord, 8, true, true);
    add(0x01000001, Content::Records, 700, false);
    add(0x01000002, Content::Records, 4100, true);
    add(0x01000003, Content::Records, 2500, true, true);
    add(0x06000001, Content::Noise, 1500, false);
    add(0x06000002, Content::Noise, 5000, false, true);
    add(0x06000003, Content::Noise, 300, true);
    add(0x0E000001, Content::Text, 300, false);
    add(0x0E000002, Content::Text, 0, false);
    add(0x22000001, Content::Text, 6000, true);
    add(0x31000001, Content::Text, 1020, false);  // exactly one block's payload
    return plan;
}

struct TypeMix {
    std::uint8_t type;
    std::uint32_t count;
    Content content;
    std::uint32_t min_size, max_size;
    double compressed;  // fraction stored compressed
};

// A client portal archive in miniature: object types in the proportions such archives have,
// sizes spread log-uniformly per type, textures and sounds stored as they are (they do not
// compress), meshes, tables and texts mostly compressed.
Plan portal_plan(std::uint64_t seed) {
    static constexpr TypeMix kMix[] = {
        {0x01, 9000, Content::Records, 200, 60000, 0.9},   {0x02, 2500, Content::Records, 100, 8000, 0.8},
        {0x03, 1500, Content::Records, 1000, 200000, 0.9}, {0x04, 400, Content::Noise, 2048, 2048, 0.0},
        {0x05, 2500, Content::Records, 20, 100, 0.0},      {0x06, 4000, Content::Noise, 500, 250000, 0.08},
        {0x08, 3000, Content::Records, 20, 80, 0.0},       {0x0A, 600, Content::Noise, 5000, 150000, 0.0},
        {0x0D, 600, Content::Records, 2000, 100000, 0.8},  {0x0E, 50, Content::Text, 100, 50000, 0.5},
        {0x0F, 200, Content::Records, 100, 2000, 0.5},     {0x13, 300, Content::RegionRecord, 33, 33, 0.5},
        {0x20, 400, Content::Records, 100, 5000, 0.7},     {0x22, 100, Content::Text, 500, 20000, 1.0},
        {0x23, 300, Content::Text, 1000, 100000, 1.0},     {0x31, 300, Content::Text, 200, 30000, 0.9},
        {0x32, 800, Content::Records, 100, 300, 0.5},      {0x33, 1500, Content::Records, 100, 2000, 0.6},
        {0x34, 300, Content::Records, 200, 3000, 0.5},
    };
    Rng rng(seed);
    Plan plan;
    plan.version_string = "sample-portal";
    for (const TypeMix& mix : kMix) {
        std::uint32_t id = static_cast<std::uint32_t>(mix.type) << 24;
        for (std::uint32_t i = 0; i < mix.count; ++i) {
            id += 1 + (rng.chance(0.1) ? rng.below(64) : 0);  // ids with gaps, as numbering leaves them
            PlannedFile f{id, mix.content, rng.log_between(std::max(mix.min_size, 1u), std::max(mix.max_size, 1u)),
                          rng.chance(mix.compressed), rng.chance(0.1)};
            stamp(f, rng);
            plan.files.push_back(f);
        }
    }
    // Stored in a shuffled order, so that types interleave in the archive as they do in one
    // that grew by patches.
    for (std::size_t i = plan.files.size() - 1; i > 0; --i) std::swap(plan.files[i], plan.files[rng.next() % (i + 1)]);
    return plan;
}

// A cell archive in miniature: per landblock (x, y) its landblock file 0xXXYYFFFF, often an
// info file 0xXXYYFFFE, and its cells 0xXXYY0100 upwards, all small, in 256-byte blocks.
// Landblock column 0x13 is left out: its ids would have the Region file type.
Plan cell_plan(std::uint64_t seed) {
    Rng rng(seed);
    Plan plan;
    plan.block_size = 256;
    plan.dataset = 2;
    plan.version_string = "sample-cell";
    plan.files.reserve(1'000'000);
    for (std::uint32_t x = 0; x < 256; ++x) {
        if (x == kRegionFileType) continue;
        for (std::uint32_t y = 0; y < 256; ++y) {
            const std::uint32_t block = (x << 24) | (y << 16);
            PlannedFile land{block | 0xFFFFu, Content::LandBlock, 0, false, false};
            stamp(land, rng);
            plan.files.push_back(land);
            if (rng.chance(0.6)) {
                PlannedFile info{block | 0xFFFEu, Content::Records, rng.log_between(20, 400), rng.chance(0.5)};
                stamp(info, rng);
                plan.files.push_back(info);
            }
            const std::uint32_t cells = rng.below(28);
            for (std::uint32_t c = 0; c < cells; ++c) {
                PlannedFile cell{block | (0x0100u + c), Content::Records, rng.log_between(40, 600), rng.chance(0.3),
                                 rng.chance(0.05)};
                stamp(cell, rng);
                plan.files.push_back(cell);
            }
        }
    }
    return plan;
}

}  // namespace

Plan sample_plan(const std::string& profile, std::uint64_t seed) {
    return profile == "portal" ? portal_plan(seed) : profile == "cell" ? cell_plan(seed) : small_plan(seed);
}

}  // namespace brenvold_dat::cli
