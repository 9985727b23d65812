// The Region record and its sub-records as read-only Python classes, their attributes, to_dict()
// and repr() walked from each record's layout table, so that they carry the same names in the
// same order as the tool's `dump` JSON; and Region.unpack(data).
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

// Texts are valid UTF-8 (the text decoder makes them so); "replace" keeps even a bad one from
// failing the conversion.
py::object text(const std::string& s) {
    // The length is passed along, so a text with a zero byte inside is converted whole instead of
    // ending there.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    // A null return leaves a Python error set, which error_already_set carries out to the caller;
    // otherwise the new reference is owned by the returned object.
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Declared ahead because record_dict and list_of call it and it calls them. For a float or a
// std::string, argument-dependent lookup would not find a later definition in this namespace.
template <class T>
py::object to_py(const T& value);

template <class T>
py::dict record_dict(const T& record) {
    py::dict d;
    // The comma fold runs left to right and a dict keeps insertion order, so the keys come out in
    // layout order.
    std::apply([&](const auto&... f) { ((d[f.name] = to_py(record.*(f.member))), ...); }, RecordLayout<T>::fields);
    return d;
}

template <class T>
py::list list_of(const T& items) {
    // Made at full length with its slots still unset; the loop must fill each one before the list
    // is handed out. Empty `items` give an empty list.
    py::list out(items.size());
    std::size_t i = 0;
    for (const auto& item : items) out[i++] = to_py(item);
    return out;
}

// Plain Python values: ints, floats (a float32's exact value), bools, texts, lists, None, dicts.
template <class T>
py::object to_py(const T& value) {
    // The order of the cases matters: bool is also an integral type and would come out as 0 or 1
    // if tested second, and a std::string would otherwise reach the last case and become a list of
    // numbers.
    if constexpr (std::is_same_v<T, bool>) {
        return py::bool_(value);
    } else if constexpr (std::is_integral_v<T>) {
        return py::int_(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        // Widening to double loses nothing, so a stored 0.1f shows in Python as
        // 0.10000000149011612.
        return py::float_(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text(value);
    } else if constexpr (LaidOutRecord<T>) {
        return record_dict(value);
    } else if constexpr (requires { value.has_value(); }) {
        // An absent section becomes None, and its key stays in the dict.
        return value ? to_py(*value) : py::object(py::none());
    } else {
        // What is left must have a size and be iterable; a field of another kind fails to compile
        // here.
        return list_of(value);
    }
}

// repr: the type's name and its scalar fields; lists and sub-records are shown by their size or
// name only, as a Region's full tree would fill a screen.
template <class T>
std::string record_repr(const char* type_name, const T& record) {
    // For example, a record X with an integer a of 3, an empty optional b and a two-element list c
    // gives X(a=3, b=None, c=[2 items]).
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
                    // Python's own repr quotes and escapes a text, so a line break in a name does
                    // not break the output.
                    out += py::repr(to_py(v)).template cast<std::string>();
                } else if constexpr (LaidOutRecord<M>) {
                    out += "<…>";
                } else if constexpr (requires { v.has_value(); }) {
                    // Only presence is shown, whatever the optional holds.
                    out += v ? "<…>" : "None";
                } else {
                    out += "[" + std::to_string(v.size()) + " items]";
                }
            };
            (one(f), ...);
        },
        RecordLayout<T>::fields);
    out += ')';
    return out;
}

// Registers T under its layout's name without a constructor, so Python code gets instances only
// from functions that return them. The class is returned so that a caller can add to it.
template <class T>
py::class_<T> bind_record(py::module_& m, const char* doc) {
    const char* name = RecordLayout<T>::name;
    py::class_<T> c(m, name, doc);
    // Sized from the same layout the loop below walks; the two must agree, or a slot stays unset
    // or the index runs past the end.
    py::tuple names(std::tuple_size_v<std::remove_cvref_t<decltype(RecordLayout<T>::fields)>>);
    std::size_t i = 0;
    for_each_field<T>([&](const auto& f) {
        // A sub-record held directly is handed out as a reference into its parent, which pybind11
        // keeps alive meanwhile.
        c.def_readonly(f.name, f.member);
        names[i++] = py::str(f.name);
    });
    c.attr("_fields") = names;
    c.def("to_dict", [](const T& r) { return record_dict(r); },
          "Every field as plain Python values (dicts, lists, ints, floats, str, None), named and ordered as "
          "`brenvold-dat dump` prints them.");
    // Captures only the pointer, so the layout's name must last as long as the class.
    c.def("__repr__", [name](const T& r) { return record_repr(name, r); });
    return c;
}

}  // namespace

