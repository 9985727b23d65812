// The directory and the files read the same whatever the directory's layout and however it is
// read: a level at a time through io_uring (by one thread, or by two for a level of two rounds
// of nodes or more that lie apart), by positional reads where io_uring is refused, or from the
// mapping; a directory with a fault below its root fails with the same error every way.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/library_internals.hpp"
#include "support/writer_damage.hpp"

using namespace brenvold_dat;
using test_support::TempDir;

namespace {

enum class Way { Batched, Shared, Refused, Mapped };
constexpr Way kWays[] = {Way::Batched, Way::Shared, Way::Refused, Way::Mapped};
const char* name_of(Way w) {
    switch (w) {
        case Way::Batched: return "batched";
        case Way::Shared: return "batched by two threads";
        case Way::Refused: return "refused";
        case Way::Mapped: return "mapped";
    }
    return "?";
}

struct Opened {
    Result<DatDatabase, DatError> db;
    std::uint64_t submissions;    // batches handed to io_uring by the open
    std::uint64_t reads;          // positional reads it made
    std::uint64_t shared_levels;  // levels it read with two threads
};

Opened open_as(const std::filesystem::path& path, Way way) {
    detail::refuse_batch_ring_for_tests(way == Way::Refused);
    detail::share_directory_levels_from_for_tests(way == Way::Shared ? 2 : 0);
    const std::uint64_t before = detail::batch_submissions(), reads = detail::positional_reads(),
                        shared = detail::shared_directory_levels();
    auto db = DatDatabase::open(path, {way == Way::Mapped ? IoMode::Mmap : IoMode::Pread});
    const std::uint64_t submissions = detail::batch_submissions() - before;
    detail::refuse_batch_ring_for_tests(false);
    detail::share_directory_levels_from_for_tests(0);
    return {std::move(db), submissions, detail::positional_reads() - reads, detail::shared_directory_levels() - shared};
}

std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> listing(const DatDatabase& db) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> out;
    for (const DatFileEntry& e : db.entries()) out.emplace_back(e.id, e.offset, e.size);
    return out;
}

// A directory layout of the tests: how the writer lays files and nodes.
struct Layout {
    const char* name;
    std::uint32_t block_size;
    ChainLayout chains;        // of files and nodes alike
    bool nodes_among_files;    // scatter_directory
    std::uint32_t per_node;    // entries per node
    std::uint32_t files;
    bool repeated_ids;         // every seventh id added twice: out of search order, last one kept
};

const Layout kLayouts[] = {
    {"contiguous", 1024, ChainLayout::Contiguous, false, 61, 400, false},
    {"nodes among files", 1024, ChainLayout::Contiguous, true, 61, 400, false},
    // Nodes of two blocks drawn from a shuffled pool: a node's chain leaves its first stretch.
    {"scattered chains", 1024, ChainLayout::Scattered, true, 61, 400, false},
    // Nodes of 29 blocks each, shuffled: rounds that do not shrink, finished by positional reads.
    {"hopping node chains", 64, ChainLayout::Scattered, true, 8, 300, false},
    // Over a thousand nodes, levels wider than one round.
    {"many small nodes", 512, ChainLayout::Contiguous, true, 2, 2500, false},
    // The same with hopping chains and repeated ids: levels read by two threads whose rounds do
    // not shrink, and a directory out of search order.
    {"many hopping nodes", 64, ChainLayout::Scattered, true, 2, 1500, false},
    {"many nodes, repeated ids", 512, ChainLayout::Contiguous, true, 2, 1500, true},
    {"repeated ids", 1024, ChainLayout::Contiguous, true, 4, 300, true},
};

