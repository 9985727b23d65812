// Tests of the writing side: the LZ compressor against decompress_lrs, and archives built by
// ArchiveWriter read back through DatDatabase.
#include "brenvold_dat/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/utils.hpp"
#include "support/archive_fixtures.hpp"
#include "support/writer_damage.hpp"

namespace brenvold_dat {
namespace {

using test_support::bytes_of;
using test_support::DirectoryNode;
using test_support::random_bytes;
using test_support::TempDir;
using test_support::text_like_bytes;
using test_support::write_archive;

using Bytes = std::vector<std::uint8_t>;

// Copies through memcpy, so the address need not be aligned, and reads in the host's byte order.
// Nothing is checked: the caller must know that four bytes lie at `at`.
std::uint32_t u32_at(const Bytes& bytes, std::uint64_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// ---- compressor ----

struct Reference {
    std::size_t position;  // where in the output the copy starts
    // Counted back from position, so 1 means the byte just before the copy. A distance smaller
    // than length makes the copy read bytes it has itself produced, which is how a run is stored.
    std::size_t distance;
    std::size_t length;
};

// What scan_tokens counts. When a stream is well formed, the literals plus the lengths of all
// references add up to produced.
struct TokenStats {
    std::size_t literals = 0;
    std::size_t references = 0;
    std::vector<Reference> reference_list;
    std::size_t produced = 0;
    bool well_formed = true;  // every reference reaches into output already produced
};

// Walks the token stream independently of decompress_lrs, to see what the compressor chose.
TokenStats scan_tokens(const Bytes& packed) {
    TokenStats s;
    // The stream opens with the output size as a 32-bit word. That word ends the loop below, so
    // the unused low bits of the last control byte are not taken for tokens.
    const std::uint32_t declared = u32_at(packed, 0);
    std::size_t i = 4;
    // A zero bit means that no control bits are left, so the first pass through the loop fetches a
    // control byte.
    std::uint8_t control = 0, bit = 0;
    while (s.produced < declared && i < packed.size()) {
        // One control byte covers eight tokens, highest bit first. It is fetched only when another
        // token is due, so a stream whose token count is a multiple of eight ends without a spare
        // control byte.
        if (bit == 0) {
            control = packed[i++];
            bit = 0x80;
        }
        if (control & bit) {
            // Twelve bits of offset: the low eight in the first byte, the top four in the high
            // half of the second. The bytes 01 0F give offset 1 and length 17; FF FF give offset
            // 4095 and length 17.
            const std::size_t offset = packed[i] | ((packed[i + 1] >> 4) << 8);
            // The low half holds the length less 2, so a reference covers 2 to 17 bytes.
            const std::size_t length = (packed[i + 1] & 15) + 2;
            // An offset equal to produced reaches the very first output byte and is still valid;
            // one more would point before the output. The scan carries on after a bad reference,
            // so the counts stay usable in a failure message.
            if (offset == 0 || offset > s.produced) s.well_formed = false;
            ++s.references;
            // Recorded before produced moves on, so that position is the start of the copy and not
            // its end.
            s.reference_list.push_back({s.produced, offset, length});
            s.produced += length;
            i += 2;
        } else {
            ++s.literals;
            ++s.produced;
            ++i;
        }
        bit >>= 1;
    }
    // Nothing may follow the last token: a decoder stops at the declared size anyway, but
    // trailing bytes would be wasted space.
    if (i != packed.size() || s.produced != declared) s.well_formed = false;
    return s;
}

// Appends whole units until n is reached and then cuts the surplus: "abc" for 1000 bytes is laid
// down 334 times, 1002 bytes, and loses two. The unit must not be empty, or the loop would not
// end.
Bytes repeated(std::string_view unit, std::size_t n) {
    Bytes out;
    while (out.size() < n) out.insert(out.end(), unit.begin(), unit.end());
    out.resize(n);
    return out;
}

// 17 distinct high bytes, low filler bytes, then the 17 high bytes again, so that only a
// reference `distance` bytes back can cover the repeat.
Bytes repeat_at_distance(std::size_t distance) {
    // distance must be at least 17, so that the whole marker fits in front of the repeat.
    Bytes out = random_bytes(distance, 7);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The marker bytes run from 0x80 in steps of 7 up to 0xF0, all different, while the filler
        // is masked below 0x80. So no marker byte turns up in the filler, where it could offer a
        // nearer match.
        out[i] = i < 17 ? static_cast<std::uint8_t>(0x80 + i * 7) : static_cast<std::uint8_t>(out[i] & 0x7F);
    }
    out.insert(out.end(), out.begin(), out.begin() + 17);
    return out;
}

// Each case is checked two ways: by decompress_lrs, and by scan_tokens, which also notices bytes
// left over after the last token.
TEST(CompressLrs, RoundTripsThroughDecompress) {
    Bytes all_values(256);
    for (int i = 0; i < 256; ++i) all_values[i] = static_cast<std::uint8_t>(i);
    // The run lengths sit around the longest reference: 17 is a literal and a reference of 16, 18
    // a literal and a full 17, 35 a literal and two full ones. The sizes near 4096 sit around the
    // farthest distance.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"two equal bytes", {7, 7}},
        {"three bytes", bytes_of("abc")},
        {"ababa", bytes_of("ababa")},
        {"run of 17", Bytes(17, 'x')},
        {"run of 18", Bytes(18, 'x')},
        {"run of 35", Bytes(35, 0)},
        {"run of 100000", Bytes(100000, 0xFF)},
        {"period 3", repeated("abc", 1000)},
        {"period 16", repeated("0123456789abcdef", 1000)},
        {"all byte values twice", [&] { Bytes b = all_values; b.insert(b.end(), all_values.begin(), all_values.end()); return b; }()},
        {"random 4095", random_bytes(4095, 2)},
        {"random 4096", random_bytes(4096, 3)},
        {"random 70000", random_bytes(70000, 4)},
        {"text 4097", text_like_bytes(4097, 5)},
        {"text 300000", text_like_bytes(300000, 6)},
        {"repeat at 4094", repeat_at_distance(4094)},
        {"repeat at 4095", repeat_at_distance(4095)},
        {"repeat at 4096", repeat_at_distance(4096)},
        {"random halves", [] { Bytes b = random_bytes(3000, 8); Bytes c = b; b.insert(b.end(), c.begin(), c.end()); return b; }()},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const Bytes packed = compress_lrs(content);
        // An assertion that stops the test, because u32_at below reads the first four bytes
        // without checking.
        ASSERT_GE(packed.size(), 4u);
        EXPECT_EQ(u32_at(packed, 0), content.size());
        EXPECT_EQ(decompress_lrs(packed), content);
        const TokenStats stats = scan_tokens(packed);
        EXPECT_TRUE(stats.well_formed);
        // Never worse than all literals: one control byte per eight of them.
        EXPECT_LE(packed.size(), 4 + content.size() + (content.size() + 7) / 8);
    }
}

// Even empty content gets its size word. No control byte follows, since one is due only when there
// is a token.
TEST(CompressLrs, EmptyInputIsTheSizeAlone) { EXPECT_EQ(compress_lrs({}), (Bytes{0, 0, 0, 0})); }

TEST(CompressLrs, RedundantContentUsesBackReferences) {
    // A run: one literal, then references of the full 17 bytes at distance 1.
    const Bytes run(1 + 17 * 10, 'z');
    // The run has 171 bytes: 1 literal and 170 bytes in ten references of 17. That makes eleven
    // tokens, so a second control byte is needed and the stream takes 4 + 2 + 1 + 20 = 27 bytes.
    const Bytes packed = compress_lrs(run);
    const TokenStats stats = scan_tokens(packed);
    EXPECT_EQ(stats.literals, 1u);
    EXPECT_EQ(stats.references, 10u);
    EXPECT_EQ(packed.size(), 4u + 2 + 1 + 10 * 2);  // two control bytes

    const Bytes text = text_like_bytes(200000, 9);
    const Bytes text_packed = compress_lrs(text);
    EXPECT_LT(text_packed.size(), text.size() / 2);
    // 200000 / 17 is 11764, and one more reference of full length than that would overrun the
    // text. Passing this count therefore means that shorter matches are used as well.
    EXPECT_GT(scan_tokens(text_packed).references, text.size() / 17);
}

// 4095 is the largest offset twelve bits can hold, so the test puts the same repeat exactly at
// that distance and then one byte beyond it.
TEST(CompressLrs, ReachesExactlyAsFarAsTheWindow) {
    auto references_into_repeat = [](std::size_t distance) {
        std::vector<Reference> found;
        for (const Reference& r : scan_tokens(compress_lrs(repeat_at_distance(distance))).reference_list) {
            // The filler may contain chance matches of its own; only references that start inside
            // the repeated marker count.
            if (r.position >= distance) found.push_back(r);
        }
        return found;
    };
    const auto at_4095 = references_into_repeat(4095);
    // The marker is as long as the longest reference, so a compressor that finds the match needs
    // just one.
    ASSERT_EQ(at_4095.size(), 1u);
    EXPECT_EQ(at_4095[0].distance, 4095u);
    EXPECT_EQ(at_4095[0].length, 17u);
    // One byte farther and the earlier copy is out of reach. The marker bytes differ from each
    // other, so nothing nearer can stand in and all 17 must be literals.
    EXPECT_TRUE(references_into_repeat(4096).empty());
}

TEST(CompressLrs, FindsTwoByteMatches) {
    // "q7" recurs once with different neighbours: only a two-byte reference can use it.
    const Bytes content = bytes_of("q7abcdefq7");
    const TokenStats stats = scan_tokens(compress_lrs(content));
    // The second "q7" is copied from distance 8; the first eight bytes have nothing before them to
    // copy and stay literals.
    EXPECT_EQ(stats.references, 1u);
    EXPECT_EQ(stats.literals, 8u);
}

// ---- archive images, read without the library ----

// The block addresses of a chain, following links the way the reader does.
std::vector<std::uint32_t> chain_blocks(const Bytes& image, std::uint32_t block_size, std::uint32_t offset,
                                        std::uint32_t size) {
    std::vector<std::uint32_t> blocks;
    std::uint64_t remaining = size;
    // Size 0 returns no blocks and leaves the image unread, which matters because an empty file
    // has offset 0, inside the header area.
    while (remaining > 0) {
        blocks.push_back(offset);
        // A block begins with the address of the next one, and the remaining block_size - 4 bytes
        // are payload. Link 0 marks the last block, which has already been added to the list by
        // then.
        const std::uint32_t link = u32_at(image, offset);
        if (link == 0) break;
        // The minimum keeps the unsigned count from wrapping below zero. With blocks of 16, 485
        // bytes shrink by 12 forty times, and the 5 left bring in a forty-first block.
        remaining -= std::min<std::uint64_t>(remaining, block_size - 4);
        offset = link;
    }
    return blocks;
}

Bytes chain_bytes(const Bytes& image, std::uint32_t block_size, std::uint32_t offset, std::uint32_t size) {
    Bytes out;
    for (std::uint32_t block : chain_blocks(image, block_size, offset, size)) {
        // A block without a link is the last, so whatever is still owed comes from it; a linked
        // block gives its payload, or less if less is owed. For 485 bytes in blocks of 16 that is
        // forty times 12 and then 5.
        const std::size_t take = u32_at(image, block) == 0 ? size - out.size()
                                                           : std::min<std::size_t>(block_size - 4, size - out.size());
        out.insert(out.end(), image.begin() + block + 4, image.begin() + block + 4 + take);
    }
    return out;
}

struct TreeWalk {
    // A node's own entries come first, then those of its children from left to right. This order
    // decides which of several equal ids the database reports.
    std::vector<DatFileEntry> pre_order;
    std::vector<std::uint32_t> in_order_ids;
    // Depths at which leaves were found, the root being 0. A single element means that the tree is
    // balanced.
    std::set<unsigned> leaf_depths;
    std::size_t nodes = 0;
    std::size_t empty_nodes = 0;
    std::uint32_t max_entries = 0;
};

// Walks the stored B-tree and checks the shape a reader and a search both rely on: an inner node
// with k entries has exactly k+1 children and nothing after them, and every child's ids lie
// between the separators around it.
void walk_tree(const Bytes& image, std::uint32_t block_size, std::uint32_t node_offset, unsigned depth,
               std::uint64_t low, std::uint64_t high, TreeWalk& walk) {
    // A node is stored as a chain like any other content, so it has to be gathered first: in
    // blocks of 32, with 28 bytes of payload, its 1716 bytes spread over 62 blocks.
    const Bytes node = chain_bytes(image, block_size, node_offset, kNodeSize);
    ASSERT_EQ(node.size(), kNodeSize);
    // The 62 branch words fill the first 248 bytes, the count follows, and the entries of 24 bytes
    // start at 252.
    const std::uint32_t count = u32_at(node, 248);
    // Checked before the count is used to read entries: 252 + 24 * 61 is exactly the node's 1716
    // bytes. A failed ASSERT leaves only this call, so the walk of the sibling nodes goes on.
    ASSERT_LE(count, kNodeMaxEntries);
    ++walk.nodes;
    walk.max_entries = std::max(walk.max_entries, count);
    if (count == 0) ++walk.empty_nodes;
    std::vector<DatFileEntry> entries(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Copies the stored bytes straight over the struct, so this works only while DatFileEntry
        // has the same field order and the same 24 bytes as an entry in the file.
        std::memcpy(&entries[i], node.data() + 252 + 24 * i, 24);
        // Both bounds are inclusive, because copies of one id may lie on either side of a
        // separator with that id.
        EXPECT_GE(entries[i].id, low);
        EXPECT_LE(entries[i].id, high);
        walk.pre_order.push_back(entries[i]);
    }
    const bool leaf = u32_at(node, 0) == 0;
    // Branch 0 alone tells a leaf from an inner node. In a leaf all the branches must be zero; in
    // an inner node with k entries, those from k + 1 on.
    for (std::uint32_t b = leaf ? 0 : count + 1; b < kNodeBranches; ++b) EXPECT_EQ(u32_at(node, 4 * b), 0u);
    if (leaf) {
        walk.leaf_depths.insert(depth);
        for (const auto& e : entries) walk.in_order_ids.push_back(e.id);
        return;
    }
    // Child b is walked before entry b is noted, which yields the ids in sorted order. With two
    // entries the sequence is child 0, entry 0, child 1, entry 1, child 2.
    for (std::uint32_t b = 0; b <= count; ++b) {
        const std::uint32_t child = u32_at(node, 4 * b);
        ASSERT_NE(child, 0u);
        // The outermost children have a separator on one side only and take the other bound from
        // their parent, so a limit set higher up still holds at every level below.
        const std::uint64_t child_low = b == 0 ? low : entries[b - 1].id;
        const std::uint64_t child_high = b == count ? high : entries[b].id;
        walk_tree(image, block_size, child, depth + 1, child_low, child_high, walk);
        if (b < count) walk.in_order_ids.push_back(entries[b].id);
    }
}

TreeWalk walk_archive(const Bytes& image) {
    TreeWalk walk;
    const std::uint32_t block_size = u32_at(image, 324);
    const std::uint32_t root = u32_at(image, 352);
    // Root 0 stands for an archive without a directory and gives an empty walk. Otherwise the root
    // may hold any 32-bit id, having no separators around it.
    if (root != 0) walk_tree(image, block_size, root, 0, 0, 0xFFFFFFFFu, walk);
    return walk;
}

// The header area ends at byte 400, and blocks lie at multiples of the block size counted from the
// start of the file. So the first one is at 400 for blocks of 16, at 512 for 256 and at 1024 for
// 1024.
std::uint32_t first_block(std::uint32_t block_size) { return (400 + block_size - 1) / block_size * block_size; }

// ---- archives ----

struct StoredFile {
    std::uint32_t id;
    Bytes content;
};

std::vector<StoredFile> sample_files(std::uint32_t block_size) {
    // The files made from this value fill one block exactly, spill a single byte into a second,
    // and fill three exactly. A block size of 5 leaves one byte of payload, so they shrink to 1, 2
    // and 3 bytes.
    const std::uint32_t payload = block_size - 4;
    return {
        {0x13000001, text_like_bytes(20000, 1)},
        {0x13000002, random_bytes(5000, 2)},
        {0x55000001, Bytes(payload, 0xAB)},
        {0x55000002, random_bytes(payload + 1, 3)},
        {0x55000003, random_bytes(3 * payload, 4)},
        {0x41000001, {0x5A}},
        {0x41000002, {}},
        {0x63000000, text_like_bytes(777, 5)},
    };
}

TEST(ArchiveWriter, FilesReadBackInEveryLayout) {
    for (std::uint32_t block_size : {5u, 16u, 256u, 1024u, 4096u}) {
        for (ChainLayout layout : {ChainLayout::Contiguous, ChainLayout::Scattered}) {
            for (bool compressed : {false, true}) {
                SCOPED_TRACE("block_size " + std::to_string(block_size) +
                             (layout == ChainLayout::Scattered ? " scattered" : " contiguous") +
                             (compressed ? " compressed" : ""));
                TempDir dir;
                ArchiveWriter writer(block_size, layout, 42);
                const auto files = sample_files(block_size);
                std::map<std::uint32_t, DatFileEntry> added;
                // A different timestamp for each file, so that comparing whole entries below would
                // also show entries swapped between files.
                std::uint32_t stamp = 100;
                for (const auto& f : files) {
                    added[f.id] = writer.add_file(f.id, f.content,
                                                  {.compressed = compressed, .timestamp = stamp++, .version = 3});
                }
                // The writer stays usable after finish: write_archive writes from the same object,
                // and the file must come out as long as this image.
                const Bytes image = writer.finish().value();
                const auto path = write_archive(dir, writer, "a.dat");
                ASSERT_EQ(std::filesystem::file_size(path), image.size());

                auto db = DatDatabase::open(path);
                ASSERT_TRUE(db) << db.error().debug_text();
                EXPECT_EQ(db->header().block_size, block_size);
                EXPECT_EQ(db->header().file_size, image.size());
                EXPECT_EQ(db->entries().size(), files.size());
                for (const auto& f : files) {
                    SCOPED_TRACE(f.id);
                    ASSERT_EQ((db->find(f.id) ? 1u : 0u), 1u);
                    EXPECT_EQ(*db->find(f.id), added[f.id]);
                    // The empty file is part of this too: its entry carries the compressed flag
                    // whenever that was asked for.
                    EXPECT_EQ(db->find(f.id)->is_compressed(), compressed);
                    auto content = db->get_file(f.id);
                    ASSERT_TRUE(content) << content.error().debug_text();
                    EXPECT_EQ(*content, f.content);
                }
            }
        }
    }
}

TEST(ArchiveWriter, ChainsFollowTheLayout) {
    const std::uint32_t bs = 16;
    // 485 bytes: forty full payloads of 12 and a remainder of 5, hence the 41 blocks expected
    // below and the unused bytes in the last one.
    const Bytes content = random_bytes(40 * (bs - 4) + 5, 11);
    for (ChainLayout layout : {ChainLayout::Contiguous, ChainLayout::Scattered}) {
        ArchiveWriter writer(bs, layout, 5);
        // Takes up exactly three blocks, so in the contiguous layout the big file has to start at
        // 400 + 48 = 448.
        writer.add_file(0x41000001, Bytes(3 * (bs - 4), 1));
        const DatFileEntry big = writer.add_file(0x41000002, content);
        const Bytes image = writer.finish().value();
        const auto blocks = chain_blocks(image, bs, big.offset, big.size);
        ASSERT_EQ(blocks.size(), 41u);
        EXPECT_EQ(u32_at(image, blocks.back()), 0u);
        EXPECT_EQ(chain_bytes(image, bs, big.offset, big.size), content);
        // Unused payload of the last block stays zero.
        for (std::uint32_t k = 4 + 5; k < bs; ++k) EXPECT_EQ(image[blocks.back() + k], 0);
        std::size_t forward = 0, backward = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_GE(blocks[i], first_block(bs));
            EXPECT_EQ(blocks[i] % bs, 0u);
            if (i > 0) (blocks[i] > blocks[i - 1] ? forward : backward)++;
        }
        if (layout == ChainLayout::Contiguous) {
            EXPECT_EQ(blocks.front(), first_block(bs) + 3 * bs);
            for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], blocks[i - 1] + bs);
        } else {
            // One step in each direction is enough to tell the chain from one that merely has gaps
            // but still climbs.
            EXPECT_GT(forward, 0u);
            EXPECT_GT(backward, 0u);
        }
    }
}

