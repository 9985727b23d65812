// The checked read that every door handing a file to a user goes through, and what it salvages
// from a damaged file: every byte up to the fault, whatever the fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/writer_damage.hpp"

namespace brenvold_dat {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kBlock = 256;
// The first four bytes of a block hold the link to the next one, which leaves 252 bytes of
// content; the expected lengths below are counted in these payloads.
constexpr std::uint32_t kPayload = kBlock - 4;

// The caller must keep n within b.size(), since the iterator arithmetic is unchecked.
Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST(CheckedRead, SalvageGivesEveryByteUpToTheFault) {
    test_support::TempDir dir;
    const Bytes plain = test_support::random_bytes(5 * kPayload + 17, 3);
    const Bytes text = test_support::text_like_bytes(40 * kPayload, 4);
    const Bytes packed = compress_lrs(text);
    ArchiveWriter w(kBlock);
    // Damage runs after store because it needs the chain's address and overwrites a link that
    // store has written. The entry still claims the full stored size, so a read wants more than
    // the broken chain can give.
    auto add = [&](std::uint32_t id, const Bytes& bytes, bool compressed, auto&& damage) {
        const std::uint32_t at = w.store(bytes);
        damage(at);
        w.add_entry({compressed ? 1u : 0u, id, at, static_cast<std::uint32_t>(bytes.size()), 0, 0});
    };
    add(0x5D000001, plain, false, [](std::uint32_t) {});
    // With the blocks laid one after another, this is the third block's link. Three blocks stay
    // reachable: 3 * 252 = 756 of the 1277 bytes.
    add(0x5D000002, plain, false, [&](std::uint32_t at) { test_support::patch_u32(w, at + 2 * kBlock, 0x7FFFFF00); });
    // The fourth block links back to the second, so four distinct blocks, 1008 bytes, come out
    // before the chain repeats.
    add(0x5D000003, plain, false, [&](std::uint32_t at) { test_support::patch_u32(w, at + 3 * kBlock, at + kBlock); });
    // Cutting after the fifth block leaves 1260 packed bytes, so the packed text must be longer
    // than that for the prefixes below to be valid.
    add(0x5D000004, packed, true, [&](std::uint32_t at) { test_support::patch_u32(w, at + 4 * kBlock, 0x7FFFFF00); });
    add(0x5D000005, packed, true, [](std::uint32_t) {});
    const auto path = test_support::write_archive(dir, w, "damaged.dat");
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().debug_text();

    struct Case {
        std::uint32_t id;
        bool raw;
        std::optional<FileFaultKind> fault;
        Bytes bytes;  // what the read gives; with a fault, what can be salvaged
    };
    const Case cases[] = {
        {0x5D000001, false, std::nullopt, plain},
        {0x5D000001, true, std::nullopt, plain},
        {0x5D000002, false, FileFaultKind::ChainPastEnd, prefix(plain, 3 * kPayload)},
        {0x5D000002, true, FileFaultKind::ChainPastEnd, prefix(plain, 3 * kPayload)},
        {0x5D000003, false, FileFaultKind::LoopingChain, prefix(plain, 4 * kPayload)},
        {0x5D000004, true, FileFaultKind::ChainPastEnd, prefix(packed, 5 * kPayload)},
        {0x5D000004, false, FileFaultKind::ChainPastEnd, decompress_lrs(prefix(packed, 5 * kPayload))},
        {0x5D000005, false, std::nullopt, text},
        {0x5D000005, true, std::nullopt, packed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.id << (c.raw ? " raw" : ""));
        const DatFileEntry& e = *db->find(c.id);
        const CheckedRead r = read_checked(*db, e, c.raw);
        // This has to be an ASSERT: the kind is read through r.fault next, which needs a value.
        ASSERT_EQ(r.fault.has_value(), c.fault.has_value());
        if (c.fault) {
            EXPECT_EQ(r.fault->kind, *c.fault);
        }
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(salvage_content(*db, e, c.raw), c.bytes);
    }
    // What decompresses from the blocks before the fault is the start of the content.
    const Bytes partial = decompress_lrs(prefix(packed, 5 * kPayload));
    // An empty result would match an empty prefix, and the comparison below would prove nothing.
    ASSERT_FALSE(partial.empty());
    EXPECT_EQ(partial, prefix(text, partial.size()));
}

TEST(CheckedRead, ABlockCutByTheEndOfTheFileGivesWhatItHolds) {
    test_support::TempDir dir;
    const Bytes plain = test_support::random_bytes(3 * kPayload + 100, 5);
    ArchiveWriter w(kBlock);
    const DatFileEntry e = w.add_file(0x4A000002, plain);
    const auto path = test_support::write_archive(dir, w, "cut.dat");
    // The second block links to a block whose last 60 bytes would lie past the end of the file.
    const std::uint64_t length = std::filesystem::file_size(path);
    // From here 64 bytes remain in the file: four for the link and 60 of content, where a whole
    // block would need 256.
    const std::uint32_t near_end = static_cast<std::uint32_t>(length - 64);
    {
        // Opening for both in and out keeps the existing contents, where out alone would truncate
        // the archive. The scope closes the stream, so the new link is written out before the file
        // is read again.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(e.offset + kBlock));
        f.write(reinterpret_cast<const char*>(&near_end), 4);
    }
    Bytes tail(60);
    {
        std::ifstream f(path, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(length - 60));
        f.read(reinterpret_cast<char*>(tail.data()), 60);
    }
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().debug_text();
    const CheckedRead r = read_checked(*db, *db->find(0x4A000002));
    ASSERT_TRUE(r.fault);
    EXPECT_EQ(r.fault->kind, FileFaultKind::ChainPastEnd);
    // Two whole payloads and the 60-byte tail make 564 of the 856 bytes the entry claims.
    Bytes expected = prefix(plain, 2 * kPayload);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(r.bytes, expected);
}

}  // namespace
}  // namespace brenvold_dat
