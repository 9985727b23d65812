// The string layout of the record formats, written the way read_pstring_char reads it.
#include "brenvold_dat/record_writer.hpp"

#include <cassert>
#include <limits>

#include "brenvold_dat/text.hpp"

namespace brenvold_dat {

void RecordWriter::write_pstring_raw(std::string_view raw, bool force_long_length) {
    // The format cannot hold more than a 32-bit length; a writer is never handed such a string.
    assert(raw.size() <= std::numeric_limits<std::uint32_t>::max());
    if (force_long_length || raw.size() >= 0xFFFF) {
        write_u16(0xFFFF);
        write_u32(static_cast<std::uint32_t>(raw.size()));
    } else {
        write_u16(static_cast<std::uint16_t>(raw.size()));
    }
    write_bytes(raw);
    // Padding counts from the start of the content, as the reader's alignment does.
    align(4);
}

void RecordWriter::write_pstring_char(std::string_view utf8) { write_pstring_raw(encode_text(utf8)); }

}  // namespace brenvold_dat
