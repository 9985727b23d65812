// Bytes the archive-wide checks read, counted where the library calls the kernel's positioned
// reads: however an archive lays out its directory, the checks read it a few times at most.
// The stand-ins for those reads live here for the whole executable (positioned_reads.hpp).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "brenvold_dat/check.hpp"
#include "check_internal.hpp"  // the checks one by one
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/writer.hpp"
#include "standins/positioned_reads.hpp"
#include "support/archive_fixtures.hpp"
#include "support/writer_damage.hpp"

namespace standins {

std::atomic<std::uint64_t> g_bytes_read{0};

namespace {
std::atomic<std::uint64_t> g_bad_from{UINT64_MAX};
std::atomic<std::uint64_t> g_bad_to{UINT64_MAX};
std::atomic<int> g_bad_error{0};

ssize_t counted(ssize_t n) {
    if (n > 0) g_bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return n;
}

// How many of `count` bytes at `offset` may be read: all, the bytes before the unreadable
// stretch, or -1 (errno set) when the read begins inside it.
ssize_t readable(std::uint64_t offset, std::uint64_t count) {
    const std::uint64_t from = g_bad_from.load(), to = g_bad_to.load();
    if (offset + count <= from || offset >= to) return static_cast<ssize_t>(count);
    if (offset >= from) {
        errno = g_bad_error.load();
        return -1;
    }
    return static_cast<ssize_t>(from - offset);
}
}  // namespace

UnreadableStretch::UnreadableStretch(std::uint64_t from, std::uint64_t to, int error) {
    g_bad_error = error;
    g_bad_to = to;
    g_bad_from = from;
}
UnreadableStretch::~UnreadableStretch() {
    g_bad_from = UINT64_MAX;
    g_bad_to = UINT64_MAX;
}

}  // namespace standins

extern "C" ssize_t pread64(int fd, void* buf, std::size_t count, off_t offset) {
    const ssize_t allowed = standins::readable(static_cast<std::uint64_t>(offset), count);
    if (allowed < 0) return -1;
    return standins::counted(::syscall(SYS_pread64, fd, buf, static_cast<std::size_t>(allowed), offset));
}
extern "C" ssize_t pread(int fd, void* buf, std::size_t count, off_t offset) { return pread64(fd, buf, count, offset); }
extern "C" ssize_t preadv64(int fd, const struct iovec* iov, int n, off_t offset) {
    std::uint64_t count = 0;
    for (int i = 0; i < n; ++i) count += iov[i].iov_len;
    const ssize_t allowed = standins::readable(static_cast<std::uint64_t>(offset), count);
    if (allowed < 0) return -1;
    // The parts cut to the bytes that may be read.
    std::vector<struct iovec> parts(iov, iov + n);
    std::size_t left = static_cast<std::size_t>(allowed);
    int kept = 0;
    for (; kept < n && left > 0; ++kept) {
        parts[kept].iov_len = std::min(parts[kept].iov_len, left);
        left -= parts[kept].iov_len;
    }
    return standins::counted(::syscall(SYS_preadv, fd, parts.data(), kept, static_cast<unsigned long>(offset), 0ul));
}
extern "C" ssize_t preadv(int fd, const struct iovec* iov, int n, off_t offset) { return preadv64(fd, iov, n, offset); }

namespace {

using brenvold_dat::DatDatabase;
using test_support::DirectoryNode;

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
            if ((k / 4) % 2 == static_cast<std::size_t>(stretch)) leaf_at[k] = test_support::store_node(w, DirectoryNode{});
        }
    }
    std::uint32_t id = 0x5A000000;
    DirectoryNode root;
    for (std::size_t i = 0; i < kInner; ++i) {
        DirectoryNode inner;
        for (std::size_t c = 0; c < 62; ++c) inner.branches[c] = leaf_at[62 * i + c];
        for (std::size_t e = 0; e < 61; ++e) inner.entries.push_back({0, ++id, 0, 0, 0, 0});
        root.branches[i] = test_support::store_node(w, inner);
        if (i + 1 < kInner) root.entries.push_back({0, ++id, 0, 0, 0, 0});
    }
    w.set_root(test_support::store_node(w, root));
    const auto path = test_support::write_archive(dir, w, "strewn.dat");
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db) << db.error().debug_text();

    standins::g_bytes_read = 0;
    ASSERT_TRUE(brenvold_dat::check_archive(*db));
    const std::uint64_t read = standins::g_bytes_read.load();
    EXPECT_LE(read, 4 * db->file_length()) << read << " bytes read of an archive of " << db->file_length();
}

}  // namespace
