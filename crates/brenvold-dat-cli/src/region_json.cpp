// JSON form of a decoded Region.
#include "region_json.hpp"

namespace brenvold_dat::cli {

namespace {

using Layout = JsonWriter::Layout;

// A list written with `one` per element; lists of plain numbers go on one line.
template <class T, class WriteOne>
void write_list(JsonWriter& json, const char* name, const std::vector<T>& items, WriteOne&& one,
                Layout layout = Layout::Indented) {
    // An empty vector still gives its key with an empty array, so a reader can tell a list with no
    // entries from an optional section that is absent.
    json.key(name).begin_array(layout);
    // `one` is called by name and never forwarded, because the same callable has to serve every
    // element; it must write exactly one value per call.
    for (const T& item : items) one(json, item);
    json.end_array();
}

// The template has no layout argument: the callable opens its own object and picks the layout
// there. It is called only with a contained value, so the section writers never have to handle
// absence.
template <class T, class WriteOne>
void write_optional(JsonWriter& json, const char* name, const std::optional<T>& value, WriteOne&& one) {
    // The key goes out before the test, and each branch then supplies exactly one value for it.
    // Moving it into the first branch would drop the key for absent sections and leave the null
    // without a name.
    json.key(name);
    if (value) {
        one(json, *value);
    } else {
        json.null();
    }
}

void write_u32_list(JsonWriter& json, const char* name, const std::vector<std::uint32_t>& items) {
    write_list(json, name, items, [](JsonWriter& j, std::uint32_t v) { j.uint(v); }, Layout::Compact);
}

// Like the other section writers, this writes a bare object and no key. The caller has just
// written the key, or is filling an array, which lets one function shape serve write_list,
// write_optional and direct calls.
void write_land_defs(JsonWriter& json, const LandDefs& d) {
    json.begin_object();
    // Signed fields go through sint, so a negative stored value stays recognisable; as an unsigned
    // 32-bit number, -1 would read 4294967295.
    json.key("num_block_length").sint(d.num_block_length);
    json.key("num_block_width").sint(d.num_block_width);
    json.key("square_length").f32(d.square_length);
    json.key("l_block_length").sint(d.l_block_length);
    json.key("vertex_per_cell").sint(d.vertex_per_cell);
    json.key("max_obj_height").f32(d.max_obj_height);
    json.key("sky_height").f32(d.sky_height);
    json.key("road_width").f32(d.road_width);
    // The table needs only a range-for here, while write_list accepts nothing but a std::vector.
    // Heights carry no index of their own, so their order in the array is the only thing that
    // identifies them.
    json.key("land_height_table").begin_array(Layout::Compact);
    for (float h : d.land_height_table) json.f32(h);
    json.end_array();
    json.end_object();
}

void write_game_time(JsonWriter& json, const GameTime& t) {
    json.begin_object();
    // Written at double width: narrowed to float, a value near 1,000,000 could only move in steps
    // of 0.0625.
    json.key("zero_time_of_year").f64(t.zero_time_of_year);
    json.key("zero_year").uint(t.zero_year);
    json.key("day_length").f32(t.day_length);
    json.key("days_per_year").uint(t.days_per_year);
    json.key("year_spec").string(t.year_spec);
    write_list(json, "times_of_day", t.times_of_day, [](JsonWriter& j, const TimeOfDay& d) {
        j.begin_object(Layout::Compact);
        j.key("start").f32(d.start);
        j.key("is_night").boolean(d.is_night);
        j.key("name").string(d.name);
        j.end_object();
    });
    write_list(json, "days_of_week", t.days_of_week, [](JsonWriter& j, const std::string& s) { j.string(s); },
               Layout::Compact);
    // A season's start is a whole number, unlike the float start of times_of_day. The sample
    // generator draws season starts below days_per_year, but makes times of day fractions, for
    // example 250 / 1000 = 0.25.
    write_list(json, "seasons", t.seasons, [](JsonWriter& j, const Season& s) {
        j.begin_object(Layout::Compact);
        j.key("start").uint(s.start);
        j.key("name").string(s.name);
        j.end_object();
    });
    json.end_object();
}

void write_sky_object(JsonWriter& j, const SkyObject& o) {
    j.begin_object();
    j.key("begin_time").f32(o.begin_time);
    j.key("end_time").f32(o.end_time);
    j.key("begin_angle").f32(o.begin_angle);
    j.key("end_angle").f32(o.end_angle);
    j.key("tex_velocity_x").f32(o.tex_velocity_x);
    j.key("tex_velocity_y").f32(o.tex_velocity_y);
    j.key("default_gfx_object_id").uint(o.default_gfx_object_id);
    // A missing reference is the number 0, as maybe_reference produces it, and is written as 0.
    // Null is kept for whole sections that are absent.
    j.key("default_pes_object_id").uint(o.default_pes_object_id);
    j.key("properties").uint(o.properties);
    j.end_object();
}

void write_sky_object_replace(JsonWriter& j, const SkyObjectReplace& r) {
    j.begin_object();
    // This is a position rather than an id: the sample generator draws it below the number of
    // sky_objects in the same day group, so with three objects it is 0, 1 or 2. Sorting or
    // filtering that list on output would make the index point at another object.
    j.key("object_index").uint(r.object_index);
    j.key("gfx_obj_id").uint(r.gfx_obj_id);
    j.key("rotate").f32(r.rotate);
    j.key("transparent").f32(r.transparent);
    j.key("luminosity").f32(r.luminosity);
    j.key("max_bright").f32(r.max_bright);
    j.end_object();
}

void write_sky_time_of_day(JsonWriter& j, const SkyTimeOfDay& t) {
    j.begin_object();
    j.key("begin").f32(t.begin);
    j.key("dir_bright").f32(t.dir_bright);
    j.key("dir_heading").f32(t.dir_heading);
    j.key("dir_pitch").f32(t.dir_pitch);
    // Colours need the unsigned call. The generator sets the top byte to 0xFF, so 0xFF000000 is
    // 4278190080 here but would be -16777216 as a signed number.
    j.key("dir_color").uint(t.dir_color);
    j.key("amb_bright").f32(t.amb_bright);
    j.key("amb_color").uint(t.amb_color);
    j.key("min_world_fog").f32(t.min_world_fog);
    j.key("max_world_fog").f32(t.max_world_fog);
    j.key("world_fog_color").uint(t.world_fog_color);
    j.key("world_fog").uint(t.world_fog);
    write_list(j, "sky_obj_replace", t.sky_obj_replace, write_sky_object_replace);
    j.end_object();
}

void write_sky(JsonWriter& json, const SkyDesc& sky) {
    json.begin_object();
    json.key("tick_size").f64(sky.tick_size);
    json.key("light_tick_size").f64(sky.light_tick_size);
    write_list(json, "day_groups", sky.day_groups, [](JsonWriter& j, const DayGroup& g) {
        j.begin_object();
        j.key("chance_of_occur").f32(g.chance_of_occur);
        j.key("day_name").string(g.day_name);
        write_list(j, "sky_objects", g.sky_objects, write_sky_object);
        write_list(j, "sky_time", g.sky_time, write_sky_time_of_day);
        j.end_object();
    });
    json.end_object();
}

void write_sound(JsonWriter& json, const SoundDesc& sound) {
    json.begin_object();
    write_list(json, "stb_descs", sound.stb_descs, [](JsonWriter& j, const AmbientSTBDesc& stb) {
        j.begin_object();
        j.key("stb_id").uint(stb.stb_id);
        // The lambdas capture nothing, so each level receives the writer as its own parameter;
        // `k`, `j` and `json` all refer to the same writer, and calls must stay in document order.
        write_list(j, "ambient_sounds", stb.ambient_sounds, [](JsonWriter& k, const AmbientSoundDesc& a) {
            k.begin_object(Layout::Compact);
            k.key("s_type").uint(a.s_type);
            k.key("volume").f32(a.volume);
            k.key("base_chance").f32(a.base_chance);
            k.key("min_rate").f32(a.min_rate);
            k.key("max_rate").f32(a.max_rate);
            k.end_object();
        });
        j.end_object();
    });
    json.end_object();
}

void write_scene(JsonWriter& json, const SceneDesc& scene) {
    json.begin_object();
    write_list(json, "scene_types", scene.scene_types, [](JsonWriter& j, const SceneType& t) {
        j.begin_object(Layout::Compact);
        // Negative values do occur: the sample generator draws from -2 to 17.
        j.key("stb_index").sint(t.stb_index);
        write_u32_list(j, "scenes", t.scenes);
        j.end_object();
    });
    json.end_object();
}

void write_alpha_map(JsonWriter& j, const TerrainAlphaMap& m) {
    j.begin_object(Layout::Compact);
    j.key("t_code").uint(m.t_code);
    j.key("texture_id").uint(m.texture_id);
    j.end_object();
}

// Bounds are copied as stored, neither swapped nor clamped. A pair with minimum 200 and maximum 50
// comes out exactly so, and the generator makes such pairs on purpose.
void write_terrain_tex(JsonWriter& j, const TerrainTex& t) {
    j.begin_object();
    j.key("texture_id").uint(t.texture_id);
    j.key("tex_tiling").uint(t.tex_tiling);
    j.key("max_vert_bright").uint(t.max_vert_bright);
    j.key("min_vert_bright").uint(t.min_vert_bright);
    j.key("max_vert_saturate").uint(t.max_vert_saturate);
    j.key("min_vert_saturate").uint(t.min_vert_saturate);
    j.key("max_vert_hue").uint(t.max_vert_hue);
    j.key("min_vert_hue").uint(t.min_vert_hue);
    j.key("detail_tex_tiling").uint(t.detail_tex_tiling);
    j.key("detail_texture_id").uint(t.detail_texture_id);
    j.end_object();
}

void write_terrain(JsonWriter& json, const TerrainDesc& terrain) {
    json.begin_object();
    write_list(json, "terrain_types", terrain.terrain_types, [](JsonWriter& j, const TerrainType& t) {
        j.begin_object(Layout::Compact);
        j.key("terrain_name").string(t.terrain_name);
        j.key("terrain_color").uint(t.terrain_color);
        // These numbers are not looked up in scene_info, which may be null in the same document.
        write_u32_list(j, "scene_types", t.scene_types);
        j.end_object();
    });
    const LandSurf& surf = terrain.land_surfaces;
    const TexMerge& merge = surf.tex_merge;
    // Two nested objects are opened inline from here on, so the three end_object calls at the
    // bottom must match them, innermost first.
    json.key("land_surfaces").begin_object();
    json.key("surf_type").uint(surf.surf_type);
    json.key("tex_merge").begin_object();
    json.key("base_tex_size").uint(merge.base_tex_size);
    write_list(json, "corner_terrain_maps", merge.corner_terrain_maps, write_alpha_map);
    write_list(json, "side_terrain_maps", merge.side_terrain_maps, write_alpha_map);
    write_list(json, "road_maps", merge.road_maps, [](JsonWriter& j, const RoadAlphaMap& m) {
        j.begin_object(Layout::Compact);
        j.key("r_code").uint(m.r_code);
        j.key("texture_id").uint(m.texture_id);
        j.end_object();
    });
    write_list(json, "terrain_desc", merge.terrain_desc, [](JsonWriter& j, const TMTerrainDesc& d) {
        j.begin_object();
        j.key("terrain_type").uint(d.terrain_type);
        // This key is left waiting for its value, which write_terrain_tex supplies; nothing may be
        // written between the two calls.
        j.key("terrain_tex");
        write_terrain_tex(j, d.terrain_tex);
        j.end_object();
    });
    json.end_object();  // tex_merge
    json.end_object();  // land_surfaces
    json.end_object();
}

void write_misc(JsonWriter& json, const RegionMisc& m) {
    json.begin_object();
    json.key("version").uint(m.version);
    json.key("game_map_id").uint(m.game_map_id);
    json.key("autotest_map_id").uint(m.autotest_map_id);
    json.key("autotest_map_size").uint(m.autotest_map_size);
    json.key("clear_cell_id").uint(m.clear_cell_id);
    json.key("clear_monster_id").uint(m.clear_monster_id);
    json.end_object();
}

}  // namespace

// Fields are listed by hand, so one added to Region or a sub-record reaches the JSON only when a
// line for it is added here or in its section's writer.
void write_region_json(JsonWriter& json, const Region& region) {
    json.begin_object();
    json.key("id").uint(region.id);
    json.key("region_number").uint(region.region_number);
    json.key("version").uint(region.version);
    json.key("region_name").string(region.region_name);
    json.key("land_defs");
    write_land_defs(json, region.land_defs);
    json.key("game_time");
    write_game_time(json, region.game_time);
    // The mask is reported as stored and does not steer the output: whether a section below is an
    // object or null depends on its std::optional alone.
    json.key("parts_mask").uint(region.parts_mask);
    write_optional(json, "sound_info", region.sound_info, write_sound);
    write_optional(json, "scene_info", region.scene_info, write_scene);
    write_optional(json, "sky_info", region.sky_info, write_sky);
    // Terrain has no optional wrapper, so it is always an object, even between sections that may
    // be null.
    json.key("terrain_info");
    write_terrain(json, region.terrain_info);
    write_optional(json, "region_misc", region.region_misc, write_misc);
    json.end_object();
}

}  // namespace brenvold_dat::cli
