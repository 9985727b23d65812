// The archive-wide checks (check_archive, check_open_failure), the per-file check from stored
// bytes and over a whole scan, and `brenvold-dat verify` on things that are no archive or
// contradict their header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "brenvold_dat/check.hpp"
#include "check_internal.hpp"  // the checks one by one
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/process.hpp"
#include "support/writer_damage.hpp"

using namespace brenvold_dat;
using test_support::DirectoryNode;
using test_support::TempDir;

namespace {

// A block starts with a 4-byte link to the next block of its chain, so 508 of the 512 bytes carry
// content. A file of 1500 bytes therefore takes three blocks (3 * 508 = 1524), one of 100 bytes a
// single block.
constexpr std::uint32_t kBlock = 512;

std::vector<std::uint8_t> content(std::size_t n, std::uint64_t seed) { return test_support::random_bytes(n, seed); }

// Upper-case digits without padding, as the findings print block offsets: 1024 gives 0x400. The
// exact comparisons of finding texts below depend on this form. The buffer holds the longest
// result, "0x" plus 16 digits and the terminator.
std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

std::filesystem::path write_bytes(const TempDir& dir, const char* name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / name;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the path goes to a caller that opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A sound archive of a few files, some over several blocks.
ArchiveWriter sound_writer() {
    // Tests pick these files by index and rely on their sizes: entries()[0] is 0x5A000001 with
    // three blocks, entries()[1] is 0x5A000002 with one. Changing a size or the order here changes
    // what the damage below hits.
    ArchiveWriter w(kBlock);
    w.add_file(0x5A000001, content(1500, 1));
    w.add_file(0x5A000002, content(100, 2));
    w.add_file(0x5A000003, test_support::text_like_bytes(4000, 3), {.compressed = true});
    return w;
}

// An entry whose content is stored as given, without recording it in the writer.
DatFileEntry stored_entry(ArchiveWriter& w, std::uint32_t id, std::size_t size, std::uint64_t seed) {
    // The bytes go into the archive at once, but the entry reaches a directory only when the
    // caller puts it in a node or hands it to add_entry. This lets a test build directories by
    // hand, in orders and shapes of its choosing.
    const auto bytes = content(size, seed);
    return DatFileEntry{0, id, w.store(bytes), static_cast<std::uint32_t>(size), 0, 0};
}

// An archive that does not open, or a check that returns an error, is recorded as a test failure
// and gives an empty list. A test that expects no findings therefore still fails in that case,
// although the list it sees is empty.
std::vector<ArchiveFinding> findings_of(const std::filesystem::path& path) {
    auto db = DatDatabase::open(path);
    EXPECT_TRUE(db) << db.error().debug_text();
    if (!db) return {};
    auto findings = check_archive(*db);
    EXPECT_TRUE(findings) << findings.error().debug_text();
    return findings ? *findings : std::vector<ArchiveFinding>{};
}

// Keeps the order of the findings, so comparing the result checks their number, kinds and sequence
// together. The tests assert on it before they index into the findings.
std::vector<ArchiveFaultKind> kinds_of(const std::vector<ArchiveFinding>& findings) {
    std::vector<ArchiveFaultKind> out;
    for (const auto& f : findings) out.push_back(f.kind);
    return out;
}

// ---- check_archive on archives that are sound ----

TEST(CheckArchive, SoundArchivesOfEveryShapeHaveNoFindings) {
    // With 256-byte blocks the payload is 252 bytes, so each fifth file of 1000 bytes spans four
    // blocks and the others, of 1 to 199 bytes, fit in one when stored plain. Together with the
    // node sizes and both chain layouts this covers single blocks, long chains and directories of
    // different depths.
    TempDir dir;
    for (std::uint32_t per_node : {1u, 2u, 5u, 61u}) {
        for (ChainLayout layout : {ChainLayout::Contiguous, ChainLayout::Scattered}) {
            ArchiveWriter w(256, layout, 7);
            for (std::uint32_t i = 0; i < 300; ++i) {
                w.add_file(0x5A000000 + i * 7, content(i % 5 == 0 ? 1000 : i % 200, i), {.compressed = i % 3 == 0});
            }
            // The tree is stored after the last add_file, because it is built from the entries the
            // writer holds at that moment.
            w.set_root(w.store_btree(per_node));
            const auto path = test_support::write_archive(dir, w, "sound.dat");
            const auto findings = findings_of(path);
            EXPECT_TRUE(findings.empty()) << "per node " << per_node << ": " << findings.front().detail;
        }
    }
    // An archive without entries, and with no root set here, must pass as well.
    ArchiveWriter empty(kBlock);
    EXPECT_TRUE(findings_of(test_support::write_archive(dir, empty, "empty.dat")).empty());
}

// ---- the free list ----

// Three free blocks linked head to tail, with the header's fields as `adjust` leaves them.
std::vector<ArchiveFinding> free_list_findings(const std::function<void(ArchiveWriter&, std::uint32_t (&)[3])>& adjust) {
    TempDir dir;
    ArchiveWriter w = sound_writer();
    // Exactly one block's payload, so each store below takes one block and returns its offset. The
    // link word at the start of that block then serves as the link of the free list.
    const std::vector<std::uint8_t> one(kBlock - 4, 0);
    std::uint32_t free_blocks[3] = {w.store(one), w.store(one), w.store(one)};
    // The third block keeps its zero link, which ends the list. The header fields set next agree
    // with these links, so the list is sound until adjust changes it.
    test_support::patch_u32(w, free_blocks[0], free_blocks[1]);
    test_support::patch_u32(w, free_blocks[1], free_blocks[2]);
    w.header().free_head = free_blocks[0];
    w.header().free_tail = free_blocks[2];
    w.header().free_count = 3;
    // Runs last, so a case can overwrite the header fields or relink blocks on top of a list that
    // is otherwise consistent.
    adjust(w, free_blocks);
    return findings_of(test_support::write_archive(dir, w, "free.dat"));
}

TEST(CheckArchive, FreeListThatMatchesItsHeaderIsSound) {
    EXPECT_TRUE(free_list_findings([](ArchiveWriter&, std::uint32_t(&)[3]) {}).empty());
}

// Each case must give exactly one finding. Where a single change would also upset another field,
// the case adjusts that field too, so that the named fault stands alone.
TEST(CheckArchive, FreeListFaults) {
    struct Case {
        const char* name;
        std::function<void(ArchiveWriter&, std::uint32_t (&)[3])> adjust;
        ArchiveFaultKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"wrong tail", [](ArchiveWriter& w, std::uint32_t(&b)[3]) { w.header().free_tail = b[1]; },
         ArchiveFaultKind::FreeList, "the header's free_tail is"},
        {"count beyond the list", [](ArchiveWriter& w, std::uint32_t(&)[3]) { w.header().free_count = 5; },
         ArchiveFaultKind::FreeList, "ends after 3 blocks, the header counts 5"},
        {"loop", [](ArchiveWriter& w, std::uint32_t(&b)[3]) {
             // The last block links back to the first. The count goes up to 4 so that the header
             // still promises a block after b[2], and the one found there is b[0] again.
             test_support::patch_u32(w, b[2], b[0]);
             w.header().free_count = 4;
         },
         ArchiveFaultKind::FreeList, "comes back to block"},
        {"count beyond the archive", [](ArchiveWriter& w, std::uint32_t(&)[3]) { w.header().free_count = 1u << 30; },
         ArchiveFaultKind::FreeList, "more than the"},
        {"head past the end", [](ArchiveWriter& w, std::uint32_t(&)[3]) { w.header().free_head = 0x7FFFFF00; },
         ArchiveFaultKind::FreeList, "past the end of the archive"},
        {"no count, yet a head", [](ArchiveWriter& w, std::uint32_t(&)[3]) { w.header().free_count = 0; },
         ArchiveFaultKind::FreeList, "counts no free blocks"},
        {"a block in use by a file", [](ArchiveWriter& w, std::uint32_t(&b)[3]) {
             // The list becomes b[0], b[1], then the single block of 0x5A000002, whose own link is
             // zero. That is still three blocks, and moving the tail to the same block keeps the
             // header in agreement, so the use by the file is the one thing left to report. The
             // cut-off b[2] gives no finding.
             test_support::patch_u32(w, b[1], w.entries()[1].offset);
             w.header().free_tail = w.entries()[1].offset;
         },
         ArchiveFaultKind::FreeList, "is in use by 0x5A000002"},
    };
    for (const Case& c : cases) {
        const auto findings = free_list_findings(c.adjust);
        ASSERT_EQ(findings.size(), 1u) << c.name;
        EXPECT_EQ(findings[0].kind, c.kind) << c.name;
        EXPECT_NE(findings[0].detail.find(c.text), std::string::npos) << c.name << ": " << findings[0].detail;
    }
}

// ---- the directory ----

TEST(CheckArchive, DirectoryOrderWithinAndAcrossNodes) {
    TempDir dir;
    {
        ArchiveWriter w(kBlock);
        DirectoryNode leaf;
        // The ids run 2, 1, 3. The one step down is from 2 to 1, hence a single finding, which
        // names the smaller id first.
        leaf.entries = {stored_entry(w, 0x5A000002, 10, 1), stored_entry(w, 0x5A000001, 10, 2),
                        stored_entry(w, 0x5A000003, 10, 3)};
        w.set_root(test_support::store_node(w, leaf));
        const auto findings = findings_of(test_support::write_archive(dir, w, "within.dat"));
        ASSERT_EQ(kinds_of(findings), std::vector{ArchiveFaultKind::DirectoryOrder});
        EXPECT_EQ(findings[0].detail.find("0x5A000001 follows 0x5A000002 within the node at"), 0u) << findings[0].detail;
    }
    {
        // The root's one entry is smaller than the ids of its left child.
        ArchiveWriter w(kBlock);
        DirectoryNode left, right, root;
        // Read in order, the tree gives 5, 6, 4, 8. Every node is sorted on its own, so the fault
        // shows only when the last id of the left child is compared with the root's entry.
        left.entries = {stored_entry(w, 0x5A000005, 10, 1), stored_entry(w, 0x5A000006, 10, 2)};
        right.entries = {stored_entry(w, 0x5A000008, 10, 3)};
        root.entries = {stored_entry(w, 0x5A000004, 10, 4)};
        root.branches[0] = test_support::store_node(w, left);
        root.branches[1] = test_support::store_node(w, right);
        w.set_root(test_support::store_node(w, root));
        const auto findings = findings_of(test_support::write_archive(dir, w, "across.dat"));
        ASSERT_EQ(kinds_of(findings), std::vector{ArchiveFaultKind::DirectoryOrder});
        EXPECT_NE(findings[0].detail.find("0x5A000004 follows 0x5A000006 across nodes"), std::string::npos)
            << findings[0].detail;
    }
}

TEST(CheckArchive, DirectoryShape) {
    TempDir dir;
    {
        // An inner node of two entries with no third child.
        ArchiveWriter w(kBlock);
        // Two entries separate three children, and branches[2] stays unset. The ids that are
        // present still read 1, 2, 3, 4 in order, so no order finding joins the shape finding.
        DirectoryNode a, b, root;
        a.entries = {stored_entry(w, 0x5A000001, 10, 1)};
        b.entries = {stored_entry(w, 0x5A000003, 10, 2)};
        root.entries = {stored_entry(w, 0x5A000002, 10, 3), stored_entry(w, 0x5A000004, 10, 4)};
        root.branches[0] = test_support::store_node(w, a);
        root.branches[1] = test_support::store_node(w, b);
        w.set_root(test_support::store_node(w, root));
        const auto findings = findings_of(test_support::write_archive(dir, w, "missing.dat"));
        ASSERT_EQ(kinds_of(findings), std::vector{ArchiveFaultKind::DirectoryShape});
        EXPECT_NE(findings[0].detail.find("has no child 2"), std::string::npos) << findings[0].detail;
    }
    {
        // One leaf right under the root, the others a level deeper.
        ArchiveWriter w(kBlock);
        DirectoryNode shallow, deep0, deep1, inner, root;
        shallow.entries = {stored_entry(w, 0x5A000001, 10, 1)};
        root.entries = {stored_entry(w, 0x5A000002, 10, 2)};
        deep0.entries = {stored_entry(w, 0x5A000003, 10, 3)};
        inner.entries = {stored_entry(w, 0x5A000004, 10, 4)};
        deep1.entries = {stored_entry(w, 0x5A000005, 10, 5)};
        // Nodes are stored from the bottom up, since a parent holds the offsets that store_node
        // returns for its children. The ids read 1 to 5 in order across the tree, which leaves the
        // uneven depth as the single fault.
        inner.branches[0] = test_support::store_node(w, deep0);
        inner.branches[1] = test_support::store_node(w, deep1);
        root.branches[0] = test_support::store_node(w, shallow);
        root.branches[1] = test_support::store_node(w, inner);
        w.set_root(test_support::store_node(w, root));
        const auto findings = findings_of(test_support::write_archive(dir, w, "uneven.dat"));
        ASSERT_EQ(kinds_of(findings), std::vector{ArchiveFaultKind::DirectoryShape});
        EXPECT_NE(findings[0].detail.find("at depth 2"), std::string::npos) << findings[0].detail;
    }
}

// ---- blocks ----

TEST(CheckArchive, BlocksUsedTwiceNameBothUsers) {
    TempDir dir;
    ArchiveWriter w = sound_writer();
    // A copy of the three-block file's entry, taken before more entries are added. The new ids
    // start with 0x5C, above those of the sound files, so the additions do not disturb the id
    // order.
    const DatFileEntry first = w.entries()[0];
    w.add_entry({0, 0x5C000001, first.offset, first.size, 0, 0});                    // the same chain
    w.add_entry({0, 0x5C000002, first.offset + kBlock, 10, 0, 0});                   // its second block
    const auto findings = findings_of(test_support::write_archive(dir, w, "shared.dat"));
    ASSERT_EQ(kinds_of(findings), (std::vector{ArchiveFaultKind::SharedBlocks, ArchiveFaultKind::SharedBlocks}));
    // Three blocks are shared here, yet there is one finding for the pair, naming the first of
    // them. The second finding names 0x5A000001 again and not 0x5C000001, although that entry uses
    // the block too.
    EXPECT_EQ(findings[0].detail, "0x5C000001 and 0x5A000001 share block " + hex(first.offset));
    EXPECT_EQ(findings[1].detail, "0x5C000002 and 0x5A000001 share block " + hex(first.offset + kBlock));
}

TEST(CheckArchive, ChainOverTheHeaderOrOffTheGrid) {
    TempDir dir;
    ArchiveWriter w = sound_writer();
    // The sizes given to the two entries below, 100 and 8, each fit in one block's 508 bytes. The
    // second entry's block runs from first.offset + 100 to first.offset + 612, across the boundary
    // at first.offset + 512.
    const DatFileEntry first = w.entries()[0];
    // Offset 0: the first bytes of the file are zero, a last block whose bytes run over the header.
    w.add_entry({0, 0x5C000001, 0, 100, 0, 0});
    // A block that starts inside another chain's block and reaches into the next.
    w.add_entry({0, 0x5C000002, first.offset + 100, 8, 0, 0});
    const auto findings = findings_of(test_support::write_archive(dir, w, "overlap.dat"));
    ASSERT_EQ(kinds_of(findings), (std::vector{ArchiveFaultKind::SharedBlocks, ArchiveFaultKind::SharedBlocks}));
    EXPECT_EQ(findings[0].detail, "block 0x0 of 0x5C000001 overlaps the archive's header");
    EXPECT_EQ(findings[1].detail, "block " + hex(first.offset + 100) + " of 0x5C000002 overlaps block " +
                                      hex(first.offset) + " of 0x5A000001");
}

TEST(CheckArchive, HeaderAgainstTheFile) {
    TempDir dir;
    {
        // file_size short of the file: blocks in use lie past it.
        ArchiveWriter w = sound_writer();
        // Byte 328 of the header holds file_size, which becomes 1024. The first file starts at
        // 0x400, which is 1024 as well, so even the lowest block of file content lies past the
        // declared end and is the one the finding names.
        test_support::patch_u32(w, 328, 2 * kBlock);
        const auto findings = findings_of(test_support::write_archive(dir, w, "declared.dat"));
        ASSERT_EQ(kinds_of(findings), (std::vector{ArchiveFaultKind::FileSizeMismatch, ArchiveFaultKind::PastDeclaredEnd}));
        EXPECT_NE(findings[0].detail.find("the header's file_size is 1024 but the file has"), std::string::npos);
        EXPECT_NE(findings[1].detail.find("reach past the header's file_size 1024, the lowest 0x400 of 0x5A000001"), std::string::npos)
            << findings[1].detail;
    }
    {
        // block_size 4 in an archive with no directory: nothing to walk, one finding.
        ArchiveWriter w(kBlock);
        // Byte 324 of the header holds block_size. A block of 4 bytes is used up by its link and
        // leaves no room for content. The writer itself still works with 512, so the rest of the
        // image is regular.
        test_support::patch_u32(w, 324, 4);
        const auto findings = findings_of(test_support::write_archive(dir, w, "tiny-blocks.dat"));
        ASSERT_EQ(kinds_of(findings), std::vector{ArchiveFaultKind::BlockSize});
        EXPECT_EQ(findings[0].detail, "block_size 4 cannot hold a 4-byte link and payload");
    }
    {
        // Both fields wrong: not an archive, said once.
        const auto path = write_bytes(dir, "zeros.dat", std::vector<std::uint8_t>(4096, 0));
        // A header of zeros still opens, so this goes through check_archive and not through
        // check_open_failure. The wrong block_size and file_size are merged into one finding.
        const auto findings = findings_of(path);
        ASSERT_EQ(kinds_of(findings), std::vector{ArchiveFaultKind::NotAnArchive});
        // The device opens and reads as endless zeros, but the finding speaks of the kind of file
        // and not of the header fields read from it.
        auto db = DatDatabase::open("/dev/zero");
        ASSERT_TRUE(db);
        EXPECT_EQ(check_archive(*db).value(), (std::vector<ArchiveFinding>{
                                          {ArchiveFaultKind::NotAnArchive, "a character device, not a regular file"}}));
    }
}

TEST(CheckOpenFailure, AccessIsNoFindingBadBytesAre) {
    TempDir dir;
    // An empty result means that the open failed for a reason that says nothing about the bytes.
    // If the open succeeds, the result is empty too, but the expectation has then already failed
    // the test.
    auto finding_for = [](const std::filesystem::path& path) -> std::optional<ArchiveFinding> {
        auto db = DatDatabase::open(path);
        EXPECT_FALSE(db) << path;
        if (db) return std::nullopt;
        return check_open_failure(path, db.error());
    };
    // A missing file and a directory are problems of access, so neither counts as a damaged
    // archive.
    EXPECT_FALSE(finding_for(dir / "missing.dat"));
    EXPECT_FALSE(finding_for(dir.path()));

    const auto short_file = finding_for(write_bytes(dir, "short.dat", test_support::bytes_of("no archive\n")));
    ASSERT_TRUE(short_file);
    EXPECT_EQ(*short_file, (ArchiveFinding{ArchiveFaultKind::NotAnArchive,
                                           "the file has 11 bytes, too few for a header (it ends at byte 400)"}));

    const auto text = finding_for(write_bytes(dir, "text.dat", test_support::text_like_bytes(5000, 1)));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->kind, ArchiveFaultKind::NotAnArchive);
    EXPECT_EQ(text->detail.find("the header contradicts the file: "), 0u) << text->detail;

