// Private helpers of the record codecs: scalar members read and written from one member list,
// and counted lists, so that every pack mirrors its unpack by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/record_writer.hpp"

namespace brenvold_dat::detail {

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

// Reads the scalar members named by `members` (a tuple of member pointers) in tuple order,
// stopping at the first error.
template <class S, class Members>
Result<void, ReadError> read_fields(RecordCursor& reader, S& out, const Members& members) {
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
Result<T, ReadError> unpack_item(RecordCursor& reader) { return T::unpack(reader); }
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
template <class T>
Result<void, ReadError> unpack_list(RecordCursor& reader, std::size_t min_element_size, std::vector<T>& out) {
    BRENVOLD_TRY(out, read_list<T>(reader, min_element_size, unpack_item<T>));
    return {};
}

template <class T>
void pack_list(RecordWriter& writer, const std::vector<T>& items) {
    writer.write_u32(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) pack_item(writer, item);
}

}  // namespace brenvold_dat::detail
