// End-to-end tests of extract's index.json, pack and diff: lossless round trips over every
// shape the writer makes, --from, compression modes, refused trees, a full disk, an interrupted
// pack, and diff's report and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/region_fixtures.hpp"
#include "support/archive_fixtures.hpp"
#include "support/process.hpp"
#include "support/writer_damage.hpp"

// Drives the built command-line tool as a child process and judges it by exit status, output text
// and the files it leaves. Most tests build an archive with ArchiveWriter or a tree of loose files
// in a temporary directory, run the tool on it, then reopen the result through the library or
// compare raw bytes. The fixtures supply that directory and, for the --from tests, a ready archive
// whose lengths and flags the expected numbers are worked out from. Refusal tests give the output
// a directory of its own, so that a leftover temporary file shows up as an extra name.
extern char** environ;

using namespace brenvold_dat;
using nlohmann::json;
using test_support::bin_path;
using test_support::ProcessResult;
using test_support::run_process;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the tool to its end and hands back exit status, standard output and standard error.
// InterruptedPackLeavesNothingBehind cannot use it, because it needs the process id while pack is
// still running.
ProcessResult tool(const std::vector<std::string>& args) { return run_process(bin_path("brenvold-dat"), args); }

// A file that cannot be opened reads as empty, because the first iterator then equals the end
// iterator at once. Two missing files would therefore compare equal, so check the exit status of
// the run that should have made a file before comparing its bytes.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Makes the parent directories, so a test can name a path such as 13/1300000a.bin in a tree that
// does not exist yet, and replaces whatever the file held before.
void write_file(const fs::path& p, const Bytes& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Names in `dir` other than those given: what a failed pack may have left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    // Returns every name directly inside the directory, without going into subdirectories. The
    // directory must exist, since the iterator throws otherwise; that is why the tests create
    // "out" before they run the tool. Sorting is needed because directory order is unspecified.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The path pack expects for an id inside a tree: the top byte as the directory, then all eight
// digits, in upper case. 0x55000007 gives 55/55000007.bin, which is 15 characters and fits the
// buffer with its terminator.
std::string tree_name(std::uint32_t id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02X/%08X.bin", id >> 24, id);
    return buf;
}

// Aborts the whole test program when the archive does not open: the function must return a
// database, and gtest's ASSERT macros work only in functions that return void. The EXPECT before
// it prints the path first.
DatDatabase open_ok(const fs::path& p) {
    auto db = DatDatabase::open(p);
    EXPECT_TRUE(db.has_value()) << p;
    if (!db) std::abort();
    return std::move(db).value();
}

// The header with the fields that describe where things lie cleared: what a packed archive
// must give back exactly.
DatHeader identity_of(DatHeader h) {
    // The header comes in by value, so clearing these fields leaves the caller's database alone.
    // Block size is not cleared and so still has to match.
    h.file_size = h.root_offset = h.free_head = h.free_tail = h.free_count = 0;
    return h;
}

// Everything a round trip must keep: header (identity and block size), and per id the content
// and the metadata.
void expect_same_archive(const fs::path& a_path, const fs::path& b_path) {
    // Equal entry counts plus every id of the first archive found in the second mean the same set
    // of ids. Offset and stored size are left out, since packing may move a file. The flags are
    // compared, so a file must also stay compressed or uncompressed as it was.
    const DatDatabase a = open_ok(a_path);
    const DatDatabase b = open_ok(b_path);
    EXPECT_EQ(identity_of(a.header()), identity_of(b.header()));
    ASSERT_EQ(a.entries().size(), b.entries().size());
    for (const DatFileEntry& ea : a.entries()) {
        const DatFileEntry* found = b.find(ea.id);
        ASSERT_NE(found, nullptr) << std::hex << ea.id;
        const DatFileEntry& eb = *found;
        EXPECT_EQ(ea.bit_flags, eb.bit_flags) << std::hex << ea.id;
        EXPECT_EQ(ea.timestamp, eb.timestamp) << std::hex << ea.id;
        EXPECT_EQ(ea.version, eb.version) << std::hex << ea.id;
        EXPECT_EQ(*a.get_file(ea.id), *b.get_file(ea.id)) << std::hex << ea.id;
    }
}

// extract -> pack -> diff, verify, and a second pack of the same tree.
void round_trip(const TempDir& dir, const fs::path& original) {
    // Needs a directory that holds no tree, packed.dat or again.dat yet, because pack refuses an
    // existing output without --force. It leaves packed.dat behind, and RoundTripOfTheSmallSample
    // reads it afterwards. A failed ASSERT here returns only from this helper, not from the
    // calling test.
    const fs::path tree = dir / "tree";
    auto ex = tool({"extract", original, "-o", tree, "--jobs", "2"});
    ASSERT_EQ(ex.exit_status, 0) << ex.err;
    ASSERT_TRUE(fs::exists(tree / "index.json"));
    const fs::path packed = dir / "packed.dat";
    auto p = tool({"pack", tree, "-o", packed, "--jobs", "2"});
    ASSERT_EQ(p.exit_status, 0) << p.err;

    // The tool's own verdict comes first, then the same comparison through the library, so that a
    // diff which wrongly reports equality does not pass unnoticed.
    auto d = tool({"diff", original, packed});
    EXPECT_EQ(d.exit_status, 0) << d.out << d.err;
    EXPECT_NE(d.out.find("hold the same"), std::string::npos) << d.out;
    expect_same_archive(original, packed);
    auto v = tool({"verify", packed});
    EXPECT_EQ(v.exit_status, 0) << v.out << v.err;

    // The first pack ran with two jobs and this one with one, so equal bytes also show that the
    // number of jobs has no influence on the layout.
    const fs::path again = dir / "again.dat";
    ASSERT_EQ(tool({"pack", tree, "-o", again, "--jobs", "1"}).exit_status, 0);
    EXPECT_EQ(read_file(packed), read_file(again)) << "pack is not deterministic";
}

// Gives each field a different non-zero value, so a field that is dropped, zeroed or swapped with
// another on the way through index.json shows up in a comparison.
void fill_header(ArchiveWriter& w) {
    DatHeader& h = w.header();
    h.magic = 0x4B43;
    h.dataset = 3;
    h.subset = 9;
    h.new_lru = 11;
    h.old_lru = 12;
    h.use_lru = 13;
    h.master_map_id = 0x77000001;
    h.engine_version = 40;
    h.game_version = 41;
    // Seven bytes are copied, without the terminating zero. The last two are a control byte and a
    // byte that is never valid in UTF-8, so the index cannot carry this field as plain JSON text;
    // the index test reads them back as the numbers 1 and 255.
    const char text[] = "trial\x01\xFF";
    std::copy(text, text + sizeof text - 1, h.version_string.begin());
    h.version_minor = 5;
}

// Base of all tests here. gtest builds a new fixture object for each test, so each one starts with
// its own temporary directory.
class PackTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns only from this SetUp. The SetUp of FromArchive continues after calling
        // it and still writes its archive, but gtest does not run the test body.
        if (!fs::exists(bin_path("brenvold-dat"))) GTEST_SKIP() << "the tool is not built";
    }
    TempDir dir;
};

