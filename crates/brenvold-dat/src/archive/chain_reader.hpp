// The chain reader: follows a file's block chain (a u32 link to the next block, then payload)
// and gathers its bytes, reading ahead where the blocks follow one another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "archive/buffers.hpp"
#include "archive/byte_source.hpp"
#include "archive/scan_stream.hpp"
#include "brenvold_dat/error.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat::detail {

// Per-call reads go through a window of this size: when a chain's blocks follow one another in
// the file, one positional read covers many blocks (their links and payloads) instead of two
// reads per block.
inline constexpr std::size_t kWindowSize = 256 * 1024;
// How much the side window of a scan takes in before and after a block away from the stretch.
inline constexpr std::size_t kSideKeep = 64 * 1024;
// What a chain may read beyond what it needs: every chain may read ahead this much at first.
inline constexpr std::uint64_t kChainBudget = 128 * 1024;

// How far a chain's read may reach past the bytes it needs: `consecutive` bytes if the rest of
// the chain is laid block after block, within the `allowed` bytes its budget has left; for a
// block that does not follow the chain's previous one (`jumped`), `around` bytes centred on it.
struct ReadAhead {
    std::uint64_t consecutive;
    std::uint64_t allowed;
    bool jumped = false;
    bool in_sequence = false;  // the block follows the chain's previous one in the file
    std::uint64_t around = 0;
};

// Where the bytes of chains come from: the mapping, or positional reads through a main window
// and, during a scan, a side window for blocks that lie away from the main one. Nothing is
// cached beyond the reader's own life.
class ChainReader {
public:
    ChainReader(const ByteSource& source, Window main) noexcept
        : source_(source), mapped_(source.in_memory()), main_(main), direct_above_(main.capacity / 2) {}
    // A scan: the main window is the stream's, moved at the first block of each chain; other
    // blocks that lie outside it go through the side window.
    ChainReader(const ByteSource& source, ScanStream* stream, Window side) noexcept
        : source_(source),
          mapped_(source.in_memory()),
          side_(side),
          stream_(stream),
          direct_above_(std::min(kScanStretch, side.capacity) / 2) {}

    std::uint64_t file_length() const noexcept { return source_.length(); }
    // The main window as it stands, for a caller that hands it on to another reader.
    const Window& main_window() const noexcept { return main_; }
    // Bytes read so far for chains (outside a scan's stream).
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }

    // n bytes at `at` without any read, or nullptr.
    const std::uint8_t* peek(std::uint64_t at, std::size_t n) const noexcept {
        if (!mapped_.empty()) {
            return at <= mapped_.size() && n <= mapped_.size() - at ? mapped_.data() + at : nullptr;
        }
        if (const std::uint8_t* p = main_.find(at, n)) return p;
        return side_.find(at, n);
    }

    // n bytes (at most half of the smaller window) at `at`, reading around them as `ahead`
    // allows when they are not at hand. `chain_start`: the first block of a chain, which may move
    // a scan's main window.
    Result<const std::uint8_t*, DatError> view(std::uint64_t at, std::size_t n, const ReadAhead& ahead, bool chain_start) {
        if (const std::uint8_t* p = peek(at, n)) return p;
        if (!mapped_.empty()) return unexpected(DatError(IoError::fill_whole_buffer(at, n, mapped_.size())));
        if (!stream_) {
            // A chain that has jumped once is not laid consecutively: its next blocks may lie on
            // either side, so the window is read around the block.
            const std::uint64_t len = ahead.jumped ? std::min<std::uint64_t>({ahead.around, ahead.allowed, main_.capacity})
                                                   : std::min<std::uint64_t>({ahead.consecutive, ahead.allowed, main_.capacity});
            const std::uint64_t behind = ahead.jumped ? std::min<std::uint64_t>(len / 2, at) : 0;
            return refill(main_, at - behind, behind + n, len, behind);
        }
        // The scan's stretches move on for the first block of a chain, and for a chain laid
        // block after block that runs on past the window; a chain that jumps about goes through
        // the side window, within its budget.
        if (chain_start || (ahead.in_sequence && stream_->coming(at, n))) {
            auto r = stream_->seek(at, n);
            main_ = stream_->window();
            return r;
        }
        // A block away from the scan's position, most likely in a group of blocks that chains
        // not laid consecutively share: the side window takes in the blocks around it.
        const std::uint64_t len = std::min<std::uint64_t>(
            {std::max<std::uint64_t>(ahead.consecutive, 2 * kSideKeep), ahead.allowed, side_.capacity});
        const std::uint64_t behind = std::min<std::uint64_t>({len / 2, kSideKeep, at});
        return refill(side_, at - behind, behind + n, len, behind);
    }

    // Copies n bytes at `at` to `out`; a piece too large for a window is read straight into it.
    Result<void, DatError> copy(std::uint64_t at, std::size_t n, const ReadAhead& ahead, std::uint8_t* out) {
        if (const std::uint8_t* p = peek(at, n)) {
            std::memcpy(out, p, n);
            return {};
        }
        if (!mapped_.empty() || n > direct_above_) {
            if (mapped_.empty()) bytes_read_ += n;
            auto r = source_.read_exact(std::span<std::uint8_t>(out, n), at);
            if (!r) return unexpected(DatError(std::move(r).error()));
            return {};
        }
        BRENVOLD_TRY(const std::uint8_t* p, view(at, n, ahead, false));
        std::memcpy(out, p, n);
        return {};
    }

    // Reads [from, to) into the main window ahead of need; a failure is left for the reads that
    // need the bytes to report.
    void prefetch(std::uint64_t from, std::uint64_t to) {
        if (!mapped_.empty() || from >= to || to - from > main_.capacity || main_.find(from, to - from)) return;
        if (from >= source_.length()) return;
        const std::size_t len = static_cast<std::size_t>(std::min(to, source_.length()) - from);
        main_.length = 0;
        if (source_.read_exact(std::span<std::uint8_t>(main_.bytes, len), from)) {
            main_.start = from;
            main_.length = len;
        }
    }

