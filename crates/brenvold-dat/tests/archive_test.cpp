// Opening archives, the header, the directory walk, block chains and get_file, on archives laid
// out byte by byte so that the layout under test does not depend on the project's writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <string_view>

#include "brenvold_dat/lib.hpp"
#include "support/archive_fixtures.hpp"
#include "support/library_internals.hpp"

using namespace brenvold_dat;
using test_support::TempDir;

namespace {

// An archive image laid by hand: the header at 320, anything else wherever a test puts it.
struct Image {
    // The header words run from 320 to 380, the 16 version bytes to 396 and a last word to 400, so
    // a fresh image is exactly one zeroed header with nothing after it. The put functions grow it
    // when a test writes further out.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(400, 0);

    // Writes in the machine's own byte order and grows the image with zeros up to the end of the
    // word. It never shrinks the image, and a later put over the same bytes wins, so the order of
    // puts matters where they overlap.
    void put_u32(std::uint64_t at, std::uint32_t v) {
        if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
        std::memcpy(bytes.data() + at, &v, 4);
    }
    void put_bytes(std::uint64_t at, std::span<const std::uint8_t> b) {
        if (bytes.size() < at + b.size()) bytes.resize(at + b.size(), 0);
        std::memcpy(bytes.data() + at, b.data(), b.size());
    }
    // The second header word: 320 + 4 * 1.
    void set_block_size(std::uint32_t v) { put_u32(324, v); }
    // The ninth header word: 320 + 4 * 8. Zero, the default, stands for an archive without a
    // directory.
    void set_root(std::uint32_t v) { put_u32(352, v); }

    // A block: its link word, then payload bytes (zero-padded to block_size - 4 when given).
    void put_block(std::uint32_t at, std::uint32_t link, std::span<const std::uint8_t> payload, std::uint32_t block_size) {
        put_u32(at, link);
        put_bytes(at + 4, payload);
        // Only the end of the image is padded. A short block laid inside an image that already
        // reaches past it keeps whatever bytes were there. The payload is not cut to the block
        // either, so a test can lay one that is longer than block_size - 4.
        if (bytes.size() < at + block_size) bytes.resize(at + block_size, 0);
    }
    // A directory node stored in one block big enough for it (link 0: the rest follows in place).
    void put_node(std::uint32_t at, const std::array<std::uint32_t, 62>& branches,
                  const std::vector<DatFileEntry>& entries, std::optional<std::uint32_t> count = std::nullopt) {
        // After the link come 62 branch words (248 bytes), the count word, then 24 bytes an entry.
        // Link 0 lets the node be read in one piece even when the header's block size is smaller
        // than the node.
        put_u32(at, 0);
        for (std::size_t i = 0; i < 62; ++i) put_u32(at + 4 + 4 * i, branches[i]);
        // A given count is stored as it is, whatever number of entries follows, so that a test can
        // make a node claim more than it holds.
        put_u32(at + 4 + 248, count.value_or(static_cast<std::uint32_t>(entries.size())));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            // The order of the six words on disk, which is also the order of the entry's members:
            // flags come before the id.
            const std::uint32_t f[] = {e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version};
            for (int k = 0; k < 6; ++k) put_u32(at + 4 + 252 + 24 * i + 4 * k, f[k]);
        }
        // A node has a fixed size however few entries it uses. Without this padding, a node with
        // few entries at the end of the image would run past the end of the file and fail to read.
        if (bytes.size() < at + 4 + kNodeSize) bytes.resize(at + 4 + kNodeSize, 0);
    }