    // A header that fits the file, and a root that does not read.
    ArchiveWriter w = sound_writer();
    w.set_root(0x7FFFFF00);
    const auto root = finding_for(test_support::write_archive(dir, w, "root.dat"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->kind, ArchiveFaultKind::Directory);
    EXPECT_EQ(root->detail.find("the directory cannot be read: "), 0u) << root->detail;
}

// ---- the per-file check from stored bytes, and over a whole scan ----

// Many files, and every few a fault of each kind, in scattered chains.
std::filesystem::path faulty_archive(const TempDir& dir) {
    ArchiveWriter w(256, ChainLayout::Scattered, 3);
    for (std::uint32_t i = 0; i < 600; ++i) {
        // Every fourth file gets a Region id, 0x13 in the top byte. Those have an even i, while
        // the damaged cases 3, 5 and 7 have an odd one, so a Region id falls on intact storage and
        // its fault comes from decoding alone.
        const std::uint32_t id = (i % 4 == 0 ? 0x13000000u : 0x5A000000u) + i;
        switch (i % 10) {
            case 3: {  // a chain whose second block lies past the end
                // 700 bytes need three blocks of 252 payload bytes, so the chain has to follow the
                // link that is overwritten here.
                DatFileEntry e = stored_entry(w, id, 700, i);
                test_support::patch_u32(w, e.offset, 0x7FFFFF00);
                w.add_entry(e);
                break;
            }
            case 5: {  // a chain whose second block links back to the first
                const auto bytes = content(900, i);
                // Contiguous overrides the writer's scattered layout, so that the second block is
                // known to lie at first + 256. The 900 bytes need four blocks, so the reader must
                // follow that second link, which leads back to the start.
                const std::uint32_t first = w.store(bytes, ChainLayout::Contiguous);
                test_support::patch_u32(w, first + 256, first);
                w.add_entry({0, id, first, 900, 0, 0});
                break;
            }
            case 7: {  // a compressed content that declares more than it holds
                // The packed bytes begin with the unpacked length. Writing 900 over it, where the
                // text has 800 bytes, leaves the decompression 100 bytes short. The leading 1 in
                // the entry marks it as compressed.
                std::vector<std::uint8_t> packed = compress_lrs(test_support::text_like_bytes(800, i));
                const std::uint32_t declared = 900;
                std::memcpy(packed.data(), &declared, 4);
                w.add_entry({1, id, w.store(packed), static_cast<std::uint32_t>(packed.size()), 0, 0});
                break;
            }
            default:  // sound, but a Region id over bytes that are no Region
                w.add_file(id, content(i * 3 % 1100, i), {.compressed = i % 3 == 0});
        }
    }
    return test_support::write_archive(dir, w, "faulty.dat");
}

TEST(CheckFiles, ScanGivesWhatCheckFileGivesForEveryEntry) {
    TempDir dir;
    auto db = DatDatabase::open(faulty_archive(dir));
    ASSERT_TRUE(db) << db.error().debug_text();
    std::vector<FileFault> expected;
    for (const DatFileEntry& entry : db->entries()) {
        // The fault found from the archive is the reference. The same entry is then read
        // separately and checked from the stored bytes, which must give the same fault and the
        // same content.
        auto one = check_file(*db, entry);
        std::vector<std::uint8_t> stored_bytes;
        auto read = db->read_file_data_into(entry.offset, entry.size, stored_bytes);
        // A failed read is passed on as an error, not skipped, so broken chains are compared as
        // well. The span points into stored_bytes, which must stay alive and unchanged until
        // check_stored is done.
        const Result<std::span<const std::uint8_t>, DatError> stored =
            read ? Result<std::span<const std::uint8_t>, DatError>(std::span<const std::uint8_t>(stored_bytes))
                 : Result<std::span<const std::uint8_t>, DatError>(unexpected(read.error()));
        std::vector<std::uint8_t> from_file, from_stored;
        check_file(*db, entry, &from_file);
        EXPECT_EQ(check_stored(*db, entry, stored, &from_stored), one) << hex(entry.id);
        EXPECT_EQ(from_stored, from_file) << hex(entry.id);
        if (one) expected.push_back(*one);
    }
    // The results are compared as whole vectors, and check_files returns faults in id order
    // whatever the number of jobs. Archive order would not match.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::set<FileFaultKind> kinds;
    for (const auto& f : expected) kinds.insert(f.kind);
    EXPECT_EQ(kinds.size(), 4u);  // past the end, loop, short decompression, decode error

    const ArchiveChecker checker(*db);
    for (unsigned jobs : {1u, 2u, 5u}) EXPECT_EQ(checker.check_files(jobs).value(), expected) << jobs << " jobs";

    // With the chain's verdict from the scan, no walk: the same fault and the same content.
    db->scan({.check_chains = true, .wanted = {}}, [&](unsigned, const DatFileEntry& e, const StoredBytes& stored, const ChainCheck& chain) {
        std::vector<std::uint8_t> from_file, from_scan;
        // Both calls fill their own buffer, so the comparison below also covers what is handed out
        // for a faulty file.
        EXPECT_EQ(check_stored(*db, e, stored, chain, &from_scan), check_file(*db, e, &from_file)) << hex(e.id);
        EXPECT_EQ(from_scan, from_file) << hex(e.id);
        return true;
    });
}

// ---- both at once ----

// verify_archive takes the archive-wide checks' link words from the file scan's own reads and
// reads only what the scan passed over. Here the scan jumps over a hole of several mebibytes
// that no file uses, the directory lies after the last file, and damage sits before the hole,
// in it, after it and in the directory: the report must be what the two checks give on their own.
TEST(VerifyArchive, GivesWhatTheChecksGiveOnTheirOwn) {
    TempDir dir;
    for (std::uint32_t block : {256u, 300u}) {  // (a block size that is no power of two as well)
        ArchiveWriter w(block);
        // Rounds a position down to a block boundary counted from a given start. With 300-byte
        // blocks, hole + 7340032 becomes hole + 7339800; with 256 the 7 MiB offset is already a
        // multiple and stays.
        auto grid = [&](std::uint32_t at, std::uint32_t from) { return at - (at - from) % block; };
        std::uint32_t id = 0x5A000000;
        for (std::uint32_t i = 0; i < 1500; ++i) {
            w.add_file(++id, content(i % 7 == 0 ? 3000 : 40 + i % 500, i), {.compressed = i % 4 == 0});
        }
        // Stored without an entry, so no file owns these 12 MiB until the damage below points into
        // them.
        const std::uint32_t hole = w.store(content(12 << 20, 99));
        const std::uint32_t in_hole = grid(hole + (7 << 20), hole), near_end = grid(hole + (10 << 20), hole);
        for (std::uint32_t i = 0; i < 500; ++i) w.add_file(++id, content(100 + i, i + 7));
        // Entry 7 is 0x5A000008 with 3000 bytes, over many blocks. Entries 1700 and 1999 belong to
        // the files after the hole, with 300 and 599 bytes, and take two and three blocks.
        const DatFileEntry early = w.entries()[7], late = w.entries()[1700], last = w.entries()[1999];
        const std::uint32_t free_block = w.store(std::vector<std::uint8_t>(block - 4, 0));
        w.header().free_head = w.header().free_tail = free_block;
        w.header().free_count = 1;
        // The size divided by the payload per block, rounded up. For 300 bytes this gives 551 /
        // 252 = 2 with 256-byte blocks and 595 / 296 = 2 with 300-byte ones, so 0x5C000004 below
        // starts at the file's second and last block.
        const std::uint32_t late_blocks = (late.size + block - 5) / (block - 4);
        w.add_entry({0, 0x5C000001, early.offset, early.size, 0, 0});                        // before the hole
        w.add_entry({0, 0x5C000002, near_end, 700, 0, 0});                                   // in it, near its end
        w.add_entry({0, 0x5C000003, near_end + block, 300, 0, 0});                           // the same chain again
        w.add_entry({0, 0x5C000004, late.offset + block * (late_blocks - 1), 10, 0, 0});     // after it
        w.add_entry({0, 0x5C000005, free_block, 20, 0, 0});                                  // the free block
        // This must follow the last add_entry, so that the tree lists the overlapping entries too,
        // and must come before the link patched to root_offset below, which needs the root's final
        // place.
        w.set_root(w.store_btree(3));
        // A chain that runs on into the middle of the hole, and from there into another file's blocks.
        test_support::patch_u32(w, early.offset, in_hole);
        // in_hole still links to the block after it, as the hole was stored. The chain of
        // 0x5A000008 thus takes two blocks of the hole before it enters the first block of the
        // late file.
        test_support::patch_u32(w, in_hole + block, late.offset);
        test_support::patch_u32(w, last.offset, w.header().root_offset);  // one that runs on into a directory node
        const auto path = test_support::write_archive(dir, w, "hole.dat");

        for (IoMode mode : {IoMode::Pread, IoMode::Mmap}) {
            auto db = DatDatabase::open(path, {.io_mode = mode});
            ASSERT_TRUE(db) << db.error().debug_text();
            const auto findings = check_archive(*db).value();
            // Every piece of damage is found, the chain through the hole among them.
            ASSERT_GE(findings.size(), 9u) << block;
            // The chain of 0x5A000008 reaches this block first, so the late file, its rightful
            // owner, is reported as the second user.
            EXPECT_EQ(findings[0].detail, hex_id(late.id) + " and 0x5A000008 share block " + hex(late.offset));
            for (unsigned jobs : {1u, 2u}) {
                // Progress: every file once, damaged or not, whatever the threads.
                std::mutex mutex;
                // A multiset keeps repeats, so a file reported twice makes the comparison fail
                // just as a missed one does. The lock is needed because the callback can run on
                // several threads at once.
                std::multiset<std::uint32_t> checked;
                const Verification v = verify_archive(*db, jobs, [&](const DatFileEntry& e) {
                    std::lock_guard lock(mutex);
                    checked.insert(e.id);
                }).value();
                // The two halves of the combined report are held against the separate checks,
                // including the order of findings and faults.
                EXPECT_EQ(v.findings, findings) << block << ", " << jobs << " jobs";
                EXPECT_EQ(v.faults, check_files(*db, jobs).value()) << block << ", " << jobs << " jobs";
                std::multiset<std::uint32_t> every;
                for (const DatFileEntry& e : db->entries()) every.insert(e.id);
                EXPECT_EQ(checked, every) << block << ", " << jobs << " jobs";
            }
        }
    }
}

// ---- the tool ----

test_support::ProcessResult verify(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"verify"};
    all.insert(all.end(), args.begin(), args.end());
    return test_support::run_process(test_support::bin_path("brenvold-dat"), all);
}

