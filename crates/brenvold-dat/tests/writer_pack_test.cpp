// The writer's pieces that pack relies on: the fast compressor, size predictions for the
// format's limits, and streaming the archive to its file while it is built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "brenvold_dat/utils.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"

using namespace brenvold_dat;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CompressLrsFast, RoundTripsThroughDecompress) {
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"one byte", {7}},
        {"three bytes", {1, 2, 3}},
        {"four equal bytes", Bytes(4, 9)},
        {"a long run", Bytes(10000, 'a')},
        {"random", test_support::random_bytes(20000, 3)},
        {"text", test_support::text_like_bytes(50000, 4)},
    };
    // A block repeated at distances around the window's edge.
    for (std::size_t distance : {4094u, 4095u, 4096u}) {
        Bytes b = test_support::random_bytes(distance, 5);
        b.insert(b.end(), b.begin(), b.begin() + 40);
        cases.emplace_back("repeat at the window's edge", std::move(b));
    }
    // A repeat that ends, on a changed byte, at every length a reference can have and past it:
    // the match is measured eight bytes at a time, and the last word is where it can go wrong.
    for (std::size_t length = 3; length <= 20; ++length) {
        Bytes b = test_support::random_bytes(64, 6);
        b.insert(b.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(length));
        b.push_back(static_cast<std::uint8_t>(b[length] ^ 0x5A));
        b.insert(b.end(), b.begin(), b.begin() + 30);
        cases.emplace_back("a repeat of " + std::to_string(length) + " bytes", std::move(b));
    }
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const Bytes packed = compress_lrs(content, CompressEffort::Fast);
        EXPECT_EQ(decompress_lrs(packed), content);
        EXPECT_LE(packed.size(), compress_lrs_bound(content.size()));
        EXPECT_EQ(packed, compress_lrs(content, CompressEffort::Fast)) << "not deterministic";
        // Into a reused buffer: the same bytes, whatever the buffer held before.
        for (CompressEffort effort : {CompressEffort::Fast, CompressEffort::Best}) {
            Bytes buffer(compress_lrs_bound(content.size()), 0xEE);
            buffer.resize(compress_lrs_into(content, buffer, effort));
            EXPECT_EQ(buffer, compress_lrs(content, effort));
        }
    }
    const Bytes text = test_support::text_like_bytes(50000, 4);
    EXPECT_LT(compress_lrs(text, CompressEffort::Fast).size(), text.size() * 3 / 4);
}

// ---- the writer's size predictions, which pack's limit checks rely on ----

TEST(ArchiveWriterSizes, PredictionsMatchWhatIsStored) {
    for (std::uint32_t block_size : {5u, 256u, 1000u, 1024u}) {
        for (std::uint32_t count : {0u, 1u, 61u, 62u, 500u}) {
            for (std::uint32_t per_node : {2u, 61u}) {
                ArchiveWriter w(block_size);
                for (std::uint32_t i = 0; i < count; ++i) w.add_entry({0, i + 1, 0, 0, 0, 0});
                const std::uint64_t before = w.size();
                EXPECT_EQ(w.chain_bytes(700), ((700 + block_size - 5) / (block_size - 4)) * block_size);
                const std::uint64_t predicted = w.directory_bytes(count, per_node);
                w.set_root(w.store_btree(per_node));
                EXPECT_EQ(w.size() - before, predicted) << block_size << " " << count << " " << per_node;
            }
        }
    }
}

// Block sizes whose chunks do not (1000) and do (1024) fall on the disk's alignment: the
// latter are written past the page cache, the former through it; the bytes are the same.
TEST(ArchiveWriterStreaming, WritesTheSameBytesAsFinish) {  // scattered chains included
  for (const std::uint32_t block_size : {1000u, 1024u}) {
    SCOPED_TRACE(block_size);
    TempDir dir;
    // Enough content for several of the writer's chunks (about 4 MiB each).
    auto build = [](ArchiveWriter& w, std::uint32_t seed = 0) {
        w.header().dataset = 6;
        w.header().version_string[0] = 'v';
        for (std::uint32_t i = 0; i < 12; ++i) {
            w.add_file(0x55000000 | i, test_support::random_bytes(1'000'000 + i, seed + i), {.compressed = i % 4 == 0});
            // Scattered chains between them, small and large, drawing on pools that straddle chunks.
            const Bytes other = test_support::random_bytes(i % 2 ? 300 : 90'000, seed + 50 + i);
            const std::uint32_t at = w.store(other, ChainLayout::Scattered);
            w.add_entry({0, 0x4A000000 | i, at, static_cast<std::uint32_t>(other.size()), 0, 0});
        }
    };
    ArchiveWriter whole(block_size);
    build(whole);
    const Bytes expected = whole.finish().value();

    const fs::path path = dir / "streamed.dat";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ArchiveWriter streamed(block_size);
    streamed.stream_to(fd);
    build(streamed);
    EXPECT_EQ(streamed.stream_error(), 0);
    EXPECT_TRUE(streamed.write_to_fd(fd).has_value());
    ::close(fd);
    EXPECT_EQ(read_file(path), expected);

    // A file that cannot be written: the first error comes back from write_to_fd. The chunks are
    // written on the writer's own thread, so before that the error may not have happened yet.
    // Nothing is written to it by another way either.
    const int ro = ::open(path.c_str(), O_RDONLY);
    ArchiveWriter failing(block_size);
    failing.stream_to(ro);
    build(failing, 100);
    EXPECT_TRUE(failing.stream_error() == 0 || failing.stream_error() == EBADF) << failing.stream_error();
    auto r = failing.write_to_fd(ro);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DatError(IoError::from_errno(EBADF)));
    EXPECT_EQ(failing.stream_error(), EBADF);

    // A writer given up before write_to_fd (a failed pack) stops its thread and writes no more.
    {
        ArchiveWriter dropped(block_size);
        dropped.stream_to(ro);
        build(dropped, 200);
    }
    ::close(ro);
    EXPECT_EQ(read_file(path), expected);
  }
}

}  // namespace