    // The stream is a temporary, closed and flushed at the end of its statement, so the file is
    // complete when the path is returned. Writing the same name again truncates the file, so a
    // test that still has the earlier archive open needs another name.
    std::filesystem::path write(const TempDir& dir, const char* name = "a.dat") const {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

// Takes the id first, unlike the record itself, because most tests care only about the id and
// offset. Timestamp and version get fixed, differing values.
DatFileEntry entry(std::uint32_t id, std::uint32_t offset = 0, std::uint32_t size = 0, std::uint32_t flags = 0) {
    return DatFileEntry{flags, id, offset, size, 7, 9};
}

// Values wrap at 256. As payloads hold 252 bytes, not 256, consecutive blocks of one run start
// with different bytes (0, then 252, then 248), so blocks joined in the wrong order show up.
std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t start = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(start + i);
    return v;
}

// The first branch being 0 is what makes a node a leaf.
constexpr std::array<std::uint32_t, 62> kLeaf{};

// The ways an archive is read: positional reads with the directory's levels batched through
// io_uring, the same where the kernel refuses io_uring, and the mapping. Every test gives the same
// outcome, error texts included, every way.
enum class ReadWay { Batched, Refused, Mapped };

// Each TEST_P body runs once per ReadWay with a fixture and directory of its own. The expectations
// are written once, so a difference between the ways of reading fails the test for that way.
class ArchiveTest : public ::testing::TestWithParam<ReadWay> {
protected:
    // Batched and Refused both open with IoMode::Pread, so this switch is the only thing that
    // tells them apart. It has to be set before the archive is opened.
    void SetUp() override { detail::refuse_batch_ring_for_tests(GetParam() == ReadWay::Refused); }
    // The switch lives in the library, outside the fixture. Tear-down also runs after a failed
    // ASSERT, so a refusal cannot leak into the next test.
    void TearDown() override { detail::refuse_batch_ring_for_tests(false); }
    Result<DatDatabase, DatError> open(const std::filesystem::path& p) {
        return DatDatabase::open(p, {GetParam() == ReadWay::Mapped ? IoMode::Mmap : IoMode::Pread});
    }
    // A member of the fixture, so it outlives the databases that the test bodies hold as locals.
    TempDir dir;
};

// The returned strings become part of the test names, so they must be distinct and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ReadWays, ArchiveTest, ::testing::Values(ReadWay::Batched, ReadWay::Refused, ReadWay::Mapped),
                         [](const auto& info) {
                             return info.param == ReadWay::Batched   ? "pread"
                                    : info.param == ReadWay::Refused ? "pread_no_uring"
                                                                     : "mmap";
                         });

// ---- open and header ----

TEST_P(ArchiveTest, AllZeroHeaderOpensWithEmptyDirectory) {
    Image img;
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_TRUE(db->entries().empty());
    EXPECT_EQ(db->header(), DatHeader{});
}

TEST_P(ArchiveTest, HeaderFieldsAreStoredAsRead) {
    Image img;
    // Every word gets its own value, so a field read from its neighbour's place is caught by the
    // checks below.
    for (std::uint32_t i = 0; i < 15; ++i) img.put_u32(320 + 4 * i, 0xA0000000u + i);
    // The loop left 0xA0000008 here, and opening would try to read a directory node at that
    // address.
    img.set_root(0);
    const auto version = iota_bytes(16, 0x41);
    img.put_bytes(380, version);
    // 390 is byte 10 of the version bytes, so bytes 0 to 9 stay 0x41 to 0x4A and bytes 10 to 15
    // become zero.
    img.put_bytes(390, std::vector<std::uint8_t>(6, 0));  // trailing zeros of version_string are kept
    img.put_u32(396, 0xDEADBEEF);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();
    const DatHeader& h = db->header();
    EXPECT_EQ(h.magic, 0xA0000000u);
    EXPECT_EQ(h.block_size, 0xA0000001u);
    EXPECT_EQ(h.file_size, 0xA0000002u);
    EXPECT_EQ(h.master_map_id, 0xA000000Cu);
    EXPECT_EQ(h.game_version, 0xA000000Eu);
    EXPECT_EQ(h.version_minor, 0xDEADBEEFu);
    EXPECT_EQ(h.version_string[0], 0x41);
    EXPECT_EQ(h.version_string[9], 0x4A);
    EXPECT_EQ(h.version_string[15], 0);
    // Packing and unpacking must give back the same header. Dereferencing the temporary pointer
    // gives an lvalue, and the cursor lives until the end of the full expression, after unpack has
    // used it.
    EXPECT_EQ(DatHeader::unpack(*std::make_unique<RecordCursor>(h.pack())).value(), h);
}

TEST_P(ArchiveTest, ShortFileFailsAtTheFirstMissingField) {
    // The sizes sit on field edges or inside fields: 323 holds three of the four bytes of magic,
    // while 324 holds all of magic and nothing of block_size. Size 0 matters for the mapped way,
    // as mmap refuses an empty length but the error must still name magic.
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "magic"}, {323, "magic"}, {324, "block_size"}, {355, "root_offset"},
        {390, "version_string"}, {395, "version_string"}, {396, "version_minor"}, {398, "version_minor"},
    };
    for (const auto& [size, field] : cases) {
        Image img;
        img.bytes.resize(size);
        auto db = open(img.write(dir));
        ASSERT_FALSE(db) << size;
        EXPECT_EQ(db.error().debug_text(),
                  std::string("BinRead(Context { context: \"While parsing field '") + field +
                      "' in DatHeader\", error: Io(Error { kind: UnexpectedEof, message: \"unexpected end of data\" }) })")
            << size;
    }
}

