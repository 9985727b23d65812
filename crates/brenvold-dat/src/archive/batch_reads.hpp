// Many reads of scattered stretches of an archive handed to the kernel together (io_uring), or one
// positional read each where the kernel refuses that.
#pragma once

#include <cstdint>
#include <span>

#include "archive/byte_source.hpp"

namespace brenvold_dat::detail {

// One read of a batch: up to `length` bytes at `offset` into `into`. After the batch, `got` is how
// many bytes came (fewer when the archive ends first), or -errno when the read failed.
struct BatchRead {
    std::uint64_t offset = 0;
    std::uint8_t* into = nullptr;
    std::uint32_t length = 0;
    std::int64_t got = 0;
};

// Most reads handed to the kernel in one submission.
inline constexpr std::size_t kBatchDepth = 256;

// Every read of `reads`, from the mapping, or through this thread's io_uring (one system call for
// each kBatchDepth of them), or, where io_uring is refused, by positional reads. A read io_uring
// gives back failed or short is read again positionally, so the outcome of each read is what
// ByteSource::read_at_most gives. Returns whether the reads went through io_uring (or the mapping):
// false means they cost a positional read each, and a caller that reads in rounds may prefer its
// own way then.
bool read_batch(const ByteSource& source, std::span<BatchRead> reads);

// Whether this thread's batches go through io_uring (or the mapping) rather than a positional read
// each; the first call on a thread sets its ring up.
bool batches_in_few_calls(const ByteSource& source);

// Submissions to io_uring this process has made on archives so far.
std::uint64_t batch_submissions() noexcept;

// For tests: io_uring treated as refused by the kernel from now on (true), or tried again (false).
void refuse_batch_ring_for_tests(bool refused) noexcept;

}  // namespace brenvold_dat::detail
