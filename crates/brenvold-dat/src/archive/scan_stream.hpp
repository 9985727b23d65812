// The main window of a whole-archive scan: the archive read ahead in large stretches by a helper
// thread, so that the scan's reads overlap its work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "archive/buffers.hpp"
#include "archive/byte_source.hpp"

namespace brenvold_dat::detail {

// A scan reads the archive in stretches of this size and keeps this much of the previous
// stretch: the blocks of a chain that is not consecutive usually lie near its first block.
inline constexpr std::size_t kScanStretch = 1024 * 1024;
inline constexpr std::size_t kScanKeep = 64 * 1024;
// When a long chain runs into the next stretch, the window keeps what lies after the scan's
// position, up to this much, for the files that follow.
inline constexpr std::size_t kScanKeepMost = 1024 * 1024;

// Something that wants to see the archive's bytes as a scan reads them (the checks take every
// block's link word from them instead of reading the file a second time). `seen` gets each
// stretch read without error; `finished` comes when the stream ends and no more will come from
// it (so that work waiting for the stretches may start before the scan's caller is done). The
// calls never overlap one another, but may come from the scan's thread or from its helper.
class StretchTap {
public:
    virtual void seen(std::uint64_t start, const std::uint8_t* bytes, std::size_t length) noexcept = 0;
    virtual void finished() noexcept = 0;

protected:
    ~StretchTap() = default;
};

// The main window of a scan: stretches of the archive read one after another into a ring of
// buffers, by a helper thread that keeps a few stretches ahead of the caller. Without the helper
// (it could not be started) every stretch is read when it is needed.
class ScanStream {
public:
    // std::bad_alloc when the stretches' buffers cannot be had.
    // With a tap, every stretch read goes to it as well.
    explicit ScanStream(const ByteSource& source, StretchTap* tap = nullptr);
    ScanStream(const ScanStream&) = delete;
    ScanStream& operator=(const ScanStream&) = delete;
    ~ScanStream();

    const Window& window() const noexcept { return window_; }
    // The scan has reached the files whose first blocks lie from `at` on.
    void advance_to(std::uint64_t at) noexcept { position_ = at; }
    // Whether the n bytes at `at` lie in the stretches the helper reads ahead.
    bool coming(std::uint64_t at, std::size_t n) const noexcept {
        const std::uint64_t end = window_.start + window_.length;
        return worker_.joinable() && window_.length > 0 && at >= end && n <= kScanStretch &&
               at + n <= source_.length() && at + n <= end + (kSlots - 1) * std::uint64_t{kScanStretch};
    }

    // Makes the window hold the n bytes at `at` and returns them, or the error of reading them.
    Result<const std::uint8_t*, DatError> seek(std::uint64_t at, std::size_t n) {
        if (coming(at, n) && advance(at, n)) return window_.find(at, n);
        return restart(at, n);
    }

private:
    static constexpr std::size_t kSlots = 4;
    static constexpr std::uint64_t kNowhere = ~std::uint64_t{0};
    enum class State { Free, Reading, Filled, Failed };
    struct Slot {
        PageBuffer buffer;
        State state = State::Free;
        std::uint64_t start = 0;
        std::size_t length = 0;
    };

    // Moves the window on through the stretches read ahead until it holds [at, at+n); false when
    // a stretch could not be read (the caller then reads it itself).
    bool advance(std::uint64_t at, std::size_t n);
    // A jump: the stretches read ahead are dropped, the one holding `at` (from a little before
    // it) is read now, and the helper goes on after it.
    Result<const std::uint8_t*, DatError> restart(std::uint64_t at, std::size_t n);
    // The helper: fills free slots in ring order with the stretches that follow one another.
    void work();

    const ByteSource& source_;
    StretchTap* tap_;
    Slot slots_[kSlots];
    std::size_t current_ = 0;   // the slot the window lies in
    Window window_;
    std::uint64_t position_ = 0;  // no file before this is left to read
    // Shared with the helper, under mutex_:
    std::size_t fill_at_ = 1;     // the slot the helper fills next
    std::uint64_t next_from_ = 0;
    std::uint64_t generation_ = 0;
    bool reading_ = false;
    bool quit_ = false;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::thread worker_;
};

}  // namespace brenvold_dat::detail
