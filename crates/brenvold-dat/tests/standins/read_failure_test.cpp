// A read the system refuses (a bad spot on the disk) is an I/O error that names the system's
// error and the offset where it was refused, in every door that reads the archive: the per-file
// check, the whole-archive scan, the archive-wide checks and verify. Never "out of memory".
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "brenvold_dat/check.hpp"
#include "check_internal.hpp"  // the checks one by one
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/utils.hpp"
#include "brenvold_dat/writer.hpp"
#include "standins/positioned_reads.hpp"
#include "support/archive_fixtures.hpp"

namespace brenvold_dat {
namespace {

constexpr std::uint32_t kBlock = 1024;

// The I/O error the check found, or a failure naming what it found instead.
testing::AssertionResult refused_at(const DatError& error, std::uint64_t offset) {
    const auto* io = error.get_if<DatError::Io>();
    if (!io) return testing::AssertionFailure() << "not an I/O error: " << error.debug_text();
    if (io->error.os_code != EIO || io->error.kind == IoErrorKind::OutOfMemory) {
        return testing::AssertionFailure() << "not the system's EIO: " << error.debug_text();
    }
    if (io->error.offset != offset) {
        return testing::AssertionFailure() << "refused at " << (io->error.offset ? hex_text(*io->error.offset) : "?")
                                           << ", not " << hex_text(offset);
    }
    return testing::AssertionSuccess();
}

class UnreadableBlock : public testing::Test {
protected:
    void SetUp() override {
        // Twelve files of 20 blocks each, the directory well past them.
        ArchiveWriter w(kBlock);
        for (std::uint32_t i = 0; i < 12; ++i) {
            const DatFileEntry e = w.add_file(0x55000001 + i, test_support::random_bytes(20 * (kBlock - 4), i));
            if (i == 5) bad_ = e.offset + 2 * kBlock;  // the third block of the sixth file
        }
        path_ = test_support::write_archive(dir_, w, "bad-spot.dat");
        auto db = DatDatabase::open(path_, {.io_mode = IoMode::Pread});
        ASSERT_TRUE(db) << db.error().debug_text();
        db_.emplace(std::move(db).value());
    }

    const DatDatabase& db() const { return *db_; }
    const DatFileEntry& damaged() const { return *db_->find(0x55000006); }

    test_support::TempDir dir_;
    std::filesystem::path path_;
    std::optional<DatDatabase> db_;
    std::uint64_t bad_ = 0;
};

TEST_F(UnreadableBlock, FileCheckAndScanNameTheSystemsErrorAndOffset) {
    const standins::UnreadableStretch spot(bad_, bad_ + kBlock, EIO);
    const std::string where = "Input/output error at offset " + hex_text(bad_);

    const auto fault = check_file(db(), damaged());
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, FileFaultKind::ReadError);
    EXPECT_NE(fault->detail.find(where), std::string::npos) << fault->detail;

    auto read = db().read_file_data(damaged().offset, damaged().size);
    ASSERT_FALSE(read);
    EXPECT_TRUE(refused_at(read.error(), bad_));
    EXPECT_EQ(read.error().message(), "read error: " + where);

    // The whole-archive scan: the damaged file fails as read_file_data fails, and whatever else
    // fails with it names the same spot.
    bool damaged_failed = false;
    db().scan({}, [&](unsigned, const DatFileEntry& e, const StoredBytes& stored, const ChainCheck&) {
        if (!stored) {
            EXPECT_TRUE(refused_at(stored.error(), bad_)) << hex_text(e.id);
            damaged_failed = damaged_failed || e.id == damaged().id;
        }
        return true;
    });
    EXPECT_TRUE(damaged_failed);
}

TEST_F(UnreadableBlock, ArchiveWideChecksAndVerifyEndWithTheIoError) {
    const standins::UnreadableStretch spot(bad_, bad_ + kBlock, EIO);
    auto findings = check_archive(db());
    ASSERT_FALSE(findings);
    EXPECT_TRUE(refused_at(findings.error(), bad_));
    EXPECT_EQ(findings.error().message(), "read error: Input/output error at offset " + hex_text(bad_));

    for (unsigned jobs : {1u, 2u}) {
        auto v = verify_archive(db(), jobs);
        ASSERT_FALSE(v) << jobs << " jobs";
        EXPECT_TRUE(refused_at(v.error(), bad_)) << jobs << " jobs";
    }
}

TEST_F(UnreadableBlock, ReadableAgainTheArchiveChecksClean) {
    // The stand-in is gone: the same archive, read whole, has nothing wrong with it.
    auto v = verify_archive(db(), 2);
    ASSERT_TRUE(v) << v.error().debug_text();
    EXPECT_TRUE(v->findings.empty());
    EXPECT_TRUE(v->faults.empty());
}

}  // namespace
}  // namespace brenvold_dat
