// RecordWriter: builds record bytes in the stored layout (the mirror of RecordCursor), for
// encoders, tests, samples and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "brenvold_dat/endian.hpp"

namespace brenvold_dat {

class RecordWriter {
public:
    std::uint64_t position() const noexcept { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const& noexcept { return bytes_; }
    std::vector<std::uint8_t> take() && noexcept { return std::move(bytes_); }

    void write_u16(std::uint16_t v) { write_scalar(v); }
    void write_u32(std::uint32_t v) { write_scalar(v); }
    void write_i32(std::int32_t v) { write_scalar(v); }
    void write_f32(float v) { write_scalar(v); }
    void write_f64(double v) { write_scalar(v); }
    void write_bytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    void write_bytes(std::string_view b) {
        bytes_.insert(bytes_.end(), reinterpret_cast<const std::uint8_t*>(b.data()),
                      reinterpret_cast<const std::uint8_t*>(b.data()) + b.size());
    }
    // Zero bytes up to the next multiple of `boundary`.
    void align(std::uint32_t boundary) {
        while (boundary > 1 && bytes_.size() % boundary != 0) bytes_.push_back(0);
    }

    // A string as read_pstring_char reads it: the length (0xFFFF escape when the length is
    // 0xFFFF or more, or when `force_long_length`), the raw bytes, then zero bytes to a multiple of 4.
    void write_pstring_raw(std::string_view raw, bool force_long_length = false);
    // A UTF-8 text, encoded by encode_text() and written by write_pstring_raw().
    void write_pstring_char(std::string_view utf8);

private:
    template <class T>
    void write_scalar(T v) {
        std::uint8_t b[sizeof(T)];
        store_le(b, v);
        bytes_.insert(bytes_.end(), b, b + sizeof(T));
    }

    std::vector<std::uint8_t> bytes_;
};

}  // namespace brenvold_dat
