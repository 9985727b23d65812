// Controls of the stand-ins for pread and preadv (in read_amount_test.cpp), which every test of
// this executable reads through: they count the bytes read, and can make a stretch of the file
// unreadable, as a bad spot on a disk is.
#pragma once

#include <atomic>
#include <cstdint>

namespace standins {

// Bytes the positioned reads returned.
extern std::atomic<std::uint64_t> g_bytes_read;

// While it lives, every read of a byte in [from, to) fails with `error`: a read that begins
// before `from` returns the bytes up to it, one that begins inside the stretch fails at once.
class UnreadableStretch {
public:
    UnreadableStretch(std::uint64_t from, std::uint64_t to, int error);
    ~UnreadableStretch();
    UnreadableStretch(const UnreadableStretch&) = delete;
    UnreadableStretch& operator=(const UnreadableStretch&) = delete;
};

}  // namespace standins
