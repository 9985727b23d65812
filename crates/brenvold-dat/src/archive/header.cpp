// Reading and writing the archive header and directory entries through their field tables.
#include <algorithm>
#include <type_traits>

#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/entry.hpp"
#include "brenvold_dat/header.hpp"

namespace brenvold_dat {

// Fields are taken from the cursor in table order and f.offset is not consulted, so the rows of
// kHeaderFields must follow the record's layout.
Result<DatHeader, ReadError> DatHeader::unpack(RecordCursor& reader) {
    DatHeader h;
    for (const HeaderField& f : kHeaderFields) {
        // A row names either a 32-bit member or a byte array; a null u32 pointer selects the
        // array.
        if (f.u32) {
            BRENVOLD_TRY(h.*f.u32, read_field_u32(reader, f.name, "DatHeader"));
        } else {
            BRENVOLD_TRY(auto bytes, read_field_bytes(reader, (h.*f.bytes).size(), f.name, "DatHeader"));
            std::copy(bytes.begin(), bytes.end(), (h.*f.bytes).begin());
        }
    }
    return h;
}

// Here f.offset places each field, so row order does not matter, and bytes that no row covers stay
// zero.
std::array<std::uint8_t, kHeaderSize> DatHeader::pack() const {
    std::array<std::uint8_t, kHeaderSize> out{};
    for (const HeaderField& f : kHeaderFields) {
        if (f.u32) {
            store_le32(out.data() + f.offset, this->*f.u32);
        } else {
            std::copy((this->*f.bytes).begin(), (this->*f.bytes).end(), out.begin() + static_cast<std::ptrdiff_t>(f.offset));
        }
    }
    return out;
}

// Entries have 32-bit fields only, so there is no byte-array branch; table order again decides
// which value lands in which member.
Result<DatFileEntry, ReadError> DatFileEntry::unpack(RecordCursor& reader) {
    DatFileEntry e;
    for (const EntryField& f : kEntryFields) {
        BRENVOLD_TRY(e.*f.member, read_field_u32(reader, f.name, "DatFileEntry"));
    }
    return e;
}

}  // namespace brenvold_dat
