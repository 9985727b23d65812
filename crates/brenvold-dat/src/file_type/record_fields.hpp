// Private helpers of the record codecs: scalar members read and written from one member list,
// and counted lists, so that every pack mirrors its unpack by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <tuple>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/record_writer.hpp"
#include "brenvold_dat/utils.hpp"

namespace brenvold_dat {
struct LandDefs;
struct RegionMisc;
struct SkyObject;
struct SkyObjectReplace;
struct SkyTimeOfDay;
struct DayGroup;
struct SkyDesc;
struct AmbientSoundDesc;
struct AmbientSTBDesc;
struct SoundDesc;
struct SceneType;
struct SceneDesc;
struct TerrainType;
struct TerrainAlphaMap;
struct RoadAlphaMap;
struct TerrainTex;
struct TMTerrainDesc;
struct TexMerge;
struct LandSurf;
struct TerrainDesc;
struct Region;
struct TimeOfDay;
struct Season;
struct GameTime;
}  // namespace brenvold_dat

namespace brenvold_dat::detail {

// The name a record's errors are noted within ("while reading TerrainTex in ...").
template <class T>
inline constexpr const char* record_name = "record";
template <> inline constexpr const char* record_name<LandDefs> = "LandDefs";
template <> inline constexpr const char* record_name<RegionMisc> = "RegionMisc";
template <> inline constexpr const char* record_name<SkyObject> = "SkyObject";
template <> inline constexpr const char* record_name<SkyObjectReplace> = "SkyObjectReplace";
template <> inline constexpr const char* record_name<SkyTimeOfDay> = "SkyTimeOfDay";
template <> inline constexpr const char* record_name<DayGroup> = "DayGroup";
template <> inline constexpr const char* record_name<SkyDesc> = "SkyDesc";
template <> inline constexpr const char* record_name<AmbientSoundDesc> = "AmbientSoundDesc";
template <> inline constexpr const char* record_name<AmbientSTBDesc> = "AmbientSTBDesc";
template <> inline constexpr const char* record_name<SoundDesc> = "SoundDesc";
template <> inline constexpr const char* record_name<SceneType> = "SceneType";
template <> inline constexpr const char* record_name<SceneDesc> = "SceneDesc";
template <> inline constexpr const char* record_name<TerrainType> = "TerrainType";
template <> inline constexpr const char* record_name<TerrainAlphaMap> = "TerrainAlphaMap";
template <> inline constexpr const char* record_name<RoadAlphaMap> = "RoadAlphaMap";
template <> inline constexpr const char* record_name<TerrainTex> = "TerrainTex";
template <> inline constexpr const char* record_name<TMTerrainDesc> = "TMTerrainDesc";
template <> inline constexpr const char* record_name<TexMerge> = "TexMerge";
template <> inline constexpr const char* record_name<LandSurf> = "LandSurf";
template <> inline constexpr const char* record_name<TerrainDesc> = "TerrainDesc";
template <> inline constexpr const char* record_name<Region> = "Region";
template <> inline constexpr const char* record_name<TimeOfDay> = "TimeOfDay";
template <> inline constexpr const char* record_name<Season> = "Season";
template <> inline constexpr const char* record_name<GameTime> = "GameTime";

// T::unpack, with a failure noted as read within T.
template <class T>
Result<T, ReadError> unpack_record(RecordCursor& reader) {
    auto r = T::unpack(reader);
    if (!r) r.error().note_within(record_name<T>);
    return r;
}

inline Result<void, ReadError> read_scalar(RecordCursor& reader, std::uint32_t& out) {
    BRENVOLD_TRY(out, reader.read_u32());
    return {};
}
inline Result<void, ReadError> read_scalar(RecordCursor& reader, std::int32_t& out) {
    BRENVOLD_TRY(out, reader.read_i32());
    return {};
}
inline Result<void, ReadError> read_scalar(RecordCursor& reader, float& out) {
    BRENVOLD_TRY(out, reader.read_f32());
    return {};
}
inline Result<void, ReadError> read_scalar(RecordCursor& reader, double& out) {
    BRENVOLD_TRY(out, reader.read_f64());
    return {};
}

inline void write_scalar(RecordWriter& writer, std::uint32_t v) { writer.write_u32(v); }
inline void write_scalar(RecordWriter& writer, std::int32_t v) { writer.write_i32(v); }
inline void write_scalar(RecordWriter& writer, float v) { writer.write_f32(v); }
inline void write_scalar(RecordWriter& writer, double v) { writer.write_f64(v); }

// Stored bytes of the scalar members named by `members`, together.
template <class S, class... M>
constexpr std::size_t fields_size(const std::tuple<M S::*...>&) {
    return (sizeof(M) + ... + 0);
}

// Reads the scalar members named by `members` (a tuple of member pointers) in tuple order,
// stopping at the first error. When all of them are there, they are loaded from one view with
// no check per member; otherwise member by member, so that the error is the first short one's.
template <class S, class Members>
Result<void, ReadError> read_fields(RecordCursor& reader, S& out, const Members& members) {
    constexpr std::size_t total = fields_size<S>(Members{});
    if (reader.remaining() >= total) {
        auto view = reader.read_bytes(total);
        const std::uint8_t* at = view->data();
        std::apply(
            [&](auto... m) {
                ((out.*m = load_le<std::remove_reference_t<decltype(out.*m)>>(at), at += sizeof(out.*m)), ...);
            },
            members);
        return {};
    }
    Result<void, ReadError> result;
    std::apply([&](auto... m) { (void)((result = read_scalar(reader, out.*m), result.has_value()) && ...); },
               members);
    return result;
}

// Writes the same members in the same order.
template <class S, class Members>
void write_fields(RecordWriter& writer, const S& in, const Members& members) {
    std::apply([&](auto... m) { (write_scalar(writer, in.*m), ...); }, members);
}

// One list element: a record by its own unpack/pack, a u32 or a string by the primitives.
template <class T>
Result<T, ReadError> unpack_item(RecordCursor& reader) { return unpack_record<T>(reader); }
template <>
inline Result<std::uint32_t, ReadError> unpack_item<std::uint32_t>(RecordCursor& reader) { return reader.read_u32(); }
template <>
inline Result<std::string, ReadError> unpack_item<std::string>(RecordCursor& reader) { return read_pstring_char(reader); }

template <class T>
void pack_item(RecordWriter& writer, const T& item) { item.pack(writer); }
inline void pack_item(RecordWriter& writer, std::uint32_t item) { writer.write_u32(item); }
inline void pack_item(RecordWriter& writer, const std::string& item) { writer.write_pstring_char(item); }

// A counted list into `out`. `min_element_size` is the fewest bytes one element can occupy; it
// only bounds the reservation, the stored count is never trusted for it.
// A failing element is noted with its index ("TerrainTex, element 3 of 5").
template <class T>
Result<void, ReadError> unpack_list(RecordCursor& reader, std::size_t min_element_size, std::vector<T>& out) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        // A list of u32 whose elements are all there is copied in one piece (stored
        // little-endian, as the host is: endian.hpp asserts it); one that runs short goes element
        // by element below, for the error of the first missing one.
        RecordCursor probe = reader;
        auto count = probe.read_u32();
        if (count && probe.remaining() / sizeof(std::uint32_t) >= *count) {
            auto stored = probe.read_bytes(std::uint64_t{*count} * sizeof(std::uint32_t));
            out.resize(*count);
            if (*count != 0) std::memcpy(out.data(), stored->data(), stored->size());
            reader = probe;
            return {};
        }
    }
    std::uint32_t index = 0;
    const std::uint64_t count_at = reader.position();
    auto one = [&](RecordCursor& r) -> Result<T, ReadError> {
        auto item = unpack_item<T>(r);
        if (!item) {
            ReadError& e = item.error();
            const std::string where = "element " + std::to_string(index) + " of the list at " + hex_text(count_at);
            if (e.within.empty()) {
                e.note_within(where);
            } else {
                e.within.back() += ", " + where + ",";
            }
        }
        ++index;
        return item;
    };
    BRENVOLD_TRY(out, read_list<T>(reader, min_element_size, one));
    return {};
}

template <class T>
void pack_list(RecordWriter& writer, const std::vector<T>& items) {
    writer.write_u32(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) pack_item(writer, item);
}

}  // namespace brenvold_dat::detail
