// The record cursor's string, alignment, scalar, list and field reads, and the string writer.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/record_writer.hpp"

namespace brenvold_dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One stored string and what reading it must give. Positions count from the start of the content,
// so `end` includes both the skipped bytes and the padding after the text, and it may lie past the
// last byte of `bytes`.
struct PstringCase {
    const char* name;
    std::uint64_t start;  // bytes skipped before the string
    Bytes bytes;          // the whole content, string at `start`
    // Expected result as UTF-8, whatever encoding the stored bytes use.
    std::string text;
    std::uint64_t end;
};

TEST(ReadPstringChar, DecodesAndAlignsFromStartOfContent) {
    using namespace std::string_literals;
    // In the first case the length sits at 6 and the text ends at 11, so the cursor must stop at
    // 12; aligning from the string's own start would give 14. The escape case has a 6-byte header:
    // 6 + 5 = 11, again padded to 12. Zeros are trimmed before the encoding is chosen, so FF FE
    // 'A' 00 loses half of its UTF-16 unit and the lone 'A' byte decodes to U+FFFD.
    const std::vector<PstringCase> cases = {
        {"padding counts from the content start", 6, {0, 0, 0, 0, 0, 0, 3, 0, 'a', 'b', 'c', 0xEE}, "abc", 12},
        {"empty at 0", 0, {0, 0, 0xEE, 0xEE}, "", 4},
        {"u32 length escape", 0, {0xFF, 0xFF, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0xEE}, "hello", 12},
        {"every trailing zero dropped", 0, {4, 0, 'a', 'b', 0, 0}, "ab", 8},
        {"only zeros", 0, {3, 0, 0, 0, 0}, "", 8},
        {"inner zero kept", 0, {3, 0, 'a', 0, 'b', 0xEE}, "a\0b"s, 8},
        {"windows-1252 bytes", 0, {3, 0, 0x80, 0x81, 0xE9}, "\u20AC\u0081\u00E9", 8},
        {"zeros go before the BOM is sniffed", 0, {4, 0, 0xFF, 0xFE, 0, 0}, "", 8},
        {"a zero that was UTF-16 is lost too", 0, {4, 0, 0xFF, 0xFE, 'A', 0}, "\uFFFD", 8},
        {"UTF-8 by BOM", 0, {5, 0, 0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0xEE}, "\u00E9", 8},
        {"already aligned", 0, {2, 0, 'x', 'y', 0xEE}, "xy", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordCursor reader(c.bytes);
        reader.skip(c.start);
        auto text = read_pstring_char(reader);
        // The error text is printed here because dereferencing a failed result below would hide
        // the cause.
        ASSERT_TRUE(text.has_value()) << text.error().debug_text();
        EXPECT_EQ(*text, c.text);
        EXPECT_EQ(reader.position(), c.end);
    }
}

// The text ends at 5 and alignment moves the cursor to 8, beyond the 5 bytes present. That must
// not fail the string itself, since the last record in a content may lack its padding. Reads from
// there must still report end of data, so a bounds check has to cope with a position larger than
// the size.
TEST(ReadPstringChar, TextEndingAtEndOfDataSucceedsAndNextReadFails) {
    const Bytes bytes = {3, 0, 'a', 'b', 'c'};
    RecordCursor reader(bytes);
    auto text = read_pstring_char(reader);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "abc");
    EXPECT_EQ(reader.position(), 8u);  // the padding lies past the end
    auto next = reader.read_u32();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().is_end_of_data());
    EXPECT_FALSE(read_pstring_char(reader).has_value());
}

// A failed string read is all or nothing: even when the length prefix was read successfully, as in
// the case declaring 5 bytes with 2 present, the position must return to where the string began.
TEST(ReadPstringChar, ShortDataIsEndOfDataAndLeavesPositionAlone) {
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"one byte left", {0x01}},
        {"no bytes", {}},
        {"text shorter than its length", {5, 0, 'a', 'b'}},
        {"escape without its u32", {0xFF, 0xFF, 1, 0}},
        // A corrupt 4 GiB length must fail on the bounds check, not on an allocation.
        {"huge escaped length", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}},
        {"escaped length one past the end", {0xFF, 0xFF, 3, 0, 0, 0, 'a', 'b'}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        RecordCursor reader(bytes);
        auto text = read_pstring_char(reader);
        ASSERT_FALSE(text.has_value());
        EXPECT_TRUE(text.error().is_end_of_data()) << text.error().debug_text();
        EXPECT_EQ(reader.position(), 0u);
    }
}

