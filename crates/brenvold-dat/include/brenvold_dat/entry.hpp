// DatFileEntry, one directory entry, and the table of its stored fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/endian.hpp"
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
    // The entry whose 24 stored bytes start at `bytes` (all of them must be there).
    static DatFileEntry decode(const std::uint8_t* bytes) noexcept;
    // Stores the entry's 24 bytes at `bytes`.
    void encode(std::uint8_t* bytes) const noexcept;
    bool operator==(const DatFileEntry&) const = default;
};

// The entry's fields in stored order, 4 bytes each.
struct EntryField {
    const char* name;
    std::uint32_t DatFileEntry::*member;
};
inline constexpr EntryField kEntryFields[] = {
    {"bit_flags", &DatFileEntry::bit_flags}, {"id", &DatFileEntry::id},
    {"offset", &DatFileEntry::offset},       {"size", &DatFileEntry::size},
    {"timestamp", &DatFileEntry::timestamp}, {"version", &DatFileEntry::version},
};

inline DatFileEntry DatFileEntry::decode(const std::uint8_t* bytes) noexcept {
    DatFileEntry e;
    for (std::size_t i = 0; i < std::size(kEntryFields); ++i) e.*kEntryFields[i].member = load_le32(bytes + 4 * i);
    return e;
}

inline void DatFileEntry::encode(std::uint8_t* bytes) const noexcept {
    for (std::size_t i = 0; i < std::size(kEntryFields); ++i) store_le32(bytes + 4 * i, this->*kEntryFields[i].member);
}

// The file type of an id: its top byte (0x13 is a Region).
constexpr std::uint8_t file_type_of(std::uint32_t id) noexcept { return static_cast<std::uint8_t>(id >> 24); }

}  // namespace brenvold_dat
