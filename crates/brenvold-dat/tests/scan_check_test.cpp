// for_each_stored_checked: the scan's own reads tell whole chains from looping ones and from
// chains that run past the end, naming the block, as the per-file check does with its own walk.
#include <gtest/gtest.h>

#include <map>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/utils.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"

using namespace brenvold_dat;
using Outcome = ChainCheck::Outcome;

namespace {

struct Seen {
    bool stored_ok;
    std::vector<std::uint8_t> stored;
    ChainCheck chain;
};

std::map<std::uint32_t, Seen> scan_checked(const DatDatabase& db) {
    std::map<std::uint32_t, Seen> out;
    db.for_each_stored_checked([&](const DatFileEntry& e, const auto& stored, const ChainCheck& chain) {
        Seen s{stored.has_value(), {}, chain};
        if (stored) s.stored.assign(stored->begin(), stored->end());
        out.emplace(e.id, std::move(s));
        return true;
    });
    return out;
}

// What the per-file check calls a chain fault of this outcome.
std::optional<FileFaultKind> fault_kind_of(Outcome o) {
    switch (o) {
        case Outcome::Whole: return std::nullopt;
        case Outcome::Loops: return FileFaultKind::LoopingChain;
        case Outcome::BlockPastEnd:
        case Outcome::LastBlockPastEnd:
        case Outcome::PayloadPastEnd: return FileFaultKind::ChainPastEnd;
        case Outcome::NoRoomForPayload:
        case Outcome::ReadFailed: return FileFaultKind::ReadError;
    }
    return std::nullopt;
}

class ScanCheck : public ::testing::TestWithParam<IoMode> {};
INSTANTIATE_TEST_SUITE_P(IoModes, ScanCheck, ::testing::Values(IoMode::Pread, IoMode::Mmap),
                         [](const auto& info) { return info.param == IoMode::Pread ? "pread" : "mmap"; });

TEST_P(ScanCheck, FaultsComeFromTheScansOwnReadsAndAgreeWithTheFileCheck) {
    constexpr std::uint32_t kBlock = 64;
    ArchiveWriter w(kBlock);
    const auto whole = w.add_file(0x01000001, test_support::random_bytes(500, 1));
    const auto single = w.add_file(0x01000002, test_support::random_bytes(40, 2));
    // Four blocks whose third links back to the first: the stored size still fits the archive,
    // so the bytes read without error, yet the chain loops.
    const std::uint32_t looped_at = w.store(test_support::random_bytes(4 * (kBlock - 4), 3));
    w.add_entry({0, 0x01000003, looped_at, 4 * (kBlock - 4), 0, 0});
    w.patch_u32(looped_at + 2 * kBlock, looped_at);
    // The same loop with a size larger than the archive: followed without storing.
    w.add_entry({0, 0x01000004, looped_at, 0xFFFFFFF0u, 0, 0});
    // A first block past the end of the archive.
    w.add_entry({0, 0x01000005, 0xFFFFFF00u, 100, 0, 0});
    // A single block (link 0) whose size runs on past the end of the archive.
    const std::uint32_t short_at = w.store(test_support::random_bytes(10, 4));
    w.add_entry({0, 0x01000006, short_at, 1u << 20, 0, 0});
    test_support::TempDir dir;
    auto db = DatDatabase::open(test_support::write_archive(dir, w, "damaged.dat"), {GetParam()});
    ASSERT_TRUE(db) << db.error().debug_text();
    ASSERT_LT(db->file_length(), 1u << 20);

    const auto seen = scan_checked(*db);
    ASSERT_EQ(seen.size(), db->files.size());
    for (const auto& [id, s] : seen) {
        SCOPED_TRACE(hex_id(id));
        const DatFileEntry& e = db->files.at(id);
        // The bytes are what read_file_data gives, checked or not.
        auto direct = db->read_file_data(e.offset, e.size);
        ASSERT_EQ(s.stored_ok, direct.has_value());
        if (direct) {
            EXPECT_EQ(s.stored, *direct);
        }
        // The chain's verdict is the per-file check's, naming the same block.
        const auto fault = check_file(*db, e);
        const auto kind = fault_kind_of(s.chain.outcome);
        if (kind) {
            ASSERT_TRUE(fault);
            EXPECT_EQ(fault->kind, *kind) << fault->detail;
            EXPECT_NE(fault->detail.find(hex_text(s.chain.block)), std::string::npos) << fault->detail;
        } else if (fault) {
            EXPECT_TRUE(fault->kind != FileFaultKind::LoopingChain && fault->kind != FileFaultKind::ChainPastEnd &&
                        fault->kind != FileFaultKind::ReadError)
                << fault->detail;
        }
    }
    EXPECT_TRUE(seen.at(whole.id).chain.whole());
    EXPECT_TRUE(seen.at(single.id).chain.whole());
    const ChainCheck& loop = seen.at(0x01000003).chain;
    EXPECT_EQ(loop.outcome, Outcome::Loops);
    EXPECT_EQ(loop.block, looped_at + 2 * kBlock);
    EXPECT_EQ(loop.next, looped_at);
    EXPECT_TRUE(seen.at(0x01000003).stored_ok);
    EXPECT_EQ(seen.at(0x01000004).chain.outcome, Outcome::Loops);
    EXPECT_FALSE(seen.at(0x01000004).stored_ok);
    EXPECT_EQ(seen.at(0x01000005).chain.outcome, Outcome::BlockPastEnd);
    EXPECT_EQ(seen.at(0x01000005).chain.block, 0xFFFFFF00u);
    const ChainCheck& last = seen.at(0x01000006).chain;
    EXPECT_EQ(last.outcome, Outcome::LastBlockPastEnd);
    EXPECT_EQ(last.block, short_at);
    EXPECT_EQ(last.needed, 1u << 20);
}

}  // namespace