TEST(ArchiveWriter, ArchivesOfManyMegabytesWriteWhatFinishReturns) {
    // Big enough that the image lies in several pieces in memory, with a block size that does
    // not divide a power of two.
    TempDir dir;
    ArchiveWriter writer(1000, ChainLayout::Contiguous, 9);
    const Bytes a = random_bytes(3 << 20, 1);
    const Bytes b = random_bytes(3 << 20, 2);
    const Bytes c = text_like_bytes(1 << 20, 3);
    writer.add_file(0x41000001, a);
    // A chain without a directory entry, placed between the files: it only has to leave the
    // contiguous chains around it intact.
    writer.store(random_bytes(100000, 4), ChainLayout::Scattered);
    writer.add_file(0x41000002, b, {.extra_flags = 0x100});
    writer.add_file(0x41000003, c, {.compressed = true});
    writer.set_root(writer.store_btree());
    const Bytes filler = random_bytes((9 << 20) / 2, 5);
    // Neither a multiple of the block size nor near the stored content, which stays below 8 MiB.
    // The patch has to grow the image and may begin in the middle of a block.
    const std::uint64_t filler_at = 15'000'001;
    test_support::patch(writer, filler_at, filler);
    const Bytes image = writer.finish().value();
    // The image ends with the patch, at 19718593 bytes, and is not padded to a whole block.
    ASSERT_EQ(image.size(), filler_at + filler.size());
    EXPECT_TRUE(std::equal(filler.begin(), filler.end(), image.begin() + filler_at));

    const auto path = write_archive(dir, writer, "big.dat");
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_EQ(*db->get_file(0x41000001), a);
    EXPECT_EQ(*db->get_file(0x41000002), b);
    EXPECT_EQ(*db->get_file(0x41000003), c);
    Bytes on_disk(image.size());
    auto file = DatFile::open_read_only(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(read_exact_at_compat(*file, on_disk, 0));
    EXPECT_TRUE(on_disk == image);
}

TEST(ArchiveWriter, ScatteredLayoutIsDeterministicForASeed) {
    auto build = [](std::uint64_t seed) {
        ArchiveWriter writer(64, ChainLayout::Scattered, seed);
        for (std::uint32_t i = 0; i < 20; ++i) writer.add_file(0x46000000 + i, random_bytes(300 + i * 17, i));
        return writer.finish().value();
    };
    EXPECT_EQ(build(7), build(7));
    // The files are the same for both seeds, so the images can differ only through where the
    // blocks are placed.
    EXPECT_NE(build(7), build(8));
}

TEST(ArchiveWriter, HeaderAreaAndSealedFields) {
    ArchiveWriter writer(1024);
    writer.header().magic = 0x42564400;
    writer.header().version_string = {'v', '1', '.', '0'};
    writer.header().engine_version = 77;
    writer.add_file(0x13000001, bytes_of("x"));
    const Bytes image = writer.finish().value();
    ASSERT_GE(image.size(), 1024u);
    // The single file ends in the middle of a block, yet the image is padded to whole blocks.
    EXPECT_EQ(image.size() % 1024, 0u);
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + 320, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(image.begin() + 400, image.begin() + 1024, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(u32_at(image, 320), 0x42564400u);
    EXPECT_EQ(u32_at(image, 324), 1024u);
    EXPECT_EQ(u32_at(image, 328), image.size());
    EXPECT_EQ(u32_at(image, 372), 77u);
    EXPECT_EQ(image[380], 'v');
    EXPECT_EQ(image[383], '0');
    // The test never calls set_root, so a root here means that finish stored the directory by
    // itself.
    EXPECT_NE(u32_at(image, 352), 0u);
    // The root node is stored after the file's content, at a block boundary.
    EXPECT_EQ(u32_at(image, 352) % 1024, 0u);
    EXPECT_EQ(writer.finish().value(), image);  // sealing again lays nothing new
}

TEST(ArchiveWriter, PatchesToTheHeaderSurviveSealing) {
    ArchiveWriter writer(256);
    writer.add_file(0x13000001, bytes_of("abc"));
    // The patch changes what the header says but not how the writer works: the directory stored
    // two lines further down is still laid out in blocks of 256.
    test_support::patch_u32(writer, 324, 4);                 // a damaged block size
    test_support::patch(writer, 396, bytes_of("\x01\x02"));  // part of version_minor
    writer.set_root(writer.store_btree());
    test_support::patch_u32(writer, 100000, 0xDEADBEEF);  // past the end: grows the image
    const Bytes image = writer.finish().value();
    EXPECT_EQ(u32_at(image, 324), 4u);
    EXPECT_EQ(image[396], 1);
    EXPECT_EQ(image[397], 2);
    ASSERT_EQ(image.size(), 100004u);
    EXPECT_EQ(u32_at(image, 100000), 0xDEADBEEFu);
    // The file size is filled in from the grown image, while the patched block size above is left
    // as it was patched.
    EXPECT_EQ(u32_at(image, 328), 100004u);
}

TEST(ArchiveWriter, EmptyContentAndEmptyDirectory) {
    ArchiveWriter writer(16);
    EXPECT_EQ(writer.store({}), 0u);
    // 400 is already a multiple of 16, so without any block the image is the header area alone.
    const Bytes empty_image = ArchiveWriter(16).finish().value();
    EXPECT_EQ(empty_image.size(), 400u);
    EXPECT_EQ(u32_at(empty_image, 352), 0u);

    TempDir dir;
    ArchiveWriter no_files(1024);
    auto db = DatDatabase::open(write_archive(dir, no_files, "empty.dat"));
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_EQ(db->header().root_offset, 0u);
    EXPECT_TRUE(db->entries().empty());
    EXPECT_EQ(db->file_length(), 1024u);  // the header area padded to the first block

    const DatFileEntry e = writer.add_file(0x41000001, {});
    EXPECT_EQ(e.offset, 0u);
    EXPECT_EQ(e.size, 0u);
    auto db2 = DatDatabase::open(write_archive(dir, writer, "one-empty.dat"));
    ASSERT_TRUE(db2) << db2.error().debug_text();
    // The entry's offset is 0, which must be read as no content and not as the address of a chain.
    auto content = db2->get_file(0x41000001);
    ASSERT_TRUE(content) << content.error().debug_text();
    EXPECT_TRUE(content->empty());
}

TEST(ArchiveWriter, FlagsAndEntriesAreRecordedAsGiven) {
    ArchiveWriter writer(64);
    const DatFileEntry a = writer.add_file(0x41000001, bytes_of("aaaaaaaaaaaaaaaaaaaa"),
                                           {.compressed = true, .extra_flags = 0x20000, .timestamp = 9, .version = 2});
    // The compressed flag is bit 0 and is combined with the extra flags: 0x20000 | 1.
    EXPECT_EQ(a.bit_flags, 0x20001u);
    EXPECT_EQ(a.timestamp, 9u);
    EXPECT_EQ(a.version, 2u);
    // An entry's size is the stored length, size word and control bytes included, not the 20 bytes
    // of the original.
    EXPECT_EQ(a.size, compress_lrs(bytes_of("aaaaaaaaaaaaaaaaaaaa")).size());
    // The offset lies far past anything stored: add_entry records an entry as given, without
    // checking it against the image.
    const DatFileEntry raw{.bit_flags = 0, .id = 0x41000002, .offset = 999999, .size = 10};
    writer.add_entry(raw);
    ASSERT_EQ(writer.entries().size(), 2u);
    EXPECT_EQ(writer.entries()[0], a);
    EXPECT_EQ(writer.entries()[1], raw);
}

TEST(ArchiveWriter, BTreeShapeForEveryNodeCapacity) {
    struct Case {
        std::uint32_t max_per_node;
        std::uint32_t count;
    };
    // A full tree of L levels with m entries per node holds (m + 1)^L - 1 entries: 2, 8 and 26 for
    // m = 2, 3 and 15 for m = 3, 61 and 3843 for m = 61. Many counts lie at or just past such a
    // size; 0 and 200 test the limits of the capacity.
    const Case cases[] = {{1, 1},  {1, 7},  {1, 10},   {2, 1},   {2, 2},    {2, 3},    {2, 8},    {2, 9},
                          {2, 26}, {2, 27}, {2, 500},  {3, 4},   {3, 15},   {3, 16},   {3, 1000}, {61, 61},
                          {61, 62}, {61, 3843}, {61, 3844}, {61, 20000}, {0, 100}, {200, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE("max " + std::to_string(c.max_per_node) + ", " + std::to_string(c.count) + " entries");
        ArchiveWriter writer(256, ChainLayout::Scattered, c.count);
        // Ids added out of order, so the tree has to sort them.
        for (std::uint32_t i = 0; i < c.count; ++i) {
            // Multiplying by an odd number modulo 2^32 and then applying XOR maps different inputs
            // to different results, so the ids are unique although they jump about.
            const std::uint32_t id = (i * 2654435761u) ^ 0x5A5A;
            writer.add_entry({.bit_flags = 0, .id = id, .offset = 0, .size = 0, .timestamp = i});
        }
        writer.set_root(writer.store_btree(c.max_per_node));
        const Bytes image = writer.finish().value();
        const TreeWalk walk = walk_archive(image);
        // Capacities out of range are expected to be brought into it: 0 acts as 1, and 200 as 61.
        const std::uint32_t limit = std::clamp<std::uint32_t>(c.max_per_node, 1, 61);

        EXPECT_EQ(walk.pre_order.size(), c.count);
        EXPECT_TRUE(std::is_sorted(walk.in_order_ids.begin(), walk.in_order_ids.end()));
        EXPECT_LE(walk.max_entries, limit);
        // With one entry per node, a balanced tree without empty nodes exists only for 1, 3, 7, 15
        // and so on. Ten entries cannot form one, so a capacity of 1 is exempt from both checks.
        if (limit >= 2) {
            EXPECT_EQ(walk.leaf_depths.size(), 1u);
            EXPECT_EQ(walk.empty_nodes, 0u);
        }
        // Multisets, so that an entry stored twice shows up as well as one that is lost.
        std::multiset<std::uint32_t> want, got;
        for (const auto& e : writer.entries()) want.insert(e.id);
        for (const auto& e : walk.pre_order) got.insert(e.id);
        EXPECT_EQ(got, want);
        // Fullest trees: a single leaf up to the capacity, one level more just past it.
        if (c.count == limit) {
            EXPECT_EQ(walk.nodes, 1u);
        }
        if (limit == 61 && c.count >= 62) {
            // A root with 61 entries and its 62 full leaves hold 61 + 62 * 61 = 3843 entries; the
            // next one forces a third level, with the leaves at depth 2.
            EXPECT_EQ(*walk.leaf_depths.begin(), c.count <= 3843 ? 1u : 2u);
        }
    }
}

TEST(ArchiveWriter, MultiLevelTreesOpenWithEveryFile) {
    for (std::uint32_t max_per_node : {2u, 3u, 61u}) {
        SCOPED_TRACE(max_per_node);
        TempDir dir;
        ArchiveWriter writer(32, ChainLayout::Scattered, max_per_node);
        std::map<std::uint32_t, Bytes> contents;
        for (std::uint32_t i = 0; i < 300; ++i) {
            // 7919 shares no factor with 1000, so the 300 ids are all different while arriving out
            // of order: 0, 919, 838 and so on.
            const std::uint32_t id = 0x13000000 + ((i * 7919u) % 1000);
            contents[id] = text_like_bytes(10 + i % 97, i);
            writer.add_file(id, contents[id], {.compressed = i % 2 == 0});
        }
        writer.set_root(writer.store_btree(max_per_node));
        auto db = DatDatabase::open(write_archive(dir, writer, "tree.dat"));
        ASSERT_TRUE(db) << db.error().debug_text();
        ASSERT_EQ(db->entries().size(), contents.size());
        for (const auto& [id, content] : contents) {
            auto got = db->get_file(id);
            ASSERT_TRUE(got) << got.error().debug_text();
            EXPECT_EQ(*got, content) << id;
        }
    }
}

TEST(ArchiveWriter, DuplicateIdsAreAllStoredAndTheLastInPreOrderIsRead) {
    TempDir dir;
    ArchiveWriter writer(128);
    // Eleven copies of one id among neighbours, across the nodes of a tree of at most 2 per node.
    for (std::uint32_t i = 0; i < 20; ++i) {
        // Index 5 produces the repeated id once and indexes 10 to 19 ten times more, which leaves
        // ten different ids among the twenty entries.
        const std::uint32_t id = i < 10 ? 0x41000000 + i : 0x41000005;
        writer.add_file(id, bytes_of("content " + std::to_string(i)));
    }
    writer.set_root(writer.store_btree(2));
    const Bytes image = writer.finish().value();
    const TreeWalk walk = walk_archive(image);
    ASSERT_EQ(walk.pre_order.size(), 20u);
    EXPECT_EQ(std::count(walk.in_order_ids.begin(), walk.in_order_ids.end(), 0x41000005u), 11);
    DatFileEntry last_seen{};
    for (const auto& e : walk.pre_order) {
        // Overwritten at each match, so the copy met last in pre-order remains. That is the one
        // the database has to return.
        if (e.id == 0x41000005) last_seen = e;
    }
    auto db = DatDatabase::open(write_archive(dir, writer, "dups.dat"));
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_EQ(db->entries().size(), 10u);
    EXPECT_EQ(*db->find(0x41000005), last_seen);
}

TEST(ArchiveWriter, HandBuiltDirectory) {
    TempDir dir;
    ArchiveWriter writer(64, ChainLayout::Scattered, 3);
    const DatFileEntry v1 = writer.add_file(0x5A000001, bytes_of("parent's copy"));
    const DatFileEntry v2 = writer.add_file(0x5A000001, bytes_of("child's copy"));
    const DatFileEntry w1 = writer.add_file(0x5A000002, bytes_of("first sibling"));
    const DatFileEntry w2 = writer.add_file(0x5A000002, bytes_of("second sibling"));
    const DatFileEntry lone = writer.add_file(0x5A000003, bytes_of("only in a leaf with stray branches"));

    DirectoryNode leaf0;
    leaf0.entries = {v2, w1};
    DirectoryNode leaf1;
    leaf1.entries = {w2};
    DirectoryNode leaf2;  // a leaf: its other branches must not be followed
    leaf2.branches[1] = 0xFFFFFF00;
    leaf2.entries = {lone};
    DirectoryNode root;
    // The leaves are stored before the root because the root's branches need their addresses.
    root.branches[0] = test_support::store_node(writer, leaf0);
    root.branches[1] = test_support::store_node(writer, leaf1);
    root.branches[2] = test_support::store_node(writer, leaf2);
    // Two entries, so three branches are followed. In pre-order the database meets v1, lone, v2,
    // w1, w2 and lone again; the later copy of an id wins, hence v2 and w2 below.
    root.entries = {v1, lone};
    writer.set_root(test_support::store_node(writer, root));

    auto db = DatDatabase::open(write_archive(dir, writer, "hand.dat"));
    ASSERT_TRUE(db) << db.error().debug_text();
    EXPECT_EQ(db->entries().size(), 3u);
    EXPECT_EQ(*db->get_file(0x5A000001), bytes_of("child's copy"));
    EXPECT_EQ(*db->get_file(0x5A000002), bytes_of("second sibling"));
    EXPECT_EQ(*db->get_file(0x5A000003), bytes_of("only in a leaf with stray branches"));
}

TEST(ArchiveWriter, NodeLayoutAndEntryCountOverride) {
    // The payload of 1996 bytes has room for the node's 1716, so the node lies in one block and
    // the bytes after it can be examined.
    ArchiveWriter writer(2000);
    DirectoryNode node;
    node.branches[0] = 0x11111111;
    node.branches[61] = 0x70222222;
    // Two entries more than a node has room for, so that the stored node shows where the writing
    // stops.
    for (std::uint32_t i = 0; i < 63; ++i) node.entries.push_back({.bit_flags = i, .id = 100 + i, .offset = 1, .size = 2, .timestamp = 3, .version = 4});
    // The count is written as given, although only 61 entries are stored. A test can build a node
    // this way whose count does not match its entries.
    node.entry_count_override = 62;
    const std::uint32_t at = test_support::store_node(writer, node);
    const Bytes image = writer.finish().value();
    const Bytes stored = chain_bytes(image, 2000, at, kNodeSize);
    EXPECT_EQ(u32_at(stored, 0), 0x11111111u);
    EXPECT_EQ(u32_at(stored, 244), 0x70222222u);
    EXPECT_EQ(u32_at(stored, 248), 62u);
    EXPECT_EQ(u32_at(stored, 252 + 24 * 60), 60u);      // bit_flags of the 61st entry
    EXPECT_EQ(u32_at(stored, 252 + 24 * 60 + 4), 160u);  // its id
    EXPECT_EQ(u32_at(stored, 1712), 4u);                 // its version, the node's last bytes
    // The block holds more than a node: nothing of the 62nd entry follows.
    EXPECT_EQ(u32_at(image, at + 4 + kNodeSize), 0u);
}

TEST(ArchiveWriter, WriteToReplacesAtomicallyAndReportsFailure) {
    TempDir dir;
    const auto path = dir / "out.dat";
    {
        ArchiveWriter first(16);
        first.add_file(1, bytes_of("first"));
        ASSERT_TRUE(first.write_to(path));
    }
    ArchiveWriter second(16);
    second.add_file(1, bytes_of("second"));
    const Bytes image = second.finish().value();
    ASSERT_TRUE(second.write_to(path));
    EXPECT_EQ(std::filesystem::file_size(path), image.size());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind

    // The target's directory does not exist, and the writer has to report that rather than create
    // it.
    auto failed = second.write_to(dir / "missing-dir" / "out.dat");
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().get_if<DatError::Io>(), nullptr) << failed.error().debug_text();
    EXPECT_EQ(failed.error().get_if<DatError::Io>()->error.kind, IoErrorKind::NotFound);

    // The longest name a file system takes: the temporary name beside it still fits.
    const auto longest = dir / std::string(251, 'n').append(".dat");
    // 251 letters and ".dat" make 255 bytes, so a temporary name made by adding to this one would
    // be too long.
    ASSERT_TRUE(second.write_to(longest));
    EXPECT_EQ(std::filesystem::file_size(longest), image.size());
}

}  // namespace
}  // namespace brenvold_dat

