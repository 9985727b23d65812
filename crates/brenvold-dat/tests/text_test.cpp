// Decoding of stored string bytes (BOM sniffing, UTF-8, UTF-16, windows-1252) and encode_text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "brenvold_dat/text.hpp"

namespace brenvold_dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// UTF-8 of code points, so expectations read as code points rather than as encoded bytes.
std::string utf8(std::u32string_view cps) {
    std::string out;
    for (char32_t cp : cps) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string decode(const Bytes& bytes) { return decode_text(bytes); }

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct DecodeCase {
    Bytes bytes;
    std::u32string expected;
};

void expect_decodes(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        ::testing::Message bytes_text;
        for (auto b : c.bytes) bytes_text << std::hex << static_cast<int>(b) << ' ';
        SCOPED_TRACE(bytes_text);
        EXPECT_EQ(decode(c.bytes), utf8(c.expected));
    }
}

TEST(DecodeText, Windows1252ByDefault) {
    expect_decodes({
        {{}, U""},
        {{0x80}, U"\u20AC"},
        {{0x81}, U"\u0081"},
        {{0x8D, 0x8F, 0x90, 0x9D}, U"\u008D\u008F\u0090\u009D"},
        // The whole 0x80..0x9F block, as the Encoding Standard's index has it.
        {{0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
          0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F},
         U"\u20AC\u0081\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\u008D\u017D\u008F"
         U"\u0090\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A\u0153\u009D\u017E\u0178"},
        {{0xA0, 0xE9, 0xFF}, U"\u00A0\u00E9\u00FF"},
        {{0x00, 0x7F}, std::u32string(U"\0\x7F", 2)},
        // Bytes that would start a valid UTF-8 sequence stay windows-1252 without a BOM.
        {{0xC3, 0xA9}, U"\u00C3\u00A9"},
        // Almost-BOMs are plain text.
        {{0xEF, 0xBB}, U"\u00EF\u00BB"},
        {{0xFF}, U"\u00FF"},
        {{0xFE}, U"\u00FE"},
        {{0xFE, 0xFE}, U"\u00FE\u00FE"},
    });
}

TEST(DecodeText, Windows1252AcrossLongAsciiRuns) {
    // Non-ASCII bytes at and around the 8-byte boundaries of the ASCII scan.
    Bytes bytes;
    std::u32string expected;
    for (int i = 0; i < 40; ++i) {
        const bool high = i % 9 == 7 || i == 39;
        bytes.push_back(high ? 0x80 : static_cast<std::uint8_t>('a' + i % 26));
        expected += high ? U'\u20AC' : static_cast<char32_t>('a' + i % 26);
    }
    EXPECT_EQ(decode(bytes), utf8(expected));

    const std::string ascii(1000, 'z');
    EXPECT_EQ(decode(as_bytes(ascii)), ascii);
}

TEST(DecodeText, ByteOrderMarksSelectTheEncodingAndAreDropped) {
    expect_decodes({
        {{0xEF, 0xBB, 0xBF, 0x41}, U"A"},
        {{0xFF, 0xFE, 0x41, 0x00}, U"A"},
        {{0xFE, 0xFF, 0x00, 0x41}, U"A"},
        {{0xFF, 0xFE, 0x41}, U"\uFFFD"},
        {{0xEF, 0xBB, 0xBF}, U""},
        {{0xFF, 0xFE}, U""},
        {{0xFE, 0xFF}, U""},
        // Only the first mark is taken off; a second one is a character.
        {{0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF, 0x41}, U"\uFEFFA"},
        {{0xFF, 0xFE, 0xFF, 0xFE}, U"\uFEFF"},
        // The UTF-8 mark wins over windows-1252 text, even when the rest is not UTF-8.
        {{0xEF, 0xBB, 0xBF, 0xE9}, U"\uFFFD"},
    });
}

