// Stored-string decoding (BOM sniffing, UTF-8, UTF-16, windows-1252) and its inverse for writers.
#include "brenvold_dat/text.hpp"

#include <array>
#include <cstring>

namespace brenvold_dat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points of windows-1252 bytes 0x80..0x9F. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same value.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

// The UTF-8 form of every windows-1252 byte, so the hot loop is a table copy.
struct Cp1252Utf8 {
    std::uint8_t len;
    char bytes[3];
};

constexpr std::array<Cp1252Utf8, 256> make_cp1252_table() {
    std::array<Cp1252Utf8, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        const char32_t cp = (b >= 0x80 && b < 0xA0) ? kHighControls[b - 0x80] : b;
        Cp1252Utf8 e{};
        if (cp < 0x80) {
            e.len = 1;
            e.bytes[0] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            e.len = 2;
            e.bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
            e.bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            e.len = 3;
            e.bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
            e.bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            e.bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        table[b] = e;
    }
    return table;
}

constexpr std::array<Cp1252Utf8, 256> kCp1252 = make_cp1252_table();

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_run(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

std::string decode_windows_1252(const std::uint8_t* p, std::size_t n) {
    const std::size_t prefix = ascii_run(p, n);
    if (prefix == n) return std::string(reinterpret_cast<const char*>(p), n);

    // Size the output exactly once; the tail is usually short or mostly ASCII.
    std::size_t out_len = prefix;
    for (std::size_t i = prefix; i < n; ++i) out_len += kCp1252[p[i]].len;
    std::string out(out_len, '\0');
    char* dst = out.data();
    std::memcpy(dst, p, prefix);
    dst += prefix;
    std::size_t i = prefix;
    while (i < n) {
        const std::size_t run = ascii_run(p + i, n - i);
        std::memcpy(dst, p + i, run);
        dst += run;
        i += run;
        for (; i < n && p[i] >= 0x80; ++i) {
            const Cp1252Utf8& e = kCp1252[p[i]];
            std::memcpy(dst, e.bytes, e.len);
            dst += e.len;
        }
    }
    return out;
}

// The Encoding Standard's UTF-8 decoder: each maximal subpart of an ill-formed sequence becomes
// one U+FFFD, and the byte that broke a sequence is decoded again on its own.
std::string decode_utf8(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve(n);  // exact for valid input; each malformed byte grows to three
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = ascii_run(p + i, n - i);
        out.append(reinterpret_cast<const char*>(p + i), run);
        i += run;
        if (i == n) break;

        const std::uint8_t lead = p[i];
        std::size_t needed;
        std::uint8_t lower = 0x80;
        std::uint8_t upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) lower = 0xA0;  // overlong
            if (lead == 0xED) upper = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) lower = 0x90;  // overlong
            if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
        } else {
            append_utf8(out, kReplacement);
            ++i;
            continue;
        }

        std::size_t seen = 0;
        std::size_t j = i + 1;
        bool broken = false;
        while (seen < needed) {
            if (j == n || p[j] < lower || p[j] > upper) {
                broken = true;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            ++seen;
            ++j;
        }
        if (broken) {
            // The bytes i..j form a valid prefix; p[j] (if any) is decoded again from scratch.
            append_utf8(out, kReplacement);
        } else {
            out.append(reinterpret_cast<const char*>(p + i), j - i);
        }
        i = j;
    }
    return out;
}

// The Encoding Standard's shared UTF-16 decoder. A lead surrogate followed by a unit that is not
// a trail surrogate yields U+FFFD and that unit is decoded again; anything left over at the end
// (an odd byte, a lead surrogate, or both) yields one U+FFFD.
std::string decode_utf16(const std::uint8_t* p, std::size_t n, bool big_endian) {
    std::string out;
    out.reserve(n / 2 * 3 + 3);
    std::size_t i = 0;
    char16_t lead_surrogate = 0;
    bool have_lead = false;
    while (i + 2 <= n) {
        const char16_t unit = big_endian ? static_cast<char16_t>((p[i] << 8) | p[i + 1])
                                         : static_cast<char16_t>((p[i + 1] << 8) | p[i]);
        i += 2;
        if (have_lead) {
            have_lead = false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead_surrogate) - 0xD800) << 10) +
                                     (static_cast<char32_t>(unit) - 0xDC00));
                continue;
            }
            append_utf8(out, kReplacement);
            // fall through: the unit is decoded on its own
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
            have_lead = true;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    if (have_lead || i < n) append_utf8(out, kReplacement);
    return out;
}

// The windows-1252 byte of `cp`, or -1 when the code page has none.
int windows_1252_byte(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    for (std::size_t k = 0; k < kHighControls.size(); ++k) {
        if (kHighControls[k] == cp) return static_cast<int>(0x80 + k);
    }
    return -1;
}

bool sniffs_as_bom(const std::string& bytes) {
    auto starts = [&](const char* mark, std::size_t len) {
        return bytes.size() >= len && std::memcmp(bytes.data(), mark, len) == 0;
    };
    return starts("\xEF\xBB\xBF", 3) || starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2);
}

}  // namespace

std::string decode_text(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return decode_utf8(p + 3, n - 3);
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return decode_utf16(p + 2, n - 2, false);
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) return decode_utf16(p + 2, n - 2, true);
    return decode_windows_1252(p, n);
}

std::string encode_text(std::string_view utf8) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::size_t n = utf8.size();
    std::string out;
    out.reserve(n);
    bool fits = true;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = ascii_run(p + i, n - i);
        out.append(utf8.data() + i, run);
        i += run;
        if (i == n) break;
        // Only two- and three-byte sequences can be windows-1252 characters; anything else
        // (four-byte sequences, malformed bytes) goes the UTF-8 way.
        // Overlong forms are malformed and decode to U+FFFD, so they must not fold into a byte.
        char32_t cp;
        if ((p[i] & 0xE0) == 0xC0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            cp = (static_cast<char32_t>(p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F);
            if (cp < 0x80) {
                fits = false;
                break;
            }
            i += 2;
        } else if ((p[i] & 0xF0) == 0xE0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
            cp = (static_cast<char32_t>(p[i] & 0x0F) << 12) | (static_cast<char32_t>(p[i + 1] & 0x3F) << 6) |
                 (p[i + 2] & 0x3F);
            if (cp < 0x800) {
                fits = false;
                break;
            }
            i += 3;
        } else {
            fits = false;
            break;
        }
        const int b = windows_1252_byte(cp);
        if (b < 0) {
            fits = false;
            break;
        }
        out.push_back(static_cast<char>(b));
    }
    // A result that begins like a byte-order mark would be read back as UTF-8 or UTF-16.
    if (fits && !sniffs_as_bom(out)) return out;

    std::string marked;
    marked.reserve(3 + n);
    marked.append("\xEF\xBB\xBF", 3);
    marked.append(utf8);
    return marked;
}

std::size_t utf8_sequence_length(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

bool is_valid_utf8(std::string_view s) noexcept {
    while (!s.empty()) {
        const std::size_t n = utf8_sequence_length(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

}  // namespace brenvold_dat
