// Positional reads of the archive, or copies from its mapping.
#include "archive/byte_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace brenvold_dat {

namespace {

// Every read first checks whether whole_ holds bytes: if so it copies from memory, otherwise it
// loops over pread or preadv, carrying on after interrupted and short calls. read_at_most treats
// the end of the archive as a smaller count, and read_exact builds on it to turn a shortfall into
// an error. The counter, shared by all threads, counts attempts, interrupted ones included; it is
// relaxed because no other data is ordered by it.
std::atomic<std::uint64_t> g_positional_reads{0};

}  // namespace

std::uint64_t detail::positional_reads() noexcept { return g_positional_reads.load(std::memory_order_relaxed); }

namespace detail {

Result<std::size_t, IoError> ByteSource::read_at_most(std::span<std::uint8_t> buf, std::uint64_t offset) const {
    if (!whole_.empty()) {
        // Testing the offset first keeps the subtraction from wrapping: with 100 bytes mapped, 30
        // wanted at 90 give 10, and at 100 or beyond give 0.
        const std::size_t n = offset < whole_.size() ? std::min<std::uint64_t>(buf.size(), whole_.size() - offset) : 0;
        if (n) std::memcpy(buf.data(), whole_.data() + offset, n);
        return n;
    }
    std::size_t done = 0;
    while (done < buf.size()) {
        g_positional_reads.fetch_add(1, std::memory_order_relaxed);
        const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(IoError::from_errno_at(errno, offset + done));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<void, IoError> ByteSource::read_exact(std::span<std::uint8_t> buf, std::uint64_t offset) const {
    // Refused before any copy, so buf stays untouched here, whereas a failed positional read may
    // leave it partly filled.
    if (!whole_.empty() && (offset > whole_.size() || buf.size() > whole_.size() - offset)) {
        return unexpected(IoError::fill_whole_buffer(offset, buf.size(), whole_.size()));
    }
    BRENVOLD_TRY(const std::size_t got, read_at_most(buf, offset));
    if (got < buf.size()) return unexpected(IoError::fill_whole_buffer(offset, buf.size(), std::max(length_, offset + got)));
    return {};
}

Result<void, IoError> ByteSource::read_exact_vectored(const iovec* parts, int count, std::uint64_t offset) const {
    if (!whole_.empty() || count == 1) {
        for (int i = 0; i < count; ++i) {
            BRENVOLD_TRY_VOID(read_exact(std::span<std::uint8_t>(static_cast<std::uint8_t*>(parts[i].iov_base),
                                                                 parts[i].iov_len),
                                         offset));
            offset += parts[i].iov_len;
        }
        return {};
    }
    // A short read leaves the parts partly filled: go on from where it stopped.
    constexpr int kMaxParts = 1024;  // IOV_MAX on Linux
    // A copy, since short reads move the entries forward and the caller's array is const.
    iovec rest[kMaxParts];
    int n = std::min(count, kMaxParts);
    std::copy(parts, parts + n, rest);
    int first = 0;
    while (first < n) {
        g_positional_reads.fetch_add(1, std::memory_order_relaxed);
        const ssize_t got = ::preadv(fd_, rest + first, n - first, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return unexpected(IoError::from_errno_at(errno, offset));
        if (got == 0) {
            std::uint64_t wanted = 0;
            for (int i = first; i < n; ++i) wanted += rest[i].iov_len;
            return unexpected(IoError::fill_whole_buffer(offset, wanted, std::max(length_, offset)));
        }
        offset += static_cast<std::uint64_t>(got);
        // With parts of 4 and 8 bytes and 6 read, the first is passed, left becomes 2, and the
        // second resumes 2 bytes in with 6 to go.
        std::size_t left = static_cast<std::size_t>(got);
        while (first < n && left >= rest[first].iov_len) left -= rest[first++].iov_len;
        if (first < n) {
            rest[first].iov_base = static_cast<std::uint8_t*>(rest[first].iov_base) + left;
            rest[first].iov_len -= left;
        }
    }
    // offset already stands past the first n parts; 2500 parts go as 1024, 1024 and 452.
    if (count > n) return read_exact_vectored(parts + n, count - n, offset);
    return {};
}

}  // namespace detail

}  // namespace brenvold_dat
