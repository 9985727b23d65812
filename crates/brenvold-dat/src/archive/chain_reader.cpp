// Following block chains: the budgeted read-ahead walk, and its fast path for chains already
// at hand.
#include "archive/chain_reader.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>

#include "archive/errors.hpp"
#include "brenvold_dat/endian.hpp"

namespace brenvold_dat::detail {

namespace {

// The buffer of the per-call window, one per thread.
thread_local std::unique_ptr<std::uint8_t[]> tls_window_bytes;
std::uint8_t* thread_window() {
    if (!tls_window_bytes) tls_window_bytes.reset(new std::uint8_t[kWindowSize]);
    return tls_window_bytes.get();
}

// Blocks read around a block of a chain that has jumped (half before it, half after).
constexpr std::uint64_t kAroundBlocks = 128;

// Loop detection for a traced chain, as a verifier sees it: a block whose link leads to a
// block the chain went through already (the link of the block where the data ends is never
// followed). Blocks are remembered up to a cap; past it, Brent's cycle check in constant memory.
class LoopWatch {
public:
    // Whether following `next` out of `current` comes back to the chain. `current` is never one
    // remembered already (it was a `next` that did not come back), so the count is of distinct
    // blocks.
    bool links_back(std::uint64_t current, std::uint32_t next) {
        if (remembered_ < kVisitedCap) {
            const auto block = static_cast<std::uint32_t>(current);
            if (remembered_ < kShort) {
                recent_[remembered_] = block;
            } else {
                visited_.insert(block);
            }
            ++remembered_;
            const std::uint32_t* begin = recent_;
            const std::uint32_t* end = begin + std::min(remembered_, kShort);
            if (std::find(begin, end, next) != end || (!visited_.empty() && visited_.count(next))) return true;
            if (remembered_ == kVisitedCap) tortoise_ = next;
            return false;
        }
        if (next == tortoise_) return true;
        if (++steps_ == power_) {
            tortoise_ = next;
            power_ *= 2;
            steps_ = 0;
        }
        return false;
    }

private:
    static constexpr std::size_t kVisitedCap = std::size_t{1} << 20;
    // The first blocks are kept in a small array: most chains are short, and need no allocation.
    static constexpr std::size_t kShort = 16;
    std::uint32_t recent_[kShort];
    std::size_t remembered_ = 0;
    std::unordered_set<std::uint32_t> visited_;
    std::uint64_t tortoise_ = 0, power_ = 1, steps_ = 0;
};

// Follows the chain at `offset` for `size` bytes into `out`, or, with no `out` (a dry walk),
// only checks that it can be followed, and fails with Corruption when it loops. With `check`,
// also records the first fault along the chain (a loop does not stop a walk with `out`: the
// bytes are what an untraced read gives).
//
// Reads ahead are budgeted: besides its first window, a chain may read kChainBudget plus four
// times the bytes it has used, so that a chain whose blocks hop back and forth across
// the file reads a bounded multiple of its own blocks, not a window per block, while one laid
// block after block reads ahead in full.
Result<void, DatError> walk_chain(ChainReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                  std::uint32_t size, std::uint8_t* out, ChainCheck* check) {
    const std::size_t payload = block_size > 4 ? block_size - 4 : 0;
    const std::uint64_t length = reader.file_length();
    std::size_t filled = 0;
    // Copies n archive bytes at `at` to the output; a dry walk only checks that they are there.
    auto take = [&](std::uint64_t at, std::size_t n, const ReadAhead& ahead) -> Result<void, DatError> {
        if (!out) {
            if (at > length || n > length - at) return unexpected(DatError(IoError::fill_whole_buffer(at, n, length)));
        } else {
            BRENVOLD_TRY_VOID(reader.copy(at, n, ahead, out + filled));
        }
        filled += n;
        return {};
    };
    // Records a fault of the traced chain (the first one only) and passes the error on.
    auto fault = [&](ChainCheck::Outcome outcome, std::uint64_t block, const DatError* error) {
        if (!check || !check->whole()) return;
        check->outcome = outcome;
        check->block = block;
        if (outcome == ChainCheck::Outcome::ReadFailed && error) {
            if (const auto* io = error->get_if<DatError::Io>()) check->error = io->error;
        }
    };
    // A failed read of n bytes at `at` within `block`: past the end, or the read's own error.
    auto failed = [&](ChainCheck::Outcome past_end, std::uint64_t block, std::uint64_t at, std::uint64_t n,
                      DatError error) -> Result<void, DatError> {
        fault(at > length || n > length - at ? past_end : ChainCheck::Outcome::ReadFailed, block, &error);
        return unexpected(std::move(error));
    };

    std::unordered_set<std::uint64_t> visited;  // dry walks only: a block seen twice means a loop
    std::optional<LoopWatch> loops;
    if (check) loops.emplace();
    std::uint64_t current = offset;  // 64-bit: an address near 4 GiB plus 4 does not wrap
    std::size_t remaining = size;
    std::uint64_t previous = 0;
    std::uint64_t blocks = 0;
    const std::uint64_t budget = kChainBudget;
    std::uint64_t read_at_start = reader.bytes_read();
    while (remaining > 0) {
        if (!out && !visited.insert(current).second) {
            return unexpected(chain_loops(offset, current));
        }
        // Bytes the rest of the chain spans if its blocks are consecutive.
        const std::uint64_t consecutive = consecutive_span(remaining, block_size);
        const std::uint64_t used = 4 * blocks + (out ? filled : 0);
        const std::uint64_t spent = reader.bytes_read() - read_at_start;
        const std::uint64_t left =
            blocks == 0 ? consecutive : budget + 4 * used > spent ? budget + 4 * used - spent : 0;
        // Blocks of a chain that is not laid consecutively usually lie within a few dozen blocks
        // of one another: that much is read around a block once the chain has jumped.
        const bool in_sequence = blocks > 0 && current == previous + block_size;
        const ReadAhead ahead{consecutive, std::max<std::uint64_t>(left, std::uint64_t{block_size} + 4),
                              blocks > 0 && !in_sequence, in_sequence, kAroundBlocks * std::uint64_t{block_size}};
        const std::uint8_t* link_bytes = reader.peek(current, 4);
        if (!link_bytes) {
            auto got = reader.view(current, 4, ahead, blocks == 0);
            if (!got) return failed(ChainCheck::Outcome::BlockPastEnd, current, current, 4, std::move(got).error());
            link_bytes = *got;
        }
        // The first block's read (a window ahead, as far as a consecutive chain would go) is
        // not charged: the budget is for what the chain reads once it has left its first place.
        if (blocks++ == 0) read_at_start = reader.bytes_read();
        const std::uint32_t next = load_le32(link_bytes);
        if (next == 0) {
            // The last block: everything still missing follows its link word in one piece.
            auto r = take(current + 4, remaining,
                          ReadAhead{remaining, std::max<std::uint64_t>(ahead.allowed, remaining), false, true, 0});
            if (!r) {
                if (check && check->whole()) check->needed = remaining;
                return failed(ChainCheck::Outcome::LastBlockPastEnd, current, current + 4, remaining,
                              std::move(r).error());
            }
            return r;
        }
        if (payload == 0) {
            if (check && check->whole()) check->next = next;
            fault(ChainCheck::Outcome::NoRoomForPayload, current, nullptr);
            return unexpected(no_room_for_payload(block_size, current, next));
        }
        const std::size_t to_read = std::min(remaining, payload);
        ReadAhead payload_ahead = ahead;
        payload_ahead.jumped = false;  // the payload follows its link word
        payload_ahead.in_sequence = true;
        if (auto r = take(current + 4, to_read, payload_ahead); !r) {
            return failed(ChainCheck::Outcome::PayloadPastEnd, current, current + 4, to_read, std::move(r).error());
        }
        remaining -= to_read;
        if (loops && remaining > 0 && check->whole() && loops->links_back(current, next)) {
            check->next = next;
            fault(ChainCheck::Outcome::Loops, current, nullptr);
        }
        previous = current;
        current = next;
    }
    return {};
}

}  // namespace

ChainReader reader_for_call(const ByteSource& source) {
    return ChainReader(source, Window{source.in_memory().empty() ? thread_window() : nullptr, kWindowSize});
}

Result<void, DatError> read_chain(ChainReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                  std::uint32_t size, std::uint8_t* out, ChainCheck* check) {
    if (size > reader.file_length()) {
        BRENVOLD_TRY_VOID(walk_chain(reader, block_size, offset, size, nullptr, check));
        return unexpected(size_exceeds_archive(size, offset, reader.file_length()));
    }
    return walk_chain(reader, block_size, offset, size, out, check);
}

bool copy_chain_at_hand(const ChainReader& reader, std::uint32_t block_size, std::uint32_t offset, std::uint32_t size,
                        std::uint8_t* out, bool watched) {
    const std::size_t payload = block_size - 4;
    std::uint64_t current = offset;
    std::size_t remaining = size;
    std::uint32_t went_through[kWatchedAtHand];
    std::size_t blocks = 0;
    for (;;) {
        const std::uint8_t* link = reader.peek(current, 4);
        if (!link) return false;
        const std::uint32_t next = load_le32(link);
        const std::size_t take = next == 0 ? remaining : std::min(remaining, payload);
        const std::uint8_t* bytes = reader.peek(current + 4, take);
        if (!bytes) return false;
        if (out) {
            std::memcpy(out, bytes, take);
            out += take;
        }
        remaining -= take;
        if (remaining == 0) return true;
        if (watched) {
            // As the general path's loop watch: the block just left is remembered, and a link
            // back to any block remembered is a loop, which the general path names.
            if (blocks == kWatchedAtHand) return false;
            went_through[blocks++] = static_cast<std::uint32_t>(current);
            if (std::find(went_through, went_through + blocks, next) != went_through + blocks) return false;
        }
        current = next;
    }
}

Result<void, DatError> size_buffer(std::vector<std::uint8_t>& out, std::uint32_t size) {
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        out.clear();
        return unexpected(out_of_memory(size));
    }
    return {};
}

}  // namespace brenvold_dat::detail