TEST(CliVerify, NotAnArchiveOrContradictingItsHeaderIsAFinding) {
    // The tests from here on run the built program as a child process, so without the binary they
    // are skipped, not failed.
    if (!std::filesystem::exists(test_support::bin_path("brenvold-dat"))) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    // Applies the damage to a fresh sound archive before it is written, so the cases do not affect
    // one another. Each case needs its own file name, because all the files are made before the
    // first one is verified.
    auto with_writer = [&](const char* name, const std::function<void(ArchiveWriter&)>& damage) {
        ArchiveWriter w = sound_writer();
        damage(w);
        return test_support::write_archive(dir, w, name);
    };
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* kind;       // of the archive-wide finding
        const char* message;    // a part of its text
    };
    const std::vector<Case> cases = {
        {"zeros", write_bytes(dir, "zeros.dat", std::vector<std::uint8_t>(4096, 0)), "not_an_archive",
         "block_size 0 cannot hold"},
        {"/dev/zero", "/dev/zero", "not_an_archive", "character device"},
        {"text", write_bytes(dir, "text.dat", test_support::text_like_bytes(5000, 2)), "not_an_archive",
         "the header contradicts the file"},
        {"short text", write_bytes(dir, "short.dat", test_support::bytes_of("hello\n")), "not_an_archive",
         "too few for a header"},
        {"cut short by 140 bytes",
         [&] {
             ArchiveWriter w = sound_writer();
             // The image is finished first and then cut, so its header keeps the full size and the
             // file on disk is 140 bytes shorter than declared.
             std::vector<std::uint8_t> image = w.finish().value();
             image.resize(image.size() - 140);
             return write_bytes(dir, "cut.dat", image);
         }(),
         "file_size_mismatch", "(140 bytes short)"},
        {"file_size too large", with_writer("large.dat", [](ArchiveWriter& w) { test_support::patch_u32(w, 328, 1u << 24); }),
         "file_size_mismatch", "the header's file_size is 16777216"},
        {"two entries sharing a chain",
         with_writer("shared.dat", [](ArchiveWriter& w) {
             const DatFileEntry e = w.entries()[0];
             w.add_entry({0, 0x5C000001, e.offset, e.size, 0, 0});
         }),
         "shared_blocks", "0x5C000001 and 0x5A000001 share block"},
        {"overlapping chain blocks",
         with_writer("overlap.dat", [](ArchiveWriter& w) {
             const DatFileEntry e = w.entries()[0];
             w.add_entry({0, 0x5C000001, e.offset + 200, 8, 0, 0});
         }),
         "shared_blocks", "of 0x5C000001 overlaps block"},
        {"free list past the end",
         with_writer("free.dat", [](ArchiveWriter& w) {
             w.header().free_head = w.header().free_tail = 0x7FFFFF00;
             w.header().free_count = 1;
         }),
         "free_list", "past the end of the archive"},
        {"ids out of order",
         with_writer("order.dat", [](ArchiveWriter& w) {
             DirectoryNode leaf;
             // The hand-built leaf lists the second file before the first. Its contents and chains
             // stay sound, so the order is the damage.
             leaf.entries = {w.entries()[1], w.entries()[0], w.entries()[2]};
             w.set_root(test_support::store_node(w, leaf));
         }),
         "directory_order", "0x5A000001 follows 0x5A000002 within the node"},
    };
    for (const Case& c : cases) {
        const auto text = verify({c.path.string()});
        // Status 1 stands for problems found. They are part of the report on standard output, and
        // standard error must stay empty.
        EXPECT_EQ(text.exit_status, 1) << c.name << "\n" << text.out << text.err;
        EXPECT_EQ(text.out.rfind(c.path.string() + ": ", 0), 0u) << c.name << "\n" << text.out;
        EXPECT_NE(text.out.find(c.message), std::string::npos) << c.name << "\n" << text.out;
        EXPECT_TRUE(text.err.empty()) << c.name << "\n" << text.err;

        const auto json = verify({c.path.string(), "--json", "--jobs", "2"});
        EXPECT_EQ(json.exit_status, 1) << c.name;
        const auto report = nlohmann::json::parse(json.out);
        bool found = false;
        for (const auto& p : report["problems"]) {
            // A null id marks a problem of the archive as a whole. Other problems may be listed
            // beside it, so the search needs just one of the expected kind.
            if (p["id"].is_null() && p["kind"] == c.kind) found = true;
        }
        EXPECT_TRUE(found) << c.name << "\n" << json.out;
    }
}

TEST(CliVerify, SameReportWhateverTheJobsAndAWriteErrorIsSaid) {
    const auto tool = test_support::bin_path("brenvold-dat");
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    const auto path = faulty_archive(dir);
    const auto one = verify({path.string(), "--jobs", "1"});
    EXPECT_EQ(one.exit_status, 1);
    // The total counts damaged files as well: all 600 entries of the archive, not just the sound
    // ones.
    EXPECT_NE(one.out.find("\n600 files checked, "), std::string::npos) << one.out;
    EXPECT_EQ(verify({path.string(), "--jobs", "3"}).out, one.out);

    // On Linux, writing to /dev/full fails with "No space left on device". The tool and archive
    // paths are passed as $0 and $1, so they need no escaping in the script, and exec makes the
    // status seen here the tool's own.
    const auto full = test_support::run_process("/bin/sh", {"-c", "exec \"$0\" verify \"$1\" >/dev/full", tool.string(),
                                                            path.string()});
    // The archive has faults that would give status 1, but a report that could not be written
    // takes precedence and gives 2.
    EXPECT_EQ(full.exit_status, 2);
    EXPECT_EQ(full.err, "brenvold-dat: standard output: write error: No space left on device\n");
}

}  // namespace
