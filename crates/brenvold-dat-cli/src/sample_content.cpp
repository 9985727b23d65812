// Content generators of the sample archives.
#include "sample_content.hpp"

#include <string>
#include <string_view>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/record_writer.hpp"

namespace brenvold_dat::cli {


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

namespace {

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

}  // namespace

std::vector<std::uint8_t> region_content(std::uint32_t id, Rng& rng, std::uint32_t min_descs,
                                         std::uint32_t max_descs) {
    RecordWriter w;
    sample_region(id, rng, min_descs, max_descs).pack(w);
    return std::move(w).take();
}

}  // namespace brenvold_dat::cli
