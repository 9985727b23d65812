// SHA-256 of file contents, for the index that extract writes beside the files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace brenvold_dat::cli {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes` (OpenSSL's implementation, which uses the CPU's SHA
// instructions where there are any).
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// A digest as 64 lower-case hexadecimal digits.
std::string hex_digest(const Sha256Digest& digest);

}  // namespace brenvold_dat::cli
