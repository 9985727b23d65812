// SHA-256 through OpenSSL's one-shot digest.
#include "sha256.hpp"

#include <openssl/sha.h>

namespace brenvold_dat::cli {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    ::SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

std::string hex_digest(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    return out;
}

}  // namespace brenvold_dat::cli
