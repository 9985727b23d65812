// Decoding of stored string bytes to UTF-8 text: byte-order-mark sniffing, then UTF-8,
// UTF-16LE/BE or windows-1252, with malformed sequences replaced by U+FFFD. Never fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brenvold_dat {

// Decodes as the Encoding Standard's "decode" with windows-1252 as the fallback encoding.
std::string decode_text(std::span<const std::uint8_t> bytes);

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or a cut sequence).
std::size_t utf8_sequence_length(std::string_view s) noexcept;
// Whether all of `s` is well-formed UTF-8 in that strict sense.
bool is_valid_utf8(std::string_view s) noexcept;

// The inverse used by writers: windows-1252 bytes when every character of `utf8` has one,
// otherwise a UTF-8 byte-order mark followed by the UTF-8 bytes. decode_text() of the result
// gives `utf8` back for any valid UTF-8 input.
std::string encode_text(std::string_view utf8);

}  // namespace brenvold_dat
