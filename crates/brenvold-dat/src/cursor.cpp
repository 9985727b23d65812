// The string and alignment primitives of the record formats, and the fixed-layout field reads.
#include "brenvold_dat/cursor.hpp"

#include "brenvold_dat/text.hpp"

namespace brenvold_dat {

Result<std::string, ReadError> read_pstring_char(RecordCursor& reader) {
    // Work on a copy so that a string that runs out of data leaves the caller's cursor untouched.
    RecordCursor probe = reader;
    BRENVOLD_TRY(const std::uint16_t short_length, probe.read_u16());
    std::uint64_t length = short_length;
    if (short_length == 0xFFFF) {
        BRENVOLD_TRY(const std::uint32_t long_length, probe.read_u32());
        length = long_length;
    }
    // read_bytes checks the length against the remaining bytes and hands out a view, so a
    // corrupt length costs nothing before it fails.
    BRENVOLD_TRY(std::span<const std::uint8_t> raw, probe.read_bytes(length));
    while (!raw.empty() && raw.back() == 0) raw = raw.first(raw.size() - 1);

    // Strings are padded to a multiple of 4 from the start of the file's content. The padding
    // may lie past the end: the next read fails then, not this one.
    probe.skip((4 - probe.position() % 4) % 4);
    reader = probe;
    return decode_text(raw);
}

Result<void, ReadError> align_boundary(RecordCursor& reader, std::uint32_t boundary) {
    if (boundary > 1) {
        const std::uint64_t delta = reader.position() % boundary;
        if (delta != 0) reader.skip(boundary - delta);
    }
    return {};
}

Result<std::uint32_t, ReadError> read_field_u32(RecordCursor& reader, const char* field, const char* record) {
    auto value = reader.read_u32();
    if (!value) return unexpected(ReadError::with_field_context(std::move(value).error(), field, record));
    return *value;
}

Result<std::span<const std::uint8_t>, ReadError> read_field_bytes(RecordCursor& reader, std::uint64_t n,
                                                                  const char* field, const char* record) {
    auto bytes = reader.read_bytes(n);
    if (!bytes) return unexpected(ReadError::with_field_context(std::move(bytes).error(), field, record));
    return *bytes;
}

}  // namespace brenvold_dat
