// sample: synthetic archives for demos, tests and benchmarks, the same bytes for the same seed.
//
// Every file's content depends only on the seed and its id, so contents are made (and
// compressed) on several threads and then stored in one fixed order.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/record_writer.hpp"
#include "brenvold_dat/writer.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace brenvold_dat::cli {

namespace {

// splitmix64: small and deterministic.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); n > 0.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // Uniform in [lo, hi].
    std::uint32_t between(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    // Log-uniform in [lo, hi]: many small values, a few large ones, as file sizes go.
    std::uint32_t log_between(std::uint32_t lo, std::uint32_t hi) {
        const double v = std::exp(std::log(double(lo)) + unit() * (std::log(double(hi)) - std::log(double(lo))));
        return std::clamp(static_cast<std::uint32_t>(v), lo, hi);
    }
    float f32(float lo, float hi) { return static_cast<float>(lo + unit() * (hi - lo)); }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) { return items[below(N)]; }

private:
    std::uint64_t state_;
};

std::uint64_t file_seed(std::uint64_t seed, std::uint32_t id) {
    Rng r(seed ^ (std::uint64_t{id} * 0xD1B54A32D192ED03ull));
    return r.next();
}

// ---- contents ----

enum class Content { Text, Records, Noise, RegionRecord, LandBlock };

constexpr std::string_view kWords[] = {
    "the", "of", "and", "a", "to", "in", "is", "you", "that", "it", "region", "terrain", "sky", "sound",
    "scene", "vertex", "bright", "hue", "water", "mountain", "grass", "road", "north", "south", "light",
    "shadow", "ancient", "portal", "tower", "village", "forest", "desert", "sword", "shield", "potion",
    "quest", "monster", "treasure", "spell", "mana", "health", "stamina", "level", "experience",
};

// Word-like text with numbers and line breaks: the kind of content an LZ coder halves or better.
std::vector<std::uint8_t> text_content(std::size_t n, Rng& rng) {
    std::vector<std::uint8_t> out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const std::uint64_t r = rng.next();
        const std::string_view word = kWords[r % std::size(kWords)];
        out.insert(out.end(), word.begin(), word.end());
        if ((r >> 8) % 13 == 0) {
            const std::string num = std::to_string((r >> 16) % 1000);
            out.insert(out.end(), num.begin(), num.end());
        }
        const unsigned sep = (r >> 32) % 16;
        out.push_back(sep == 0 ? '\n' : sep == 1 ? ',' : sep == 2 ? '.' : ' ');
    }
    out.resize(n);
    return out;
}

// Fixed-size records of ids, counters, coordinates on a grid and a few recurring values, as
// meshes, animations and tables hold them: moderately compressible.
std::vector<std::uint8_t> record_content(std::size_t n, Rng& rng) {
    RecordWriter w;
    const std::uint32_t base_id = 0x01000000u + rng.below(0x10000) * 16;
    static constexpr float kNormals[] = {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 0.70710677f, -0.70710677f};
    static constexpr std::uint32_t kFlags[] = {0, 1, 2, 4, 0x10, 0x11};
    float x = 0, y = 0, z = 0;
    for (std::uint32_t i = 0; w.position() < n; ++i) {
        w.write_u32(i);
        x += static_cast<float>(rng.below(9)) * 0.25f - 1.0f;
        y += static_cast<float>(rng.below(9)) * 0.25f - 1.0f;
        z = static_cast<float>(rng.below(4)) * 0.5f;
        w.write_f32(x);
        w.write_f32(y);
        w.write_f32(z);
        w.write_f32(rng.pick(kNormals));
        w.write_f32(rng.pick(kNormals));
        w.write_u32(base_id + rng.below(8));
        w.write_u32(rng.pick(kFlags));
    }
    std::vector<std::uint8_t> out = std::move(w).take();
    out.resize(n);
    return out;
}

std::vector<std::uint8_t> noise_content(std::size_t n, Rng& rng) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t word = rng.next();
        for (std::size_t k = i; k < n && k < i + 8; ++k, word >>= 8) out[k] = static_cast<std::uint8_t>(word);
    }
    return out;
}

// A landblock: 81 terrain words and 81 heights, then a flag word, as a cell archive stores one.
std::vector<std::uint8_t> landblock_content(Rng& rng) {
    RecordWriter w;
    w.write_u32(rng.below(2));
    std::uint16_t terrain = static_cast<std::uint16_t>(rng.below(32) << 2);
    for (int i = 0; i < 81; ++i) {
        if (rng.chance(0.2)) terrain = static_cast<std::uint16_t>(rng.below(32) << 2);
        w.write_u16(terrain);
    }
    std::uint8_t height = static_cast<std::uint8_t>(rng.below(200));
    std::vector<std::uint8_t> heights(81);
    for (auto& h : heights) {
        height = static_cast<std::uint8_t>(std::clamp<int>(height + static_cast<int>(rng.below(7)) - 3, 0, 255));
        h = height;
    }
    w.write_bytes(heights);
    w.align(4);
    return std::move(w).take();
}

