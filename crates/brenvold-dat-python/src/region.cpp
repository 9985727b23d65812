// The Region record and its sub-records as read-only Python classes, with to_dict() giving the
// same names and values as the tool's `dump` JSON, and Region.unpack(data).
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bindings.hpp"
#include "brenvold_dat/file_type/region.hpp"

namespace brenvold_dat::python {

namespace {

template <class T, class M>
struct Field {
    const char* name;
    M T::*member;
};
template <class T, class M>
constexpr Field<T, M> field(const char* name, M T::*member) {
    return {name, member};
}

// Every field of every record, in stored (and JSON) order: one list serves the attributes,
// to_dict() and repr().
template <class T>
struct Fields;

#define BRENVOLD_FIELDS(T, ...)                                  \
    template <>                                                  \
    struct Fields<T> {                                           \
        using R = T;                                             \
        static constexpr auto list = std::make_tuple(__VA_ARGS__); \
    }
#define F(name) field(#name, &R::name)

BRENVOLD_FIELDS(LandDefs, F(num_block_length), F(num_block_width), F(square_length), F(l_block_length),
                F(vertex_per_cell), F(max_obj_height), F(sky_height), F(road_width), F(land_height_table));
BRENVOLD_FIELDS(TimeOfDay, F(start), F(is_night), F(name));
BRENVOLD_FIELDS(Season, F(start), F(name));
BRENVOLD_FIELDS(GameTime, F(zero_time_of_year), F(zero_year), F(day_length), F(days_per_year), F(year_spec),
                F(times_of_day), F(days_of_week), F(seasons));
BRENVOLD_FIELDS(SkyObject, F(begin_time), F(end_time), F(begin_angle), F(end_angle), F(tex_velocity_x),
                F(tex_velocity_y), F(default_gfx_object_id), F(default_pes_object_id), F(properties));
BRENVOLD_FIELDS(SkyObjectReplace, F(object_index), F(gfx_obj_id), F(rotate), F(transparent), F(luminosity),
                F(max_bright));
BRENVOLD_FIELDS(SkyTimeOfDay, F(begin), F(dir_bright), F(dir_heading), F(dir_pitch), F(dir_color), F(amb_bright),
                F(amb_color), F(min_world_fog), F(max_world_fog), F(world_fog_color), F(world_fog),
                F(sky_obj_replace));
BRENVOLD_FIELDS(DayGroup, F(chance_of_occur), F(day_name), F(sky_objects), F(sky_time));
BRENVOLD_FIELDS(SkyDesc, F(tick_size), F(light_tick_size), F(day_groups));
BRENVOLD_FIELDS(AmbientSoundDesc, F(s_type), F(volume), F(base_chance), F(min_rate), F(max_rate));
BRENVOLD_FIELDS(AmbientSTBDesc, F(stb_id), F(ambient_sounds));
BRENVOLD_FIELDS(SoundDesc, F(stb_descs));
BRENVOLD_FIELDS(SceneType, F(stb_index), F(scenes));
BRENVOLD_FIELDS(SceneDesc, F(scene_types));
BRENVOLD_FIELDS(TerrainType, F(terrain_name), F(terrain_color), F(scene_types));
BRENVOLD_FIELDS(TerrainAlphaMap, F(t_code), F(texture_id));
BRENVOLD_FIELDS(RoadAlphaMap, F(r_code), F(texture_id));
BRENVOLD_FIELDS(TerrainTex, F(texture_id), F(tex_tiling), F(max_vert_bright), F(min_vert_bright),
                F(max_vert_saturate), F(min_vert_saturate), F(max_vert_hue), F(min_vert_hue), F(detail_tex_tiling),
                F(detail_texture_id));
BRENVOLD_FIELDS(TMTerrainDesc, F(terrain_type), F(terrain_tex));
BRENVOLD_FIELDS(TexMerge, F(base_tex_size), F(corner_terrain_maps), F(side_terrain_maps), F(road_maps),
                F(terrain_desc));
BRENVOLD_FIELDS(LandSurf, F(surf_type), F(tex_merge));
BRENVOLD_FIELDS(TerrainDesc, F(terrain_types), F(land_surfaces));
BRENVOLD_FIELDS(RegionMisc, F(version), F(game_map_id), F(autotest_map_id), F(autotest_map_size), F(clear_cell_id),
                F(clear_monster_id));
BRENVOLD_FIELDS(Region, F(id), F(region_number), F(version), F(region_name), F(land_defs), F(game_time),
                F(parts_mask), F(sound_info), F(scene_info), F(sky_info), F(terrain_info), F(region_misc));

#undef F
#undef BRENVOLD_FIELDS

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Fields<T>::list)>> : std::true_type {};

// Texts are valid UTF-8 (the text decoder makes them so); "replace" keeps even a bad one from
// failing the conversion.
py::object text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

template <class T>
py::object to_py(const T& value);

template <class T>
py::dict record_dict(const T& record) {
    py::dict d;
    std::apply([&](const auto&... f) { ((d[f.name] = to_py(record.*(f.member))), ...); }, Fields<T>::list);
    return d;
}

template <class T>
py::list list_of(const T& items) {
    py::list out(items.size());
    std::size_t i = 0;
    for (const auto& item : items) out[i++] = to_py(item);
    return out;
}

// Plain Python values: ints, floats (a float32's exact value), bools, texts, lists, None, dicts.
template <class T>
py::object to_py(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return py::bool_(value);
    } else if constexpr (std::is_integral_v<T>) {
        return py::int_(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return py::float_(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text(value);
    } else if constexpr (is_record<T>::value) {
        return record_dict(value);
    } else if constexpr (requires { value.has_value(); }) {
        return value ? to_py(*value) : py::object(py::none());
    } else {
        return list_of(value);
    }
}

// repr: the type's name and its scalar fields; lists and sub-records are shown by their size or
// name only, as a Region's full tree would fill a screen.
template <class T>
std::string record_repr(const char* type_name, const T& record) {
    std::string out = type_name;
    out += '(';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fld) {
                using M = std::remove_cvref_t<decltype(record.*(fld.member))>;
                if (!first) out += ", ";
                first = false;
                out += fld.name;
                out += '=';
                const M& v = record.*(fld.member);
                if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::string>) {
                    out += py::repr(to_py(v)).template cast<std::string>();
                } else if constexpr (is_record<M>::value) {
                    out += "<…>";
                } else if constexpr (requires { v.has_value(); }) {
                    out += v ? "<…>" : "None";
                } else {
                    out += "[" + std::to_string(v.size()) + " items]";
                }
            };
            (one(f), ...);
        },
        Fields<T>::list);
    out += ')';
    return out;
}

