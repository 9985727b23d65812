// decompress_lrs against a plain token-by-token decoder written straight from the format, on
// compressed contents and on streams of random tokens (short distances, distances reaching
// before the start, end markers, truncation anywhere), with reused and fresh output buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "brenvold_dat/utils.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/fuzz_checks.hpp"

using namespace brenvold_dat;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One token at a time, one byte at a time, every bound checked: the format as written.
Bytes reference_decode(const Bytes& input) { return test_support::reference_decompress(input); }

// A stream of random tokens: mostly literals and references of every length, distances short,
// long and past the output, now and then an end marker, and a declared size that may be
// smaller or larger than what the tokens give.
Bytes random_stream(std::mt19937& rng, std::size_t tokens) {
    Bytes s(4, 0);
    std::size_t produced = 0;
    for (std::size_t t = 0; t < tokens; t += 8) {
        const std::uint8_t control = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
        s.push_back(control);
        for (int b = 7; b >= 0; --b) {
            if (control & (1u << b)) {
                std::size_t offset;
                switch (rng() % 6) {
                    case 0: offset = 1 + rng() % 3; break;
                    case 1: offset = 4 + rng() % 12; break;
                    case 2: offset = 16 + rng() % 2; break;
                    case 3: offset = produced + 1 + rng() % 20; break;  // before the start
                    case 4: offset = rng() % 500 == 0 ? 0 : 1 + rng() % 4095; break;
                    default: offset = 1 + rng() % 64; break;
                }
                offset = std::min<std::size_t>(offset, 4095);
                const std::size_t length_code = rng() % 16;
                s.push_back(static_cast<std::uint8_t>(offset & 0xFF));
                s.push_back(static_cast<std::uint8_t>(((offset >> 8) << 4) | length_code));
                produced += length_code + 2;
            } else {
                s.push_back(static_cast<std::uint8_t>(rng()));
                ++produced;
            }
        }
    }
    const std::uint32_t declared = static_cast<std::uint32_t>(
        rng() % 4 == 0 ? rng() % (produced + 1) : rng() % 4 == 0 ? produced + rng() % 100 : produced);
    std::memcpy(s.data(), &declared, 4);
    return s;
}

// decompress_lrs_to into a buffer of exactly the room it asks for, from a copy of the input of
// exactly its length (a write or read past either is a heap overflow the sanitizer build
// reports), cut to the length it returns; decompressed_length must count the same length.
Bytes decoded_into_exact_room(const Bytes& stream) {
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(stream.size(), 1)]);
    std::copy(stream.begin(), stream.end(), copy.get());
    const std::span<const std::uint8_t> input(copy.get(), stream.size());
    const std::size_t bound = decompressed_bound(input);
    Bytes room(bound + kDecompressSlack);
    const std::size_t n = decompress_lrs_to(input, room);
    EXPECT_LE(n, bound);
    EXPECT_EQ(decompressed_length(input), n);  // counted without producing the bytes
    room.resize(n);
    return room;
}

TEST(DecompressFastPath, AgreesWithThePlainDecoderOnRandomTokenStreams) {
    std::mt19937 rng(17);
    Bytes reused;
    for (int round = 0; round < 3000; ++round) {
        Bytes stream = random_stream(rng, 8 + rng() % 400);
        if (round % 5 == 0) stream.resize(4 + rng() % (stream.size() - 3));  // cut anywhere
        const Bytes want = reference_decode(stream);
        ASSERT_EQ(decompress_lrs(stream), want) << "round " << round;
        decompress_lrs_into(stream, reused);  // a buffer left larger by earlier rounds
        ASSERT_EQ(reused, want) << "round " << round;
        ASSERT_EQ(decoded_into_exact_room(stream), want) << "round " << round;
    }
    for (const Bytes& short_input : {Bytes{}, Bytes{7}, Bytes{1, 2, 3}}) {
        EXPECT_EQ(decoded_into_exact_room(short_input), short_input);
    }
}

// A declared size is where counting must stop, also in the middle of a group that the count
// took whole: every size from 0 past the end, on streams with and without end markers.
TEST(DecompressFastPath, CountStopsAtEveryDeclaredSize) {
    std::mt19937 rng(29);
    for (int round = 0; round < 12; ++round) {
        Bytes stream = random_stream(rng, 40 + rng() % 80);
        const std::size_t produced = reference_decode(stream).size();
        for (std::uint32_t declared = 0; declared <= produced + 20; ++declared) {
            std::memcpy(stream.data(), &declared, 4);
            ASSERT_EQ(decompressed_length(stream), reference_decode(stream).size())
                << "round " << round << ", declared " << declared;
        }
    }
}

TEST(DecompressFastPath, RoundTripsCompressedContents) {
    Bytes reused;
    for (std::size_t size : {0u, 1u, 17u, 200u, 4096u, 70000u, 300000u}) {
        for (int kind = 0; kind < 3; ++kind) {
            const Bytes content = kind == 0   ? test_support::text_like_bytes(size, size)
                                  : kind == 1 ? test_support::random_bytes(size, size)
                                              : Bytes(size, 'x');
            const Bytes packed = compress_lrs(content);
            ASSERT_EQ(reference_decode(packed), content) << size << " " << kind;
            ASSERT_EQ(decompress_lrs(packed), content) << size << " " << kind;
            decompress_lrs_into(packed, reused);
            ASSERT_EQ(reused, content) << size << " " << kind;
            ASSERT_EQ(decoded_into_exact_room(packed), content) << size << " " << kind;
        }
    }
}

}  // namespace
