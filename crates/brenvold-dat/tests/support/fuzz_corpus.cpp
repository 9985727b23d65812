// Seed inputs for the fuzz targets. No GoogleTest here: the corpus generator of the fuzz build
// compiles this file too.
#include "support/fuzz_corpus.hpp"

#include <fstream>
#include <string_view>
#include <system_error>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/record_writer.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/region_fixtures.hpp"
#include "support/writer_damage.hpp"

namespace test_support {

using namespace brenvold_dat;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Deterministic content of `n` bytes: word-like text (compresses well) or noise (does not).
Bytes text_bytes(std::size_t n, std::uint32_t seed) {
    // Words are drawn by a linear congruential generator whose 32-bit state wraps on purpose. The
    // pick uses the bits from 16 up, because the low bits of such a generator repeat after short
    // cycles.
    static constexpr std::string_view kWords[] = {"region ", "terrain ", "sky ", "of ", "grass\n", "road ", "hue "};
    Bytes out;
    std::uint32_t state = seed * 2654435761u + 1;
    while (out.size() < n) {
        state = state * 1664525u + 1013904223u;
        const std::string_view w = kWords[(state >> 16) % std::size(kWords)];
        out.insert(out.end(), w.begin(), w.end());
    }
    // Whole words are appended, so the text can overshoot; this trims it to exactly `n` bytes, in
    // the middle of a word if need be.
    out.resize(n);
    return out;
}

// A xorshift generator, one byte per step. Its state must not be zero, because zero maps to
// itself: a seed equal to the constant below would give nothing but zero bytes.
Bytes noise_bytes(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    std::uint32_t state = seed ^ 0x9E3779B9u;
    for (auto& b : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state);
    }
    return out;
}

// Packs a region with `descs` terrain entries whose values vary with their index, so no two are
// alike: entry 2 gets 102 and 20 where entry 0 gets 100 and 0.
Bytes region_bytes(std::uint32_t id, std::uint32_t mask, std::size_t descs = 3) {
    std::vector<TMTerrainDesc> list;
    for (std::uint32_t t = 0; t < descs; ++t) list.push_back(make_desc(t, 0, 100 + t, 0, 50, 0, 10 * t));
    return pack_region(make_region(id, std::move(list), mask));
}

// Writes little-endian, growing the buffer with zeros when the four bytes would not fit.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Works on its own copy, so the caller's bytes stay whole for further cases. It only shortens: an
// `n` beyond the size returns everything.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
}

// A small archive with one file of each common kind; the base of most damaged layouts.
ArchiveWriter small_archive(std::uint32_t block_size = 1024, ChainLayout layout = ChainLayout::Contiguous) {
    // Returned by value, so each case can damage a writer of its own. The files mix stored and
    // compressed content, two regions and one file with no bytes at all.
    ArchiveWriter w(block_size, layout, 7);
    w.add_file(0x41000001, text_bytes(700, 1));
    w.add_file(0x41000002, text_bytes(1500, 2), {.compressed = true});
    w.add_file(0x55000003, noise_bytes(90, 3));
    w.add_file(0x13000001, region_bytes(0x13000001, 0x213));
    w.add_file(0x13000002, region_bytes(0x13000002, 0x13, 2), {.compressed = true});
    w.add_file(0x63000004, {});
    return w;
}

}  // namespace