TEST_P(ArchiveTest, MissingPathIsAPathErrorWithTheGivenPath) {
    // A relative path, to show that the error repeats it as given. The test relies on the working
    // directory having no such file.
    auto db = open("missing.dat");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().debug_text(),
              "PathError { path: \"missing.dat\", source: Os { code: 2, kind: NotFound, message: \"No such file or directory\" } }");
    EXPECT_EQ(db.error().message(), "cannot open missing.dat: No such file or directory");
}

TEST_P(ArchiveTest, DirectoryFailsReadingTheHeader) {
    // Opening a directory for reading succeeds on Linux and only the read fails, with EISDIR (21).
    // The failure therefore belongs to the first header field and is no PathError; the mapped way
    // has to report the same.
    auto db = open(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().debug_text(),
              "BinRead(Context { context: \"While parsing field 'magic' in DatHeader\", error: Io(Os { code: 21, kind: "
              "IsADirectory, message: \"Is a directory\" }) })");
}

TEST_P(ArchiveTest, UnreadableFileIsAPathError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    Image img;
    const auto path = img.write(dir);
    ::chmod(path.c_str(), 0);
    auto db = open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DatError::Kind::PathError);
}

// ---- directory ----

TEST_P(ArchiveTest, LeafIgnoresItsOtherBranches) {
    Image img;
    img.set_block_size(4096);
    std::array<std::uint32_t, 62> b{};
    b[1] = 0xFFFFFF00;  // never followed: branches[0] is 0
    // With two entries, branch 1 would lie within the range an inner node visits, so only the rule
    // about the first branch keeps the walk from an address far past the end.
    img.put_node(1024, b, {entry(1), entry(2)});
    img.set_root(1024);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_EQ(db->entries().size(), 2u);
}

TEST_P(ArchiveTest, InnerNodeVisitsBranchesUpToEntryCountAndSkipsZeros) {
    Image img;
    img.set_block_size(4096);
    std::array<std::uint32_t, 62> root{};
    root[0] = 4096;
    root[1] = 0;         // skipped, later branches still visited
    root[2] = 8192;
    root[3] = 0xFFFF00;  // beyond entry_count: ignored
    // Two entries mean three branches, 0 to 2: one below each id and one above the last. Branch 3
    // points past the end of the file, so following it would make the open fail.
    img.put_node(1024, root, {entry(10), entry(20)});
    img.put_node(4096, kLeaf, {entry(1)});
    img.put_node(8192, kLeaf, {entry(30)});
    img.set_root(1024);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_EQ(db->entries().size(), 4u);
    for (std::uint32_t id : {1u, 10u, 20u, 30u}) EXPECT_TRUE((db->find(id) != nullptr)) << id;
    EXPECT_EQ(db->find(30)->id, 30u);
}

TEST_P(ArchiveTest, LastOccurrenceInPreOrderWins) {
    Image img;
    img.set_block_size(4096);
    std::array<std::uint32_t, 62> root{};
    root[0] = 4096;
    root[1] = 8192;
    // Pre-order gives 5:111, 7:222, then 5:333, 9:444, then 9:555. The offsets serve as labels
    // that tell which occurrence was kept.
    img.put_node(1024, root, {entry(5, 111), entry(7, 222)});
    img.put_node(4096, kLeaf, {entry(5, 333), entry(9, 444)});  // child replaces its parent's 5
    img.put_node(8192, kLeaf, {entry(9, 555)});                 // later sibling replaces 9
    img.set_root(1024);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_EQ(db->find(5)->offset, 333u);
    EXPECT_EQ(db->find(7)->offset, 222u);
    EXPECT_EQ(db->find(9)->offset, 555u);
}