// Rounds the position up, as in 9 to 12 with a boundary of 4, and leaves multiples alone.
// Boundaries 1 and 0 change nothing, so 0 must be handled without dividing by it. Starts 11 and 13
// lie outside the 10 bytes, which means `skip` has to accept them as well.
TEST(AlignBoundary, MovesToNextMultipleAndNeverFails) {
    const Bytes bytes(10, 0);  // positions past the end must align too
    const std::vector<std::array<std::uint64_t, 3>> cases = {
        // start, boundary, end
        {8, 4, 8}, {9, 4, 12}, {10, 4, 12}, {11, 4, 12}, {0, 4, 0},
        {13, 8, 16}, {5, 1, 5}, {5, 0, 5},
    };
    for (const auto& [start, boundary, end] : cases) {
        SCOPED_TRACE(::testing::Message() << start << " to " << boundary);
        RecordCursor reader(bytes);
        reader.skip(start);
        EXPECT_TRUE(align_boundary(reader, static_cast<std::uint32_t>(boundary)).has_value());
        EXPECT_EQ(reader.position(), end);
    }
}

// The bytes 78 56 34 12 must give 0x12345678.
TEST(Scalars, ReadLittleEndianAndFailWithoutMovingWhenShort) {
    const Bytes bytes = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF};
    RecordCursor reader(bytes);
    auto value = reader.read_u32();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 0x12345678u);

    auto short_read = reader.read_u32();  // 3 bytes left
    ASSERT_FALSE(short_read.has_value());
    EXPECT_TRUE(short_read.error().is_end_of_data());
    EXPECT_EQ(reader.position(), 4u);

    // Works only because the failed u32 read consumed nothing: two of the three remaining bytes
    // are still there for a u16.
    auto half = reader.read_u16();
    ASSERT_TRUE(half.has_value());
    EXPECT_EQ(*half, 0xFFFFu);

    const Bytes minus_one = {0xFF, 0xFF, 0xFF, 0xFF};
    RecordCursor signed_reader(minus_one);
    EXPECT_EQ(*signed_reader.read_i32(), -1);
}

// Values are compared as bit patterns because a float comparison can't do it: a NaN is unequal to
// itself, and -0.0 equals 0.0. Any conversion on the way that quiets a signalling NaN or flushes a
// subnormal would show up here.
TEST(Scalars, FloatsComeThroughBitForBit) {
    const std::vector<std::uint32_t> patterns = {
        0x7FC00000u,  // the quiet NaN stored as 00 00 C0 7F
        0x7F800001u,  // a signalling NaN
        0xFFC12345u,  // a negative NaN with a payload
        0x80000000u,  // -0.0
        0x00000001u,  // the smallest subnormal
        0xFF800000u,  // -infinity
    };
    for (std::uint32_t bits : patterns) {
        SCOPED_TRACE(::testing::Message() << std::hex << bits);
        RecordWriter writer;
        writer.write_u32(bits);
        RecordCursor reader(writer.bytes());
        auto value = reader.read_f32();
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*value), bits);
    }
    // Literal bytes instead of the writer, so that matching byte-order mistakes in writer and
    // reader can't cancel out.
    const Bytes quiet_nan = {0x00, 0x00, 0xC0, 0x7F};
    RecordCursor reader(quiet_nan);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*reader.read_f32()), 0x7FC00000u);

    // The f64 is assembled from two u32 writes, low half first, as little-endian order requires.
    RecordWriter writer;
    writer.write_u32(0x00000001u);  // low half of a NaN with payload 1
    writer.write_u32(0x7FF00000u);
    RecordCursor double_reader(writer.bytes());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*double_reader.read_f64()), 0x7FF0000000000001ull);
}

TEST(ReadList, CountZeroIsEmptyAndConsumesOnlyTheCount) {
    const Bytes bytes = {0, 0, 0, 0, 9, 9, 9, 9};
    RecordCursor reader(bytes);
    // The 9s after the count would be read as an element if the zero count were ignored.
    auto list = read_list<std::uint32_t>(reader, 4, [](RecordCursor& r) { return r.read_u32(); });
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(reader.position(), 4u);
}

TEST(ReadList, ElementsInStoredOrder) {
    RecordWriter writer;
    writer.write_u32(3);
    writer.write_pstring_char("one");
    writer.write_pstring_char("three");
    writer.write_pstring_char("");
    RecordCursor reader(writer.bytes());
    // An encoded string takes at least its two length bytes, which is the 2 passed here.
    auto list = read_list<std::string>(reader, 2, read_pstring_char);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<std::string>{"one", "three", ""}));
    EXPECT_EQ(reader.position(), writer.position());
}

// Two elements can be read before the data runs out. The third call fails, and its error ends the
// list.
TEST(ReadList, ImpossibleCountEndsInEndOfDataWithoutReservingForIt) {
    // Each element is large, so reserving for the stored count (about 4 billion of them)
    // would throw or exhaust memory; the list may reserve only for what the data can hold.
    struct Big {
        // 4096 bytes in memory, though the callback below reads only 4 bytes from the data for
        // each one.
        std::array<std::uint32_t, 1024> words;
    };
    RecordWriter writer;
    writer.write_u32(0xFFFFFFFFu);
    writer.write_u32(7);
    writer.write_u32(8);
    RecordCursor reader(writer.bytes());
    int calls = 0;
    auto list = read_list<Big>(reader, 4, [&calls](RecordCursor& r) -> Result<Big, ReadError> {
        // Counted before the read, so the failing call is included in the 3 expected below.
        ++calls;
        BRENVOLD_TRY(const std::uint32_t first, r.read_u32());
        Big big{};
        big.words[0] = first;
        return big;
    });
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(list.error().is_end_of_data());
    EXPECT_EQ(calls, 3);
}