TEST(DirectoryLayouts, EveryLayoutReadsTheSameEveryWay) {
    TempDir dir;
    for (const Layout& l : kLayouts) {
        ArchiveWriter w(l.block_size, l.chains, 7);
        const std::uint32_t stores = l.files + (l.repeated_ids ? (l.files + 6) / 7 : 0);
        if (l.nodes_among_files) w.scatter_directory(stores, l.per_node);
        std::set<std::uint32_t> ids;
        std::map<std::uint32_t, std::vector<std::uint8_t>> stored;  // by offset: of a repeated id, either copy
        for (std::uint32_t i = 0; i < l.files; ++i) {
            const std::uint32_t id = 0x0A000000u + 3 * i;
            for (int copy = 0; copy < (l.repeated_ids && i % 7 == 0 ? 2 : 1); ++copy) {
                const auto content = test_support::random_bytes(1 + (i * 37 + copy) % 3000, i * 2 + copy);
                stored[w.add_file(id, content).offset] = content;
                ids.insert(id);
            }
        }
        w.set_root(w.store_btree(l.per_node));
        const auto path = test_support::write_archive(dir, w, std::string(l.name) + ".dat");

        std::optional<std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>> first;
        for (Way way : kWays) {
            Opened o = open_as(path, way);
            ASSERT_TRUE(o.db) << l.name << ", " << name_of(way) << ": " << o.db.error().debug_text();
            const bool batched = way == Way::Batched || way == Way::Shared;
            EXPECT_EQ(o.submissions > 0, batched) << l.name << ", " << name_of(way);
            // Only batches are shared; a level of nodes apart, two rounds wide, is shared from that width.
            if (!batched) {
                EXPECT_EQ(o.shared_levels, 0u) << l.name << ", " << name_of(way);
            }
            if (way == Way::Shared && l.nodes_among_files && l.files / l.per_node > 2 * 64) {
                EXPECT_GT(o.shared_levels, 0u) << l.name;
            }
            // Batched, the header is the one positional read, but for nodes whose chains hop.
            if (batched && l.block_size != 64) {
                EXPECT_EQ(o.reads, 1u) << l.name;
            }
            const auto seen = listing(*o.db);
            ASSERT_EQ(seen.size(), ids.size()) << l.name << ", " << name_of(way);
            if (!first) first = seen;
            EXPECT_EQ(seen, *first) << l.name << ", " << name_of(way);
            for (const DatFileEntry& e : o.db->entries()) {
                auto got = o.db->get_file(e.id);
                ASSERT_TRUE(got) << l.name << ", " << name_of(way) << ", " << e.id;
                EXPECT_EQ(*got, stored.at(e.offset)) << l.name << ", " << name_of(way) << ", " << e.id;
            }
        }
    }
}

// A directory of 200,000 entries, put in ascending id within the walk's own array: not one may be
// lost or doubled by the moves.
TEST(DirectoryLayouts, ALargeDirectoryReadsWholeEveryWay) {
    TempDir dir;
    constexpr std::uint32_t kFiles = 200000;
    ArchiveWriter w(64, ChainLayout::Contiguous, 7);
    const std::vector<std::uint8_t> content{0x5A};
    for (std::uint32_t i = 0; i < kFiles; ++i) w.add_file(0x4B000000u + 5 * i, content);
    w.set_root(w.store_btree(61));
    const auto path = test_support::write_archive(dir, w, "large.dat");
    for (Way way : kWays) {
        Opened o = open_as(path, way);
        ASSERT_TRUE(o.db) << name_of(way) << ": " << o.db.error().debug_text();
        ASSERT_EQ(o.db->entries().size(), kFiles) << name_of(way);
        std::uint32_t i = 0;
        for (const DatFileEntry& e : o.db->entries()) {
            ASSERT_EQ(e.id, 0x4B000000u + 5 * i) << name_of(way) << ", entry " << i;
            ASSERT_EQ(e.size, 1u) << name_of(way) << ", entry " << i;
            ++i;
        }
    }
}

// A tree in search order whose leaves lie at different depths, and an inner node with entries
// after its last branch: what cannot move down in turn is set aside and put in place; every way
// lists the ids in ascending order.
TEST(DirectoryLayouts, UnevenTreesListInAscendingIdEveryWay) {
    using test_support::DirectoryNode;
    auto node = [](std::vector<std::uint32_t> ids) {
        DirectoryNode n;
        for (std::uint32_t id : ids) n.entries.push_back(DatFileEntry{0, id, 0, 0, 0, 0});
        return n;
    };
    TempDir dir;
    ArchiveWriter w(1024);
    DirectoryNode inner_b = node({10, 20}), inner_d = node({40, 50}), root = node({3, 30, 34});
    inner_b.branches[0] = test_support::store_node(w, node({5, 6}));
    inner_b.branches[1] = test_support::store_node(w, node({12, 13}));
    inner_b.branches[2] = test_support::store_node(w, node({25, 26}));
    inner_d.branches[0] = test_support::store_node(w, node({35, 36}));  // 40 and 50 after its last branch
    root.branches[0] = test_support::store_node(w, node({1, 2}));
    root.branches[1] = test_support::store_node(w, inner_b);
    root.branches[2] = test_support::store_node(w, node({31, 32, 33}));
    root.branches[3] = test_support::store_node(w, inner_d);
    w.set_root(test_support::store_node(w, root));
    const auto path = test_support::write_archive(dir, w, "uneven.dat");
    const std::vector<std::uint32_t> expected{1, 2, 3, 5, 6, 10, 12, 13, 20, 25, 26, 30, 31, 32, 33, 34, 35, 36, 40, 50};
    for (Way way : kWays) {
        const Opened o = open_as(path, way);
        ASSERT_TRUE(o.db) << name_of(way) << ": " << o.db.error().debug_text();
        std::vector<std::uint32_t> ids;
        for (const DatFileEntry& e : o.db->entries()) ids.push_back(e.id);
        EXPECT_EQ(ids, expected) << name_of(way);
    }
}