template <class T>
py::class_<T> bind_record(py::module_& m, const char* name, const char* doc) {
    py::class_<T> c(m, name, doc);
    std::apply([&](const auto&... f) { (c.def_readonly(f.name, f.member), ...); }, Fields<T>::list);
    c.def("to_dict", [](const T& r) { return record_dict(r); },
          "Every field as plain Python values (dicts, lists, ints, floats, str, None), named and ordered as "
          "`brenvold-dat dump` prints them.");
    c.def("__repr__", [name](const T& r) { return record_repr(name, r); });
    return c;
}

}  // namespace

void bind_region(py::module_& m) {
    bind_record<LandDefs>(m, "LandDefs", "The land's block and cell sizes and its 256-entry height table.");
    bind_record<TimeOfDay>(m, "TimeOfDay", "A named part of the day and where it starts.");
    bind_record<Season>(m, "Season", "A named season and the day it starts.");
    bind_record<GameTime>(m, "GameTime", "The calendar: year and day lengths, times of day, days of week, seasons.");
    bind_record<SkyObject>(m, "SkyObject", "An object drawn in the sky between two times.");
    bind_record<SkyObjectReplace>(m, "SkyObjectReplace", "A sky object's replacement during one time of day.");
    bind_record<SkyTimeOfDay>(m, "SkyTimeOfDay", "Light, fog and sky-object replacements from one time of day on.");
    bind_record<DayGroup>(m, "DayGroup", "A kind of day: its chance, sky objects and times.");
    bind_record<SkyDesc>(m, "SkyDesc", "The sky section: tick sizes and day groups.");
    bind_record<AmbientSoundDesc>(m, "AmbientSoundDesc", "One ambient sound and how often it plays.");
    bind_record<AmbientSTBDesc>(m, "AmbientSTBDesc", "A sound table and its ambient sounds.");
    bind_record<SoundDesc>(m, "SoundDesc", "The sound section: its sound tables.");
    bind_record<SceneType>(m, "SceneType", "A scene type: its sound-table index and scene ids.");
    bind_record<SceneDesc>(m, "SceneDesc", "The scene section: its scene types.");
    bind_record<TerrainType>(m, "TerrainType", "A terrain type: name, colour and scene types.");
    bind_record<TerrainAlphaMap>(m, "TerrainAlphaMap", "A terrain blending map: code and texture id.");
    bind_record<RoadAlphaMap>(m, "RoadAlphaMap", "A road blending map: code and texture id.");
    bind_record<TerrainTex>(m, "TerrainTex",
                            "A terrain texture with its vertex-modulation bounds (bright, saturate, hue).");
    bind_record<TMTerrainDesc>(m, "TMTerrainDesc", "A terrain type and its texture.");
    bind_record<TexMerge>(m, "TexMerge", "Texture merging: alpha maps and the per-terrain textures.");
    bind_record<LandSurf>(m, "LandSurf", "The land surface: its type and texture merging.");
    bind_record<TerrainDesc>(m, "TerrainDesc", "The terrain section: terrain types and land surfaces.");
    bind_record<RegionMisc>(m, "RegionMisc", "The misc section: map ids and the clear cell and monster.");

    auto region = bind_record<Region>(
        m, "Region",
        "A Region record (file type 0x13), decoded.\n\n"
        "Attributes are named as the record's fields; optional sections (sound_info, scene_info, sky_info,\n"
        "region_misc) are None when parts_mask leaves them out. A float field holds the stored float32's\n"
        "exact value. Objects are read-only snapshots: reading an attribute that holds a list gives a new\n"
        "list of copies.");
    region.def_static(
        "unpack",
        [](const py::object& data) {
            ByteView view(data);
            std::optional<Result<Region, ReadError>> decoded;
            {
                py::gil_scoped_release unlocked;
                RecordCursor cursor(view.bytes());
                decoded.emplace(Region::unpack(cursor));
            }
            if (!*decoded) raise_read_error(decoded->error(), nullptr, std::nullopt);
            return std::move(**decoded);
        },
        py::arg("data"),
        "Decodes a Region from the bytes of a file's content (as Archive.read gives them).\n"
        "Raises ReadError when the bytes end early or hold impossible counts.");
}

}  // namespace brenvold_dat::python