// A directory in search-tree order is put in ascending id by a pass in order; one whose ids are
// out of that order (repeated or not) is sorted. Either way the entries hold each id once, in
// ascending id, with the entry of its last occurrence in pre-order.
TEST_P(ArchiveTest, DirectoriesInAndOutOfSearchOrderGiveTheSameEntries) {
    struct Case {
        const char* name;
        std::vector<DatFileEntry> root, first, second, third;
    };
    // With root ids 10 and 20, search order wants the first child below 10, the second between
    // them and the third above 20. Each case after the first breaks this in one place; "child on
    // its bound" is the one that repeats an id, and there 10 must end up with offset 3.
    const Case cases[] = {
        {"in order", {entry(10, 1), entry(20, 2)}, {entry(1, 3)}, {entry(12, 4)}, {entry(30, 5)}},
        {"child above its bound", {entry(10, 1), entry(20, 2)}, {entry(15, 3)}, {entry(12, 4)}, {entry(30, 5)}},
        {"child on its bound", {entry(10, 1), entry(20, 2)}, {entry(10, 3)}, {entry(12, 4)}, {entry(30, 5)}},
        {"descending in a node", {entry(20, 1), entry(10, 2)}, {entry(1, 3)}, {entry(12, 4)}, {entry(30, 5)}},
        {"last child below", {entry(10, 1), entry(20, 2)}, {entry(1, 3)}, {entry(12, 4)}, {entry(2, 5)}},
    };
    for (const Case& c : cases) {
        Image img;
        img.set_block_size(4096);
        std::array<std::uint32_t, 62> root{};
        root[0] = 4096;
        root[1] = 8192;
        root[2] = 12288;
        img.put_node(1024, root, c.root);
        img.put_node(4096, kLeaf, c.first);
        img.put_node(8192, kLeaf, c.second);
        img.put_node(12288, kLeaf, c.third);
        img.set_root(1024);
        std::map<std::uint32_t, std::uint32_t> model;  // id -> offset, pre-order, last wins
        for (const auto* node : {&c.root, &c.first, &c.second, &c.third}) {
            for (const DatFileEntry& e : *node) model[e.id] = e.offset;
        }
        auto db = open(img.write(dir));
        ASSERT_TRUE(db) << c.name << ": " << db.error().debug_text();
        std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
        for (const DatFileEntry& e : db->entries()) seen.emplace_back(e.id, e.offset);
        // The map iterates in ascending id, so this one comparison checks the order, that no id is
        // repeated, and which occurrence was kept.
        EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>(model.begin(), model.end()))) << c.name;
        for (const auto& [id, offset] : model) {
            ASSERT_NE(db->find(id), nullptr) << c.name << ": " << id;
            EXPECT_EQ(db->find(id)->offset, offset) << c.name << ": " << id;
        }
        // 11 falls in a gap between ids in every case, and 0xFFFFFFFF lies above all of them,
        // where a search ends past the last entry.
        EXPECT_EQ(db->find(11), nullptr) << c.name;
        EXPECT_EQ(db->find(0xFFFFFFFF), nullptr) << c.name;
    }
}

// Three levels, children hanging from the first, a middle and the last branch of their nodes,
// and an inner node with no child at a middle branch: the pass in order puts every id in its
// place. (A node whose first branch is 0 is a leaf, whatever its other branches say.)
TEST_P(ArchiveTest, DeepDirectoryInOrderComesOutAscending) {
    Image img;
    img.set_block_size(2048);
    std::array<std::uint32_t, 62> root{}, left{}, right{};
    // Branch 1 stays 0, so nothing hangs between 100 and 200, and the walk must still put 200
    // directly after 100 and go on to branch 2.
    root[0] = 4096;   // left: ids below 100
    root[2] = 8192;   // right: ids above 200
    left[0] = 18432;  // below 20
    left[1] = 12288;  // between 20 and 40
    left[2] = 14336;  // above 40
    right[0] = 16384; // between 200 and 300
    img.put_node(2048, root, {entry(100, 1), entry(200, 2)});
    img.put_node(4096, left, {entry(20, 3), entry(40, 4)});
    img.put_node(8192, right, {entry(300, 5)});
    img.put_node(12288, kLeaf, {entry(25, 6), entry(30, 7)});
    img.put_node(14336, kLeaf, {entry(50, 8), entry(60, 9), entry(99, 10)});
    img.put_node(16384, kLeaf, {entry(201, 11), entry(250, 12)});
    img.put_node(18432, kLeaf, {entry(5, 13)});
    img.set_root(2048);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();
    std::vector<std::uint32_t> ids;
    for (const DatFileEntry& e : db->entries()) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{5, 20, 25, 30, 40, 50, 60, 99, 100, 200, 201, 250, 300}));
    EXPECT_EQ(db->find(250)->offset, 12u);
    // All ids here are small enough to fall in type 0, so that type covers the whole list and type
    // 1 is empty.
    EXPECT_EQ(db->entries_of_type(0).size(), 13u);
    EXPECT_TRUE(db->entries_of_type(1).empty());
}

