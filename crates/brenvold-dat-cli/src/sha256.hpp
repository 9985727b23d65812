// SHA-256 of file contents, for the index that extract writes beside the files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace brenvold_dat::cli {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`, with the processor's SHA instructions where it has them.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// The same without them, and whether sha256() uses them here: for tests that hold one to the other.
Sha256Digest sha256_portable(std::span<const std::uint8_t> bytes);
bool sha256_uses_cpu_instructions();
// A digest as 64 lower-case hexadecimal digits.
std::string hex_digest(const Sha256Digest& digest);

}  // namespace brenvold_dat::cli
