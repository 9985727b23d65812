// Replays, in the ordinary suite, every input the fuzz targets ever failed on (fuzz/regressions/)
// and every seed they start from, through the same checks the fuzzers run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "brenvold_dat/lib.hpp"
#include "support/archive_fixtures.hpp"
#include "support/fuzz_checks.hpp"
#include "support/fuzz_corpus.hpp"

namespace test_support {
namespace {

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, RegressionInputsHold) {
    const FuzzTarget& target = GetParam();
    const std::filesystem::path dir =
        std::filesystem::path(BRENVOLD_SOURCE_ROOT) / "crates/brenvold-dat/fuzz/regressions" / target.name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        if (!file.is_regular_file() || file.path().filename().string().front() == '.') continue;
        const auto bytes = read_all(file.path());
        EXPECT_EQ(target.check(bytes), "") << file.path();
    }
}

TEST_P(FuzzReplay, SeedsHold) {
    const FuzzTarget& target = GetParam();
    const auto seeds = corpus_for(target.name);
    ASSERT_FALSE(seeds.empty());
    for (const CorpusFile& seed : seeds) EXPECT_EQ(target.check(seed.bytes), "") << seed.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz_targets().begin(), fuzz_targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hostile layouts too large to keep as files: built here ----

using brenvold_dat::DatDatabase;
using brenvold_dat::DatError;
using brenvold_dat::IoMode;
using Image = std::vector<std::uint8_t>;

void put_u32(Image& image, std::size_t at, std::uint32_t v) { std::memcpy(image.data() + at, &v, 4); }

// An archive of `length` zero bytes with block size 5 (one payload byte per block) whose root is
// a leaf at 1000 holding one entry for `id`, stored at `offset` with `size` bytes.
Image one_entry_archive(std::size_t length, std::uint32_t id, std::uint32_t offset, std::uint32_t size) {
    Image image(length, 0);
    put_u32(image, brenvold_dat::kHeaderOffset + 4, 5);
    put_u32(image, brenvold_dat::kHeaderOffset + 32, 1000);
    put_u32(image, 1004 + 248, 1);
    put_u32(image, 1004 + 252 + 4, id);
    put_u32(image, 1004 + 252 + 8, offset);
    put_u32(image, 1004 + 252 + 12, size);
    return image;
}

std::filesystem::path write_image(const TempDir& dir, const Image& image) {
    const auto path = dir / "hostile.dat";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    return path;
}

// Bytes this thread's read system calls have returned so far (pread included).
std::optional<std::uint64_t> bytes_read_by_this_thread() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

// A chain whose blocks alternate between two places 600 000 bytes apart once cost a full
// read-ahead window per block: one get_file read gigabytes from a 700 kB archive. The bytes read
// must stay within a small multiple of the archive's length.
TEST(HostileArchive, ChainHoppingAcrossTheFileReadsLinearlyManyBytes) {
    if (!bytes_read_by_this_thread()) GTEST_SKIP() << "no per-thread I/O accounting here";
    constexpr std::size_t kLength = 700000;
    constexpr std::uint32_t kA = 4000;
    constexpr std::uint32_t kB = 600000;
    struct Case {
        const char* name;
        std::uint32_t size;
        bool loops;  // two blocks linking to each other, or a chain of distinct blocks that leaves the file
    };
    const Case cases[] = {
        {"a two-block loop read for 20000 bytes", 20000, true},
        {"a hopping chain of distinct blocks, size beyond the archive", 0xFFFFFFF0u, false},
    };
    for (const Case& c : cases) {
        Image image = one_entry_archive(kLength, 0x41000001, kA, c.size);
        if (c.loops) {
            put_u32(image, kA, kB);
            put_u32(image, kB, kA);
        } else {
            for (std::uint32_t k = 0; k < 10000; ++k) {
                put_u32(image, kA + 5 * k, kB + 5 * k);
                put_u32(image, kB + 5 * k, k + 1 < 10000 ? kA + 5 * (k + 1) : 0x7FFFFFF0u);
            }
        }
        TempDir dir;
        auto db = DatDatabase::open(write_image(dir, image), {IoMode::Pread});
        ASSERT_TRUE(db) << db.error().debug_text();
        const std::uint64_t before = *bytes_read_by_this_thread();
        auto content = db->get_file(0x41000001);
        const std::uint64_t read = *bytes_read_by_this_thread() - before;
        if (c.loops) {
            ASSERT_TRUE(content) << c.name << ": " << content.error().debug_text();
            EXPECT_EQ(content->size(), c.size) << c.name;
        } else {
            ASSERT_FALSE(content) << c.name;
            EXPECT_EQ(content.error().kind(), DatError::Kind::Io) << c.name;
        }
        EXPECT_LT(read, 4 * kLength) << c.name;
    }
}

// Directory nodes 20 bytes apart, each made of four blocks of its own (its first branch, the next
// node) and a 1712-block chain that all of them share, once opened after 50 000 node reads of
// 1716 blocks each. A directory cannot have more nodes than the archive has room for.
TEST(HostileArchive, OverlappingDirectoryNodesAreRefused) {
    constexpr std::size_t kLength = 200000;
    Image image(kLength, 0);
    put_u32(image, brenvold_dat::kHeaderOffset + 4, 5);
    constexpr std::uint32_t kShared = 1000;
    constexpr std::uint32_t kSharedBlocks = brenvold_dat::kNodeSize - 4;
    for (std::uint32_t i = 0; i + 1 < kSharedBlocks; ++i) put_u32(image, kShared + 5 * i, kShared + 5 * (i + 1));
    constexpr std::uint32_t kFirst = kShared + 5 * kSharedBlocks + 100;
    const std::uint32_t nodes = static_cast<std::uint32_t>((kLength - kFirst - 40) / 20);
    for (std::uint32_t k = 0; k < nodes; ++k) {
        const std::uint32_t at = kFirst + 20 * k;
        const std::uint32_t next = k + 1 < nodes ? at + 20 : 0;
        for (std::uint32_t j = 0; j < 4; ++j) {
            put_u32(image, at + 5 * j, j < 3 ? at + 5 * (j + 1) : kShared);
            image[at + 5 * j + 4] = static_cast<std::uint8_t>(next >> (8 * j));
        }
    }
    put_u32(image, brenvold_dat::kHeaderOffset + 32, kFirst);
    TempDir dir;
    const auto path = write_image(dir, image);
    for (IoMode mode : {IoMode::Pread, IoMode::Mmap}) {
        auto db = DatDatabase::open(path, {mode});
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind(), DatError::Kind::Corruption) << db.error().debug_text();
    }
}

}  // namespace
}  // namespace test_support