TEST_P(ArchiveTest, NodeHoldsAtMost61Entries) {
    std::vector<DatFileEntry> entries;
    for (std::uint32_t i = 0; i < 61; ++i) entries.push_back(entry(i + 1));
    Image full;
    full.set_block_size(4096);
    full.put_node(1024, kLeaf, entries);
    full.set_root(1024);
    // The two archives get different names because this one is still open when the second is
    // written.
    auto ok = open(full.write(dir, "61.dat"));
    ASSERT_TRUE(ok) << ok.error().debug_text();
    EXPECT_EQ(ok->entries().size(), 61u);

    // The same node with only its count changed. The 62nd entry would start at 252 + 61 * 24 =
    // 1716 bytes into the node, where the node ends, so the error names the first field of an
    // entry rather than reading on into the file.
    Image over = full;
    over.put_node(1024, kLeaf, entries, 62);
    auto bad = open(over.write(dir, "62.dat"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().debug_text(),
              "BinRead(Context { context: \"While parsing field 'bit_flags' in DatFileEntry\", error: Io(Error { kind: "
              "UnexpectedEof, message: \"unexpected end of data\" }) })");
}

TEST_P(ArchiveTest, NodePastTheEndOfTheFileIsAnIoError) {
    Image img;
    // 1 MiB, in a file of 400 bytes.
    img.set_root(1u << 20);
    auto db = open(img.write(dir));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().debug_text(), "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
}

TEST_P(ArchiveTest, DirectoryThatLoopsEndsWithCorruption) {
    struct Case {
        const char* name;
        std::uint32_t loop_target;
    } cases[] = {{"self", 1024}, {"back to root", 1024}, {"to a sibling's parent", 4096}};
    // In the "self" case the root is its own first child and the node at 4096 is never reached.
    // With target 1024 the walk goes root, child, root; with 4096 the child is its own first
    // child. A walk that did not notice would never end.
    for (const auto& c : cases) {
        Image img;
        img.set_block_size(4096);
        std::array<std::uint32_t, 62> root{}, child{};
        root[0] = 4096;
        child[0] = c.loop_target;
        if (std::string(c.name) == "self") {
            root[0] = 1024;
        }
        img.put_node(1024, root, {entry(1)});
        img.put_node(4096, child, {entry(2)});
        img.set_root(1024);
        auto db = open(img.write(dir));
        ASSERT_FALSE(db) << c.name;
        EXPECT_EQ(db.error().kind(), DatError::Kind::Corruption) << c.name;
    }
}

TEST_P(ArchiveTest, DeepDirectoryDoesNotExhaustTheStack) {
    // A chain of 20000 inner nodes, each with one child: far deeper than any real tree.
    constexpr std::uint32_t kDepth = 20000, kStride = 2048;
    Image img;
    img.set_block_size(kStride);
    // About 41 MB, reserved at once so that growing the image node by node does not copy it again
    // and again.
    img.bytes.reserve(std::size_t{kDepth + 1} * kStride);
    for (std::uint32_t i = 0; i < kDepth; ++i) {
        std::array<std::uint32_t, 62> b{};
        // Node i lies at 2048 * (i + 1) and points to the next one; the last gets 0 and is the
        // leaf that ends the chain. Each child has a higher id than the entry it hangs below, so
        // this directory is out of search order as well.
        b[0] = i + 1 < kDepth ? kStride * (i + 2) : 0;
        img.put_node(kStride * (i + 1), b, {entry(i + 1)});
    }
    img.set_root(kStride);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_EQ(db->entries().size(), kDepth);
}

// ---- block chains ----

TEST_P(ArchiveTest, ChainOfThreeBlocksAndTheLastBlocksLinkIsNotFollowed) {
    // 256-byte blocks, 252 payload bytes each: 600 = 252 + 252 + 96.
    const auto data = iota_bytes(600);
    Image img;
    img.set_block_size(256);
    img.put_block(512, 1024, std::span(data).subspan(0, 252), 256);
    // The chain goes from 512 to 1024 and back to 768, so a reader that took the blocks by
    // ascending address would return the wrong bytes.
    img.put_block(1024, 768, std::span(data).subspan(252, 252), 256);
    img.put_block(768, 0xFFFFFFF0, std::span(data).subspan(504, 96), 256);  // data ends here: link ignored
    auto db = open(img.write(dir));
    ASSERT_TRUE(db);
    auto got = db->read_file_data(512, 600);
    ASSERT_TRUE(got) << got.error().debug_text();
    EXPECT_EQ(*got, data);
}

TEST_P(ArchiveTest, LinkZeroReadsTheRestInOnePiece) {
    const auto data = iota_bytes(600, 3);
    Image img;
    img.set_block_size(256);
    img.put_block(512, 2048, std::span(data).subspan(0, 252), 256);
    img.put_u32(2048, 0);
    // Laid without padding: the file ends at 2052 + 348 = 2400, exactly where the data does, so
    // reading even one byte more would fail.
    img.put_bytes(2052, std::span(data).subspan(252));  // 348 bytes past a 256-byte block
    auto db = open(img.write(dir));
    ASSERT_TRUE(db);
    auto got = db->read_file_data(512, 600);
    ASSERT_TRUE(got) << got.error().debug_text();
    EXPECT_EQ(*got, data);
}

TEST_P(ArchiveTest, ExactlyOnePayloadDoesNotFollowTheLink) {
    const auto data = iota_bytes(252);
    Image img;
    img.set_block_size(256);
    // 252 bytes fill the payload to its last byte. The link points past the end of the file, so a
    // reader that went for the next block as soon as this one was used up would fail.
    img.put_block(512, 0x7FFFFFF0, data, 256);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db);
    auto got = db->read_file_data(512, 252);
    ASSERT_TRUE(got) << got.error().debug_text();
    EXPECT_EQ(*got, data);
}

