// RecordCursor and the reading primitives every record decoder is written in.
//
// A cursor borrows a byte sequence (one file's content) and reads little-endian scalars,
// length-prefixed strings and counted lists from it. Every failed read returns the
// end-of-data ReadError, noting the offset it began at, and leaves the position where it was.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/error.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat {

class RecordCursor {
public:
    explicit RecordCursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::uint64_t position() const noexcept { return position_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    // Bytes from the position to the end; 0 when the position is at or past the end.
    std::uint64_t remaining() const noexcept {
        return position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    }
    // Moves the position forward by n without reading; may move past the end. Never fails.
    void skip(std::uint64_t n) noexcept {
        position_ = n > std::numeric_limits<std::uint64_t>::max() - position_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : position_ + n;
    }

    // Exactly n bytes (a view into the borrowed sequence), or the end-of-data error.
    Result<std::span<const std::uint8_t>, ReadError> read_bytes(std::uint64_t n) noexcept {
        if (n > remaining()) return unexpected(ReadError::end_of_data_at(position_, n, bytes_.size()));
        auto out = bytes_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(n));
        position_ += n;
        return out;
    }

    Result<std::uint16_t, ReadError> read_u16() noexcept { return read_scalar<std::uint16_t>(); }
    Result<std::uint32_t, ReadError> read_u32() noexcept { return read_scalar<std::uint32_t>(); }
    Result<std::int32_t, ReadError> read_i32() noexcept { return read_scalar<std::int32_t>(); }
    Result<float, ReadError> read_f32() noexcept { return read_scalar<float>(); }
    Result<double, ReadError> read_f64() noexcept { return read_scalar<double>(); }

private:
    template <class T>
    Result<T, ReadError> read_scalar() noexcept {
        if (remaining() < sizeof(T)) return unexpected(ReadError::end_of_data_at(position_, sizeof(T), bytes_.size()));
        const T value = load_le<T>(bytes_.data() + position_);
        position_ += sizeof(T);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

// Reads a 16-bit length (0xFFFF escapes to a 32-bit length), that many bytes, drops trailing
// zero bytes, aligns the position to a multiple of 4 and decodes the bytes to UTF-8 text.
// Fails with the end-of-data error when the length or the bytes run past the end.
Result<std::string, ReadError> read_pstring_char(RecordCursor& reader);

// Moves the position to the next multiple of `boundary` (no move when on one). Never fails;
// a boundary of 0 is treated as 1 (no move).
Result<void, ReadError> align_boundary(RecordCursor& reader, std::uint32_t boundary);

// A counted list: a u32 count, then that many elements read by `read_one(reader)`.
// The count is not trusted for reservation: at most what the remaining bytes could hold
// (each element taking at least `min_element_size` bytes) is reserved up front.
template <class T, class ReadOne>
Result<std::vector<T>, ReadError> read_list(RecordCursor& reader, std::size_t min_element_size,
                                            ReadOne&& read_one) {
    auto count = reader.read_u32();
    if (!count) return unexpected(std::move(count).error());
    std::vector<T> out;
    const std::uint64_t fits = reader.remaining() / (min_element_size ? min_element_size : 1);
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, fits)));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto element = read_one(reader);
        if (!element) return unexpected(std::move(element).error());
        out.push_back(std::move(element).value());
    }
    return out;
}

// Fixed-layout field read: a u32 whose failure is wrapped in
// "While parsing field '<field>' in <record>".
Result<std::uint32_t, ReadError> read_field_u32(RecordCursor& reader, const char* field, const char* record);
// Fixed-layout field read of `N` raw bytes, wrapped likewise.
Result<std::span<const std::uint8_t>, ReadError> read_field_bytes(RecordCursor& reader, std::uint64_t n,
                                                                  const char* field, const char* record);

}  // namespace brenvold_dat
