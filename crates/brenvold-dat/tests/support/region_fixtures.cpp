// Representative Region records for the tests.
#include "support/region_fixtures.hpp"

#include <utility>

namespace brenvold_dat {

TMTerrainDesc make_desc(std::uint32_t terrain_type, std::uint32_t min_bright, std::uint32_t max_bright,
                        std::uint32_t min_saturate, std::uint32_t max_saturate, std::uint32_t min_hue,
                        std::uint32_t max_hue) {
    TMTerrainDesc desc;
    desc.terrain_type = terrain_type;
    TerrainTex& tex = desc.terrain_tex;
    tex.texture_id = 0x05000000u + terrain_type;
    tex.tex_tiling = 4 + terrain_type % 4;
    tex.max_vert_bright = max_bright;
    tex.min_vert_bright = min_bright;
    tex.max_vert_saturate = max_saturate;
    tex.min_vert_saturate = min_saturate;
    tex.max_vert_hue = max_hue;
    tex.min_vert_hue = min_hue;
    tex.detail_tex_tiling = 8;
    tex.detail_texture_id = 0x05100000u + terrain_type;
    return desc;
}

namespace {

GameTime make_game_time() {
    GameTime time;
    time.zero_time_of_year = 3333.5;
    time.zero_year = 10;
    time.day_length = 6000.0f;
    time.days_per_year = 360;
    time.year_spec = "K.E.";
    time.times_of_day = {{0.0f, true, "Umberlow"}, {0.25f, false, "Pellmirn"}, {0.75f, true, "Sorvatch"}};
    time.days_of_week = {"Thennick", "Brassel", "Quillomark", "Harrowbrink"};
    time.seasons = {{0, "Frisse"}, {90, "Ombrel"}, {180, "Calden"}, {270, "Russet"}};
    return time;
}

SkyDesc make_sky() {
    SkyObject sun{0.2f, 0.8f, -10.0f, 190.0f, 0.01f, 0.0f, 0x02000A1Bu, 0, 1};
    SkyObject clouds{0.0f, 1.0f, 0.0f, 360.0f, 0.002f, 0.001f, 0x02000A1Cu, 0x33000010u, 4};
    SkyTimeOfDay noon{0.5f, 1.2f, 180.0f, 60.0f, 0xFFF0E0D0u, 0.4f, 0xFF808080u, 100.0f, 400.0f, 0xFF9090A0u, 1, {}};
    SkyTimeOfDay night = noon;
    night.begin = 0.9f;
    night.dir_bright = 0.1f;
    night.sky_obj_replace = {{0, 0x02000B00u, 0.5f, 0.25f, 0.75f, 1.0f}, {1, 0, 0.0f, 1.0f, 0.0f, 0.5f}};
    SkyDesc sky;
    sky.tick_size = 1.0 / 3.0;
    sky.light_tick_size = 2.5;
    sky.day_groups = {{50.0f, "Glint", {sun, clouds}, {noon, night}}, {12.5f, "Mizz", {clouds}, {}}};
    return sky;
}

SoundDesc make_sound() {
    SoundDesc sound;
    sound.stb_descs = {{0x20000001u, {{1, 0.5f, 0.1f, 2.0f, 8.0f}, {7, 1.0f, 0.05f, 10.0f, 5.0f}}},
                       {0x20000002u, {}}};
    return sound;
}

SceneDesc make_scene() {
    SceneDesc scene;
    scene.scene_types = {{0, {0x12000001u, 0x12000002u}}, {-1, {}}, {3, {0x12000009u}}};
    return scene;
}

TerrainDesc make_terrain(std::vector<TMTerrainDesc> descs) {
    TerrainDesc terrain;
    terrain.terrain_types = {{"Tuftfield", 0xFF30A030u, {0, 1}}, {"Siltbed", 0xFF806040u, {}}, {"Brinemere", 0xFF2040C0u, {2}}};
    TexMerge& merge = terrain.land_surfaces.tex_merge;
    terrain.land_surfaces.surf_type = 1;
    merge.base_tex_size = 512;
    merge.corner_terrain_maps = {{8, 0x05003000u}, {9, 0x05003001u}};
    merge.side_terrain_maps = {{10, 0x05003002u}};
    merge.road_maps = {{1, 0x05003100u}, {2, 0x05003101u}, {3, 0x05003102u}};
    merge.terrain_desc = std::move(descs);
    return terrain;
}

}  // namespace

Region make_region(std::uint32_t id, std::vector<TMTerrainDesc> descs, std::uint32_t parts_mask) {
    Region region;
    region.id = id;
    region.region_number = id & 0xFFFFu;
    region.version = 3;
    region.region_name = "Vessmo";
    region.land_defs.num_block_length = 64;
    region.land_defs.num_block_width = 64;
    region.land_defs.square_length = 20.0f;
    region.land_defs.l_block_length = 160;
    region.land_defs.vertex_per_cell = 1;
    region.land_defs.max_obj_height = 250.0f;
    region.land_defs.sky_height = 800.0f;
    region.land_defs.road_width = 4.0f;
    for (std::size_t i = 0; i < region.land_defs.land_height_table.size(); ++i) {
        region.land_defs.land_height_table[i] = static_cast<float>(i) * 2.0f;
    }
    region.game_time = make_game_time();
    region.parts_mask = parts_mask;
    if (parts_mask & kPartsSky) region.sky_info = make_sky();
    if (parts_mask & kPartsSound) region.sound_info = make_sound();
    if (parts_mask & kPartsScene) region.scene_info = make_scene();
    region.terrain_info = make_terrain(std::move(descs));
    if (parts_mask & kPartsMisc) region.region_misc = RegionMisc{1, 0x06000001u, 0x06000002u, 64, 0x00010001u, 0x7000u};
    return region;
}

std::vector<std::uint8_t> pack_region(const Region& region) {
    RecordWriter writer;
    region.pack(writer);
    return std::move(writer).take();
}

}  // namespace brenvold_dat