TEST_P(ArchiveTest, SizeZeroReadsNothing) {
    Image img;
    auto db = open(img.write(dir));
    ASSERT_TRUE(db);
    // The offset is far outside the file and the block size is 0; neither may be looked at when no
    // bytes are asked for.
    auto got = db->read_file_data(0xFFFFFFFF, 0);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST_P(ArchiveTest, ChainFaults) {
    struct Case {
        const char* name;
        std::uint32_t block_size;
        std::uint32_t offset;
        std::uint32_t link;
        std::uint32_t size;
        DatError::Kind kind;
    } cases[] = {
        {"next block past the end", 256, 512, 1u << 24, 300, DatError::Kind::Io},
        {"first block past the end", 256, 1u << 24, 0, 10, DatError::Kind::Io},
        {"payload runs past the end", 256, 512, 0, 600, DatError::Kind::Io},
        {"address leaves no room for the link", 256, 0xFFFFFFFC, 0, 8, DatError::Kind::Io},
        {"block size 4 with a link", 4, 512, 516, 8, DatError::Kind::Corruption},
        {"block size 0 with a link", 0, 512, 516, 8, DatError::Kind::Corruption},
        {"size beyond the archive", 256, 512, 512, 0xFFFFFFFF, DatError::Kind::Corruption},
    };
    // The file is 1024 bytes. Starting at 0xFFFFFFFC, the payload would begin at 2^32, which wraps
    // to 0 in 32 bits and would read the header instead of failing. Block sizes 4 and 0 leave no
    // payload, so following links would never bring the read nearer its end.
    for (const auto& c : cases) {
        Image img;
        img.set_block_size(c.block_size);
        img.put_block(512, c.link, iota_bytes(4), 256);
        img.bytes.resize(1024);
        auto db = open(img.write(dir));
        ASSERT_TRUE(db) << c.name;
        // The last case links a block to itself and asks for almost 4 GiB. The time limit catches
        // a reader that goes round that loop instead of refusing the size first.
        const auto started = std::chrono::steady_clock::now();
        auto got = db->read_file_data(c.offset, c.size);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().debug_text();
        if (c.kind == DatError::Kind::Io) {
            EXPECT_EQ(got.error().debug_text(), "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })")
                << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        // Into memory of the caller's: the same error, and a size beyond the archive is refused
        // before the (here too small) buffer is touched.
        std::vector<std::uint8_t> room(std::min<std::uint32_t>(c.size, 4096));
        // The buffer is capped at 4096 bytes so that the last case does not allocate 4 GiB; in the
        // other cases it has exactly the size asked for.
        auto into = db->read_file_data_into(c.offset, c.size, std::span<std::uint8_t>(room));
        ASSERT_FALSE(into) << c.name;
        EXPECT_EQ(into.error().debug_text(), got.error().debug_text()) << c.name;
    }
}

TEST_P(ArchiveTest, BlockSizeFourWorksWhileNoLinkIsFollowed) {
    const auto data = iota_bytes(40);
    Image img;
    img.set_block_size(4);
    // A block of 4 bytes is all link and no payload, but link 0 takes all 40 bytes in place, so
    // the block size never comes into it.
    img.put_block(512, 0, data, 4);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db);
    auto got = db->read_file_data(512, 40);
    ASSERT_TRUE(got) << got.error().debug_text();
    EXPECT_EQ(*got, data);
}

TEST_P(ArchiveTest, LoopingChainEndsAfterSizeBytes) {
    // Two blocks linking to each other: every block gives payload, so the read ends.
    Image img;
    img.set_block_size(8);
    img.put_block(512, 520, iota_bytes(4, 1), 8);
    img.put_block(520, 512, iota_bytes(4, 5), 8);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db);
    // Four payload bytes a block make five steps: 512, 520, 512, 520, 512. The size is below the
    // file's 528 bytes, so it is not refused as larger than the archive.
    auto got = db->read_file_data(512, 20);
    ASSERT_TRUE(got) << got.error().debug_text();
    const std::vector<std::uint8_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4};
    EXPECT_EQ(*got, want);
    std::vector<std::uint8_t> room(20);
    ASSERT_TRUE(db->read_file_data_into(512, 20, std::span<std::uint8_t>(room)));
    EXPECT_EQ(room, want);
}

