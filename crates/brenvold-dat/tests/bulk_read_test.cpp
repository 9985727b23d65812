// Reading archives in bulk: a directory large enough for the map's bulk indexing, with ids
// repeated across subtrees, and scan, which must hand over for every file exactly
// what read_file_data returns for it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "brenvold_dat/lib.hpp"
#include "support/archive_fixtures.hpp"
#include "support/writer_damage.hpp"

using namespace brenvold_dat;
using test_support::DirectoryNode;
using test_support::TempDir;

namespace {

class BulkReadTest : public ::testing::TestWithParam<IoMode> {
protected:
    TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(IoModes, BulkReadTest, ::testing::Values(IoMode::Pread, IoMode::Mmap),
                         [](const auto& info) { return info.param == IoMode::Pread ? "pread" : "mmap"; });

// A three-level directory laid by hand (a root, 20 inner nodes, 62 full leaves under each: over
// 75 000 entries). Some ids occur again later in pre-order, in a leaf of a later subtree, in an
// inner node after its own leaves' ids or in the same leaf, and the map must keep the last.
TEST_P(BulkReadTest, LargeDirectoryKeepsTheLastOccurrenceOfEachId) {
    ArchiveWriter w(256);
    std::vector<DatFileEntry> pre_order;
    std::uint32_t serial = 0;
    std::mt19937 rng(3);
    // Mostly fresh ids; one in 50 repeats an id met before.
    auto next_entry = [&]() {
        std::uint32_t id = 0x41000000u + serial;
        if (!pre_order.empty() && rng() % 50 == 0) id = pre_order[rng() % pre_order.size()].id;
        ++serial;
        return DatFileEntry{serial & 1u, id, serial * 8u, serial % 700u, serial, 1};
    };
    auto node_with = [&](std::uint32_t count) {
        DirectoryNode node;
        for (std::uint32_t i = 0; i < count; ++i) {
            node.entries.push_back(next_entry());
            pre_order.push_back(node.entries.back());
        }
        return node;
    };
    // Nodes are stored as soon as their entries are drawn, but a parent needs its children's
    // addresses: draw the parent's entries first (they come first in pre-order) and store it last.
    DirectoryNode root = node_with(19);
    for (std::uint32_t c = 0; c < 20; ++c) {
        DirectoryNode inner = node_with(61);
        for (std::uint32_t l = 0; l < 62; ++l) inner.branches[l] = test_support::store_node(w, node_with(61));
        root.branches[c] = test_support::store_node(w, inner);
    }
    w.set_root(test_support::store_node(w, root));
    const auto path = test_support::write_archive(dir, w, "large.dat");

    std::map<std::uint32_t, DatFileEntry> model;
    for (const DatFileEntry& e : pre_order) model[e.id] = e;
    ASSERT_GT(pre_order.size(), 75000u);
    ASSERT_LT(model.size(), pre_order.size());  // some ids do repeat

    auto db = DatDatabase::open(path, {GetParam()});
    ASSERT_TRUE(db) << db.error().debug_text();
    ASSERT_EQ(db->entries().size(), model.size());
    std::size_t visited = 0;
    for (const DatFileEntry& e : db->entries()) {
        ++visited;
        const auto it = model.find(e.id);
        ASSERT_NE(it, model.end()) << e.id;
        EXPECT_EQ(e, it->second) << e.id;
    }
    EXPECT_EQ(visited, model.size());
    for (const auto& [id, e] : model) EXPECT_EQ(*db->find(id), e);
}

// Contents in consecutive and scattered chains of several sizes, empty files, and entries whose
// chains are damaged in each way a chain can be.
std::filesystem::path mixed_archive(const TempDir& dir, std::uint32_t block_size) {
    ArchiveWriter w(block_size, ChainLayout::Contiguous, 7);
    std::mt19937 rng(block_size);
    std::uint32_t id = 0x55000000u;
    for (int i = 0; i < 600; ++i) {
        const std::size_t size = i % 50 == 0 ? 0 : i % 97 == 0 ? 300000 + rng() % 5000 : rng() % (4 * block_size);
        const auto content = test_support::random_bytes(size, static_cast<std::uint64_t>(i));
        const auto layout = rng() % 4 == 0 ? ChainLayout::Scattered : ChainLayout::Contiguous;
        const std::uint32_t at = w.store(content, layout);
        w.add_entry(DatFileEntry{0, ++id, at, static_cast<std::uint32_t>(content.size()), 0, 0});
    }
    // A block that links to itself, read for more bytes than one payload: the block again.
    const std::uint32_t loop = w.store(test_support::random_bytes(block_size - 4, 99));
    test_support::patch_u32(w, loop, loop);
    w.add_entry(DatFileEntry{0, ++id, loop, 3 * block_size, 0, 0});
    // A long chain whose first link is 0: the rest is read in one piece, larger than any window.
    const std::uint32_t flat = w.store(test_support::random_bytes(300000, 98));
    test_support::patch_u32(w, flat, 0);
    w.add_entry(DatFileEntry{0, ++id, flat, 300000, 0, 0});
    // Damaged: a chain that starts past the end, one whose second block lies past the end, and
    // a size larger than the archive (followed until the loop shows).
    w.add_entry(DatFileEntry{0, ++id, 0xF0000000u, 10, 0, 0});
    const std::uint32_t cut = w.store(test_support::random_bytes(2 * block_size, 97));
    test_support::patch_u32(w, cut, 0x7FFFFF00u);
    w.add_entry(DatFileEntry{0, ++id, cut, 2 * block_size, 0, 0});
    w.add_entry(DatFileEntry{0, ++id, loop, 0xFFFFFF00u, 0, 0});
    return test_support::write_archive(dir, w, "mixed-" + std::to_string(block_size) + ".dat");
}

TEST_P(BulkReadTest, ForEachStoredHandsOverWhatReadFileDataReturns) {
    for (std::uint32_t block_size : {256u, 1024u, 4096u}) {
        SCOPED_TRACE(block_size);
        auto db = DatDatabase::open(mixed_archive(dir, block_size), {GetParam()});
        ASSERT_TRUE(db) << db.error().debug_text();
        std::map<std::uint32_t, int> seen;
        std::size_t errors = 0;
        std::uint64_t last_offset = 0;
        bool ascending = true;
        db->scan({}, [&](unsigned, const DatFileEntry& e, const StoredBytes& got, const ChainCheck&) {
            ++seen[e.id];
            EXPECT_EQ(*db->find(e.id), e);
            ascending = ascending && (e.offset >> 16) >= (last_offset >> 16);
            last_offset = e.offset;
            const auto want = db->read_file_data(e.offset, e.size);
            EXPECT_EQ(got.has_value(), want.has_value()) << e.id;
            if (got && want) {
                EXPECT_TRUE(std::equal(got->begin(), got->end(), want->begin(), want->end())) << e.id;
            } else if (!got && !want) {
                ++errors;
                EXPECT_EQ(got.error().debug_text(), want.error().debug_text()) << e.id;
            }
            return true;
        });
        EXPECT_EQ(seen.size(), db->entries().size());
        for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
        EXPECT_EQ(errors, 3u);
        EXPECT_TRUE(ascending) << "files come by their first block";
    }
}

TEST_P(BulkReadTest, ForEachStoredStopsWhenTheVisitorSaysSo) {
    auto db = DatDatabase::open(mixed_archive(dir, 1024), {GetParam()});
    ASSERT_TRUE(db);
    int calls = 0;
    db->scan({}, [&](unsigned, const DatFileEntry&, const auto&, const ChainCheck&) { return ++calls < 5; });
    EXPECT_EQ(calls, 5);

    ArchiveWriter empty(1024);
    auto none = DatDatabase::open(test_support::write_archive(dir, empty, "empty.dat"), {GetParam()});
    ASSERT_TRUE(none);
    none->scan({}, [&](unsigned, const DatFileEntry&, const auto&, const ChainCheck&) { return ++calls > 0; });
    EXPECT_EQ(calls, 5);
}

// Bytes this process's read system calls have returned so far (pread included, every thread).
std::optional<std::uint64_t> bytes_read_by_this_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

// Chains whose blocks hop back and forth between two places far apart, many of them, in 5-byte
// blocks: a scan must read a bounded multiple of the archive, not a window or a stretch per block.
TEST_P(BulkReadTest, ForEachStoredReadsHoppingChainsInBoundedBytes) {
    if (!bytes_read_by_this_process()) GTEST_SKIP() << "no I/O accounting here";
    constexpr std::uint32_t kLength = 2000000;
    constexpr std::uint32_t kFiles = 40;
    constexpr std::uint32_t kHops = 2000;  // blocks per file, alternating between two regions
    ArchiveWriter w(5);
    // Each file k owns blocks at A + 5*(k*kHops/2 + j) and B + the same, linked A, B, A, B, ...
    constexpr std::uint32_t kA = 4096;
    constexpr std::uint32_t kB = kLength / 2;
    test_support::patch(w, kLength - 1, std::vector<std::uint8_t>{0});
    for (std::uint32_t k = 0; k < kFiles; ++k) {
        auto at = [&](std::uint32_t j) {
            const std::uint32_t slot = k * (kHops / 2) + j / 2;
            return (j % 2 == 0 ? kA : kB) + 5 * slot;
        };
        for (std::uint32_t j = 0; j < kHops; ++j) test_support::patch_u32(w, at(j), j + 1 < kHops ? at(j + 1) : 0);
        w.add_entry(DatFileEntry{0, 0x41000000u + k, at(0), kHops, 0, 0});
    }
    auto db = DatDatabase::open(test_support::write_archive(dir, w, "hops.dat"), {GetParam()});
    ASSERT_TRUE(db) << db.error().debug_text();
    const std::uint64_t before = *bytes_read_by_this_process();
    std::size_t ok = 0;
    db->scan({}, [&](unsigned, const DatFileEntry& e, const auto& got, const ChainCheck&) {
        if (got && got->size() == e.size) ++ok;
        return true;
    });
    const std::uint64_t read = *bytes_read_by_this_process() - before;
    EXPECT_EQ(ok, kFiles);
    EXPECT_LT(read, 8ull * kLength) << "read " << read;
}

// Read system calls this thread has made so far.
std::optional<std::uint64_t> reads_by_this_thread() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return std::nullopt;
}

// A 1 MiB chain in 256-byte blocks (4096 blocks) costs a handful of reads when its blocks follow
// one another, and about one per group of blocks when they are scattered in shuffled groups of
// 64, as an archive that grew by patches has them: not one or two per block.
TEST(ChainReads, CostFewReadsPerChainNotPerBlock) {
    if (!reads_by_this_thread()) GTEST_SKIP() << "no per-thread I/O accounting here";
    const auto content = test_support::random_bytes(1 << 20, 5);
    for (const auto layout : {ChainLayout::Contiguous, ChainLayout::Scattered}) {
        TempDir dir;
        ArchiveWriter w(256, layout, 9);
        w.add_file(0x55000001, test_support::random_bytes(100000, 1));
        const DatFileEntry e = w.add_file(0x55000002, content);
        auto db = DatDatabase::open(test_support::write_archive(dir, w, "chain.dat"), {IoMode::Pread});
        ASSERT_TRUE(db) << db.error().debug_text();
        const std::uint64_t before = *reads_by_this_thread();
        auto got = db->read_file_data(e.offset, e.size);
        const std::uint64_t reads = *reads_by_this_thread() - before;
        ASSERT_TRUE(got) << got.error().debug_text();
        EXPECT_EQ(*got, content);
        EXPECT_LE(reads, layout == ChainLayout::Contiguous ? 8u : 200u)
            << (layout == ChainLayout::Contiguous ? "consecutive" : "scattered");
    }
}

}  // namespace
