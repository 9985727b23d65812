// Private helpers of the record codecs: scalar members read and written from one member list,
// and counted lists, so that every pack mirrors its unpack by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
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

// T::unpack_into, with a failure noted as read within T.
template <class T>
Result<void, ReadError> unpack_record_into(RecordCursor& reader, T& out) {
    auto r = T::unpack_into(reader, out);
    if (!r) r.error().note_within(record_name<T>);
    return r;
}

// A fresh T through T::unpack_into: every record's unpack is its unpack_into on a new value, so
// that a layout is written once whichever way it is decoded.
template <class T>
Result<T, ReadError> unpack_fresh(RecordCursor& reader) {
    T out;
    BRENVOLD_TRY_VOID(T::unpack_into(reader, out));
    return out;
}

// read_pstring_char into `out`, over what it held: a text that fits its room takes no memory.
// Nothing changes on failure. (cursor.cpp)
Result<void, ReadError> read_pstring_char_into(RecordCursor& reader, std::string& out);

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

// A record stored as a fixed run of scalars, nothing else: no string, no list. Its codec
// specializes this before first use as
//   template <> struct FixedRecord<T> : FixedLayout<aligned, &T::a, &T::b, ...> {};
// with the members in stored order, `aligned` when the record ends with a step to a multiple of
// 4, and each member a scalar (u32, i32, f32, f64), a std::array of scalars, or a fixed record.
// That table is then the record's whole layout: read_fixed and write_fixed walk it, and a list of
// such records whose bytes are all there is loaded in one pass.
template <class T>
struct FixedRecord {
    static constexpr bool fixed = false;
};
template <bool Aligned, auto... Members>
struct FixedLayout {
    static constexpr bool fixed = true;
    static constexpr bool aligned = Aligned;
    static constexpr auto members = std::make_tuple(Members...);
};

template <class M>
inline constexpr bool is_scalar_member = std::is_arithmetic_v<M>;
template <class M>
inline constexpr bool is_array_member = false;
template <class E, std::size_t N>
inline constexpr bool is_array_member<std::array<E, N>> = std::is_arithmetic_v<E>;

template <class S, class... M>
constexpr std::size_t fields_size(const std::tuple<M S::*...>&);

// Stored bytes of one member.
template <class M>
constexpr std::size_t stored_size() {
    if constexpr (is_scalar_member<M>) {
        return sizeof(M);
    } else if constexpr (is_array_member<M>) {
        return std::tuple_size_v<M> * sizeof(typename M::value_type);
    } else {
        static_assert(FixedRecord<M>::fixed && !FixedRecord<M>::aligned, "a member record must be fixed, unaligned");
        return fields_size(FixedRecord<M>::members);
    }
}

// Stored bytes of the members named by `members`, together.
template <class S, class... M>
constexpr std::size_t fields_size(const std::tuple<M S::*...>&) {
    return (stored_size<M>() + ... + 0);
}

template <class S, class Members>
const std::uint8_t* load_fields(const std::uint8_t* at, S& out, const Members& members);

// One member from `at`, whose bytes are known to be there; the position after it.
template <class M>
const std::uint8_t* load_member(const std::uint8_t* at, M& out) {
    if constexpr (is_scalar_member<M>) {
        out = load_le<M>(at);
        return at + sizeof(M);
    } else if constexpr (is_array_member<M>) {
        for (auto& item : out) {
            item = load_le<typename M::value_type>(at);
            at += sizeof(item);
        }
        return at;
    } else {
        return load_fields(at, out, FixedRecord<M>::members);
    }
}

template <class S, class Members>
const std::uint8_t* load_fields(const std::uint8_t* at, S& out, const Members& members) {
    std::apply([&](auto... m) { ((at = load_member(at, out.*m)), ...); }, members);
    return at;
}

// One member read with its own check: a scalar, each scalar of an array in turn, or a record by
// its unpack_into (a failure noted within it).
template <class M>
Result<void, ReadError> read_member(RecordCursor& reader, M& out) {
    if constexpr (is_scalar_member<M>) {
        return read_scalar(reader, out);
    } else if constexpr (is_array_member<M>) {
        for (auto& item : out) BRENVOLD_TRY_VOID(read_scalar(reader, item));
        return {};
    } else {
        return unpack_record_into(reader, out);
    }
}

// Reads the members named by `members` (a tuple of member pointers) in tuple order, stopping at
// the first error. When all of them are there, they are loaded from one view with no check per
// member; otherwise member by member, so that the error is the first short one's.
template <class S, class Members>
Result<void, ReadError> read_fields(RecordCursor& reader, S& out, const Members& members) {
    constexpr std::size_t total = fields_size<S>(Members{});
    if (reader.remaining() >= total) {
        auto view = reader.read_bytes(total);
        load_fields(view->data(), out, members);
        return {};
    }
    Result<void, ReadError> result;
    std::apply([&](auto... m) { (void)((result = read_member(reader, out.*m), result.has_value()) && ...); },
               members);
    return result;
}

