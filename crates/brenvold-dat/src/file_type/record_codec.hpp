// The codec every record type shares, driven by its layout table (file_type/record_layout.hpp):
// decoding walks the fields in stored order and encoding is its exact mirror, so no record's
// layout is written anywhere but in its table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <tuple>
#include <utility>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/file_type/record_layout.hpp"
#include "brenvold_dat/record_writer.hpp"
#include "brenvold_dat/utils.hpp"

namespace brenvold_dat::detail {

// The name a record's errors are noted within ("while reading TerrainTex in ...").
template <class T>
inline constexpr const char* record_name = RecordLayout<T>::name;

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

// ---- what a member is ----

template <class M>
inline constexpr bool is_number = std::is_arithmetic_v<M> && !std::is_same_v<M, bool>;
template <class M>
inline constexpr bool is_array_member = false;
template <class E, std::size_t N>
inline constexpr bool is_array_member<std::array<E, N>> = is_number<E>;

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordLayout<T>::fields)>>;

// The fields' indices in stored order.
template <class T>
constexpr std::array<std::size_t, field_count<T>> stored_indices() {
    std::array<std::size_t, field_count<T>> order{};
    if constexpr (requires { RecordLayout<T>::stored_order; }) {
        static_assert(std::size(RecordLayout<T>::stored_order) == field_count<T>);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = RecordLayout<T>::stored_order[i];
    } else {
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    }
    return order;
}

// Calls `visit(field)` for each field of T in stored order.
template <class T, class Visit>
constexpr void for_each_stored_field(Visit&& visit) {
    constexpr auto order = stored_indices<T>();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (visit(std::get<order[I]>(RecordLayout<T>::fields)), ...);
    }(std::make_index_sequence<field_count<T>>{});
}

// Like for_each_stored_field over the stored fields from the `First`th on, stopping at the first
// visit that returns false.
template <class T, std::size_t First, class Visit>
constexpr bool all_stored_fields_from(Visit&& visit) {
    constexpr auto order = stored_indices<T>();
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (visit(std::get<order[First + I]>(RecordLayout<T>::fields)) && ...);
    }(std::make_index_sequence<field_count<T> - First>{});
}

template <class T>
constexpr bool is_fixed_record();
template <class T>
constexpr bool ends_aligned();

// A member of a fixed record: a number, an array of numbers or a fixed record.
template <class M>
constexpr bool is_fixed_member() {
    if constexpr (is_number<M> || is_array_member<M>) {
        return true;
    } else if constexpr (LaidOutRecord<M>) {
        return is_fixed_record<M>();
    } else {
        return false;
    }
}

// A record stored as a fixed run of numbers, nothing else (no text, list, section or flag), with
// at most a step to a multiple of 4 at its end (only at the top of a record, not within one).
// A run of such records whose bytes are all there is loaded in one pass, with no check per field.
template <class T>
constexpr bool is_fixed_record() {
    bool fixed = true;
    std::size_t index = 0;
    for_each_stored_field<T>([&](const auto& f) {
        using M = field_member_t<decltype(f)>;
        ++index;
        if (!is_fixed_member<M>() || f.section_bit != 0) fixed = false;
        if (f.align_after && index != field_count<T>) fixed = false;
        if constexpr (LaidOutRecord<M>) {
            if (is_fixed_member<M>() && ends_aligned<M>()) fixed = false;
        }
    });
    return fixed;
}

// Whether T's stored form ends with its step to a multiple of 4.
template <class T>
constexpr bool ends_aligned() {
    bool aligned = false;
    for_each_stored_field<T>([&](const auto& f) { aligned = f.align_after; });
    return aligned;
}

// How many of T's first stored fields are numbers or arrays of numbers, up to and including the
// first one followed by a step to a multiple of 4: a run loaded from one view when all its bytes
// are there.
template <class T>
constexpr std::size_t number_prefix() {
    std::size_t count = 0;
    bool open = true;
    for_each_stored_field<T>([&](const auto& f) {
        using M = field_member_t<decltype(f)>;
        if (!open || !(is_number<M> || is_array_member<M>)) {
            open = false;
            return;
        }
        ++count;
        if (f.align_after) open = false;
    });
    return count;
}