// ---- round trips ----

struct Shape {
    const char* name;
    // 5 is the smallest size pack takes: RefusedTreesLeaveNoOutput expects 4 to be refused.
    std::uint32_t block_size;
    ChainLayout layout;
    std::uint32_t max_per_node;  // 2 makes a deep tree
    // With 0 the add loop never runs, which gives the archive without entries.
    int files;
};

TEST_F(PackTool, RoundTripKeepsEveryShapeTheWriterMakes) {
    const Shape shapes[] = {
        {"block 5", 5, ChainLayout::Contiguous, 61, 12},
        {"block 256 scattered", 256, ChainLayout::Scattered, 61, 40},
        {"block 1000", 1000, ChainLayout::Contiguous, 61, 40},
        {"block 1024, deep tree", 1024, ChainLayout::Contiguous, 2, 150},
        {"empty archive", 1024, ChainLayout::Contiguous, 61, 0},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        TempDir d;
        ArchiveWriter w(s.block_size, s.layout, 3);
        fill_header(w);
        for (int i = 0; i < s.files; ++i) {
            // The type byte cycles through 1, 2 and 3, and the low part grows by 7919 per file, so
            // ids are unique but not added in ascending order. For i = 4 the id is 0x02007BBC. The
            // largest low part, 149 * 7919 = 1179931, stays below 2^24 and cannot spill into the
            // type byte.
            const std::uint32_t id = (static_cast<std::uint32_t>(1 + i % 3) << 24) | static_cast<std::uint32_t>(i * 7919);
            // Lengths stay short for 5-byte blocks, at most 11 * 13 = 143, because such small
            // blocks make long chains. Elsewhere they run up to just under 5000 and wrap: i = 52
            // gives 5044 % 5000 = 44. File 0 has length 0 in each shape that has files, so empty
            // content is covered.
            const std::size_t n = s.block_size == 5 ? static_cast<std::size_t>(i * 13) : static_cast<std::size_t>(i * 97 % 5000);
            const Bytes content = i % 4 == 0 ? test_support::random_bytes(n, i) : test_support::text_like_bytes(n, i);
            // Random content falls on multiples of 4, which are even, so it is always stored
            // compressed although it hardly shrinks; text is stored both ways. Every fifth file
            // carries a further flag bit that the round trip has to keep beside the compression
            // flag.
            w.add_file(id, content,
                       {.compressed = i % 2 == 0, .extra_flags = (i % 5 == 0) ? 0x00020000u : 0u,
                        .timestamp = 1000u + static_cast<std::uint32_t>(i), .version = static_cast<std::uint32_t>(i % 9)});
        }
        // The tree can be stored only after all files are added, and its root must then be set.
        // The other tests leave this to write_archive or write_to; here it is done by hand because
        // the number of entries per node is part of the shape.
        w.set_root(w.store_btree(s.max_per_node));
        const fs::path original = test_support::write_archive(d, w, "original.dat");
        round_trip(d, original);
    }
}

TEST_F(PackTool, RoundTripOfTheSmallSample) {
    const fs::path original = dir / "small.dat";
    ASSERT_EQ(tool({"sample", original, "--profile", "small", "--seed", "5"}).exit_status, 0);
    round_trip(dir, original);
    // The samples compress as pack does, so an unchanged tree packs back to the same stored
    // bytes, in no more room than the sample took.
    const auto a = DatDatabase::open(original);
    const auto b = DatDatabase::open(dir / "packed.dat");
    // If round_trip stopped early, packed.dat may be missing. This ends the test before either
    // result is dereferenced.
    ASSERT_TRUE(a && b);
    for (const DatFileEntry& e : a->entries()) {
        const DatFileEntry& packed = *b->find(e.id);
        // Compares the bytes as they lie in the archive, before any decompression, which is
        // stricter than the content check in round_trip.
        EXPECT_EQ(*a->read_file_data(e.offset, e.size), *b->read_file_data(packed.offset, packed.size)) << hex_id(e.id);
    }
    EXPECT_LE(fs::file_size(dir / "packed.dat"), fs::file_size(original));
}

