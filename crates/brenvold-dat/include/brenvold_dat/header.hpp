// The archive header: its 80 bytes at byte 320, and the one table of its fields that reading,
// writing and listing them all walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/error.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat {

// Where the header starts and how long it is.
inline constexpr std::uint64_t kHeaderOffset = 320;
inline constexpr std::uint64_t kHeaderSize = 80;

// The 80-byte archive header at byte 320, fields in stored order. Nothing in it is validated.
struct DatHeader {
    std::uint32_t magic = 0;
    std::uint32_t block_size = 0;
    std::uint32_t file_size = 0;
    std::uint32_t dataset = 0;
    std::uint32_t subset = 0;
    std::uint32_t free_head = 0;
    std::uint32_t free_tail = 0;
    std::uint32_t free_count = 0;
    std::uint32_t root_offset = 0;
    std::uint32_t new_lru = 0;
    std::uint32_t old_lru = 0;
    std::uint32_t use_lru = 0;
    std::uint32_t master_map_id = 0;
    std::uint32_t engine_version = 0;
    std::uint32_t game_version = 0;
    std::array<std::uint8_t, 16> version_string{};
    std::uint32_t version_minor = 0;

    // Reads the 80 header bytes from `reader` (field by field, each failure wrapped in
    // "While parsing field '<name>' in DatHeader").
    static Result<DatHeader, ReadError> unpack(RecordCursor& reader);
    // The 80 bytes in stored order.
    std::array<std::uint8_t, kHeaderSize> pack() const;
    bool operator==(const DatHeader&) const = default;
};

// One header field: its name, where it lies in the 80 bytes, and its member (exactly one of
// `u32` and `bytes` is set).
struct HeaderField {
    const char* name;
    std::size_t offset;
    std::uint32_t DatHeader::*u32;
    std::array<std::uint8_t, 16> DatHeader::*bytes;
    bool address;  // an offset in the archive, an id or a tag: read best in hexadecimal
};

// Every header field in stored order.
inline constexpr std::array<HeaderField, 17> kHeaderFields = {{
    {"magic", 0, &DatHeader::magic, nullptr, true},
    {"block_size", 4, &DatHeader::block_size, nullptr, false},
    {"file_size", 8, &DatHeader::file_size, nullptr, false},
    {"dataset", 12, &DatHeader::dataset, nullptr, false},
    {"subset", 16, &DatHeader::subset, nullptr, false},
    {"free_head", 20, &DatHeader::free_head, nullptr, true},
    {"free_tail", 24, &DatHeader::free_tail, nullptr, true},
    {"free_count", 28, &DatHeader::free_count, nullptr, false},
    {"root_offset", 32, &DatHeader::root_offset, nullptr, true},
    {"new_lru", 36, &DatHeader::new_lru, nullptr, false},
    {"old_lru", 40, &DatHeader::old_lru, nullptr, false},
    {"use_lru", 44, &DatHeader::use_lru, nullptr, false},
    {"master_map_id", 48, &DatHeader::master_map_id, nullptr, true},
    {"engine_version", 52, &DatHeader::engine_version, nullptr, false},
    {"game_version", 56, &DatHeader::game_version, nullptr, false},
    {"version_string", 60, nullptr, &DatHeader::version_string, false},
    {"version_minor", 76, &DatHeader::version_minor, nullptr, false},
}};

namespace detail {
// The table must tile the 80 bytes in order, with no gap.
constexpr bool header_fields_tile() {
    std::size_t at = 0;
    for (const HeaderField& f : kHeaderFields) {
        if (f.offset != at || (f.u32 == nullptr) == (f.bytes == nullptr)) return false;
        at += f.u32 ? 4 : 16;
    }
    return at == kHeaderSize;
}
static_assert(header_fields_tile());
}  // namespace detail

}  // namespace brenvold_dat