// The fewest bytes a member can be stored in. For a fixed record, exactly its stored bytes.
template <class M>
constexpr std::size_t min_stored_size() {
    if constexpr (is_number<M>) {
        return sizeof(M);
    } else if constexpr (std::is_same_v<M, bool>) {
        return 4;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return 2;  // its length
    } else if constexpr (is_array_member<M>) {
        return std::tuple_size_v<M> * sizeof(typename M::value_type);
    } else if constexpr (is_list_member<M>) {
        return 4;  // its count
    } else if constexpr (is_section_member<M>) {
        return 0;  // left out
    } else {
        std::size_t size = 0;
        for_each_stored_field<M>([&](const auto& f) { size += min_stored_size<field_member_t<decltype(f)>>(); });
        return size;
    }
}

// ---- decoding ----

// A fixed record's members from `at`, whose bytes are known to be there; the position after them.
template <class M>
const std::uint8_t* load_member(const std::uint8_t* at, M& out) {
    if constexpr (is_number<M>) {
        out = load_le<M>(at);
        return at + sizeof(M);
    } else if constexpr (is_array_member<M>) {
        for (auto& item : out) {
            item = load_le<typename M::value_type>(at);
            at += sizeof(item);
        }
        return at;
    } else {
        for_each_stored_field<M>([&](const auto& f) { at = load_member(at, out.*(f.member)); });
        return at;
    }
}

template <class T>
Result<void, ReadError> unpack_list(RecordCursor& reader, std::vector<T>& out);

// One member read with its own checks, a failure noted within the record that failed.
template <class M>
Result<void, ReadError> read_member(RecordCursor& reader, M& out) {
    if constexpr (is_number<M>) {
        return read_scalar(reader, out);
    } else if constexpr (std::is_same_v<M, bool>) {
        BRENVOLD_TRY(const std::uint32_t stored, reader.read_u32());
        out = stored != 0;
        return {};
    } else if constexpr (std::is_same_v<M, std::string>) {
        return read_pstring_char_into(reader, out);
    } else if constexpr (is_array_member<M>) {
        for (auto& item : out) BRENVOLD_TRY_VOID(read_scalar(reader, item));
        return {};
    } else if constexpr (is_list_member<M>) {
        return unpack_list(reader, out);
    } else {
        return unpack_record_into(reader, out);
    }
}

// One field of `out`: a section decoded over the one `out` holds when its bit of the parts mask
// (read before it) is set, and absent otherwise; any other member by read_member.
template <class T, class Field>
Result<void, ReadError> read_field_of(RecordCursor& reader, T& out, const Field& f) {
    using M = field_member_t<Field>;
    auto& member = out.*(f.member);
    if constexpr (is_section_member<M>) {
        if ((out.parts_mask & f.section_bit) == 0) {
            member.reset();
            return {};
        }
        if (!member) member.emplace();
        return unpack_record_into(reader, *member);
    } else {
        return read_member(reader, member);
    }
}

// T from the reader's position over `out`, field by field in stored order, stopping at the first
// error. A fixed record whose bytes are all there is loaded from one view, and so is a run of
// numbers that starts a record.
// (Results are moved only on failure: assigning one per field costs a decode a fifth more.)
template <class T>
Result<void, ReadError> read_record(RecordCursor& reader, T& out) {
    if constexpr (is_fixed_record<T>()) {
        constexpr std::size_t size = min_stored_size<T>();
        if (reader.remaining() >= size) {
            load_member(reader.read_bytes(size)->data(), out);
            if constexpr (ends_aligned<T>()) return align_boundary(reader, 4);
            return {};
        }
    }
    Result<void, ReadError> result;
    auto read_field = [&](const auto& f) {
        auto r = read_field_of(reader, out, f);
        if (r && f.align_after) {
            auto step = align_boundary(reader, 4);
            if (!step) r = std::move(step);
        }
        if (r) return true;
        result = std::move(r);
        return false;
    };
    constexpr std::size_t run = number_prefix<T>();
    if constexpr (run >= 2 && !is_fixed_record<T>()) {
        constexpr auto order = stored_indices<T>();
        constexpr std::size_t run_size = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (min_stored_size<field_member_t<decltype(std::get<order[I]>(RecordLayout<T>::fields))>>() + ...);
        }(std::make_index_sequence<run>{});
        if (reader.remaining() >= run_size) {
            const std::uint8_t* at = reader.read_bytes(run_size)->data();
            bool aligned = false;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((at = load_member(at, out.*(std::get<order[I]>(RecordLayout<T>::fields).member)),
                  aligned = std::get<order[I]>(RecordLayout<T>::fields).align_after),
                 ...);
            }(std::make_index_sequence<run>{});
            if (aligned) BRENVOLD_TRY_VOID(align_boundary(reader, 4));
            all_stored_fields_from<T, run>(read_field);
            return result;
        }
    }
    all_stored_fields_from<T, 0>(read_field);
    return result;
}

