// The tool's SHA-256: the standard's test messages, and the processor's SHA instructions held to
// the portable code at every length around a block's edges and on long inputs.
#include "sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using brenvold_dat::cli::hex_digest;
using brenvold_dat::cli::sha256;
using brenvold_dat::cli::sha256_portable;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, StandardTestMessages) {
    const std::string million_a(1000000, 'a');
    const struct {
        std::string_view message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_digest(sha256(bytes_of(c.message))), c.digest) << c.message.size() << " bytes";
        EXPECT_EQ(hex_digest(sha256_portable(bytes_of(c.message))), c.digest) << c.message.size() << " bytes";
    }
}

// Every length up to three blocks (the padding takes one or two blocks by where the tail ends),
// then a few long ones, of bytes that are not a repeating pattern.
TEST(Sha256, InstructionsAgreeWithPortableCode) {
    if (!brenvold_dat::cli::sha256_uses_cpu_instructions()) GTEST_SKIP() << "no SHA instructions on this processor";
    std::vector<std::uint8_t> data(1 << 20);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    for (std::size_t n = 0; n <= 192; ++n) {
        const std::span<const std::uint8_t> part(data.data() + n % 7, n);
        ASSERT_EQ(sha256(part), sha256_portable(part)) << n << " bytes";
    }
    for (const std::size_t n : {std::size_t{4095}, std::size_t{65536}, data.size()}) {
        ASSERT_EQ(sha256(std::span(data.data(), n)), sha256_portable(std::span(data.data(), n))) << n << " bytes";
    }
}

}  // namespace
