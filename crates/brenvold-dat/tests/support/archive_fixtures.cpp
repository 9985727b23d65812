/*
 * Makes temporary directories, writes archives into them and generates repeatable contents for
 * them. Failures are reported to the running test through ADD_FAILURE instead of being thrown, so
 * a caller carries on with whatever path it gets. Both generators step splitmix64 from a local
 * state set to the seed, so calls share nothing and their order doesn't matter.
 */
#include "support/archive_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace test_support {


TempDir::TempDir() {
    std::string pattern = "/tmp/brenvold-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string. On failure
    // path_ stays empty, which tells the destructor there is nothing to remove.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
        return;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path write_archive(const TempDir& dir, brenvold_dat::ArchiveWriter& writer, std::string_view name) {
    const std::filesystem::path path = dir / name;
    auto written = writer.write_to(path);
    if (!written) ADD_FAILURE() << "writing " << path << ": " << written.error().debug_text();
    return path;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

namespace {

// splitmix64: the next value of a small deterministic generator whose whole state is `state`.
constexpr std::uint64_t splitmix64(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint64_t state = seed;
    // Each word yields eight bytes, lowest first whatever the host's byte order; n = 10 takes two
    // words and uses two bytes of the second.
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t word = splitmix64(state);
        for (std::size_t k = i; k < n && k < i + 8; ++k, word >>= 8) out[k] = static_cast<std::uint8_t>(word);
    }
    return out;
}

std::vector<std::uint8_t> text_like_bytes(std::size_t n, std::uint64_t seed) {
    static constexpr std::string_view kWords[] = {
        "the",    "region", "terrain", "sky",   "sound",  "scene",  "of",    "and",   "a",
        "vertex", "bright", "hue",     "water", "mountain", "grass", "road", "north", "light",
    };
    std::vector<std::uint8_t> out;
    // The last round starts at n - 1 bytes at most and adds up to ten (eight letters, a digit, a
    // separator), so the spare 16 prevent reallocation.
    out.reserve(n + 16);
    std::uint64_t state = seed;
    while (out.size() < n) {
        const std::uint64_t r = splitmix64(state);
        const std::string_view word = kWords[r % std::size(kWords)];
        out.insert(out.end(), word.begin(), word.end());
        if ((r >> 8) % 11 == 0) out.push_back(static_cast<std::uint8_t>('0' + (r >> 16) % 10));
        out.push_back((r >> 24) % 9 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

}  // namespace test_support
