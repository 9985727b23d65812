// What the tests and benchmarks look at inside the library besides its interface. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brenvold_dat {

// The library's source directory, fixed when the library was built.
const char* library_directory() noexcept;

namespace detail {
// Positional read system calls (pread, preadv) this process has made on archives so far: for
// benchmarks and tests that count the calls an operation costs.
std::uint64_t positional_reads() noexcept;
// Submissions of batched reads to io_uring this process has made on archives so far.
std::uint64_t batch_submissions() noexcept;
// io_uring treated as refused by the kernel from now on (true), as where a seccomp filter or an
// older kernel refuses it, or tried again (false): the library then reads as it does there.
void refuse_batch_ring_for_tests(bool refused) noexcept;
// A directory level of at least `rounds` rounds of nodes read by two threads when its nodes lie
// apart (its first round takes 16 separate reads or more), so that small test archives take that
// way; 0 restores the library's own threshold.
void share_directory_levels_from_for_tests(std::size_t rounds) noexcept;
// Directory levels this process has read with two threads so far (a second thread started).
std::uint64_t shared_directory_levels() noexcept;
}  // namespace detail

}  // namespace brenvold_dat