namespace brenvold_dat {
namespace {

TEST(ContentLength, IsTheSizeOrTheOutputSizeTheStreamDeclares) {
    TempDir dir;
    ArchiveWriter writer(256);
    const Bytes plain = random_bytes(700, 11);
    const Bytes text = text_like_bytes(5000, 12);
    const DatFileEntry stored = writer.add_file(0x55000001, plain);
    const DatFileEntry packed = writer.add_file(0x55000002, text, {.compressed = true});
    // A chain of two raw bytes without a directory entry; the shortened entry below is pointed at
    // it.
    const std::uint32_t two_bytes = writer.store(bytes_of("ab"));
    const auto path = write_archive(dir, writer, "lengths.dat");
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().debug_text();

    EXPECT_EQ(*db->content_length(stored), plain.size());
    // The two sizes must differ, or the next check could not tell the declared output size from
    // the stored size.
    ASSERT_LT(packed.size, text.size());
    EXPECT_EQ(*db->content_length(packed), text.size());

    // A compressed entry too short for its size word, and one whose chain lies past the end.
    DatFileEntry short_entry = packed;
    short_entry.offset = two_bytes;
    // Half of the four-byte size word. The entry keeps its compressed flag, so the length has to
    // be read from the stream and cannot be.
    short_entry.size = 2;
    auto too_short = db->content_length(short_entry);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().kind(), DatError::Kind::Corruption) << too_short.error().debug_text();
    DatFileEntry past_end = packed;
    // One block past the end of the file, so that no part of the chain can be read. Only the
    // failure is checked here, not its kind.
    past_end.offset = static_cast<std::uint32_t>(db->file_length() + 256);
    EXPECT_FALSE(db->content_length(past_end));
}

}  // namespace
}  // namespace brenvold_dat