// ---- index.json ----

TEST_F(PackTool, ExtractWritesIndexWithHeaderMetadataAndDigests) {
    // Files are added with their ids out of order, so the ascending rows checked below come from
    // extract and not from the order of adding.
    ArchiveWriter w(512);
    fill_header(w);
    const std::string long_text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    w.add_file(0x70000002, Bytes(long_text.begin(), long_text.end()), {.compressed = true, .timestamp = 7, .version = 2});
    w.add_file(0x70000001, Bytes{'a', 'b', 'c'}, {.extra_flags = 0x10, .timestamp = 9, .version = 3});
    w.add_file(0x4F000001, {}, {});
    const fs::path archive = test_support::write_archive(dir, w, "a.dat");
    ASSERT_EQ(tool({"extract", archive, "-o", dir / "tree"}).exit_status, 0);

    const json index = json::parse(as_text(read_file(dir / "tree" / "index.json")));
    EXPECT_EQ(index["header"]["magic"], 0x4B43);
    EXPECT_EQ(index["header"]["block_size"], 512);
    EXPECT_EQ(index["header"]["version_minor"], 5);
    // Positions 5 and 6 follow the five letters of "trial": the two non-text bytes set by
    // fill_header.
    EXPECT_EQ(index["header"]["version_string"][5], 1);
    EXPECT_EQ(index["header"]["version_string"][6], 255);
    const json& e = index["entries"];
    ASSERT_EQ(e.size(), 3u);
    // Ascending id; SHA-256 of the standard's test messages (the empty one, "abc", 448 bits).
    EXPECT_EQ(e[0]["id"], 0x4F000001);
    EXPECT_EQ(e[0]["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(e[1]["id"], 0x70000001);
    EXPECT_EQ(e[1]["bit_flags"], 0x10);
    EXPECT_EQ(e[1]["timestamp"], 9);
    EXPECT_EQ(e[1]["version"], 3);
    EXPECT_EQ(e[1]["compressed"], false);
    EXPECT_EQ(e[1]["length"], 3);
    EXPECT_EQ(e[1]["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(e[2]["compressed"], true);
    // Length and digest describe the content after decompression: 56 bytes with the published
    // digest of that text, although this file is stored compressed.
    EXPECT_EQ(e[2]["length"], long_text.size());
    EXPECT_EQ(e[2]["sha256"], "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// More files than extract keeps index rows for in memory, laid out in an order far from their
// ids': the rows spilled and merged back still come out once each, in ascending id, each with
// the digest of its own content.
TEST_F(PackTool, IndexOfManyFilesInScrambledLayoutIsCompleteAndAscending) {
    constexpr std::uint32_t kFiles = 70000;
    ArchiveWriter w(256);
    fill_header(w);
    const std::string abc = "abc";
    for (std::uint32_t i = 0; i < kFiles; ++i) {
        // Multiplying by a number that shares no factor with the count visits each n below 70000
        // exactly once: i = 1 gives 7919, and i = 9 gives 71271 - 70000 = 1271. The largest
        // product is about 554 million, so 32 bits do not overflow.
        const std::uint32_t n = (i * 7919u) % kFiles;  // 7919 and 70000 share no factor
        const bool empty = n % 2 == 0;
        // Content depends on n modulo 2 and compression on n modulo 3, so the expected row follows
        // from n alone and a row with another file's digest or flag tends to show.
        w.add_file(0x5A000000u | n, empty ? Bytes{} : Bytes(abc.begin(), abc.end()), {.compressed = n % 3 == 0});
    }
    const fs::path archive = test_support::write_archive(dir, w, "many.dat");
    const ProcessResult r = tool({"extract", archive, "-o", dir / "tree", "--jobs", "2"});
    ASSERT_EQ(r.exit_status, 0) << r.err;

    const json index = json::parse(as_text(read_file(dir / "tree" / "index.json")));
    const json& e = index["entries"];
    ASSERT_EQ(e.size(), kFiles);
    for (std::uint32_t n = 0; n < kFiles; ++n) {
        // Row n must hold exactly id n, which together with the row count proves order,
        // completeness and absence of duplicates. ASSERT stops at the first bad row instead of
        // printing up to 70000 failures.
        ASSERT_EQ(e[n]["id"], 0x5A000000u | n) << "row " << n;
        ASSERT_EQ(e[n]["compressed"], n % 3 == 0) << "row " << n;
        ASSERT_EQ(e[n]["sha256"], n % 2 == 0 ? "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                                             : "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
            << "row " << n;
    }
}

// ---- --from and compression modes ----

class FromArchive : public PackTool {
protected:
    // Writes 30 text files of 200 * i bytes, compressed except for the ten multiples of 3. Tests
    // rely on these numbers: file 7 has 1400 bytes, 20 files are compressed, and replacing one
    // leaves 29 the same. Changing the loop means recomputing them.
    void SetUp() override {
        PackTool::SetUp();
        ArchiveWriter w(1024);
        fill_header(w);
        for (std::uint32_t i = 1; i <= 30; ++i) {
            w.add_file(0x55000000 | i, test_support::text_like_bytes(200 * i, i),
                       {.compressed = i % 3 != 0, .timestamp = 50 + i, .version = i});
        }
        original = test_support::write_archive(dir, w, "original.dat");
    }
    fs::path original;
};

TEST_F(FromArchive, ReplacingOneFileChangesExactlyThatFile) {
    const fs::path tree = dir / "mod";
    // The tree holds this one file and no index.json, so everything else in the output, metadata
    // of the replaced file included, has to come from the --from archive.
    write_file(tree / tree_name(0x55000007), test_support::text_like_bytes(999, 77));
    const fs::path out = dir / "modded.dat";
    auto p = tool({"pack", tree, "--from", original, "-o", out});
    ASSERT_EQ(p.exit_status, 0) << p.err;

    auto d = tool({"diff", original, out, "--json"});
    // diff exits with 1 when the archives differ, 0 when they hold the same, and 2 when it cannot
    // compare them.
    EXPECT_EQ(d.exit_status, 1) << d.err;
    const json j = json::parse(d.out);
    ASSERT_EQ(j["content"].size(), 1u) << d.out;
    EXPECT_EQ(j["content"][0]["id"], 0x55000007);
    EXPECT_EQ(j["content"][0]["length_a"], 1400);
    EXPECT_EQ(j["content"][0]["length_b"], 999);
    EXPECT_TRUE(j["metadata"].empty()) << "the replaced file keeps its entry's metadata";
    EXPECT_TRUE(j["only_in_a"].empty());
    EXPECT_TRUE(j["only_in_b"].empty());
    EXPECT_TRUE(j["header"].empty());
    EXPECT_EQ(j["same"], 29);

    // An id the archive does not hold is added.
    write_file(tree / tree_name(0x55000100), {1, 2, 3});
    // --force is needed because the first pack already wrote this output. The tree still holds the
    // replaced file, so only the new id matters here.
    ASSERT_EQ(tool({"pack", tree, "--from", original, "-o", out, "--force"}).exit_status, 0);
    const json j2 = json::parse(tool({"diff", original, out, "--json"}).out);
    ASSERT_EQ(j2["only_in_b"].size(), 1u);
    EXPECT_EQ(j2["only_in_b"][0]["id"], 0x55000100);
    EXPECT_EQ(j2["only_in_b"][0]["length"], 3);
}

// A damaged file of the --from archive is not laundered into a whole one: it is named and
// nothing is written, unless --salvage takes what it still reads (and the exit status says so).
TEST_F(PackTool, DamagedFilesOfTheFromArchiveAreRefusedUnlessSalvaged) {
    const Bytes text = test_support::text_like_bytes(3000, 9);
    struct Case {
        std::uint32_t id;
        // The words the tool's message must give right after the id, both when it refuses and when
        // it salvages.
        const char* kind;
        // Stores the damaged file in the writer it is given. Entries are added by hand where the
        // damage lies in the chain or the stored bytes, because add_file would store a whole,
        // consistent file.
        std::function<void(ArchiveWriter&)> add;
    };
    const Case cases[] = {
        {0x4A000002, "looping chain",
         [&](ArchiveWriter& w) {
             const std::uint32_t at = w.store(text);
             // With 256-byte blocks laid one after another, at + 256 is the start of the second
             // block, where its link to the next one lies. Pointing that link back at the first
             // block closes a loop after two blocks.
             test_support::patch_u32(w, at + 256, at);
             w.add_entry({0, 0x4A000002, at, static_cast<std::uint32_t>(text.size()), 0, 0});
         }},
        {0x4A000003, "chain past the end",
         [&](ArchiveWriter& w) {
             const std::uint32_t at = w.store(text);
             // Breaks the third block's link: the target is a multiple of the block size but lies
             // far beyond the end of this small archive, so the first three blocks can still be
             // read.
             test_support::patch_u32(w, at + 2 * 256, 0x7FFFFF00);
             w.add_entry({0, 0x4A000003, at, static_cast<std::uint32_t>(text.size()), 0, 0});
         }},
        {0x4A000004, "short decompression",
         [&](ArchiveWriter& w) {
             // The packed data starts with the length it should unpack to. Raising that from 3000
             // to 3100 leaves the compressed stream itself intact but 100 bytes short of what it
             // promises.
             Bytes packed = compress_lrs(text);
             const std::uint32_t declared = static_cast<std::uint32_t>(text.size() + 100);
             std::memcpy(packed.data(), &declared, 4);
             w.add_entry({1, 0x4A000004, w.store(packed), static_cast<std::uint32_t>(packed.size()), 0, 0});
         }},
        {0x13000001, "decode error",
         [&](ArchiveWriter& w) {
             // Half of a valid region is stored through add_file, so chain and size are right and
             // only decoding the content fails.
             Bytes cut = pack_region(make_region(0x13000001, {make_desc(1, 2, 3, 4, 5, 6, 7)}));
             cut.resize(cut.size() / 2);
             w.add_file(0x13000001, cut);
         }},
    };
    // None of the archives below holds this id, so pack has to copy every file of the --from
    // archive, the damaged one included.
    write_file(dir / "tree" / tree_name(0x4A000001), {1, 2, 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ArchiveWriter w(256);
        w.add_file(0x4A000009, text);
        c.add(w);
        const fs::path from = test_support::write_archive(dir, w, "from.dat");
        const fs::path out = dir / "out.dat";
        auto r = tool({"pack", dir / "tree", "--from", from, "-o", out});
        EXPECT_EQ(r.exit_status, 1);
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text. The same check is used for other messages below.
        EXPECT_EQ(r.err.rfind("brenvold-dat: " + from.string() + ": " + hex_id(c.id) + ": " + c.kind + ": ", 0), 0u)
            << r.err;
        EXPECT_NE(r.err.find("--salvage"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));

        r = tool({"pack", dir / "tree", "--from", from, "-o", out, "--salvage"});
        // The archive is written, yet the status stays 1, so a script can tell a salvaged pack
        // from a whole one.
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find(hex_id(c.id) + ": " + c.kind), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(salvaged)"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("1 damaged file salvaged"), std::string::npos) << r.out;
        // The new archive holds what could be read: whole chains now, so only a content that
        // still does not decode is still a finding.
        auto db = DatDatabase::open(out);
        ASSERT_TRUE(db);
        auto from_db = DatDatabase::open(from);
        ASSERT_TRUE(from_db);
        EXPECT_EQ(*db->get_file(c.id), read_checked(*from_db, *from_db->find(c.id)).bytes);
        // Salvaging a broken chain or a short decompression gives a file that is whole in the new
        // archive. The cut region is copied faithfully and still does not decode, so verify goes
        // on reporting it.
        EXPECT_EQ(tool({"verify", out}).exit_status, c.id == 0x13000001 ? 1 : 0);
        // The next case expects its refused pack to leave no output, and an archive left from this
        // one would make that check fail.
        fs::remove(out);
        fs::remove(from);
    }
}

TEST_F(FromArchive, CompressModesDecideWhatIsStoredCompressed) {
    struct Case {
        const char* mode;
        std::size_t compressed;  // of the 30 text files and one random one
    };
    write_file(dir / "tree" / tree_name(0x55000200), test_support::random_bytes(5000, 8));
    // keep leaves the archive's 20 compressed files as they were and stores the added one plain,
    // as there is no entry to follow. all compresses the random file too, giving 31, while auto
    // gives 30 because it leaves that one plain.
    for (const Case& c : {Case{"keep", 20}, Case{"none", 0}, Case{"all", 31}, Case{"auto", 30}}) {
        SCOPED_TRACE(c.mode);
        const fs::path out = dir / (std::string(c.mode) + ".dat");
        auto p = tool({"pack", dir / "tree", "--from", original, "-o", out, "--compress", c.mode});
        ASSERT_EQ(p.exit_status, 0) << p.err;
        const DatDatabase db = open_ok(out);
        std::size_t compressed = 0;
        for (const DatFileEntry& e : db.entries()) compressed += e.is_compressed();
        EXPECT_EQ(compressed, c.compressed);
        // Only the added id makes the archives differ. The empty content list below then shows
        // that the 30 shared files kept their content even where a mode changed how they are
        // stored.
        EXPECT_EQ(tool({"diff", original, out, "--content-only"}).exit_status, 1) << "the added file differs";
        auto d = tool({"diff", original, out, "--content-only", "--json"});
        EXPECT_EQ(json::parse(d.out)["content"].size(), 0u) << d.out;
        EXPECT_EQ(tool({"verify", out}).exit_status, 0);
    }
}

TEST_F(PackTool, WithoutIndexFilesAreStoredAsTheyAreWithZeroMetadata) {
    write_file(dir / "t" / "13" / "1300000a.bin", {9, 8, 7});  // lower-case hex is accepted
    write_file(dir / "t" / tree_name(0x41000001), test_support::text_like_bytes(3000));
    auto p = tool({"pack", dir / "t", "-o", dir / "o.dat"});
    ASSERT_EQ(p.exit_status, 0) << p.err;
    const DatDatabase db = open_ok(dir / "o.dat");
    // With neither an index nor a --from archive to supply a block size, pack falls back to 1024.
    EXPECT_EQ(db.header().block_size, 1024u);
    ASSERT_EQ(db.entries().size(), 2u);
    for (const DatFileEntry& e : db.entries()) {
        EXPECT_EQ(e.bit_flags, 0u);
        EXPECT_EQ(e.timestamp, 0u);
    }
    EXPECT_EQ(*db.get_file(0x1300000A), (Bytes{9, 8, 7}));
}

// More type directories than pack keeps open while it reads: every file still goes in.
TEST_F(PackTool, TreeOfManyTypesPacksEveryFile) {
    for (std::uint32_t type = 0; type < 200; ++type) {
        // The shift binds tighter than the bitwise or, so type 2 gives id 0x02000001. The first
        // content byte repeats the type, so a file read from the wrong directory would be noticed.
        write_file(dir / "t" / tree_name(type << 24 | 1), {static_cast<std::uint8_t>(type), 7});
    }
    auto p = tool({"pack", dir / "t", "-o", dir / "o.dat"});
    ASSERT_EQ(p.exit_status, 0) << p.err;
    const DatDatabase db = open_ok(dir / "o.dat");
    ASSERT_EQ(db.entries().size(), 200u);
    for (std::uint32_t type = 0; type < 200; ++type) {
        EXPECT_EQ(*db.get_file(type << 24 | 1), (Bytes{static_cast<std::uint8_t>(type), 7})) << type;
    }
}

// ---- refusals: nothing is written, nothing is left behind ----

TEST_F(FromArchive, RefusedTreesLeaveNoOutput) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Bytes>> files;  // relative path, content
        std::vector<std::string> extra_args;
        // 1 where the tree or its index is at fault, 2 where an argument is.
        int status;
        std::string message;  // part of the one error line
    };
    // The duplicate id relies on a file system that tells upper from lower case; otherwise the two
    // names would be one file. The case of the missing file lists no files here because the loop
    // below supplies its index.
    const Case cases[] = {
        {"unknown name", {{"13/notes.txt", {1}}}, {}, 1, "13/notes.txt: not a file of an extracted tree"},
        {"type directory not matching the id", {{"55/13000001.bin", {1}}}, {}, 1,
         "55/13000001.bin: the id 0x13000001 is of type 0x13"},
        {"the same id twice", {{"13/1300000a.bin", {1}}, {"13/1300000A.bin", {2}}}, {}, 1,
         "the id 0x1300000A is given twice"},
        {"index not JSON", {{"index.json", {'{', 'x'}}}, {}, 1, "index.json: is not valid JSON"},
        {"index listing a missing file", {}, {}, 1, "index.json lists 0x55000001 but"},
        {"block size too small", {{"13/13000001.bin", {1}}}, {"--block-size", "4"}, 2, "block size 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        for (const auto& [rel, bytes] : c.files) write_file(d / "tree" / rel, bytes);
        // Takes a real index from a full extraction and puts it alone into the tree, so the first
        // id it lists, 0x55000001, already has no file.
        if (std::string(c.name) == "index listing a missing file") {
            auto ex = tool({"extract", original, "-o", d / "full"});
            ASSERT_EQ(ex.exit_status, 0);
            write_file(d / "tree" / "index.json", read_file(d / "full" / "index.json"));
        }
        fs::create_directories(d / "out");
        std::vector<std::string> args = {"pack", (d / "tree").string(), "-o", (d / "out" / "x.dat").string()};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        auto r = tool(args);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline means one error line: no second message from a later stage or from
        // cleaning up.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(names_in(d / "out").empty());
    }
}

// index.json as extract writes it and in any other JSON form: the same rows give the same
// archive, and a wrong value is named the same way whatever the form around it.
TEST_F(PackTool, IndexInAnyJsonFormGivesTheSameArchive) {
    ArchiveWriter w(256);
    fill_header(w);
    w.add_file(0x55000003, test_support::text_like_bytes(900), {.compressed = true, .timestamp = 70, .version = 2});
    w.add_file(0x70000001, Bytes{5, 6, 7}, {.extra_flags = 0x40, .timestamp = 71, .version = 3});
    ASSERT_TRUE(w.write_to(dir / "a.dat").has_value());
    ASSERT_EQ(tool({"extract", dir / "a.dat", "-o", dir / "t"}).exit_status, 0);
    const std::string plain = as_text(read_file(dir / "t" / "index.json"));
    ASSERT_EQ(tool({"pack", dir / "t", "-o", dir / "plain.dat"}).exit_status, 0);
    // Replaces only the first occurrence, so each pattern must first match in the intended row.
    // The EXPECT catches a pattern that no longer occurs; without it the case would silently test
    // the unchanged index.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = plain;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: packs to the same bytes as the index extract wrote
    };
    // Rows ascend by id, so entries[1] is 0x70000001, or 1879048193 in decimal, and 1426063363 is
    // the id of entries[0]. The escape puts a "0" in front of a digest, and pack still gives the
    // same bytes, so it does not hold the digest against the content. 4294967296 is 2^32, one more
    // than fits.
    const Case cases[] = {
        {"members sorted, other layout", json::parse(plain).dump(1), ""},
        {"an escape in a digest", edited("\"sha256\": \"", "\"sha256\": \"\\u0030"), ""},
        {"no compressed member", edited("\"compressed\": false, ", ""), ""},
        {"a negative length, which pack does not use", edited("\"length\": 3,", "\"length\": -3,"), ""},
        {"an id past 32 bits", edited("\"id\": 1879048193", "\"id\": 4294967296"),
         "index.json: entries[1]: 'id' must be an integer from 0 to 4294967295"},
        {"a fraction", edited("\"version\": 3", "\"version\": 3.0"), "entries[1]: 'version' must be an integer"},
        {"an id twice", edited("\"id\": 1879048193", "\"id\": 1426063363"), "the id 0x55000003 is listed twice"},
        {"cut short", plain.substr(0, plain.find("\"timestamp\": 71")), "index.json: is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "t" / "index.json", Bytes(c.text.begin(), c.text.end()));
        // Each case overwrites the output of the one before, hence --force.
        auto r = tool({"pack", dir / "t", "-o", dir / "o.dat", "--force"});
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(read_file(dir / "o.dat"), read_file(dir / "plain.dat"));
        } else {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
    }
}

TEST_F(PackTool, SkipUnknownLeavesStrayPathsOut) {
    write_file(dir / "t" / tree_name(0x13000001), {1});
    write_file(dir / "t" / "README", {1});
    // Shaped like a temporary file left by an interrupted write. It must be treated as a stray
    // path and not as the file 0x13000002.
    write_file(dir / "t" / "13" / ".13000002.bin.tmp-Abc123", {1});
    auto r = tool({"pack", dir / "t", "-o", dir / "o.dat", "--skip-unknown"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("2 unknown paths left out"), std::string::npos) << r.out;
    EXPECT_EQ(open_ok(dir / "o.dat").entries().size(), 1u);
}

TEST_F(FromArchive, NeverOverwritesWithoutForceNorAnInput) {
    write_file(dir / "tree" / tree_name(0x55000001), {1, 2});
    const fs::path out = dir / "exists.dat";
    write_file(out, {'k', 'e', 'e', 'p'});
    auto r = tool({"pack", dir / "tree", "-o", out});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("already exists (use --force"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(out), (Bytes{'k', 'e', 'e', 'p'}));

    // Kept to show that the refused pack did not touch its input, even though --force allows
    // overwriting.
    const Bytes before = read_file(original);
    r = tool({"pack", dir / "tree", "--from", original, "-o", original, "--force"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("it is the input " + original.string()), std::string::npos) << r.err;
    EXPECT_EQ(read_file(original), before);

    // A hard link to a file of the tree is the same file under another name.
    fs::create_hard_link(dir / "tree" / tree_name(0x55000001), dir / "link.dat");
    r = tool({"pack", dir / "tree", "-o", dir / "link.dat", "--force"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("it is the input"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "link.dat"), (Bytes{1, 2}));

    // Symbolic links either way round, found before anything else is looked at (a block size
    // that would be refused too): an output that links to a tree file, and a tree file that
    // links to an output of one name.
    write_file(dir / "tree2" / tree_name(0x55000001), {3});
    fs::create_symlink(dir / "tree2" / tree_name(0x55000001), dir / "sym.dat");
    write_file(dir / "single.dat", {4});
    fs::create_symlink(dir / "single.dat", dir / "tree2" / tree_name(0x55000002));
    // Block size 3 would be refused with status 2 as well, so only the message shows which check
    // came first.
    for (const char* name : {"sym.dat", "single.dat"}) {
        r = tool({"pack", dir / "tree2", "-o", dir / name, "--force", "--block-size", "3"});
        EXPECT_EQ(r.exit_status, 2) << name;
        EXPECT_NE(r.err.find("it is the input"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(dir / "single.dat"), (Bytes{4}));

    // A tree file as the output is refused before anything else is looked at (here a block size
    // that would be refused too), and no temporary file is made beside it.
    const fs::path inside = dir / "tree" / tree_name(0x55000001);
    r = tool({"pack", dir / "tree", "-o", inside, "--force", "--block-size", "3"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "brenvold-dat: refusing to write " + inside.string() + ": it is the input " + inside.string() + "\n");
    EXPECT_EQ(read_file(inside), (Bytes{1, 2}));
    // The directory holds just the tree file itself, so a count of 1 means nothing was created
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(inside.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PackTool, FileSizeLimitEndsWithOneLineAndNoOutput) {
    write_file(dir / "t" / tree_name(0x55000001), test_support::random_bytes(400000, 2));
    fs::create_directories(dir / "out");
    // The limit binds the process that sets it, so a shell sets it and exec then turns into the
    // tool, whose exit status comes back directly. POSIX counts 100 blocks of 512 bytes, or 51200,
    // far below the 400000 bytes to be written.
    const std::string cmd = "ulimit -f 100; exec '" + bin_path("brenvold-dat").string() + "' pack '" +
                            (dir / "t").string() + "' -o '" + (dir / "out" / "x.dat").string() + "'";
    auto r = run_process("/bin/sh", {"-c", cmd});
    // Going over the limit also raises SIGXFSZ, which by default kills the process. The tool has
    // to get past that and report the failed write to exit with 2.
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("brenvold-dat: cannot write ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(names_in(dir / "out").empty());
}

TEST_F(PackTool, ContentOverTheFormatsSizeLimitIsRefused) {
    fs::create_directories(dir / "t" / "55");
    {
        // The temporary stream closes at the end of the statement, so the byte is on disk before
        // the file is resized.
        std::ofstream(dir / "t" / tree_name(0x55000001)).put('x');
    }
    // 2^32 + 1 is 4294967297, two above the largest length allowed. The 64-bit constant is needed
    // because shifting a plain int by 32 is undefined.
    fs::resize_file(dir / "t" / tree_name(0x55000001), (std::uint64_t{1} << 32) + 1);  // sparse
    fs::create_directories(dir / "out");
    auto r = tool({"pack", dir / "t", "-o", dir / "out" / "x.dat"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("55000001.bin: more than 4294967295 bytes"), std::string::npos) << r.err;
    // One line, and neither the archive nor its temporary file left behind.
    EXPECT_EQ(r.err.rfind("brenvold-dat: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(names_in(dir / "out").empty());
}

TEST_F(PackTool, InterruptedPackLeavesNothingBehind) {
    // Enough work to be caught in the middle: text that compresses, on one thread.
    for (std::uint32_t i = 0; i < 64; ++i) {
        write_file(dir / "t" / tree_name(0x55000000 | i), test_support::text_like_bytes(1 << 20, i));
    }
    fs::create_directories(dir / "out");
    const std::string tool_path = bin_path("brenvold-dat").string();
    const std::string tree = (dir / "t").string(), out = (dir / "out" / "x.dat").string();
    // The array only borrows these pointers, so the strings must outlive the spawn call, and the
    // null pointer at the end is required.
    std::vector<const char*> argv = {tool_path.c_str(), "pack", tree.c_str(), "-o", out.c_str(),
                                     "--compress", "all", "--jobs", "1", nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 goes to /dev/null in the child, while its error output stays visible in the
    // test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, tool_path.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Wait for the temporary file, then interrupt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls each millisecond for at most 30 seconds. Waiting for the temporary file makes sure the
    // signal arrives while there is something to clean up.
    while (names_in(dir / "out").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(names_in(dir / "out").size(), 1u);
    // The one name must be the hidden temporary file: x.dat itself may not appear before the
    // archive is complete.
    EXPECT_EQ(names_in(dir / "out")[0].rfind(".x.dat.tmp-", 0), 0u);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Requires death by the signal and not an ordinary exit, so the tool must clean up and still
    // let SIGTERM end it. A shell or parent process can then see that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << "pack finished before it was interrupted";
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // The child has been reaped by now, so its clean-up is over and a name found here would stay
    // for good.
    EXPECT_TRUE(names_in(dir / "out").empty());
}

// ---- diff ----

TEST_F(PackTool, DiffReportsEachKindOfDifference) {
    // Builds either side of the comparison. Each id stands for one kind of difference, and the
    // flag switches just the value that makes it, so each line of the report can be traced to one
    // add_file call.
    auto make = [&](const char* name, bool second) {
        ArchiveWriter w(256);
        fill_header(w);
        if (second) w.header().dataset = 4;
        const Bytes text = test_support::text_like_bytes(2000, 1);
        w.add_file(0x41000001, text, {.compressed = true, .timestamp = 1});                   // the same
        w.add_file(0x41000002, text, {.compressed = !second, .timestamp = 1});                // stored otherwise
        w.add_file(0x41000003, second ? Bytes{1, 2, 3} : Bytes{1, 2}, {.timestamp = 1});      // content
        w.add_file(0x41000004, Bytes{5}, {.timestamp = second ? 2u : 1u, .version = second ? 3u : 0u});  // metadata
        w.add_file(second ? 0x41000006 : 0x41000005, Bytes(10, 1), {});                    // only in one
        return test_support::write_archive(dir, w, name);
    };
    const fs::path a = make("a.dat", false), b = make("b.dat", true);

    auto r = tool({"diff", a, b});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // The whole text is compared, so order counts too: the header first, then files by ascending
    // id whatever the kind of difference. Two files count as other metadata: 0x41000002 for its
    // compression flag and 0x41000004 for timestamp and version.
    EXPECT_EQ(r.out,
              "header:    dataset 3 -> 4\n"
              "metadata:  0x41000002 bit_flags 0x00000001 -> 0x00000000\n"
              "content:   0x41000003 2 -> 3 bytes\n"
              "metadata:  0x41000004 timestamp 1 -> 2, version 0 -> 3\n"
              "only in A: 0x41000005 (10 bytes)\n"
              "only in B: 0x41000006 (10 bytes)\n" +
                  a.string() + " and " + b.string() +
                  " differ: 1 only in A, 1 only in B, 1 with other content, 2 with other metadata, 1 header field "
                  "differs, 1 the same\n");

    r = tool({"diff", a, b, "--content-only", "--json"});
    EXPECT_EQ(r.exit_status, 1);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["identical"], false);
    EXPECT_TRUE(j["metadata"].empty());
    EXPECT_TRUE(j["header"].empty());
    ASSERT_EQ(j["content"].size(), 1u);
    // These are 0x41000001, 0x41000002 and 0x41000004; the last two differ only in metadata, which
    // --content-only ignores.
    EXPECT_EQ(j["same"], 3) << "compressed or not, the same content is the same";

    r = tool({"diff", a, a});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, a.string() + " and " + a.string() + " hold the same 5 files\n");

    r = tool({"diff", a, dir / "missing.dat"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("missing.dat"), std::string::npos);
}

TEST_F(PackTool, DiffReportsAnUnreadableFileAsAnError) {
    // The first flag makes the shared file 0x41000001 unreadable; the second adds an unreadable
    // 0x41000002 that the other archives do not hold.
    auto make = [&](const char* name, bool damaged_first, bool with_second) {
        ArchiveWriter w(256);
        if (damaged_first) {
            w.add_entry({0, 0x41000001, 0x7FFFFF00, 100, 0, 0});  // a chain past the end
        } else {
            w.add_file(0x41000001, Bytes(600, 7), {});
        }
        if (with_second) w.add_entry({0, 0x41000002, 0x7FFFFF00, 100, 0, 0});
        return test_support::write_archive(dir, w, name);
    };
    const fs::path a = make("a.dat", false, false), b = make("b.dat", false, true), c = make("c.dat", true, false);
    // The first pair has the damage in a file that only one side holds, so diff has to read even
    // what it has nothing to compare with. The other two put a damaged shared file on either side.
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{c, a}, std::pair{a, c}}) {
        auto r = tool({"diff", x, y});
        // The first pair also differs by an added id, which alone would give 1; the unreadable
        // file takes precedence.
        EXPECT_EQ(r.exit_status, 2) << r.out;
        // The last digit of the id is left off, so the check fits both 0x41000001 and 0x41000002.
        EXPECT_NE(r.err.find("file 0x4100000"), std::string::npos) << r.err;
    }
}

}  // namespace
