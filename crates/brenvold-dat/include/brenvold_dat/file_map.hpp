// DatFileEntry, one directory entry, and FileMap, the id -> entry map that the directory fills.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/error.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat {

// One directory entry: 24 bytes on disk, six little-endian u32 fields in this order.
struct DatFileEntry {
    std::uint32_t bit_flags = 0;  // bit 0: the stored content is compressed
    std::uint32_t id = 0;         // top byte is the file type
    std::uint32_t offset = 0;     // first block of the content's chain
    std::uint32_t size = 0;       // bytes stored in the chain
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;

    bool is_compressed() const noexcept { return (bit_flags & 1u) != 0; }
    // Reads one entry; a failing field is wrapped in "While parsing field '<f>' in DatFileEntry".
    static Result<DatFileEntry, ReadError> unpack(RecordCursor& reader);
    bool operator==(const DatFileEntry&) const = default;
};

// The file type of an id: its top byte (0x13 is a Region).
constexpr std::uint8_t file_type_of(std::uint32_t id) noexcept { return static_cast<std::uint8_t>(id >> 24); }

namespace detail {
// Hash of file ids with a seed drawn once per process: the map's iteration order differs from
// run to run, and ids chosen to collide cannot be chosen in advance.
struct SeededIdHash {
    static std::uint64_t seed() noexcept;
    std::size_t operator()(std::uint32_t id) const noexcept {
        std::uint64_t x = (static_cast<std::uint64_t>(id) ^ seed()) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 32;
        x *= 0xD6E8FEB86659FD93ull;
        x ^= x >> 32;
        return static_cast<std::size_t>(x);
    }
};
}  // namespace detail

// File id -> entry. Inserting an id already present replaces its entry. Iteration order is
// unspecified.
using FileMap = std::unordered_map<std::uint32_t, DatFileEntry, detail::SeededIdHash>;

}  // namespace brenvold_dat