constexpr const char* kRegionNames[] = {
    "Vessmo", "Orrin Tael", "Quessary Shoals", "Brakken Reach North", "Tulvar Mesa", "Île des Vantes",
    "Corvane — East", "Ωrindel Steppe", "Kaskel Uplands", "Mar'velund Flats",
};
constexpr const char* kTerrainNames[] = {
    "Ashpan", "Braidgrass", "Glimmerice", "Thickmeadow", "Reedmire", "Loamwash", "Cinderglass",
    "Tampclay", "Speckclay", "Speckmeadow", "Dunegold", "Duneslate", "Dunescatter",
    "Strataplate", "Halfbare", "Powderdrift", "Runwater", "Stillwater", "Shoalwater",
    "Calmshoal", "Deepwater", "Leafbed", "Mockstream", "Slickweed", "Kilnmud",
    "Emberfield", "Emberwaste", "Azurerime", "Feltmoss", "Duskmoss", "Chitinflat", "Hollowlands", "Laneway",
};
constexpr const char* kTimeNames[] = {"Umberlow", "Prelight", "Pellmirn", "Firstglow", "Highbell",
                                      "Warmhour", "Lowbell", "Sorvatch"};
constexpr const char* kDayNames[] = {"Glint", "Murkle", "Mizz", "Gusto", "Hazel", "Flurr"};

// Brightness, saturation and hue bounds as terrain textures declare them; now and then a
// minimum above its maximum, or equal bounds, as real data has.
TMTerrainDesc sample_desc(std::uint32_t terrain_type, Rng& rng) {
    TMTerrainDesc d;
    d.terrain_type = terrain_type;
    TerrainTex& t = d.terrain_tex;
    t.texture_id = 0x05000000u + 0x100 * terrain_type + rng.below(16);
    t.tex_tiling = rng.between(1, 8);
    auto bounds = [&](std::uint32_t top, std::uint32_t& min, std::uint32_t& max) {
        const std::uint32_t kind = rng.below(10);
        min = rng.below(top / 2 + 1);
        if (kind == 0) {
            max = min;
        } else if (kind == 1) {
            max = min > 0 ? rng.below(min) : 0;
        } else {
            max = rng.between(min, top);
        }
    };
    bounds(255, t.min_vert_bright, t.max_vert_bright);
    bounds(255, t.min_vert_saturate, t.max_vert_saturate);
    bounds(360, t.min_vert_hue, t.max_vert_hue);
    t.detail_tex_tiling = rng.between(1, 16);
    t.detail_texture_id = 0x05100000u + rng.below(256);
    return d;
}

