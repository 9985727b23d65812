// Where the archive's bytes come from, decided once when the archive is opened: positional reads
// of the file, or its memory mapping. Everything above (directory walk, chain reader, scan) reads
// through this and never asks which it is.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "brenvold_dat/error.hpp"
#include "brenvold_dat/result.hpp"
#include "brenvold_dat/utils.hpp"

namespace brenvold_dat::detail {

// Positional read system calls (pread, preadv) this process has made on archives so far.
std::uint64_t positional_reads() noexcept;

class ByteSource {
public:
    // The bytes of `file`: its mapping when it has one, else positional reads of its descriptor.
    // Holds no reference to `file`, only its descriptor and mapping, which outlive a move of it.
    explicit ByteSource(const DatFile& file) noexcept
        : fd_(file.fd()), length_(file.length()), whole_(file.mapped()) {}

    std::uint64_t length() const noexcept { return length_; }
    int fd() const noexcept { return fd_; }
    // The whole archive in memory (a mapping): chains are read where they lie, nothing needs a
    // buffer. Empty when bytes come by positional reads.
    std::span<const std::uint8_t> in_memory() const noexcept { return whole_; }

    // Fills all of `buf` from `offset`; UnexpectedEof "failed to fill whole buffer" when the
    // archive ends first, the operating system's error when a read fails.
    Result<void, IoError> read_exact(std::span<std::uint8_t> buf, std::uint64_t offset) const;
    // Up to buf.size() bytes from `offset`, fewer when the archive ends first.
    Result<std::size_t, IoError> read_at_most(std::span<std::uint8_t> buf, std::uint64_t offset) const;
    // Fills the `count` buffers of `parts` from the bytes that follow one another from `offset`,
    // with as few system calls as the kernel allows (one, usually); as read_exact otherwise.
    Result<void, IoError> read_exact_vectored(const iovec* parts, int count, std::uint64_t offset) const;

private:
    int fd_;
    std::uint64_t length_;
    std::span<const std::uint8_t> whole_;
};

}  // namespace brenvold_dat::detail