// A scan of a few files of a large archive reads them in groups of one batch each, taking a chain
// from its group's read only where every block of it is there: whatever the chain does, each file
// comes with the bytes or error, and the chain verdict, that reading it on its own gives.
TEST_P(ArchiveTest, ScanOfAFewFilesGivesWhatReadingEachGives) {
    Image img;
    img.set_block_size(256);
    std::vector<DatFileEntry> files;
    // Ids count up in the order of the calls. All files go into one leaf, so there can be no more
    // than 61 of them.
    auto add = [&](std::uint32_t offset, std::uint32_t size) {
        files.push_back(entry(0x41000000u + static_cast<std::uint32_t>(files.size()), offset, size));
    };
    std::uint32_t at = 4096;
    // Starts are 16384 apart and the longest chain takes 20 * 256 = 5120 bytes, so the chains do
    // not overlap.
    for (std::uint32_t i = 0; i < 20; ++i, at += 16384) {  // block after block, 1 to 20 blocks
        const std::uint32_t blocks = 1 + i;
        for (std::uint32_t b = 0; b < blocks; ++b) {
            img.put_block(at + 256 * b, b + 1 < blocks ? at + 256 * (b + 1) : 0, iota_bytes(252, static_cast<std::uint8_t>(i + b)), 256);
        }
        // The size ends 0, 1 or 2 bytes before the end of the last payload; for i = 5 it is 6 *
        // 252 - 2 = 1510.
        add(at, 252 * blocks - i % 3);
    }
    at = 1u << 20;
    for (std::uint32_t b = 0; b < 70; ++b) img.put_block(at + 256 * b, b + 1 < 70 ? at + 256 * (b + 1) : 0, iota_bytes(252, 3), 256);
    add(at, 252 * 70);  // more blocks than a group takes
    at = 2u << 20;
    img.put_block(at, at + 8192, iota_bytes(252, 1), 256);  // jumps
    img.put_block(at + 8192, 0, iota_bytes(252, 2), 256);
    // 252 bytes from the first block and 148 from the one 8192 further on.
    add(at, 400);
    img.put_block(at + 512, at + 768, iota_bytes(252, 5), 256);  // two blocks linking to each other
    img.put_block(at + 768, at + 512, iota_bytes(252, 6), 256);
    // 1000 = 3 * 252 + 244, so the read goes twice through the pair and still ends with all its
    // bytes.
    add(at + 512, 1000);
    img.put_block(at + 1024, 1u << 28, iota_bytes(252, 7), 256);  // next block past the end
    add(at + 1024, 300);
    add(at + 1280, 0);
    add(1u << 28, 10);                                            // first block past the end
    // Nothing was laid at the target, so its link word is 0 and the remaining 248 bytes are read
    // in place, all zeros.
    img.put_block(at + 12288, at + 1536, iota_bytes(252, 8), 256);  // into the looping pair's neighbour
    add(at + 12288, 500);
    img.bytes.resize(16u << 20);  // a few files of a large archive
    const std::uint32_t last = static_cast<std::uint32_t>(img.bytes.size()) - 100;
    // The block size 0 given here keeps put_block from padding, which would lengthen the file. The
    // link and 96 bytes end exactly at the end of the file, so a read of 400 has to fail.
    img.put_block(last, 0, iota_bytes(96, 9), 0);  // its last bytes run past the end
    add(last, 400);
    std::array<std::uint32_t, 62> branches{};
    img.put_node(1024, branches, files);
    img.set_root(1024);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();

    // What a read gave, as a text that names the bytes or the error, and the chain's verdict.
    auto told = [](const StoredBytes& stored, const ChainCheck& chain) {
        // The sum multiplies before it adds, so it depends on the order of the bytes: blocks
        // swapped or shifted change the text, which a plain sum would miss. It may wrap, which is
        // well defined for unsigned values.
        std::string text = stored ? std::to_string(stored->size()) + " bytes, sum " +
                                        std::to_string(std::accumulate(stored->begin(), stored->end(), std::uint64_t{0},
                                                                       [](std::uint64_t a, std::uint8_t b) { return a * 31 + b; }))
                                  : stored.error().debug_text();
        return text + "; chain " + std::to_string(static_cast<int>(chain.outcome)) + " at " + std::to_string(chain.block) +
               " next " + std::to_string(chain.next) + " needed " + std::to_string(chain.needed) + " os " +
               std::to_string(chain.error.os_code);
    };
    std::map<std::uint32_t, std::string> want;
    for (const DatFileEntry& e : db->entries()) {
        std::vector<std::uint8_t> out;
        ChainCheck chain;
        // The yardstick: each file read by itself in the same ReadWay, with its chain checked. On
        // failure only the error and the verdict are compared, not what the buffer holds.
        auto r = db->read_file_data_into(e.offset, e.size, out, &chain);
        want[e.id] = r ? told(std::span<const std::uint8_t>(out), chain) : told(unexpected(r.error()), chain);
    }
    ASSERT_EQ(want.size(), files.size());
    for (unsigned jobs : {1u, 2u}) {
        std::mutex m;
        std::map<std::uint32_t, std::string> got;
        // Taken afresh for each job count, as the counter keeps growing from one scan to the next.
        const std::uint64_t submissions = detail::batch_submissions();
        db->scan({.jobs = jobs, .check_chains = true, .wanted = {}},
                 [&](unsigned, const DatFileEntry& e, const StoredBytes& stored, const ChainCheck& chain) {
                     // With two jobs the callback can be entered by both workers at once, and the
                     // map is shared.
                     std::lock_guard<std::mutex> lock(m);
                     got[e.id] = told(stored, chain);
                     return true;
                 });
        EXPECT_EQ(got, want) << jobs << " jobs";
        // Compares two truth values: batches must have been submitted in the Batched way and none
        // in the others. Without this the test could pass while every scan fell back to single
        // reads. The Batched run therefore needs a kernel that grants io_uring.
        EXPECT_EQ(detail::batch_submissions() > submissions, GetParam() == ReadWay::Batched) << jobs << " jobs";
    }
}

