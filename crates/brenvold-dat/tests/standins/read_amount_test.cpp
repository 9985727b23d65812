// Bytes the archive-wide checks read, counted where the library calls the kernel's positioned
// reads: however an archive lays out its directory, the checks read it a few times at most.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"

namespace {
std::atomic<std::uint64_t> g_bytes_read{0};
ssize_t counted(ssize_t n) {
    if (n > 0) g_bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return n;
}
}  // namespace

extern "C" ssize_t pread64(int fd, void* buf, std::size_t count, off_t offset) {
    return counted(::syscall(SYS_pread64, fd, buf, count, offset));
}
extern "C" ssize_t pread(int fd, void* buf, std::size_t count, off_t offset) { return pread64(fd, buf, count, offset); }
extern "C" ssize_t preadv64(int fd, const struct iovec* iov, int n, off_t offset) {
    return counted(::syscall(SYS_preadv, fd, iov, n, static_cast<unsigned long>(offset), 0ul));
}
extern "C" ssize_t preadv(int fd, const struct iovec* iov, int n, off_t offset) { return preadv64(fd, iov, n, offset); }

namespace {

using brenvold_dat::DatDatabase;
using brenvold_dat::DirectoryNode;

TEST(CheckArchiveReads, DirectoryStrewnInGroupsIsReadAFewTimesAtMost) {
    // Leaves in groups of four, taken in turn from two stretches mebibytes apart: every group
    // lies where the previous one's read did not reach, yet close to the group before it in
    // its own stretch.
    test_support::TempDir dir;
    brenvold_dat::ArchiveWriter w(2048);
    constexpr std::size_t kInner = 40, kLeaves = kInner * 62;
    std::vector<std::uint32_t> leaf_at(kLeaves);
    for (int stretch = 0; stretch < 2; ++stretch) {
        if (stretch == 1) w.store(std::vector<std::uint8_t>(3 << 20, 0x5A));
        for (std::size_t k = 0; k < kLeaves; ++k) {
            if ((k / 4) % 2 == static_cast<std::size_t>(stretch)) leaf_at[k] = w.store_node(DirectoryNode{});
        }
    }
    std::uint32_t id = 0x5A000000;
    DirectoryNode root;
    for (std::size_t i = 0; i < kInner; ++i) {
        DirectoryNode inner;
        for (std::size_t c = 0; c < 62; ++c) inner.branches[c] = leaf_at[62 * i + c];
        for (std::size_t e = 0; e < 61; ++e) inner.entries.push_back({0, ++id, 0, 0, 0, 0});
        root.branches[i] = w.store_node(inner);
        if (i + 1 < kInner) root.entries.push_back({0, ++id, 0, 0, 0, 0});
    }
    w.set_root(w.store_node(root));
    const auto path = test_support::write_archive(dir, w, "strewn.dat");
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().debug_text();

    g_bytes_read = 0;
    brenvold_dat::check_archive(*db);
    const std::uint64_t read = g_bytes_read.load();
    EXPECT_LE(read, 4 * db->file_length()) << read << " bytes read of an archive of " << db->file_length();
}

}  // namespace
