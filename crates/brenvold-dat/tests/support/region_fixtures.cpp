// Representative Region records for the tests.
#include "support/region_fixtures.hpp"

#include <utility>

namespace brenvold_dat {

// Ids and tilings follow from the type: 7 gives texture_id 0x5A300015, tex_tiling 2 + 7 % 5 = 4
// and detail_texture_id 0x4E000107. The bounds are stored unchecked, so a minimum above its
// maximum is kept as given.
TMTerrainDesc make_desc(std::uint32_t terrain_type, std::uint32_t min_bright, std::uint32_t max_bright,
                        std::uint32_t min_saturate, std::uint32_t max_saturate, std::uint32_t min_hue,
                        std::uint32_t max_hue) {
    TMTerrainDesc desc;
    desc.terrain_type = terrain_type;
    TerrainTex& tex = desc.terrain_tex;
    tex.texture_id = 0x5A300000u + 3 * terrain_type;
    tex.tex_tiling = 2 + terrain_type % 5;
    tex.max_vert_bright = max_bright;
    tex.min_vert_bright = min_bright;
    tex.max_vert_saturate = max_saturate;
    tex.min_vert_saturate = min_saturate;
    tex.max_vert_hue = max_hue;
    tex.min_vert_hue = min_hue;
    tex.detail_tex_tiling = 11;
    tex.detail_texture_id = 0x4E000100u ^ terrain_type;
    return desc;
}

namespace {

GameTime make_game_time() {
    GameTime time;
    time.zero_time_of_year = 812.75;
    time.zero_year = 46;
    time.day_length = 1234.5f;
    time.days_per_year = 97;
    time.year_spec = "Zo";
    // The first numbers ascend within the day, and names of 8, 3 and 8 characters give entries of
    // different lengths.
    time.times_of_day = {{0.0f, true, "Moskarin"}, {0.3f, false, "Tel"}, {0.85f, true, "Brouvezi"}};
    time.days_of_week = {"Pim", "Skaldo", "Vuretanek"};
    time.seasons = {{0, "Horu"}, {40, "Dzinnabel"}, {81, "Ke"}};
    return time;
}

SkyDesc make_sky() {
    // The values are positional: reordering the members of these types would move them to other
    // fields without an error where the types still fit.
    SkyObject sun{0.2f, 0.8f, -10.0f, 190.0f, 0.01f, 0.0f, 0x6D00012Au, 0, 1};
    SkyObject clouds{0.0f, 1.0f, 0.0f, 360.0f, 0.002f, 0.001f, 0x44000E07u, 0x6D000131u, 4};
    SkyTimeOfDay noon{0.5f, 1.2f, 180.0f, 60.0f, 0xFFF0E0D0u, 0.4f, 0xFF808080u, 100.0f, 400.0f, 0xFF9090A0u, 1, {}};
    // night starts as a copy of noon, so what is not reassigned below is equal in both; noon keeps
    // an empty replacement list and night gets two entries.
    SkyTimeOfDay night = noon;
    night.begin = 0.9f;
    night.dir_bright = 0.1f;
    night.sky_obj_replace = {{0, 0x44000E08u, 0.5f, 0.25f, 0.75f, 1.0f}, {1, 0, 0.0f, 1.0f, 0.0f, 0.5f}};
    SkyDesc sky;
    // A third has no exact binary form, so a value that lost precision on the way would no longer
    // compare equal.
    sky.tick_size = 1.0 / 3.0;
    sky.light_tick_size = 2.5;
    // The second group has no times of day, which covers an empty list nested in a filled one.
    sky.day_groups = {{50.0f, "Ostrevane", {sun, clouds}, {noon, night}}, {12.5f, "Ib", {clouds}, {}}};
    return sky;
}

SoundDesc make_sound() {
    SoundDesc sound;
    // The second table has an id but no sounds.
    sound.stb_descs = {{0x58000B01u, {{1, 0.5f, 0.1f, 2.0f, 8.0f}, {7, 1.0f, 0.05f, 10.0f, 5.0f}}},
                       {0x58000B02u, {}}};
    return sound;
}

SceneDesc make_scene() {
    SceneDesc scene;
    // The -1 needs a signed field, as braces reject it for an unsigned one; its list is empty.
    scene.scene_types = {{0, {0x4D001001u, 0x71000020u}}, {-1, {}}, {3, {0x4D001009u}}};
    return scene;
}

TerrainDesc make_terrain(std::vector<TMTerrainDesc> descs) {
    TerrainDesc terrain;
    terrain.terrain_types = {{"Kavrolin", 0xFF30A030u, {0, 1}}, {"Ust", 0xFF806040u, {}}, {"Pemmerotha", 0xFF2040C0u, {2}}};
    // A reference, so the maps set through it land in the terrain returned.
    TexMerge& merge = terrain.land_surfaces.tex_merge;
    terrain.land_surfaces.surf_type = 2;
    merge.base_tex_size = 96;
    merge.corner_terrain_maps = {{3, 0x5A310001u}, {17, 0x5A310002u}};
    merge.side_terrain_maps = {{5, 0x47000004u}};
    merge.road_maps = {{0, 0x5A310100u}, {9, 0x5A310101u}, {12, 0x47000005u}};
    merge.terrain_desc = std::move(descs);
    return terrain;
}

}  // namespace

Region make_region(std::uint32_t id, std::vector<TMTerrainDesc> descs, std::uint32_t parts_mask) {
    Region region;
    region.id = id;
    // Only the low 16 bits count: 0x13000100 gives 256.
    region.region_number = id & 0xFFFFu;
    region.version = 5;
    region.region_name = "Trelomiska";
    region.land_defs.num_block_length = 12;
    region.land_defs.num_block_width = 30;
    region.land_defs.square_length = 7.25f;
    region.land_defs.l_block_length = 58;
    region.land_defs.vertex_per_cell = 3;
    region.land_defs.max_obj_height = 417.5f;
    region.land_defs.sky_height = 2210.0f;
    region.land_defs.road_width = 2.75f;
    // Entry i holds 2i, so entry 10 is 20.0 and a shifted table shows up as wrong values.
    for (std::size_t i = 0; i < region.land_defs.land_height_table.size(); ++i) {
        region.land_defs.land_height_table[i] = static_cast<float>(i) * 2.0f;
    }
    region.game_time = make_game_time();
    // The mask is stored as given, including bits that select none of the four sections tested
    // below. Game time, land and terrain data are filled whatever it says, so a mask of 0 still
    // carries descs.
    region.parts_mask = parts_mask;
    if (parts_mask & kPartsSky) region.sky_info = make_sky();
    if (parts_mask & kPartsSound) region.sound_info = make_sound();
    if (parts_mask & kPartsScene) region.scene_info = make_scene();
    region.terrain_info = make_terrain(std::move(descs));
    if (parts_mask & kPartsMisc) region.region_misc = RegionMisc{2, 0x52000031u, 0x52000032u, 19, 0x4C0000F3u, 0x7700A0u};
    return region;
}

std::vector<std::uint8_t> pack_region(const Region& region) {
    RecordWriter writer;
    region.pack(writer);
    // take() is called on an rvalue, giving up the writer's buffer; the writer is not used
    // afterwards.
    return std::move(writer).take();
}

}  // namespace brenvold_dat
