// One open handle read from many threads at once: every thread must see exactly the bytes a single
// thread sees. Run under ThreadSanitizer (the tsan preset) this also shows the reads share no state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/region_fixtures.hpp"

namespace brenvold_dat {
namespace {

using test_support::TempDir;

constexpr int kThreads = 8;

// Runs body(t) on kThreads threads at once (each starts when all are there) and waits for them.
template <class Body>
void run_together(Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            body(t);
        });
    }
    for (auto& thread : threads) thread.join();
}

// A few hundred files: small and large (past the 256 KiB read-ahead window), stored and
// compressed, Regions among them, in chains scattered over the archive.
std::filesystem::path build_archive(const TempDir& dir) {
    ArchiveWriter writer(512, ChainLayout::Scattered, 11);
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::size_t size = i % 50 == 0 ? 300000 + i : 100 + (i * 397) % 5000;
        const auto content = i % 2 ? test_support::random_bytes(size, i) : test_support::text_like_bytes(size, i);
        writer.add_file(0x41000000u + i, content, {.compressed = (i % 3 == 0)});
    }
    for (std::uint32_t i = 0; i < 20; ++i) {
        writer.add_file(0x13000000u + i, pack_region(make_region(0x13000000u + i, {make_desc(i, 0, 10, 0, 20, 0, 30)})),
                        {.compressed = (i % 2 == 0)});
    }
    return test_support::write_archive(dir, writer, "shared.dat");
}

class ConcurrentReads : public ::testing::TestWithParam<IoMode> {};

TEST_P(ConcurrentReads, EightThreadsSeeWhatOneThreadSees) {
    TempDir dir;
    auto db = DatDatabase::open(build_archive(dir), {GetParam()});
    ASSERT_TRUE(db) << db.error().debug_text();

    std::vector<std::uint32_t> ids;
    std::map<std::uint32_t, std::vector<std::uint8_t>> expected;
    std::map<std::uint32_t, std::vector<std::uint8_t>> expected_stored;
    for (const DatFileEntry& entry : db->entries()) {
        auto content = db->get_file(entry.id);
        ASSERT_TRUE(content) << content.error().debug_text();
        expected.emplace(entry.id, std::move(content).value());
        auto stored = db->read_file_data(entry.offset, entry.size);
        ASSERT_TRUE(stored) << stored.error().debug_text();
        expected_stored.emplace(entry.id, std::move(stored).value());
        ids.push_back(entry.id);
    }
    ASSERT_EQ(ids.size(), 320u);

    // Every thread reads every file, each starting at a different place in the list, so that
    // different files and the same file are read at the same moment.
    const DatDatabase& shared = *db;
    std::atomic<int> mismatches{0};
    std::atomic<int> errors{0};
    run_together([&](int t) {
        std::vector<std::uint8_t> reused;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::uint32_t id = ids[(k + static_cast<std::size_t>(t) * ids.size() / kThreads) % ids.size()];
            auto content = shared.get_file(id);
            if (!content) {
                errors.fetch_add(1);
                continue;
            }
            if (*content != expected.at(id)) mismatches.fetch_add(1);
            // The reuse form on a buffer of the thread's own, for stored entries.
            const DatFileEntry& entry = *shared.find(id);
            if (!entry.is_compressed()) {
                if (!shared.read_file_data_into(entry.offset, entry.size, reused) || reused != expected.at(id)) {
                    mismatches.fetch_add(1);
                }
            }
        }
        // And a whole-archive scan at the same time as the others.
        std::size_t scanned = 0;
        shared.scan({}, [&](unsigned, const DatFileEntry& entry, const auto& stored, const ChainCheck&) {
            ++scanned;
            const auto& want = expected_stored.at(entry.id);
            if (!stored || !std::equal(stored->begin(), stored->end(), want.begin(), want.end())) {
                mismatches.fetch_add(1);
            }
            return true;
        });
        if (scanned != ids.size()) mismatches.fetch_add(1);
    });
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(IoModes, ConcurrentReads, ::testing::Values(IoMode::Pread, IoMode::Mmap),
                         [](const auto& info) { return info.param == IoMode::Pread ? "pread" : "mmap"; });

// The first look-ups of a freshly opened archive, from many threads at once: every thread must
// find what the iteration saw, and nothing between.
TEST(ConcurrentReadsFirstLookUp, EightThreadsFindWhatTheIterationSees) {
    TempDir dir;
    ArchiveWriter writer(256);
    for (std::uint32_t i = 0; i < 20000; ++i) {
        DatFileEntry e;
        e.id = 0x46000000u + i * 3;
        e.offset = i;
        writer.add_entry(e);
    }
    const auto path = test_support::write_archive(dir, writer, "wide.dat");
    for (int round = 0; round < 4; ++round) {
        auto db = DatDatabase::open(path);
        ASSERT_TRUE(db) << db.error().debug_text();
        std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;  // (id, offset), without look-ups
        for (const DatFileEntry& e : db->entries()) seen.emplace_back(e.id, e.offset);
        ASSERT_EQ(seen.size(), 20000u);
        const DatDatabase& shared = *db;
        std::atomic<int> wrong{0};
        run_together([&](int t) {
            for (std::size_t k = 0; k < seen.size(); ++k) {
                const auto& [id, offset] = seen[(k + static_cast<std::size_t>(t) * 2503) % seen.size()];
                const DatFileEntry* e = shared.find(id);
                if (!e || e->offset != offset || shared.find(id + 1)) wrong.fetch_add(1);
            }
        });
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace brenvold_dat