private:
    // Refills `w` from `from`: at least `need` bytes, up to `want` within the file and the buffer.
    Result<const std::uint8_t*, DatError> refill(Window& w, std::uint64_t from, std::size_t need, std::uint64_t want,
                                                 std::size_t skip) {
        std::size_t len = static_cast<std::size_t>(std::clamp<std::uint64_t>(want, need, w.capacity));
        if (from < source_.length()) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, source_.length() - from));
        len = std::max(len, need);
        bytes_read_ += len;
        w.length = 0;
        auto r = source_.read_exact(std::span<std::uint8_t>(w.bytes, len), from);
        if (!r) return unexpected(DatError(std::move(r).error()));
        w.start = from;
        w.length = len;
        return w.bytes + skip;
    }

    const ByteSource& source_;
    std::span<const std::uint8_t> mapped_;
    Window main_;
    Window side_;
    ScanStream* stream_ = nullptr;
    std::size_t direct_above_;  // larger pieces are read straight into the caller's buffer
    std::uint64_t bytes_read_ = 0;
};

// A reader for one call (a file read, a directory walk): its window is this thread's buffer of
// kWindowSize bytes, or none when the archive is in memory.
ChainReader reader_for_call(const ByteSource& source);

// Bytes a chain of `size` bytes spans when its blocks are consecutive (link words included).
inline std::uint64_t consecutive_span(std::uint64_t size, std::uint32_t block_size) noexcept {
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    return payload ? (size + payload - 1) / payload * std::uint64_t{block_size} + 4 : size + 4;
}

// The stored bytes of one chain into `out` (size bytes). A chain can supply more bytes than the
// file holds only by visiting a block again: such a size is never allocated, the chain is
// followed without storing, which ends either with the read error of a block past the end or,
// once it loops, with Corruption. With `check`, the first fault along the chain is recorded in it
// (it must come in Whole).
Result<void, DatError> read_chain(ChainReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                  std::uint32_t size, std::uint8_t* out, ChainCheck* check = nullptr);

// The chain's bytes into `out` when every block of it is already at hand (in the window or the
// mapping), without a read; false when a block is not, and the general path has to decide. With
// `out` null the chain is only walked, its bytes left where they lie.
// `watched`: for a checked read, also false for a chain that links back to a block it went
// through, or that has more than kWatchedAtHand blocks, so that true means a whole chain.
inline constexpr std::size_t kWatchedAtHand = 64;
bool copy_chain_at_hand(const ChainReader& reader, std::uint32_t block_size, std::uint32_t offset, std::uint32_t size,
                        std::uint8_t* out, bool watched = false);

// Resizes without clearing first, so that a reused buffer is not zero-filled again; an error
// value when the memory cannot be had.
Result<void, DatError> size_buffer(std::vector<std::uint8_t>& out, std::uint32_t size);

}  // namespace brenvold_dat::detail
