// The sample archives' plans.
//
// The profiles are named for what they exercise. Their file types carry no meaning beyond the
// Region type (0x13), which the survey reads; each of the others stands for one mix of content,
// size and storage, as its row says.
#include "sample_plans.hpp"

#include <algorithm>
#include <string>

namespace brenvold_dat::cli {

std::vector<std::uint8_t> make_content(const PlannedFile& f, std::uint64_t seed) {
    Rng rng(file_seed(seed, f.id));
    switch (f.content) {
        case Content::Text: return text_content(f.size, rng);
        case Content::Records: return record_content(f.size, rng);
        case Content::Noise: return noise_content(f.size, rng);
        case Content::RegionRecord: return region_content(f.id, rng, 3, std::max(f.size, 3u));
    }
    return {};
}

namespace {

void stamp(PlannedFile& f, Rng& rng) {
    f.timestamp = 1'000'000'000u + rng.below(300'000'000u);
    f.version = rng.between(1, 12);
}

// Fourteen files, each there for a case of storage: Regions plain and compressed, on consecutive
// and on scattered blocks; files of one block, of several and of none; content that compresses
// and content that does not.
Plan small_plan(std::uint64_t seed) {
    Rng rng(seed);
    Plan plan;
    plan.dataset = 1;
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
    add(0x4A000001, Content::Records, 700, false);
    add(0x4A000002, Content::Records, 4100, true);
    add(0x4A000003, Content::Records, 2500, true, true);
    add(0x5D000001, Content::Noise, 1500, false);
    add(0x5D000002, Content::Noise, 5000, false, true);
    add(0x5D000003, Content::Noise, 300, true);  // compressed although it does not shrink
    add(0x6C000001, Content::Text, 300, false);
    add(0x6C000002, Content::Text, 0, false);  // empty
    add(0x6C000003, Content::Text, 6000, true);
    add(0x77000001, Content::Text, 1020, false);  // exactly one block's payload
    return plan;
}

// One row of a profile: `count` files of one type, sizes log-uniform in [min_size, max_size],
// a share of them stored compressed.
struct Row {
    std::uint8_t type;
    std::uint32_t count;
    Content content;
    std::uint32_t min_size, max_size;
    double compressed;
};

// Ids of a row: from a random start within its type upwards, now and then with a gap, so that
// look-ups meet ids that are absent between present ones.
template <class Add>
void add_row(const Row& row, Rng& rng, double gap_chance, std::uint32_t max_gap, Add add) {
    std::uint32_t id = (static_cast<std::uint32_t>(row.type) << 24) | rng.below(0x1000);
    for (std::uint32_t i = 0; i < row.count; ++i) {
        id += 1 + (rng.chance(gap_chance) ? rng.below(max_gap) : 0);
        add(id, rng.log_between(std::max(row.min_size, 1u), std::max(row.max_size, 1u)), rng.chance(row.compressed));
    }
}

// About 27 000 files and a quarter of a gigabyte in 1024-byte blocks: mostly files of a few
// blocks, a long tail of large ones over hundreds, 300 Regions for the survey. The share of
// stored bytes is dominated by incompressible content, as it is where most bytes are media.
Plan portal_plan(std::uint64_t seed) {
    static constexpr Row kRows[] = {
        {0x41, 6000, Content::Records, 16, 1000, 0.5},       // one block or less, half compressed
        {0x47, 5000, Content::Text, 1000, 40000, 0.9},       // text over several blocks, nearly all compressed
        {0x4C, 3400, Content::Noise, 1000, 300000, 0.0},     // large and incompressible, stored as it is
        {0x52, 600, Content::Records, 20000, 400000, 0.7},   // large records over hundreds of blocks
        {0x58, 4000, Content::Records, 100, 8000, 0.3},      // a few blocks, mostly plain
        {0x13, 300, Content::RegionRecord, 40, 40, 0.5},     // Regions: up to 40 terrain descriptors
        {0x63, 3000, Content::Text, 50, 3000, 0.6},          // short texts
        {0x69, 2000, Content::Noise, 200, 20000, 0.15},      // noise, now and then compressed for nothing
        {0x6F, 2400, Content::Records, 16, 200, 0.0},        // tiny
    };
    Rng rng(seed);
    Plan plan;
    plan.dataset = 2;
    plan.version_string = "sample-portal";
    for (const Row& row : kRows) {
        add_row(row, rng, 0.1, 64, [&](std::uint32_t id, std::uint32_t size, bool compressed) {
            PlannedFile f{id, row.content, size, compressed, rng.chance(0.1)};
            stamp(f, rng);
            plan.files.push_back(f);
        });
    }
    // Stored in a shuffled order, so that types interleave in the archive as they do in one
    // that grew by patches.
    for (std::size_t i = plan.files.size() - 1; i > 0; --i) std::swap(plan.files[i], plan.files[rng.next() % (i + 1)]);
    return plan;
}

// About a million small files in 256-byte blocks: a directory of thousands of nodes, chains of
// one to three blocks. Sixteen types of uneven counts, stored in ascending id.
Plan dense_plan(std::uint64_t seed) {
    Rng rng(seed);
    Plan plan;
    plan.block_size = 256;
    plan.dataset = 3;
    plan.version_string = "sample-dense";
    plan.files.reserve(1'000'000);
    for (std::uint32_t t = 0; t < 16; ++t) {
        // Mostly records; every fourth type text, every sixth noise.
        const Content content = t % 6 == 5 ? Content::Noise : t % 4 == 3 ? Content::Text : Content::Records;
        const Row row{static_cast<std::uint8_t>(0x80 + 5 * t), 40'000 + rng.below(40'000), content, 20, 640, 0.3};
        add_row(row, rng, 0.05, 300, [&](std::uint32_t id, std::uint32_t size, bool compressed) {
            PlannedFile f{id, content, size, compressed, rng.chance(0.05)};
            stamp(f, rng);
            plan.files.push_back(f);
        });
    }
    return plan;
}

}  // namespace

Plan sample_plan(const std::string& profile, std::uint64_t seed) {
    return profile == "portal" ? portal_plan(seed) : profile == "dense" ? dense_plan(seed) : small_plan(seed);
}

}  // namespace brenvold_dat::cli