std::vector<CorpusFile> archive_corpus() {
    std::vector<CorpusFile> out;
    // finish runs in here, so files, patches and the root must all be in place before a case calls
    // `add`.
    auto add = [&](std::string name, ArchiveWriter& w) { out.push_back({std::move(name), w.finish().value()}); };

    // ---- valid shapes ----
    {
        ArchiveWriter w(1024);
        add("ok-empty-directory", w);
    }
    {
        auto w = small_archive();
        add("ok-small-1024", w);
    }
    {
        // With 60 payload bytes after each block's four-byte link, the 700-byte file needs 12
        // blocks, which makes the scattered layout matter.
        auto w = small_archive(64, ChainLayout::Scattered);
        add("ok-scattered-64", w);
    }
    {
        // One payload byte per block: every chain is as long as its content.
        ArchiveWriter w(5);
        w.add_file(0x41000001, text_bytes(40, 4));
        w.add_file(0x41000002, text_bytes(60, 5), {.compressed = true});
        add("ok-block-size-5", w);
    }
    {
        // Eight-byte blocks carry four bytes each, so the 33 bytes of noise take nine blocks and
        // the last holds a single one.
        ArchiveWriter w(8, ChainLayout::Scattered, 3);
        w.add_file(0x13000007, region_bytes(0x13000007, 0x13, 1), {.compressed = true});
        w.add_file(0x41000001, noise_bytes(33, 6));
        add("ok-scattered-8", w);
    }
    {
        // Two entries per node: a directory four levels deep.
        ArchiveWriter w(256);
        // Ids go up in steps of 3, leaving gaps between them, and every third file is compressed,
        // 14 of the 40.
        for (std::uint32_t i = 0; i < 40; ++i) {
            w.add_file(0x46000000u + i * 3, text_bytes(10 + i, i), {.compressed = (i % 3 == 0)});
        }
        // The tree is built from the files added so far, so it has to be stored after the last of
        // them.
        w.set_root(w.store_btree(2));
        add("ok-multi-level", w);
    }
    {
        // Many more nodes than entries per node: read in pre-order, the ids come in dozens of
        // short ascending runs, more than one per ten entries.
        ArchiveWriter w(64);
        for (std::uint32_t i = 0; i < 300; ++i) w.add_file(0x5A000000u + i * 7, text_bytes(3, i));
        w.set_root(w.store_btree(2));
        add("ok-narrow-tree", w);
    }
    {
        ArchiveWriter w(128);
        // The two files under one id differ in length, so which of them was picked can be told
        // from the content. check_archive accepts the directory only if the id is loaded once.
        w.add_file(0x4F000001, text_bytes(50, 7));
        w.add_file(0x4F000001, text_bytes(80, 8));
        w.add_file(0x13000003, region_bytes(0x13000003, 0xFFFFFFFF));
        add("ok-duplicate-ids", w);
    }

    // ---- damaged ----
    const Bytes small = small_archive().finish().value();
    for (std::size_t n : {std::size_t{0}, std::size_t{200}, std::size_t{330}, std::size_t{390}, std::size_t{398},
                          std::size_t{400}, small.size() / 2, small.size() - 1}) {
        out.push_back({"bad-truncated-" + std::to_string(n), cut(small, n)});
    }
    // A block of 4 has room for its link but no payload. Size 5 is usable in itself, as an earlier
    // case shows, but here the blocks were laid out for 1024.
    for (std::uint32_t block_size : {0u, 4u, 5u, 0xFFFFFFFFu}) {
        auto w = small_archive();
        test_support::patch_u32(w, kHeaderOffset + 4, block_size);
        add("bad-block-size-" + std::to_string(block_size), w);
    }
    // Roots at the top of the 32-bit range and in its middle, and one at address 1. The file names
    // carry these values in decimal.
    for (std::uint32_t root : {0xFFFFFFFCu, 0xFFFFFFFFu, 0x7FFFFFFFu, 1u}) {
        auto w = small_archive();
        w.set_root(root);
        add("bad-root-" + std::to_string(root), w);
    }
    {
        // A node whose first branch is itself, and two nodes that are each other's child.
        ArchiveWriter w(256);
        DirectoryNode node;
        node.entries.push_back(w.add_file(0x41000001, text_bytes(20, 9)));
        // The node's address is known only once it is stored, so the link to itself is patched in
        // afterwards. The block opens with its own four-byte link, which puts the first branch at
        // +4.
        const std::uint32_t self = test_support::store_node(w, node);
        test_support::patch_u32(w, self + 4, self);
        w.set_root(self);
        add("bad-directory-self-loop", w);

        ArchiveWriter v(256);
        DirectoryNode a;
        a.entries.push_back(v.add_file(0x41000001, text_bytes(20, 10)));
        // The first node is stored without a child, the second points at it, and only then can the
        // first be patched to point back.
        const std::uint32_t first = test_support::store_node(v, a);
        DirectoryNode b;
        b.branches[0] = first;
        const std::uint32_t second = test_support::store_node(v, b);
        test_support::patch_u32(v, first + 4, second);
        v.set_root(second);
        add("bad-directory-cycle", v);
    }
    for (std::uint32_t count : {62u, 0xFFFFFFFEu}) {
        ArchiveWriter w(1024);
        DirectoryNode node;
        node.entries.push_back(w.add_file(0x41000001, text_bytes(20, 11)));
        // The node really holds one entry; only the count written for it is false.
        node.entry_count_override = count;
        w.set_root(test_support::store_node(w, node));
        add("bad-entry-count-" + std::to_string(count), w);
    }
    {
        // Entries whose chains cannot be followed: past the end, at the top of the address range,
        // sizes larger than the archive, a block that links to itself.
        auto w = small_archive(64);
        // 60 bytes exactly fill one 64-byte block next to its link. Patching the first word then
        // makes the block its own successor, so a reader can go round without ever running out of
        // chain.
        const std::uint32_t loop = w.store(text_bytes(60, 12));
        test_support::patch_u32(w, loop, loop);
        // 200 bytes span four blocks. The first link is redirected, so a reader gets 60 good bytes
        // of the 400 the entry below claims before it is sent out of the archive.
        const std::uint32_t far_link = w.store(text_bytes(200, 13));
        test_support::patch_u32(w, far_link, 0x7FFFFF00u);
        w.add_entry({0, 0x41000100, 0x00FFFFF0u, 100, 0, 0});
        w.add_entry({0, 0x41000101, 0xFFFFFFFCu, 16, 0, 0});
        w.add_entry({0, 0x41000102, 0xFFFFFFFFu, 16, 0, 0});
        w.add_entry({0, 0x41000103, loop, 0xFFFFFFFFu, 0, 0});
        w.add_entry({0, 0x41000104, loop, 5000, 0, 0});
        // The id has the Region type, so check_archive would also try to decode this content if
        // the fetch succeeded.
        w.add_entry({0, 0x13000105, loop, 3000, 0, 0});
        w.add_entry({0, 0x41000106, far_link, 400, 0, 0});
        w.add_entry({1, 0x41000107, loop, 0xFFFFFFF0u, 0, 0});
        w.add_entry({0, 0x41000108, 0, 300, 0, 0});
        add("bad-chains", w);
    }
    {
        // A node whose own chain loops: its 1716 bytes are the same block's payload over and over.
        ArchiveWriter w(64);
        DirectoryNode node;
        node.entries.push_back(w.add_file(0x41000001, text_bytes(20, 14)));
        const std::uint32_t at = test_support::store_node(w, node);
        // This patches the block link at +0, not the branch at +4 as in the self-loop case, so the
        // damage is in how the node is read, not in the tree.
        test_support::patch_u32(w, at, at);
        w.set_root(at);
        add("bad-node-chain-loops", w);
    }
    {
        // Compressed entries that declare far more than they hold, and stored sizes below 4.
        ArchiveWriter w(256);
        // Control byte 0x40 stands for a literal, a reference and six more literals. The stream
        // gives one "a", 17 copies of it and the five remaining bytes as they are: 23 bytes,
        // against 4294967295 declared.
        Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 'a', 0x01, 0x0F, 0xFF, 0x01, 0x0F, 0x01, 0x0F};
        const std::uint32_t at = w.store(huge);
        w.add_entry({1, 0x41000001, at, static_cast<std::uint32_t>(huge.size()), 0, 0});
        const Bytes tiny = {0x61, 0x62};
        w.add_entry({1, 0x41000002, w.store(tiny), 2, 0, 0});
        // The first token is a reference while the output is still empty, which ends decoding at
        // once with nothing produced.
        Bytes empty_ref = {0x10, 0, 0, 0, 0x80, 0x01, 0x00};
        w.add_entry({1, 0x41000003, w.store(empty_ref), static_cast<std::uint32_t>(empty_ref.size()), 0, 0});
        add("bad-compressed", w);
    }
    {
        // Regions that cannot decode: cut short, an impossible list count, an impossible string length.
        ArchiveWriter w(512);
        const Bytes region = region_bytes(0x13000010, 0x13, 2);
        w.add_file(0x13000010, cut(region, region.size() / 2));
        Bytes counted = region;
        // Counted back from the end: two entries of 44 bytes, with their four-byte count just
        // before them. The offset holds only while the region is built with two entries and this
        // mask.
        put_u32(counted, counted.size() - 4 - 2 * 44, 0xFFFFFFFFu);
        w.add_file(0x13000011, counted);
        w.add_file(0x13000012, counted, {.compressed = true});
        Bytes named = region;
        // Two 0xFF bytes turn the string's length into the 0xFFFF escape, so the four bytes after
        // them are taken as a 32-bit length.
        named[12] = 0xFF;
        named[13] = 0xFF;
        w.add_file(0x13000013, named);
        add("bad-regions", w);
    }
    return out;
}