// A three-level directory laid node by node, with one fault below the root: the walk by levels
// hands it to the walk depth first, which names it; every way gives the same error.
TEST(DirectoryLayouts, FaultsBelowTheRootGiveTheSameErrorEveryWay) {
    using test_support::DirectoryNode;
    auto e = [](std::uint32_t id) { return DatFileEntry{0, id, 0, 0, 0, 0}; };
    struct Case {
        const char* name;
        std::function<void(ArchiveWriter&, DirectoryNode& root, std::vector<DirectoryNode>& inner)> damage;
    };
    const Case cases[] = {
        {"a leaf past the end", [](ArchiveWriter&, DirectoryNode&, std::vector<DirectoryNode>& inner) {
             inner[1].branches[1] = 0x7FFFFC00u;
         }},
        {"a leaf reached twice", [](ArchiveWriter&, DirectoryNode&, std::vector<DirectoryNode>& inner) {
             inner[1].branches[0] = inner[0].branches[1];
         }},
        {"an inner node reached twice", [](ArchiveWriter&, DirectoryNode&, std::vector<DirectoryNode>&) {}},
        {"a leaf counting 62 entries", [](ArchiveWriter& w, DirectoryNode&, std::vector<DirectoryNode>& inner) {
             DirectoryNode bad;
             bad.entries = {DatFileEntry{0, 0x30, 0, 0, 0, 0}};
             bad.entry_count_override = 62;
             inner[0].branches[1] = test_support::store_node(w, bad);
         }},
        {"a leaf whose chain runs past the end", [](ArchiveWriter& w, DirectoryNode&, std::vector<DirectoryNode>& inner) {
             test_support::patch_u32(w, inner[1].branches[0], 0x7FFFFC00u);
         }},
        {"a sound directory", [](ArchiveWriter&, DirectoryNode&, std::vector<DirectoryNode>&) {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ArchiveWriter w(1024);
        // Leaves of ids 10*k+1, 10*k+2; inner nodes hold 10*k between them.
        std::vector<DirectoryNode> inner(3);
        DirectoryNode root;
        std::uint32_t id = 0;
        for (std::size_t n = 0; n < inner.size(); ++n) {
            for (std::size_t b = 0; b < 3; ++b) {
                DirectoryNode leaf;
                leaf.entries = {e(++id), e(++id)};
                w.store(test_support::random_bytes(3000, id));  // file blocks between the nodes
                inner[n].branches[b] = test_support::store_node(w, leaf);
                if (b < 2) inner[n].entries.push_back(e(++id));
            }
            if (n < 2) root.entries.push_back(e(++id));
        }
        c.damage(w, root, inner);
        for (std::size_t n = 0; n < inner.size(); ++n) root.branches[n] = test_support::store_node(w, inner[n]);
        if (std::string(c.name) == "an inner node reached twice") root.branches[2] = root.branches[0];
        w.set_root(test_support::store_node(w, root));
        const auto path = test_support::write_archive(dir, w, std::string(c.name) + ".dat");
        const Opened reference = open_as(path, Way::Refused);
        for (Way way : {Way::Batched, Way::Mapped}) {
            const Opened o = open_as(path, way);
            ASSERT_EQ(bool(o.db), bool(reference.db)) << c.name << ", " << name_of(way);
            if (!reference.db) {
                EXPECT_EQ(o.db.error().debug_text(), reference.db.error().debug_text()) << c.name << ", " << name_of(way);
                // The mapping words a read past the end in its own way (its length is the file's).
                if (way == Way::Batched) {
                    EXPECT_EQ(o.db.error().message(), reference.db.error().message()) << c.name;
                }
            } else {
                EXPECT_EQ(listing(*o.db), listing(*reference.db)) << c.name << ", " << name_of(way);
            }
        }
        EXPECT_EQ(bool(reference.db), std::string(c.name) == "a sound directory") << c.name;
    }
}

// A level read by two threads with a fault in a node of its last round: the walk by levels hands
// the directory to the walk depth first, which names the fault as every other way does.
TEST(DirectoryLayouts, AFaultInALevelReadByTwoThreadsGivesTheSameError) {
    TempDir dir;
    ArchiveWriter w(512, ChainLayout::Contiguous, 7);
    w.scatter_directory(2500, 2);
    for (std::uint32_t i = 0; i < 2500; ++i) w.add_file(0x4D000000u + 3 * i, test_support::random_bytes(200 + i % 900, i));
    w.set_root(w.store_btree(2));
    const auto sound_path = test_support::write_archive(dir, w, "sound.dat");
    const Opened sound = open_as(sound_path, Way::Refused);
    ASSERT_TRUE(sound.db) << sound.db.error().debug_text();
    // The deepest level, in the walk's order: parents in order, each one's children in branch order.
    std::vector<std::uint32_t> level{sound.db->header().root_offset}, deepest;
    while (!level.empty()) {
        deepest = level;
        std::vector<std::uint32_t> next;
        for (std::uint32_t at : level) {
            const auto node = sound.db->read_file_data(at, kNodeSize);
            ASSERT_TRUE(node);
            if (load_le32(node->data()) == 0) continue;
            const std::uint32_t count = load_le32(node->data() + 4 * kNodeBranches);
            for (std::uint32_t b = 0; b <= std::min<std::uint32_t>(count, kNodeBranches - 1); ++b) {
                if (const std::uint32_t branch = load_le32(node->data() + 4 * b)) next.push_back(branch);
            }
        }
        level.swap(next);
    }
    ASSERT_GT(deepest.size(), 4 * 64u);
    const std::uint32_t last = deepest.back();
    struct Damage {
        const char* name;
        std::uint64_t at;
        std::uint32_t value;
    };
    const Damage damages[] = {
        {"the last node's chain runs past the end", last, 0x7FFFFC00u},
        // Its entry count, in the node's first block after the link word and the branches.
        {"the last node counts 62 entries", last + 4 + 4 * kNodeBranches, 62},
    };
    for (const Damage& d : damages) {
        std::uint8_t was[4];
        std::ifstream(sound_path, std::ios::binary).seekg(static_cast<std::streamoff>(d.at)).read(reinterpret_cast<char*>(was), 4);
        test_support::patch_u32(w, d.at, d.value);
        const auto path = test_support::write_archive(dir, w, "damaged.dat");
        test_support::patch_u32(w, d.at, load_le32(was));
        const Opened reference = open_as(path, Way::Refused);
        ASSERT_FALSE(reference.db) << d.name;
        const Opened shared = open_as(path, Way::Shared);
        ASSERT_FALSE(shared.db) << d.name;
        EXPECT_GT(shared.shared_levels, 0u) << d.name;
        EXPECT_EQ(shared.db.error().debug_text(), reference.db.error().debug_text()) << d.name;
        EXPECT_EQ(shared.db.error().message(), reference.db.error().message()) << d.name;
    }
}

// io_uring refused: the open says nothing of it and costs positional reads instead.
TEST(DirectoryLayouts, ARefusedRingFallsBackSilently) {
    TempDir dir;
    ArchiveWriter w(1024);
    w.scatter_directory(500);
    for (std::uint32_t i = 0; i < 500; ++i) w.add_file(0x0B000000u + i, test_support::random_bytes(900, i));
    const auto path = test_support::write_archive(dir, w, "a.dat");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const std::uint64_t reads = detail::positional_reads();
    const Opened o = open_as(path, Way::Refused);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(o.db) << o.db.error().debug_text();
    EXPECT_EQ(o.db->entries().size(), 500u);
    EXPECT_EQ(o.submissions, 0u);
    EXPECT_GT(detail::positional_reads() - reads, 1u);
}

// Threads opening one scattered archive at once, each through a ring of its own.
TEST(DirectoryLayouts, ConcurrentOpensOfAScatteredDirectory) {
    TempDir dir;
    ArchiveWriter w(1024, ChainLayout::Scattered, 3);
    w.scatter_directory(3000, 5);
    for (std::uint32_t i = 0; i < 3000; ++i) w.add_file(0x0C000000u + i, test_support::random_bytes(100 + i % 700, i));
    w.set_root(w.store_btree(5));
    const auto path = test_support::write_archive(dir, w, "a.dat");
    const Opened reference = open_as(path, Way::Refused);
    ASSERT_TRUE(reference.db);
    const auto expected = listing(*reference.db);
    std::vector<std::thread> threads;
    std::vector<int> same(4, 0);
    for (std::size_t t = 0; t < same.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < 3; ++r) {
                auto db = DatDatabase::open(path);
                same[t] += db && listing(*db) == expected;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(same, std::vector<int>(same.size(), 3));
}

}  // namespace
