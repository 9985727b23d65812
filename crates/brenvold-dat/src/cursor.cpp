// The string and alignment primitives of the record formats, and the fixed-layout field reads.
#include "brenvold_dat/cursor.hpp"

#include "brenvold_dat/text.hpp"
#include "file_type/record_codec.hpp"

namespace brenvold_dat {

namespace {

// A stored string's bytes (trailing zero bytes dropped), the position moved past them and their
// padding. Works on a copy so that a string that runs out of data leaves the caller's cursor
// untouched.
Result<std::span<const std::uint8_t>, ReadError> read_pstring_bytes(RecordCursor& reader) {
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
    return raw;
}

bool all_ascii(std::span<const std::uint8_t> bytes) {
    std::uint8_t any = 0;
    for (std::uint8_t b : bytes) any |= b;
    return any < 0x80;
}

}  // namespace

Result<std::string, ReadError> read_pstring_char(RecordCursor& reader) {
    BRENVOLD_TRY(std::span<const std::uint8_t> raw, read_pstring_bytes(reader));
    return decode_text(raw);
}

namespace detail {

Result<void, ReadError> read_pstring_char_into(RecordCursor& reader, std::string& out) {
    BRENVOLD_TRY(std::span<const std::uint8_t> raw, read_pstring_bytes(reader));
    // Bytes that are all ASCII decode to themselves (no byte-order mark begins with one), so they
    // are copied into the room `out` has; any other text is decoded afresh.
    if (all_ascii(raw)) {
        out.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    } else {
        out = decode_text(raw);
    }
    return {};
}

}  // namespace detail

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