TEST(ReadList, FailingElementErrorPassesUnchanged) {
    const Bytes bytes = {2, 0, 0, 0, 1, 0, 0, 0};
    RecordCursor reader(bytes);
    // The added context tells this error apart from a plain end of data, which the list could also
    // produce itself: the content holds a count of 2 but only one element.
    const ReadError marked = ReadError::with_field_context(ReadError::end_of_data(), "x", "Marker");
    int calls = 0;
    auto list = read_list<std::uint32_t>(reader, 4, [&](RecordCursor& r) -> Result<std::uint32_t, ReadError> {
        if (++calls == 2) return unexpected(marked);
        return r.read_u32();
    });
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error(), marked);
}

// A failed field read keeps the underlying cause in `io` and adds the field and record names in
// `context`. It also leaves the position at 4, so the two remaining bytes can then be read as
// `magic`.
TEST(FieldReads, FailureNamesTheFieldAndRecord) {
    const Bytes bytes = {1, 0, 0, 0, 0xAA, 0xBB};
    RecordCursor reader(bytes);
    auto first = read_field_u32(reader, "block_size", "DatHeader");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 1u);

    auto failed = read_field_u32(reader, "root_offset", "DatHeader");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().context, "While parsing field 'root_offset' in DatHeader");
    EXPECT_EQ(failed.error().io, ReadError::end_of_data().io);
    EXPECT_EQ(reader.position(), 4u);

    auto magic = read_field_bytes(reader, 2, "magic", "DatHeader");
    ASSERT_TRUE(magic.has_value());
    EXPECT_EQ(Bytes(magic->begin(), magic->end()), (Bytes{0xAA, 0xBB}));

    auto past = read_field_bytes(reader, 1, "entries", "DirectoryNode");
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().context, "While parsing field 'entries' in DirectoryNode");
    EXPECT_EQ(past.error().io, ReadError::end_of_data().io);
}

// Checks the choice between the 2-byte length and the 6-byte escaped form on both sides of the
// limit: 0xFFFE still fits the short form. A forced long form must be readable for short strings
// too.
TEST(RecordWriter, PstringLengthFormsAndPadding) {
    struct Case {
        std::size_t length;
        bool force_long;
        std::uint64_t header;  // bytes before the text
    };
    // 0xFFFF itself is the escape, so a string of that length needs the u32 form.
    const std::vector<Case> cases = {{0, false, 2}, {1, true, 6}, {0xFFFE, false, 2}, {0xFFFF, false, 6}, {0x10003, false, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << (c.force_long ? " forced long" : ""));
        const std::string raw(c.length, 'q');
        RecordWriter writer;
        writer.write_u16(0);  // start off a multiple of 4
        writer.write_pstring_raw(raw, c.force_long);
        // A marker directly after the string: it reads back correctly only if writer and reader
        // agree on the amount of padding.
        writer.write_u32(0xC0FFEEu);
        EXPECT_EQ(writer.position() % 4, 0u);

        RecordCursor reader(writer.bytes());
        reader.skip(2);
        auto text = read_pstring_char(reader);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->size(), c.length);
        // Rounds the end of the text up to a multiple of 4. For length 1 forced long, 2 + 6 + 1 =
        // 9 becomes 12.
        EXPECT_EQ(reader.position(), (2 + c.header + c.length + 3) / 4 * 4);
        EXPECT_EQ(*reader.read_u32(), 0xC0FFEEu);
    }
}

// The texts need different encodings: some fit windows-1252, while the Japanese text and the emoji
// don't. U+00FF U+00FE would be the bytes FF FE in windows-1252, which the reader takes for a
// UTF-16 mark, so the writer must not store it that way.
TEST(RecordWriter, PstringCharRoundTripsThroughTheReader) {
    const std::vector<std::string> texts = {"", "Trelomiska", "caf\u00E9 \u20AC5", "\u65E5\u672C", "\u00FF\u00FE",
                                            "\U0001F600 ok"};
    RecordWriter writer;
    for (const auto& t : texts) writer.write_pstring_char(t);
    RecordCursor reader(writer.bytes());
    for (const auto& t : texts) {
        auto text = read_pstring_char(reader);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, t);
    }
    // Equal positions show that the reader consumed the padding of the last string as well.
    EXPECT_EQ(reader.position(), writer.position());
}

}  // namespace
}  // namespace brenvold_dat
