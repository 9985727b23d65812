// Batches of reads through io_uring, one ring per thread, set up at the first batch.
#include "archive/batch_reads.hpp"

#include <liburing.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace brenvold_dat::detail {

namespace {

std::atomic<std::uint64_t> g_submissions{0};
// Set once a ring could not be had (no io_uring in the kernel, a seccomp filter, a limit on
// locked memory): no thread tries again.
std::atomic<bool> g_refused{false};
std::atomic<bool> g_refused_for_tests{false};
// A child of fork() shares its parent's rings with it: it reads positionally instead.
std::atomic<bool> g_forked{false};
void after_fork_in_child() { g_forked.store(true, std::memory_order_relaxed); }
// Rings are set up and taken down under one lock. A thread's ring may be mapped where a finished
// thread's ring was, and liburing maps them by system calls of its own, which ThreadSanitizer
// does not see: the lock orders the two for it, as the kernel does.
std::mutex g_ring_mappings;

class Ring {
public:
    Ring() noexcept {
        if (g_refused.load(std::memory_order_relaxed)) return;
        static const bool watching_forks = ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
        if (!watching_forks) return;
        // One thread submits to its ring and takes the completions when it waits for them: the
        // kernel then does no work for it at other times. Kernels before 6.1 know neither flag.
        const std::lock_guard lock(g_ring_mappings);
        if (io_uring_queue_init(kBatchDepth, &ring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN) == 0 ||
            io_uring_queue_init(kBatchDepth, &ring_, 0) == 0) {
            ready_ = true;
        } else {
            g_refused.store(true, std::memory_order_relaxed);
        }
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
        if (!ready_) return;
        // A child of fork() takes its copy down without the lock, which another of the parent's
        // threads may have held when it forked.
        std::unique_lock lock(g_ring_mappings, std::defer_lock);
        if (!g_forked.load(std::memory_order_relaxed)) lock.lock();
        io_uring_queue_exit(&ring_);
    }
    bool ready() const noexcept { return ready_; }

    // Submits `reads` (at most kBatchDepth) and waits for all of them. A read the kernel could
    // not take keeps got = -ECANCELED and is read again by the caller. False when the ring itself
    // failed: it is not used again.
    bool run(int fd, std::span<BatchRead> reads) {
        for (std::size_t i = 0; i < reads.size(); ++i) {
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            BatchRead& r = reads[i];
            r.got = -ECANCELED;
            io_uring_prep_read(sqe, fd, r.into, r.length, r.offset);
            io_uring_sqe_set_data64(sqe, i);
        }
        g_submissions.fetch_add(1, std::memory_order_relaxed);
        int submitted = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(reads.size()));
        while (submitted == -EINTR) submitted = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(reads.size()));
        if (submitted < 0 || static_cast<std::size_t>(submitted) != reads.size()) {
            // Nothing is known of what was taken: the ring is left alone from now on.
            broken_ = true;
            return false;
        }
        std::size_t seen = 0;
        while (seen < reads.size()) {
            io_uring_cqe* cqe = nullptr;
            const int w = io_uring_wait_cqe(&ring_, &cqe);
            if (w == -EINTR) continue;
            if (w < 0) {
                broken_ = true;
                return false;
            }
            reads[io_uring_cqe_get_data64(cqe)].got = cqe->res;
            io_uring_cqe_seen(&ring_, cqe);
            ++seen;
        }
        return true;
    }
    bool broken() const noexcept { return broken_; }

private:
    io_uring ring_{};
    bool ready_ = false;
    bool broken_ = false;
};

Ring* thread_ring() {
    if (g_refused_for_tests.load(std::memory_order_relaxed) || g_forked.load(std::memory_order_relaxed)) return nullptr;
    thread_local Ring ring;
    return ring.ready() && !ring.broken() ? &ring : nullptr;
}

}  // namespace

std::uint64_t batch_submissions() noexcept { return g_submissions.load(std::memory_order_relaxed); }

void refuse_batch_ring_for_tests(bool refused) noexcept { g_refused_for_tests.store(refused, std::memory_order_relaxed); }

bool batches_in_few_calls(const ByteSource& source) { return !source.in_memory().empty() || thread_ring() != nullptr; }

bool read_batch(const ByteSource& source, std::span<BatchRead> reads) {
    const std::span<const std::uint8_t> whole = source.in_memory();
    if (!whole.empty()) {
        for (BatchRead& r : reads) {
            const std::uint64_t n = r.offset < whole.size() ? std::min<std::uint64_t>(r.length, whole.size() - r.offset) : 0;
            if (n) std::memcpy(r.into, whole.data() + r.offset, n);
            r.got = static_cast<std::int64_t>(n);
        }
        return true;
    }
    Ring* ring = thread_ring();
    bool batched = ring != nullptr;
    for (std::size_t first = 0; first < reads.size() && batched; first += kBatchDepth) {
        const std::span<BatchRead> part = reads.subspan(first, std::min(kBatchDepth, reads.size() - first));
        if (!ring->run(source.fd(), part)) batched = false;
    }
    for (BatchRead& r : reads) {
        // Anything the ring did not fully do (a failure, a short read not at the end, a ring that
        // broke or was never there) is read as positional reads read it.
        if (batched && r.got >= 0 &&
            (r.got == r.length || r.offset + static_cast<std::uint64_t>(r.got) >= source.length())) {
            continue;
        }
        auto got = source.read_at_most(std::span<std::uint8_t>(r.into, r.length), r.offset);
        r.got = got ? static_cast<std::int64_t>(*got) : -std::int64_t{got.error().os_code ? got.error().os_code : EIO};
    }
    return batched;
}

}  // namespace brenvold_dat::detail
