// A scan with chains checked: its own reads tell whole chains from looping ones and from
// chains that run past the end, naming the block, as the per-file check does with its own walk.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/utils.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/writer_damage.hpp"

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
    db.scan({.check_chains = true, .wanted = {}}, [&](unsigned, const DatFileEntry& e, const auto& stored, const ChainCheck& chain) {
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
    const auto whole = w.add_file(0x41000001, test_support::random_bytes(500, 1));
    const auto single = w.add_file(0x41000002, test_support::random_bytes(40, 2));
    // Four blocks whose third links back to the first: the stored size still fits the archive,
    // so the bytes read without error, yet the chain loops.
    const std::uint32_t looped_at = w.store(test_support::random_bytes(4 * (kBlock - 4), 3));
    w.add_entry({0, 0x41000003, looped_at, 4 * (kBlock - 4), 0, 0});
    test_support::patch_u32(w, looped_at + 2 * kBlock, looped_at);
    // The same loop with a size larger than the archive: followed without storing.
    w.add_entry({0, 0x41000004, looped_at, 0xFFFFFFF0u, 0, 0});
    // A first block past the end of the archive.
    w.add_entry({0, 0x41000005, 0xFFFFFF00u, 100, 0, 0});
    // A single block (link 0) whose size runs on past the end of the archive.
    const std::uint32_t short_at = w.store(test_support::random_bytes(10, 4));
    w.add_entry({0, 0x41000006, short_at, 1u << 20, 0, 0});
    test_support::TempDir dir;
    auto db = DatDatabase::open(test_support::write_archive(dir, w, "damaged.dat"), {GetParam()});
    ASSERT_TRUE(db) << db.error().debug_text();
    ASSERT_LT(db->file_length(), 1u << 20);

    const auto seen = scan_checked(*db);
    ASSERT_EQ(seen.size(), db->entries().size());
    for (const auto& [id, s] : seen) {
        SCOPED_TRACE(hex_id(id));
        const DatFileEntry& e = *db->find(id);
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
    const ChainCheck& loop = seen.at(0x41000003).chain;
    EXPECT_EQ(loop.outcome, Outcome::Loops);
    EXPECT_EQ(loop.block, looped_at + 2 * kBlock);
    EXPECT_EQ(loop.next, looped_at);
    EXPECT_TRUE(seen.at(0x41000003).stored_ok);
    EXPECT_EQ(seen.at(0x41000004).chain.outcome, Outcome::Loops);
    EXPECT_FALSE(seen.at(0x41000004).stored_ok);
    EXPECT_EQ(seen.at(0x41000005).chain.outcome, Outcome::BlockPastEnd);
    EXPECT_EQ(seen.at(0x41000005).chain.block, 0xFFFFFF00u);
    const ChainCheck& last = seen.at(0x41000006).chain;
    EXPECT_EQ(last.outcome, Outcome::LastBlockPastEnd);
    EXPECT_EQ(last.block, short_at);
    EXPECT_EQ(last.needed, 1u << 20);
}

// A scan with chains checked hands every file wanted over once, with what the checked scan gives
// for it, whether on the calling thread (no jobs) or spread over workers, which read the files in
// one scan (batches to the workers, a file larger than a batch worked on by the scanning thread)
// or one by one (a few files wanted); StoredResults gives the lanes' results back in ascending id.
TEST_P(ScanCheck, ParallelScanHandsOverWhatTheCheckedScanGives) {
    constexpr std::uint32_t kBlock = 64;
    ArchiveWriter w(kBlock, ChainLayout::Scattered, 7);
    for (std::uint32_t i = 0; i < 400; ++i) w.add_file(0x46000000 + i, test_support::random_bytes(i * 7 % 300, i));
    w.add_file(0x46100000, test_support::random_bytes((3u << 20) / 2, 9));  // larger than a batch
    const std::uint32_t looped_at = w.store(test_support::random_bytes(3 * (kBlock - 4), 5), ChainLayout::Contiguous);
    test_support::patch_u32(w, looped_at + kBlock, looped_at);
    w.add_entry({0, 0x46200001, looped_at, 3 * (kBlock - 4), 0, 0});
    w.add_entry({0, 0x46200002, 0xFFFFFF00u, 100, 0, 0});
    test_support::TempDir dir;
    auto db = DatDatabase::open(test_support::write_archive(dir, w, "many.dat"), {GetParam()});
    ASSERT_TRUE(db) << db.error().debug_text();
    const auto expected = scan_checked(*db);

    const std::set<std::uint32_t> few = {0x46000005, 0x46200001, 0x46200002};
    const DatDatabase::EntryFilter only_few = [&](const DatFileEntry& e) { return few.count(e.id) != 0; };
    for (const bool all : {true, false}) {
        for (const unsigned jobs : {0u, 1u, 2u, 5u}) {
            SCOPED_TRACE((all ? "every file, " : "a few files, ") + std::to_string(jobs) + " jobs");
            StoredResults<Seen> results(jobs);
            std::atomic<bool> lane_out_of_range{false};
            db->scan({.jobs = jobs, .check_chains = true, .wanted = all ? DatDatabase::EntryFilter{} : only_few},
                                         [&](unsigned lane, const DatFileEntry& e, const StoredBytes& stored,
                                             const ChainCheck& chain) {
                                             if (lane >= DatDatabase::stored_lanes(jobs)) {
                                                 lane_out_of_range = true;
                                                 return true;
                                             }
                                             Seen seen{stored.has_value(), {}, chain};
                                             if (stored) seen.stored.assign(stored->begin(), stored->end());
                                             results.add(lane, e.id, std::move(seen));
                                             return true;
                                         });
            EXPECT_FALSE(lane_out_of_range);
            const auto got = results.take();
            ASSERT_EQ(got.size(), all ? expected.size() : few.size());
            auto want = all ? expected.begin() : expected.end();
            for (std::size_t k = 0; k < got.size(); ++k) {
                const auto& [id, seen] = got[k];
                if (all) {
                    ASSERT_EQ(id, want->first);  // ascending, each once
                    ++want;
                } else {
                    ASSERT_EQ(id, *std::next(few.begin(), static_cast<std::ptrdiff_t>(k)));
                }
                SCOPED_TRACE(hex_id(id));
                const Seen& scanned = expected.at(id);
                EXPECT_EQ(seen.stored_ok, scanned.stored_ok);
                EXPECT_EQ(seen.stored, scanned.stored);
                EXPECT_EQ(seen.chain, scanned.chain);
            }
        }
    }
    EXPECT_EQ(expected.at(0x46200001).chain.outcome, Outcome::Loops);
    EXPECT_EQ(expected.at(0x46200002).chain.outcome, Outcome::BlockPastEnd);
}

}  // namespace