std::vector<CorpusFile> decompress_corpus() {
    // Streams written by hand, each aimed at one rule of the decoder. In example-end-marker the
    // offset of 0 stops after "ab", short of the 10 bytes declared; example-two-controls needs a
    // second control byte for its ninth literal and ends with "abcdefghi".
    std::vector<CorpusFile> out = {
        {"example-ababa", {0x05, 0, 0, 0, 0x20, 0x61, 0x62, 0x02, 0x01}},
        {"example-short-stream", {0x0A, 0, 0, 0, 0x20, 0x61, 0x62, 0x02, 0x01}},
        {"example-end-marker", {0x0A, 0, 0, 0, 0x20, 0x61, 0x62, 0x00, 0x00}},
        {"example-far-offset", {0x0A, 0, 0, 0, 0x40, 0x61, 0x09, 0x00}},
        {"example-two-controls", {0x0A, 0, 0, 0, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x00, 0x69}},
        {"example-under-four", {0x01, 0x02, 0x03}},
        {"bad-huge-declared", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'x', 0x01, 0x0F, 0x01, 0x0F, 0x01, 0x0F, 0x01, 0x0F,
                               0x01, 0x0F, 0x01, 0x0F, 0x01, 0x0F}},
        {"bad-reference-first", {0x08, 0, 0, 0, 0x80, 0x01, 0x00, 0x61}},
        {"bad-half-reference", {0x08, 0, 0, 0, 0x40, 0x61, 0x01}},
        {"bad-literal-missing", {0x08, 0, 0, 0, 0x00}},
    };
    out.push_back({"compressed-text", compress_lrs(text_bytes(3000, 20))});
    out.push_back({"compressed-noise", compress_lrs(noise_bytes(300, 21))});
    // A long run of one byte invites references that overlap their own output.
    out.push_back({"compressed-run", compress_lrs(Bytes(700, 'a'))});
    out.push_back({"compressed-region", compress_lrs(region_bytes(0x13000001, 0x213))});
    out.push_back({"compressed-empty", compress_lrs({})});
    return out;
}

