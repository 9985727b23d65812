// The scan's read-ahead ring: a helper thread fills buffers with the stretches that follow the
// scan's position while the scan works through the current one.
#include "archive/scan_stream.hpp"

#include <algorithm>
#include <cstring>

namespace brenvold_dat::detail {

ScanStream::ScanStream(const ByteSource& source, StretchTap* tap) : source_(source), tap_(tap) {
    for (auto& slot : slots_) slot.buffer = PageBuffer(kScanKeepMost + kScanStretch);
}

ScanStream::~ScanStream() {
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }
    if (tap_) tap_->finished();
}

// Moves the window on through the stretches read ahead until it holds [at, at+n); false when
// a stretch could not be read (the caller then reads it itself).
bool ScanStream::advance(std::uint64_t at, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const std::size_t next = (current_ + 1) % kSlots;
        Slot& s = slots_[next];
        done_.wait(lock, [&] { return s.state == State::Filled || s.state == State::Failed; });
        if (s.state == State::Failed || s.start != window_.start + window_.length) return false;
        // The stretch takes over, with the tail of the current window that the scan still
        // needs before it: from its position, and at least kScanKeep.
        std::uint8_t* base = s.buffer.get();
        Window w{base + kScanKeepMost, kScanStretch, s.start, s.length};
        std::uint64_t keep = s.start > position_ ? s.start - position_ : 0;
        keep = std::min<std::uint64_t>(std::max<std::uint64_t>(keep, kScanKeep), kScanKeepMost);
        keep = std::min<std::uint64_t>(keep, s.start - std::min(s.start, window_.start));
        if (const std::uint8_t* tail = window_.find(s.start - keep, keep)) {
            std::memcpy(base + kScanKeepMost - keep, tail, keep);
            w = Window{base + kScanKeepMost - keep, kScanStretch + keep, s.start - keep, s.length + keep};
        }
        slots_[current_].state = State::Free;
        current_ = next;
        window_ = w;
        wake_.notify_all();
        if (window_.find(at, n)) return true;
        if (at >= window_.start + window_.length + kScanStretch * (kSlots - 1)) return false;
    }
}

// A jump: the stretches read ahead are dropped, the one holding `at` (from a little before
// it) is read now, and the helper goes on after it.
Result<const std::uint8_t*, DatError> ScanStream::restart(std::uint64_t at, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++generation_;
    next_from_ = kNowhere;  // the helper waits until the new position is known
    // A read in flight lands in its own slot; it is dropped when it ends.
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (slots_[i].state != State::Reading) slots_[i].state = State::Free;
    }
    done_.wait(lock, [&] { return !reading_; });
    for (auto& s : slots_) s.state = State::Free;
    lock.unlock();

    const std::uint64_t back = std::min<std::uint64_t>(kScanKeep, at);
    std::size_t len = kScanKeep + kScanStretch;
    if (at - back < source_.length()) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, source_.length() - (at - back)));
    len = std::max<std::size_t>(len, back + n);
    std::uint8_t* base = slots_[current_].buffer.get();
    window_ = Window{base, kScanKeepMost + kScanStretch, 0, 0};
    auto r = source_.read_exact(std::span<std::uint8_t>(base, len), at - back);
    if (!r) return unexpected(DatError(std::move(r).error()));
    window_ = Window{base, kScanKeepMost + kScanStretch, at - back, len};
    if (tap_) tap_->seen(at - back, base, len);

    lock.lock();
    slots_[current_].state = State::Filled;
    next_from_ = window_.start + window_.length;
    fill_at_ = (current_ + 1) % kSlots;
    lock.unlock();
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { work(); });
        } catch (...) {
            // No helper: coming() is false from now on and every stretch is read here.
        }
    }
    wake_.notify_all();
    return window_.find(at, n);
}

// The helper: fills free slots in ring order with the stretches that follow one another.
void ScanStream::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] {
            return quit_ || (slots_[fill_at_].state == State::Free && fill_at_ != current_ &&
                             next_from_ < source_.length());
        });
        if (quit_) return;
        Slot& s = slots_[fill_at_];
        const std::uint64_t from = next_from_;
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kScanStretch, source_.length() - from));
        const std::uint64_t generation = generation_;
        s.state = State::Reading;
        reading_ = true;
        lock.unlock();
        const bool ok = static_cast<bool>(
            source_.read_exact(std::span<std::uint8_t>(s.buffer.get() + kScanKeepMost, len), from));
        // (Still outside the lock: a restart waits for this read, and so for the tap, to end.)
        if (ok && tap_) tap_->seen(from, s.buffer.get() + kScanKeepMost, len);
        lock.lock();
        reading_ = false;
        if (generation == generation_) {
            s.start = from;
            s.length = len;
            s.state = ok ? State::Filled : State::Failed;
            next_from_ = from + len;
            fill_at_ = (fill_at_ + 1) % kSlots;
        } else {
            s.state = State::Free;
        }
        done_.notify_all();
    }
}

}  // namespace brenvold_dat::detail
