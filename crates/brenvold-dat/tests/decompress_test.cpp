// decompress_lrs: the token format, every way malformed input ends decoding, bounded reservation.
#include <gtest/gtest.h>

#include <cstring>

#include "brenvold_dat/utils.hpp"

using namespace brenvold_dat;
using Bytes = std::vector<std::uint8_t>;

TEST(DecompressTest, WorkedExamplesAndEdges) {
    // Each stream is a little-endian u32 size, then control bytes whose bits are used from the
    // highest down: 0 for a literal, 1 for a two-byte reference. In the first case 0x20 makes the
    // third token a reference; 2, 1 means offset 2 and length 1 + 2 = 3, which turns "ab" into
    // "ababa". A copy may overlap its own output.
    const struct {
        const char* name;
        Bytes stored;
        Bytes result;
    } cases[] = {
        {"declared size reached", {5, 0, 0, 0, 0x20, 'a', 'b', 2, 1}, {'a', 'b', 'a', 'b', 'a'}},
        {"input ends first", {10, 0, 0, 0, 0x20, 'a', 'b', 2, 1}, {'a', 'b', 'a', 'b', 'a'}},
        {"offset 0 ends", {10, 0, 0, 0, 0x20, 'a', 'b', 0, 0}, {'a', 'b'}},
        {"offset past the output copies the first byte", {10, 0, 0, 0, 0x40, 'a', 9, 0}, {'a', 'a', 'a'}},
        {"ninth token reads a new control byte",
         {10, 0, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0, 'i'},
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}},
        {"shorter than 4 bytes", {1, 2, 3}, {1, 2, 3}},
        {"empty", {}, {}},
        {"exactly 4 bytes", {9, 0, 0, 0}, {}},
        {"declared size 0", {0, 0, 0, 0, 0x00, 'a', 'b'}, {}},
        {"reference cut at the declared size", {4, 0, 0, 0, 0x40, 'a', 1, 0x0F}, {'a', 'a', 'a', 'a'}},
        {"reference missing its second byte", {10, 0, 0, 0, 0x40, 'a', 1}, {'a'}},
        {"control byte is the last byte (literal)", {10, 0, 0, 0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00},
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        {"control byte is the last byte (reference)", {10, 0, 0, 0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x80},
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        {"run of the last byte", {6, 0, 0, 0, 0x40, 'z', 1, 3}, {'z', 'z', 'z', 'z', 'z', 'z'}},
        {"reference into an empty output ends", {10, 0, 0, 0, 0x80, 1, 0, 'a'}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decompress_lrs(c.stored), c.result) << c.name;
}

TEST(DecompressTest, ReferenceFieldsAndBitOrder) {
    // b1 0x34, b2 0x5A: offset 0x534 (1332), length 12. Build 1332 literals, then the reference.
    Bytes stored = {0, 0, 0, 0};
    Bytes expected;
    for (int i = 0; i < 1332; ++i) {
        // Each group of eight literals needs its own zero control byte, so a full group takes 9
        // bytes.
        if (i % 8 == 0) stored.push_back(0);
        stored.push_back(static_cast<std::uint8_t>(i * 7));
        expected.push_back(static_cast<std::uint8_t>(i * 7));
    }
    // 1332 = 166 * 8 + 4: the current control byte has 4 bits left; bit 3 is the reference.
    stored[4 + 166 * 9] = 0x08;
    stored.push_back(0x34);
    stored.push_back(0x5A);
    // The offset equals the whole output so far, so the copy starts at the very first byte.
    // `expected` grows with each push, which moves the source forward one byte at a time.
    for (int i = 0; i < 12; ++i) expected.push_back(expected[expected.size() - 1332]);
    // 1332 + 12 = 1344, filled in last because the size is known only now.
    const std::uint32_t size = static_cast<std::uint32_t>(expected.size());
    std::memcpy(stored.data(), &size, 4);
    EXPECT_EQ(decompress_lrs(stored), expected);
}

TEST(DecompressTest, DeclaredSizeIsNotTrustedForReservation) {
    // Declares about 4 GiB but yields 18 bytes: one literal, then a reference of length 15 + 2 =
    // 17 at offset 1.
    const Bytes stored = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 'a', 1, 0x0F};
    std::vector<std::uint8_t> out;
    decompress_lrs_into(stored, out);
    EXPECT_EQ(out, Bytes(18, 'a'));
    // `out` started empty, so its capacity shows what this one call reserved.
    EXPECT_LT(out.capacity(), 1024u);
}