// A counted list into `out`. The fewest bytes an element can occupy bound the reservation; the
// stored count is never trusted for it.
// The elements `out` already holds are decoded over, so that they keep the room of their own
// lists and strings (a decoder reused from one record to the next takes no new memory for what
// fits); on success `out` holds exactly the stored elements. After a failure its contents are
// unspecified. A failing element is noted with its index ("TerrainTex, element 3 of 5").
template <class T>
Result<void, ReadError> unpack_list(RecordCursor& reader, std::vector<T>& out) {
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
    } else if constexpr (LaidOutRecord<T>) {
        if constexpr (is_fixed_record<T>()) {
            // Fixed records whose bytes are all there cannot fail: they are loaded in one pass.
            // The step of an aligned one moves nothing when the list starts on a multiple of 4
            // (each element is a multiple of 4 long); elsewhere they go one by one below.
            constexpr std::size_t size = min_stored_size<T>();
            static_assert(size != 0 && (!ends_aligned<T>() || size % 4 == 0));
            RecordCursor probe = reader;
            auto count = probe.read_u32();
            if (count && probe.remaining() / size >= *count && (!ends_aligned<T>() || probe.position() % 4 == 0)) {
                auto stored = probe.read_bytes(std::uint64_t{*count} * size);
                out.resize(*count);
                const std::uint8_t* at = stored->data();
                for (T& item : out) at = load_member(at, item);
                reader = probe;
                return {};
            }
        }
    }
    constexpr std::size_t min_element_size = std::max<std::size_t>(min_stored_size<T>(), 1);
    const std::uint64_t count_at = reader.position();
    BRENVOLD_TRY(const std::uint32_t count, reader.read_u32());
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, reader.remaining() / min_element_size)));
    for (std::uint32_t index = 0; index < count; ++index) {
        if (index == out.size()) out.emplace_back();
        auto item = read_member(reader, out[index]);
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

// ---- encoding: the mirror of decoding ----


template <class M>
void write_member(RecordWriter& writer, const M& in) {
    if constexpr (is_number<M>) {
        write_scalar(writer, in);
    } else if constexpr (std::is_same_v<M, bool>) {
        writer.write_u32(in ? 1 : 0);
    } else if constexpr (std::is_same_v<M, std::string>) {
        writer.write_pstring_char(in);
    } else if constexpr (is_array_member<M>) {
        for (auto item : in) write_scalar(writer, item);
    } else if constexpr (is_list_member<M>) {
        writer.write_u32(static_cast<std::uint32_t>(in.size()));
        for (const auto& item : in) write_member(writer, item);
    } else {
        in.pack(writer);
    }
}

// One field of `in`. A section is written exactly when its bit is set, so that the bytes decode
// back under the same mask: one selected but absent is written empty.
template <class T, class Field>
void write_field_of(RecordWriter& writer, const T& in, const Field& f) {
    using M = field_member_t<Field>;
    const auto& member = in.*(f.member);
    if constexpr (is_section_member<M>) {
        if ((in.parts_mask & f.section_bit) == 0) return;
        if (member) {
            member->pack(writer);
        } else {
            typename M::value_type{}.pack(writer);
        }
    } else {
        write_member(writer, member);
    }
}

// T in stored order.
template <class T>
void write_record(RecordWriter& writer, const T& in) {
    for_each_stored_field<T>([&](const auto& f) {
        write_field_of(writer, in, f);
        if (f.align_after) writer.align(4);
    });
}

}  // namespace brenvold_dat::detail

// The codec of a record type with a layout table: unpack_into, unpack and pack, all three from
// the table.
#define BRENVOLD_RECORD_CODEC(T)                                                                        \
    Result<void, ReadError> T::unpack_into(RecordCursor& reader, T& out) {                              \
        return ::brenvold_dat::detail::read_record(reader, out);                                        \
    }                                                                                                   \
    Result<T, ReadError> T::unpack(RecordCursor& reader) { return ::brenvold_dat::detail::unpack_fresh<T>(reader); } \
    void T::pack(RecordWriter& writer) const { ::brenvold_dat::detail::write_record(writer, *this); }
