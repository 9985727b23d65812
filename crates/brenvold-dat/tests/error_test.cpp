// DatError: conversions and debug texts of every kind.
#include <gtest/gtest.h>

#include "brenvold_dat/error.hpp"

using namespace brenvold_dat;

// Turns lower-level I/O and read errors into DatError and checks the two texts it renders:
// debug_text(), a nested form that names each variant and its fields, and message(), a plain
// sentence. The tests share no state, so they can run in any order.
TEST(DatErrorTest, ConversionsCarryTheErrorUnchanged) {
    const IoError io = IoError::from_errno(5);
    // Copy-initialisation compiles only while the conversion from IoError stays implicit.
    const DatError from_io = io;
    // Asserted, not expected: the next line dereferences get_if() unchecked.
    ASSERT_EQ(from_io.kind(), DatError::Kind::Io);
    EXPECT_EQ(from_io.get_if<DatError::Io>()->error, io);

    const ReadError read = ReadError::with_field_context(ReadError::end_of_data(), "size", "DatFileEntry");
    const DatError from_read = read;
    ASSERT_EQ(from_read.kind(), DatError::Kind::BinRead);
    EXPECT_EQ(from_read.get_if<DatError::BinRead>()->error, read);
}

TEST(DatErrorTest, DebugTextOfEveryKind) {
    const std::pair<DatError, std::string> cases[] = {
        {IoError::fill_whole_buffer(), "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
        {IoError::from_errno(2), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
        {ReadError::end_of_data(), "BinRead(Io(Error { kind: UnexpectedEof, message: \"unexpected end of data\" }))"},
        {ReadError::with_field_context(ReadError::end_of_data(), "root_offset", "DatHeader"),
         "BinRead(Context { context: \"While parsing field 'root_offset' in DatHeader\", error: Io(Error { kind: "
         "UnexpectedEof, message: \"unexpected end of data\" }) })"},
        {DatError::NotFound{255}, "NotFound(255)"},
        {DatError::DuplicateId{4294967295u}, "DuplicateId(4294967295)"},
        {DatError::DuplicateNamespacedId{"cell", 7}, "DuplicateNamespacedId { namespace: \"cell\", file_id: 7 }"},
        {DatError::InvalidMagic{"say \"hi\"\\"}, "InvalidMagic(\"say \\\"hi\\\"\\\\\")"},
        {DatError::UnsupportedVersion{3}, "UnsupportedVersion(3)"},
        {DatError::InvalidNamespace{"a\nb\tc\x01"}, "InvalidNamespace(\"a\\nb\\tc\\u{1}\")"},
        {DatError::Corruption{"x"}, "Corruption(\"x\")"},
        {DatError::DecompressionFailed{12}, "DecompressionFailed(12)"},
        {DatError::PathError{"dir/\"q\".dat", IoError::from_errno(13)},
         "PathError { path: \"dir/\\\"q\\\".dat\", source: Os { code: 13, kind: PermissionDenied, message: "
         "\"Permission denied\" } }"},
        {DatError::Other{"ünïcode"}, "Other(\"ünïcode\")"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.debug_text(), text);
}

TEST(DatErrorTest, MessagesAreForPeople) {
    EXPECT_EQ(DatError(DatError::PathError{"missing.dat", IoError::from_errno(2)}).message(),
              "cannot open missing.dat: No such file or directory");
    // Here the id is in hexadecimal, where debug_text() prints it in decimal.
    EXPECT_EQ(DatError(DatError::NotFound{0x13000001}).message(), "file 0x13000001 not found");
    // Nested contexts are flattened from the outermost inwards, joined by colons, and the "While"
    // of the debug text becomes lower case.
    EXPECT_EQ(DatError(ReadError::with_field_context(ReadError::end_of_data(), "magic", "DatHeader")).message(),
              "malformed archive: while parsing field 'magic' in DatHeader: unexpected end of data");
}