Region sample_region(std::uint32_t id, Rng& rng, std::uint32_t min_descs, std::uint32_t max_descs) {
    Region r;
    r.id = id;
    r.region_number = id & 0xFFFFu;
    r.version = 3;
    r.region_name = rng.pick(kRegionNames);
    LandDefs& land = r.land_defs;
    land.num_block_length = 64;
    land.num_block_width = 64;
    land.square_length = 20.0f;
    land.l_block_length = 160;
    land.vertex_per_cell = 1;
    land.max_obj_height = 250.0f;
    land.sky_height = 800.0f;
    land.road_width = 4.0f;
    float height = 0;
    for (float& h : land.land_height_table) {
        h = height;
        height += rng.f32(0.5f, 4.0f);
    }

    GameTime& time = r.game_time;
    time.zero_time_of_year = 3600.0 * rng.between(0, 100) + 0.5;
    time.zero_year = rng.between(1, 20);
    time.day_length = 6000.0f;
    time.days_per_year = 360;
    time.year_spec = "K.E.";
    const std::uint32_t n_times = rng.between(2, 8);
    for (std::uint32_t i = 0; i < n_times; ++i) {
        time.times_of_day.push_back({static_cast<float>(i) / static_cast<float>(n_times), i == 0 || i + 1 == n_times,
                                     kTimeNames[i % std::size(kTimeNames)]});
    }
    time.days_of_week = {"Thennick", "Brassel", "Quillomark", "Harrowbrink", "Dunmeret", "Yelloft"};
    time.seasons = {{0, "Frisse"}, {90, "Ombrel"}, {180, "Calden"}, {270, "Russet"}};

    // Most Regions carry every section; a few leave some out.
    r.parts_mask = 0;
    if (rng.chance(0.9)) r.parts_mask |= kPartsSound;
    if (rng.chance(0.9)) r.parts_mask |= kPartsScene;
    if (rng.chance(0.85)) r.parts_mask |= kPartsSky;
    if (rng.chance(0.8)) r.parts_mask |= kPartsMisc;

    if (r.parts_mask & kPartsSky) {
        SkyDesc sky;
        sky.tick_size = 1.0 / rng.between(1, 10);
        sky.light_tick_size = 0.25 * rng.between(1, 20);
        const std::uint32_t n_groups = rng.between(1, 3);
        for (std::uint32_t g = 0; g < n_groups; ++g) {
            DayGroup group;
            group.chance_of_occur = rng.f32(0.0f, 100.0f);
            group.day_name = rng.pick(kDayNames);
            const std::uint32_t n_objects = rng.between(1, 4);
            for (std::uint32_t i = 0; i < n_objects; ++i) {
                group.sky_objects.push_back({rng.f32(0, 0.5f), rng.f32(0.5f, 1), rng.f32(-20, 20), rng.f32(160, 200),
                                             rng.f32(0, 0.01f), rng.f32(0, 0.01f), 0x02000000u + rng.below(4096),
                                             rng.chance(0.3) ? 0x33000000u + rng.below(512) : 0, rng.below(8)});
            }
            const std::uint32_t n_sky_times = rng.between(1, 6);
            for (std::uint32_t i = 0; i < n_sky_times; ++i) {
                SkyTimeOfDay t{static_cast<float>(i) / static_cast<float>(n_sky_times), rng.f32(0, 2), rng.f32(0, 360),
                               rng.f32(-90, 90), 0xFF000000u | rng.below(0x1000000), rng.f32(0, 1),
                               0xFF000000u | rng.below(0x1000000), rng.f32(0, 200), rng.f32(200, 1000),
                               0xFF000000u | rng.below(0x1000000), rng.below(3), {}};
                const std::uint32_t n_replace = rng.below(4);
                for (std::uint32_t k = 0; k < n_replace; ++k) {
                    t.sky_obj_replace.push_back({rng.below(n_objects), rng.chance(0.5) ? 0x02000000u + rng.below(4096) : 0,
                                                 rng.f32(0, 360), rng.f32(0, 1), rng.f32(0, 1), rng.f32(0, 1)});
                }
                group.sky_time.push_back(std::move(t));
            }
            sky.day_groups.push_back(std::move(group));
        }
        r.sky_info = std::move(sky);
    }
    if (r.parts_mask & kPartsSound) {
        SoundDesc sound;
        const std::uint32_t n = rng.between(1, 8);
        for (std::uint32_t i = 0; i < n; ++i) {
            AmbientSTBDesc stb{0x20000000u + rng.below(256), {}};
            const std::uint32_t k = rng.below(7);
            for (std::uint32_t j = 0; j < k; ++j) {
                stb.ambient_sounds.push_back(
                    {rng.below(200), rng.f32(0, 1), rng.f32(0, 0.2f), rng.f32(1, 10), rng.f32(10, 60)});
            }
            sound.stb_descs.push_back(std::move(stb));
        }
        r.sound_info = std::move(sound);
    }
    if (r.parts_mask & kPartsScene) {
        SceneDesc scene;
        const std::uint32_t n = rng.between(1, 20);
        for (std::uint32_t i = 0; i < n; ++i) {
            SceneType type{static_cast<std::int32_t>(rng.below(12)) - 1, {}};
            const std::uint32_t k = rng.below(9);
            for (std::uint32_t j = 0; j < k; ++j) type.scenes.push_back(0x12000000u + rng.below(1024));
            scene.scene_types.push_back(std::move(type));
        }
        r.scene_info = std::move(scene);
    }

    TerrainDesc& terrain = r.terrain_info;
    const std::uint32_t n_types = rng.between(5, 32);
    for (std::uint32_t i = 0; i < n_types; ++i) {
        TerrainType t{kTerrainNames[i % std::size(kTerrainNames)], 0xFF000000u | rng.below(0x1000000), {}};
        const std::uint32_t k = rng.below(4);
        for (std::uint32_t j = 0; j < k; ++j) t.scene_types.push_back(rng.below(20));
        terrain.terrain_types.push_back(std::move(t));
    }
    terrain.land_surfaces.surf_type = 1;
    TexMerge& merge = terrain.land_surfaces.tex_merge;
    merge.base_tex_size = 512;
    for (std::uint32_t i = 0, n = rng.between(4, 8); i < n; ++i) {
        merge.corner_terrain_maps.push_back({8u + i, 0x05003000u + rng.below(256)});
    }
    for (std::uint32_t i = 0, n = rng.between(2, 4); i < n; ++i) {
        merge.side_terrain_maps.push_back({16u + i, 0x05003100u + rng.below(256)});
    }
    for (std::uint32_t i = 0, n = rng.between(2, 4); i < n; ++i) {
        merge.road_maps.push_back({1u + i, 0x05003200u + rng.below(256)});
    }
    const std::uint32_t n_descs = rng.between(min_descs, max_descs);
    for (std::uint32_t i = 0; i < n_descs; ++i) merge.terrain_desc.push_back(sample_desc(i, rng));

    if (r.parts_mask & kPartsMisc) {
        r.region_misc = RegionMisc{1, 0x06000000u + rng.below(4096), 0x06000000u + rng.below(4096), 64,
                                   0x00010000u + rng.below(256), 0x70000000u + rng.below(4096)};
    }
    return r;
}