// ---- get_file ----

TEST_P(ArchiveTest, GetFile) {
    const std::vector<std::uint8_t> plain = {9, 8, 7, 6, 5};
    const std::vector<std::uint8_t> tiny = {1, 2, 3};                              // compressed, under 4 bytes
    const std::vector<std::uint8_t> packed = {5, 0, 0, 0, 0x20, 'a', 'b', 2, 1};  // "ababa"
    const std::vector<std::uint8_t> early = {10, 0, 0, 0, 0x20, 'a', 'b', 2, 1};  // ends before 10 bytes
    Image img;
    img.set_block_size(64);
    img.put_block(512, 0, plain, 64);
    img.put_block(576, 0, tiny, 64);
    img.put_block(640, 0, packed, 64);
    img.put_block(704, 0, early, 64);
    std::array<std::uint32_t, 62> none{};
    // Flags 3 show that a further bit beside bit 0 does not change how a file is unpacked. The
    // last entry is marked compressed but has size 0 and an offset outside the file, and must come
    // back empty without a read.
    img.put_node(1024, none,
                 {entry(0x41000001, 512, 5), entry(0x41000002, 576, 3, 1), entry(0x41000003, 640, 9, 3),
                  entry(0x41000004, 704, 9, 1), entry(0x41000005, 0xFFFFFFF0, 0, 1)});
    img.set_root(1024);
    auto db = open(img.write(dir));
    ASSERT_TRUE(db) << db.error().debug_text();

    auto get = [&](std::uint32_t id) {
        auto r = db->get_file(id);
        // The text after << is only evaluated when the check fails, so error() is not called on a
        // good result. A failure returns an empty vector and the test goes on to the other files.
        EXPECT_TRUE(r) << std::hex << id << ": " << r.error().debug_text();
        return r ? *r : std::vector<std::uint8_t>{};
    };
    EXPECT_EQ(get(0x41000001), plain);
    EXPECT_EQ(get(0x41000001), get(0x41000001));
    // Too short to hold the 4-byte length that starts a compressed file, so the bytes come back as
    // stored.
    EXPECT_EQ(get(0x41000002), tiny);
    EXPECT_EQ(get(0x41000003), (std::vector<std::uint8_t>{'a', 'b', 'a', 'b', 'a'}));
    // The length word says 10 but the data gives 5 bytes; the result is those 5, neither padded
    // nor an error.
    EXPECT_EQ(get(0x41000004), (std::vector<std::uint8_t>{'a', 'b', 'a', 'b', 'a'}));
    EXPECT_TRUE(get(0x41000005).empty());

    auto missing = db->get_file(255);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), DatError(DatError::NotFound{255}));
    EXPECT_EQ(missing.error().debug_text(), "NotFound(255)");
    // The debug text prints the id in decimal, the message in hexadecimal.
    EXPECT_EQ(DatError(DatError::NotFound{0x13000001}).message(), "file 0x13000001 not found");
}

TEST(DatFileEntryTest, IsCompressedIsBitZero) {
    // The flags are the first member, so a single initialiser sets them and leaves the rest zero.
    // 3 and 2 differ only in bit 0.
    for (std::uint32_t f : {1u, 3u, 0xFFFFFFFFu}) EXPECT_TRUE(DatFileEntry{f}.is_compressed()) << f;
    for (std::uint32_t f : {0u, 2u}) EXPECT_FALSE(DatFileEntry{f}.is_compressed()) << f;
}

}  // namespace