// The Encoding Standard's UTF-8 decoder: one U+FFFD per maximal subpart of a bad sequence.
TEST(DecodeText, Utf8MalformedSequences) {
    const std::vector<DecodeCase> cases = {
        {{0xC3, 0xA9}, U"\u00E9"},
        {{0xE2, 0x82, 0xAC}, U"\u20AC"},
        {{0xF0, 0x9F, 0x98, 0x80}, U"\U0001F600"},
        {{0xED, 0x9F, 0xBF}, U"\uD7FF"},
        {{0xEF, 0xBF, 0xBF}, U"\uFFFF"},
        {{0xF4, 0x8F, 0xBF, 0xBF}, U"\U0010FFFF"},
        {{0x41, 0x00, 0x42}, std::u32string(U"A\0B", 3)},
        // surrogates
        {{0xED, 0xA0, 0x80}, U"\uFFFD\uFFFD\uFFFD"},
        {{0xED, 0xBF, 0xBF}, U"\uFFFD\uFFFD\uFFFD"},
        // overlongs
        {{0xC0, 0x80}, U"\uFFFD\uFFFD"},
        {{0xC1, 0xBF}, U"\uFFFD\uFFFD"},
        {{0xE0, 0x80, 0x80}, U"\uFFFD\uFFFD\uFFFD"},
        {{0xE0, 0x9F, 0xBF}, U"\uFFFD\uFFFD\uFFFD"},
        {{0xF0, 0x80, 0x80, 0x80}, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {{0xF0, 0x8F, 0xBF, 0xBF}, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // above U+10FFFF
        {{0xF4, 0x90, 0x80, 0x80}, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {{0xF5, 0x80}, U"\uFFFD\uFFFD"},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {{0xFE}, U"\uFFFD"},
        {{0xFF}, U"\uFFFD"},
        // stray continuation bytes
        {{0x80}, U"\uFFFD"},
        {{0x80, 0xBF, 0x41}, U"\uFFFD\uFFFDA"},
        // truncated sequences: the valid prefix is one U+FFFD, the breaking byte is read again
        {{0xC2}, U"\uFFFD"},
        {{0xE2, 0x82}, U"\uFFFD"},
        {{0xF0, 0x9F, 0x98}, U"\uFFFD"},
        {{0xE2, 0x82, 0x41}, U"\uFFFDA"},
        {{0xE2, 0x28, 0xA1}, U"\uFFFD(\uFFFD"},
        {{0xF0, 0x9F, 0xC3, 0xA9}, U"\uFFFD\u00E9"},
        {{0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2}, U"\uFFFD\uFFFD\uFFFD"},
        {{0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
         U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
    };
    for (const auto& c : cases) {
        Bytes marked = {0xEF, 0xBB, 0xBF};
        marked.insert(marked.end(), c.bytes.begin(), c.bytes.end());
        expect_decodes({{marked, c.expected}});
    }
}

// The Encoding Standard's shared UTF-16 decoder, little- and big-endian.
TEST(DecodeText, Utf16MalformedSequences) {
    struct Utf16Case {
        std::vector<std::uint16_t> units;
        bool odd_byte;  // one more byte (0x41) after the units
        std::u32string expected;
    };
    const std::vector<Utf16Case> cases = {
        {{0x0041, 0x00E9, 0x20AC}, false, U"A\u00E9\u20AC"},
        {{0xD83D, 0xDE00}, false, U"\U0001F600"},
        {{0x0000}, false, std::u32string(1, U'\0')},
        {{0xDE00}, false, U"\uFFFD"},
        {{0xD83D}, false, U"\uFFFD"},
        {{0xD83D, 0x0041}, false, U"\uFFFDA"},
        {{0xD83D, 0xD83D, 0xDE00}, false, U"\uFFFD\U0001F600"},
        {{0xDE00, 0xD83D}, false, U"\uFFFD\uFFFD"},
        {{0x0041}, true, U"A\uFFFD"},
        {{}, true, U"\uFFFD"},
        // A lead surrogate and an odd byte at the end make one U+FFFD between them.
        {{0xD83D}, true, U"\uFFFD"},
        {{0xFEFF, 0x0041}, false, U"\uFEFFA"},
    };
    for (bool big_endian : {false, true}) {
        for (const auto& c : cases) {
            Bytes bytes = big_endian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
            for (std::uint16_t u : c.units) {
                const auto hi = static_cast<std::uint8_t>(u >> 8);
                const auto lo = static_cast<std::uint8_t>(u & 0xFF);
                bytes.push_back(big_endian ? hi : lo);
                bytes.push_back(big_endian ? lo : hi);
            }
            if (c.odd_byte) bytes.push_back(0x41);
            expect_decodes({{bytes, c.expected}});
        }
    }
}

TEST(EncodeText, Windows1252WhenEveryCharacterHasAByte) {
    EXPECT_EQ(encode_text(""), "");
    EXPECT_EQ(encode_text("Quarnell"), "Quarnell");
    EXPECT_EQ(encode_text(utf8(U"\u20AC\u00E9\u0081\u0178\u00FF")), "\x80\xE9\x81\x9F\xFF");
    EXPECT_EQ(encode_text(utf8(U"\u00FFA")), "\xFF" "A");
}

TEST(EncodeText, MarkedUtf8WhenWindows1252CannotCarryIt) {
    const std::vector<std::u32string> texts = {
        U"\u65E5\u672C",  // no windows-1252 byte
        U"a\U0001F600",
        U"\u0080",  // a C1 control whose byte 0x80 means U+20AC
        U"\u009F",
        U"\uFEFF",
        // These have windows-1252 bytes, but the bytes would be sniffed as a byte-order mark.
        U"\u00FF\u00FE",
        U"\u00FE\u00FFabc",
        U"\u00EF\u00BB\u00BF",
    };
    for (const auto& t : texts) {
        const std::string text = utf8(t);
        SCOPED_TRACE(text);
        EXPECT_EQ(encode_text(text), "\xEF\xBB\xBF" + text);
    }
    // Only a full mark is sniffed.
    EXPECT_EQ(encode_text(utf8(U"\u00EF\u00BB")), "\xEF\xBB");
}

TEST(EncodeText, DecodeGivesTheTextBack) {
    std::vector<std::string> texts;
    for (char32_t cp = 0; cp < 0x300; ++cp) texts.push_back(utf8(std::u32string(1, cp) + U"x" + std::u32string(1, cp)));
    for (char32_t cp : {0x20ACu, 0x2122u, 0xFFFDu, 0xFEFFu, 0xD7FFu, 0xE000u, 0x10FFFFu})
        texts.push_back(utf8(std::u32string(1, cp)));
    texts.push_back(utf8(U"\u00FF\u00FE\u00FF"));
    texts.push_back(std::string("a\0b\0", 4));

    // Random texts mixing ASCII, windows-1252 characters and code points beyond it.
    std::mt19937 rng(20240611);
    const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {0x00, 0x7F}, {0x80, 0xFF}, {0x2010, 0x2130}, {0x100, 0xD7FF}, {0xE000, 0x10FFFF}};
    for (int n = 0; n < 500; ++n) {
        std::u32string t;
        const int length = static_cast<int>(rng() % 24);
        const auto& [lo, hi] = ranges[rng() % ranges.size()];
        for (int i = 0; i < length; ++i) {
            t += rng() % 2 ? static_cast<char32_t>(lo + rng() % (hi - lo + 1)) : static_cast<char32_t>('a' + rng() % 26);
        }
        texts.push_back(utf8(t));
    }
    for (const auto& t : texts) {
        const std::string encoded = encode_text(t);
        ASSERT_EQ(decode_text(as_bytes(encoded)), t) << "for " << ::testing::PrintToString(t);
    }
}

TEST(EncodeText, MalformedInputIsKeptAsMarkedBytes) {
    // An overlong form must not collapse into the byte of the character it spells.
    EXPECT_EQ(encode_text("\xC1\xA9"), "\xEF\xBB\xBF\xC1\xA9");
    EXPECT_EQ(encode_text("\xE0\x82\xAC"), "\xEF\xBB\xBF\xE0\x82\xAC");
    EXPECT_EQ(encode_text("ab\xC3"), "\xEF\xBB\xBF" "ab\xC3");
}

}  // namespace
}  // namespace brenvold_dat