template <class M>
void write_member(RecordWriter& writer, const M& in) {
    if constexpr (is_scalar_member<M>) {
        write_scalar(writer, in);
    } else if constexpr (is_array_member<M>) {
        for (auto item : in) write_scalar(writer, item);
    } else {
        in.pack(writer);
    }
}

// Writes the same members in the same order.
template <class S, class Members>
void write_fields(RecordWriter& writer, const S& in, const Members& members) {
    std::apply([&](auto... m) { (write_member(writer, in.*m), ...); }, members);
}

// A fixed record (FixedRecord<T>) decoded over `out` and encoded.
template <class T>
Result<void, ReadError> read_fixed(RecordCursor& reader, T& out) {
    BRENVOLD_TRY_VOID(read_fields(reader, out, FixedRecord<T>::members));
    if constexpr (FixedRecord<T>::aligned) return align_boundary(reader, 4);
    return {};
}
template <class T>
void write_fixed(RecordWriter& writer, const T& in) {
    write_fields(writer, in, FixedRecord<T>::members);
    if constexpr (FixedRecord<T>::aligned) writer.align(4);
}

// One list element decoded over `out`: a record by its own unpack_into, a u32 or a string by the
// primitives.
template <class T>
Result<void, ReadError> unpack_item_into(RecordCursor& reader, T& out) { return unpack_record_into<T>(reader, out); }
inline Result<void, ReadError> unpack_item_into(RecordCursor& reader, std::uint32_t& out) {
    BRENVOLD_TRY(out, reader.read_u32());
    return {};
}
inline Result<void, ReadError> unpack_item_into(RecordCursor& reader, std::string& out) {
    return read_pstring_char_into(reader, out);
}

template <class T>
void pack_item(RecordWriter& writer, const T& item) { item.pack(writer); }
inline void pack_item(RecordWriter& writer, std::uint32_t item) { writer.write_u32(item); }
inline void pack_item(RecordWriter& writer, const std::string& item) { writer.write_pstring_char(item); }

// A counted list into `out`. `min_element_size` is the fewest bytes one element can occupy; it
// only bounds the reservation, the stored count is never trusted for it.
// The elements `out` already holds are decoded over, so that they keep the room of their own
// lists and strings (a decoder reused from one record to the next takes no new memory for what
// fits); on success `out` holds exactly the stored elements. After a failure its contents are
// unspecified. A failing element is noted with its index ("TerrainTex, element 3 of 5").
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
    if constexpr (FixedRecord<T>::fixed) {
        // Fixed records whose bytes are all there cannot fail: they are loaded in one pass. The
        // alignment step of an aligned one moves nothing when the list starts on a multiple of 4
        // (each element is a multiple of 4 long); elsewhere they go one by one below.
        constexpr std::size_t size = fields_size(FixedRecord<T>::members);
        static_assert(size != 0 && (!FixedRecord<T>::aligned || size % 4 == 0));
        RecordCursor probe = reader;
        auto count = probe.read_u32();
        if (count && probe.remaining() / size >= *count &&
            (!FixedRecord<T>::aligned || probe.position() % 4 == 0)) {
            auto stored = probe.read_bytes(std::uint64_t{*count} * size);
            out.resize(*count);
            const std::uint8_t* at = stored->data();
            for (T& item : out) at = load_fields(at, item, FixedRecord<T>::members);
            reader = probe;
            return {};
        }
    }
    const std::uint64_t count_at = reader.position();
    BRENVOLD_TRY(const std::uint32_t count, reader.read_u32());
    const std::uint64_t fits = reader.remaining() / (min_element_size ? min_element_size : 1);
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, fits)));
    for (std::uint32_t index = 0; index < count; ++index) {
        if (index == out.size()) out.emplace_back();
        auto item = unpack_item_into(reader, out[index]);
        if (!item) {
            ReadError& e = item.error();
            const std::string where = "element " + std::to_string(index) + " of the list at " + hex_text(count_at);
            if (e.within.empty()) {
                e.note_within(where);
            } else {
                e.within.back() += ", " + where + ",";
            }
            return item;
        }
    }
    out.erase(out.begin() + count, out.end());
    return {};
}

template <class T>
void pack_list(RecordWriter& writer, const std::vector<T>& items) {
    writer.write_u32(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) pack_item(writer, item);
}

}  // namespace brenvold_dat::detail