// A record type handed out by an attribute must be registered, or reading that attribute raises
// TypeError; to_dict() does not need this, as it walks the C++ layouts. Registering one type twice
// fails the import.
void bind_region(py::module_& m) {
    bind_record<LandDefs>(m, "The land's block and cell sizes and its 256-entry height table.");
    bind_record<TimeOfDay>(m, "A named part of the day and where it starts.");
    bind_record<Season>(m, "A named season and the day it starts.");
    bind_record<GameTime>(m, "The calendar: year and day lengths, times of day, days of week, seasons.");
    bind_record<SkyObject>(m, "An object drawn in the sky between two times.");
    bind_record<SkyObjectReplace>(m, "A sky object's replacement during one time of day.");
    bind_record<SkyTimeOfDay>(m, "Light, fog and sky-object replacements from one time of day on.");
    bind_record<DayGroup>(m, "A kind of day: its chance, sky objects and times.");
    bind_record<SkyDesc>(m, "The sky section: tick sizes and day groups.");
    bind_record<AmbientSoundDesc>(m, "One ambient sound and how often it plays.");
    bind_record<AmbientSTBDesc>(m, "A sound table and its ambient sounds.");
    bind_record<SoundDesc>(m, "The sound section: its sound tables.");
    bind_record<SceneType>(m, "A scene type: its sound-table index and scene ids.");
    bind_record<SceneDesc>(m, "The scene section: its scene types.");
    bind_record<TerrainType>(m, "A terrain type: name, colour and scene types.");
    bind_record<TerrainAlphaMap>(m, "A terrain blending map: code and texture id.");
    bind_record<RoadAlphaMap>(m, "A road blending map: code and texture id.");
    bind_record<TerrainTex>(m, "A terrain texture with its vertex-modulation bounds (bright, saturate, hue).");
    bind_record<TMTerrainDesc>(m, "A terrain type and its texture.");
    bind_record<TexMerge>(m, "Texture merging: alpha maps and the per-terrain textures.");
    bind_record<LandSurf>(m, "The land surface: its type and texture merging.");
    bind_record<TerrainDesc>(m, "The terrain section: terrain types and land surfaces.");
    bind_record<RegionMisc>(m, "The misc section: map ids and the clear cell and monster.");

    auto region = bind_record<Region>(
        m,
        "A Region record (file type 0x13), decoded.\n\n"
        "Attributes are named as the record's fields; optional sections (sound_info, scene_info, sky_info,\n"
        "region_misc) are None when parts_mask leaves them out. A float field holds the stored float32's\n"
        "exact value. Objects are read-only snapshots: reading an attribute that holds a list gives a new\n"
        "list of copies.");
    region.def_static(
        "unpack",
        [](const py::object& data) {
            // Made before the lock is let go and destroyed after it is taken back, so the view
            // itself is set up and released under the lock.
            ByteView view(data);
            std::optional<Result<Region, ReadError>> decoded;
            {
                // Nothing in this block may touch a Python object. The lock is taken back when the
                // block ends, also by an exception, so errors are raised with it held.
                py::gil_scoped_release unlocked;
                RecordCursor cursor(view.bytes());
                decoded.emplace(Region::unpack(cursor));
            }
            // The bytes come from the caller, so there is no archive path or file id to name. The
            // next line relies on this call not returning.
            if (!*decoded) raise_read_error(decoded->error(), nullptr, std::nullopt);
            // Moves the decoded tree out, sparing a copy of its nested lists.
            return std::move(**decoded);
        },
        py::arg("data"),
        "Decodes a Region from the bytes of a file's content (as Archive.read gives them).\n"
        "Raises ReadError when the bytes end early or hold impossible counts.");
}

}  // namespace brenvold_dat::python