std::vector<CorpusFile> region_corpus() {
    std::vector<CorpusFile> out;
    for (std::uint32_t mask : {0u, 0x1u, 0x2u, 0x10u, 0x200u, 0x213u, 0xFFFFFFFFu}) {
        char name[32];
        std::snprintf(name, sizeof name, "mask-%X", mask);
        // The id varies with the mask, and the sum may wrap: mask 0xFFFFFFFF gives id 0x13000000.
        out.push_back({name, region_bytes(0x13000001 + mask, mask)});
    }
    const Bytes full = region_bytes(0x13000001, 0x213, 2);
    // The cuts go from three bytes, too few for even one 32-bit field, to a record that lacks only
    // its last byte.
    for (std::size_t n : {std::size_t{3}, std::size_t{20}, std::size_t{1100}, full.size() - 1}) {
        out.push_back({"bad-truncated-" + std::to_string(n), cut(full, n)});
    }
    Bytes counted = region_bytes(0x13000001, 0x13, 2);
    put_u32(counted, counted.size() - 4 - 2 * 44, 0xFFFFFFFFu);
    out.push_back({"bad-huge-count", counted});
    Bytes named = full;
    named[12] = 0xFF;
    named[13] = 0xFF;
    out.push_back({"bad-huge-name", named});
    return out;
}