std::vector<std::uint8_t> region_content(std::uint32_t id, Rng& rng, std::uint32_t min_descs,
                                         std::uint32_t max_descs) {
    RecordWriter w;
    sample_region(id, rng, min_descs, max_descs).pack(w);
    return std::move(w).take();
}

// ---- plans ----

struct PlannedFile {
    std::uint32_t id = 0;
    Content content = Content::Noise;
    std::uint32_t size = 0;  // bytes; for a Region the most terrain descriptors; unused for a landblock
    bool compressed = false;
    bool scattered = false;  // blocks spread over the archive instead of consecutive
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
};

struct Plan {
    std::uint32_t block_size = 1024;
    std::uint32_t dataset = 1;
    const char* version_string = "";
    std::vector<PlannedFile> files;  // in the order they are stored
};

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

int run_sample(const SampleOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    Plan plan = options.profile == "portal" ? portal_plan(options.seed)
                : options.profile == "cell" ? cell_plan(options.seed)
                                            : small_plan(options.seed);

    ArchiveWriter writer(plan.block_size, ChainLayout::Contiguous, options.seed);
    DatHeader& header = writer.header();
    header.magic = 0x42564400;
    header.dataset = plan.dataset;
    header.engine_version = 1;
    header.game_version = 1;
    std::copy_n(plan.version_string, std::min<std::size_t>(std::strlen(plan.version_string), 16),
                header.version_string.begin());

    // Contents are made and compressed a batch at a time on every core, then stored in plan order.
    constexpr std::size_t kBatch = 512;
    const unsigned jobs = default_jobs();
    std::uint64_t content_bytes = 0, stored_bytes = 0, compressed = 0;
    std::vector<std::vector<std::uint8_t>> stored(kBatch);
    std::vector<std::uint64_t> raw_sizes(kBatch);
    for (std::size_t first = 0; first < plan.files.size(); first += kBatch) {
        const std::size_t n = std::min(kBatch, plan.files.size() - first);
        parallel_for(n, jobs, [&](std::size_t i) {
            const PlannedFile& f = plan.files[first + i];
            std::vector<std::uint8_t> content = make_content(f, options.seed);
            raw_sizes[i] = content.size();
            stored[i] = f.compressed ? compress_lrs(content) : std::move(content);
        });
        for (std::size_t i = 0; i < n; ++i) {
            const PlannedFile& f = plan.files[first + i];
            DatFileEntry entry;
            entry.bit_flags = f.compressed ? 1u : 0u;
            entry.id = f.id;
            entry.offset = writer.store(stored[i], f.scattered ? ChainLayout::Scattered : ChainLayout::Contiguous);
            entry.size = static_cast<std::uint32_t>(stored[i].size());
            entry.timestamp = f.timestamp;
            entry.version = f.version;
            writer.add_entry(entry);
            content_bytes += raw_sizes[i];
            stored_bytes += entry.size;
            compressed += f.compressed ? 1 : 0;
            std::vector<std::uint8_t>().swap(stored[i]);
        }
    }

    if (auto written = writer.write_to(options.output); !written) {
        print_error("cannot write " + options.output + ": " + written.error().message);
        return kExitUsage;
    }
    std::error_code ec;
    const std::uint64_t archive_bytes = std::filesystem::file_size(options.output, ec);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr,
                 "%s: wrote %s: %zu files (%llu compressed), %s of content stored in %s, archive %s, %.1f s\n",
                 kToolName, options.output.c_str(), plan.files.size(), static_cast<unsigned long long>(compressed),
                 human_size(content_bytes).c_str(), human_size(stored_bytes).c_str(), human_size(archive_bytes).c_str(),
                 seconds);
    return kExitOk;
}

}  // namespace brenvold_dat::cli