std::vector<CorpusFile> text_corpus() {
    // Builds input in the form check_text reads: the start byte, that many filler bytes, then the
    // stored string. A start of 2 gives the byte 2, two zeros and the string at position 2 of what
    // follows.
    auto stored = [](std::uint8_t start, std::string_view raw, bool long_length = false) {
        RecordWriter w;
        w.write_pstring_raw(raw, long_length);
        Bytes b = {start};
        for (std::uint8_t k = 0; k < start % 4; ++k) b.push_back(0);
        b.insert(b.end(), w.bytes().begin(), w.bytes().end());
        return b;
    };
    // Texts with zero bytes inside need an explicit length, since a plain literal would end at the
    // first one. The literal after the UTF-8 mark is split because "A" would otherwise be read as
    // part of the hex escape. Both UTF-16 samples hold a valid surrogate pair followed by a lone
    // surrogate, and the little-endian one also ends on an odd byte.
    return {
        {"plain", stored(0, "abc")},
        {"offset-2", stored(2, "Quarnell")},
        {"empty", stored(0, "")},
        {"long-length", stored(1, "hello", true)},
        {"trailing-zeros", stored(0, std::string_view("ab\0\0", 4))},
        {"cp1252", stored(3, "\x80\x81\xE9\x9D\xFF")},
        {"utf8-bom", stored(0, "\xEF\xBB\xBF" "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3")},
        {"utf16le-bom", stored(0, std::string_view("\xFF\xFE" "A\0\x3D\xD8\x00\xDE\x00\xD8" "B", 11))},
        {"utf16be-bom", stored(1, std::string_view("\xFE\xFF\0A\xD8\x3D\xDE\x00\xDC\x00", 10))},
        {"bad-runs-past-end", {0, 0x10, 0x00, 'a', 'b'}},
        {"bad-long-length-past-end", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
    };
}

// The names must match those in fuzz_targets and write_corpora; an unknown one gives an empty
// list, not an error.
std::vector<CorpusFile> corpus_for(const std::string& target) {
    if (target == "fuzz_archive") return archive_corpus();
    if (target == "fuzz_decompress") return decompress_corpus();
    if (target == "fuzz_region") return region_corpus();
    if (target == "fuzz_text") return text_corpus();
    return {};
}

// Returns the empty text on success, otherwise the first failure, leaving the files written before
// it in place.
std::string write_corpora(const std::filesystem::path& dir) {
    for (const char* target : {"fuzz_archive", "fuzz_decompress", "fuzz_region", "fuzz_text"}) {
        const std::filesystem::path sub = dir / target;
        std::error_code ec;
        std::filesystem::create_directories(sub, ec);
        if (ec) return "cannot create " + sub.string() + ": " + ec.message();
        for (const CorpusFile& file : corpus_for(target)) {
            // A seed of the same name is replaced, but other files already in the directory stay.
            // If the open fails, the write does nothing and the stream still tests false below.
            std::ofstream os(sub / file.name, std::ios::binary | std::ios::trunc);
            os.write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
            if (!os) return "cannot write " + (sub / file.name).string();
        }
    }
    return {};
}

}  // namespace test_support
