// The whole-archive scan: every file's stored bytes, read in the archive's order through a few
// large sequential reads.
#include <memory>
#include <new>
#include <vector>

#include "archive/buffers.hpp"
#include "archive/byte_source.hpp"
#include "archive/chain_reader.hpp"
#include "archive/errors.hpp"
#include "archive/scan_hooks.hpp"
#include "archive/scan_stream.hpp"
#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat {

namespace {

using detail::ByteSource;
using detail::ChainReader;
using detail::consecutive_span;
using detail::kChainBudget;
using detail::kScanKeepMost;
using detail::kScanStretch;
using detail::kWindowSize;
using detail::out_of_memory;
using detail::PageBuffer;
using detail::ReadAhead;
using detail::ScanStream;
using detail::Window;

// A scan sorts files by their first block at this granularity (4 KiB).
constexpr unsigned kScanBucketShift = 12;

}  // namespace

void DatDatabase::scan(const ScanOptions& options, const ScanVisitor& visit) const {
    if (options.jobs == 0) {
        scan_in_order([&](const DatFileEntry& e, const StoredBytes& stored,
                          const ChainCheck& chain) { return visit(0, e, stored, chain); },
                      options.check_chains, &options.wanted, nullptr);
    } else {
        scan_parallel(options.jobs, options.wanted, visit, detail::ScanHooks{});
    }
}

void DatDatabase::scan_in_order(const InOrderVisitor& visit, bool check_chains, const EntryFilter* wanted,
                                const detail::ScanHooks* hooks) const {
    const std::size_t total = entry_count_;
    if (total == 0) return;
    const DatFileEntry* items = entries_.get();
    auto taken = [&](std::size_t i) { return !wanted || !*wanted || (*wanted)(items[i]); };

    // The entries wanted by their first block, to 4 KiB: a counting sort of (first block, place
    // in the directory) pairs, 8 bytes an entry, so that the scan walks the archive forwards. Without
    // memory for it, ascending id.
    struct Placed {
        std::uint32_t offset;
        std::uint32_t index;  // in the directory's entries
    };
    PageBuffer sorted_bytes;
    const Placed* sorted = nullptr;
    std::size_t n = total;
    try {
        const std::uint64_t last_bucket = (file_.length() >> kScanBucketShift) + 1;
        auto bucket_of = [&](std::uint32_t offset) {
            return static_cast<std::size_t>(std::min<std::uint64_t>(offset >> kScanBucketShift, last_bucket));
        };
        const std::size_t buckets = static_cast<std::size_t>(last_bucket) + 2;
        PageBuffer starts_bytes(buckets * sizeof(std::uint32_t));
        auto* starts = reinterpret_cast<std::uint32_t*>(starts_bytes.get());
        n = 0;
        for (std::size_t i = 0; i < total; ++i) {
            if (!taken(i)) continue;
            ++starts[bucket_of(items[i].offset) + 1];
            ++n;
        }
        if (n == 0) return;
        for (std::size_t b = 1; b < buckets; ++b) starts[b] += starts[b - 1];
        sorted_bytes = PageBuffer(n * sizeof(Placed));
        auto* out = reinterpret_cast<Placed*>(sorted_bytes.get());
        for (std::size_t i = 0; i < total; ++i) {
            if (!taken(i)) continue;
            const std::uint32_t offset = items[i].offset;
            out[starts[bucket_of(offset)]++] = Placed{offset, static_cast<std::uint32_t>(i)};
        }
        sorted = out;
    } catch (const std::bad_alloc&) {
        sorted = nullptr;
        n = total;
    }
    // Without the sorted pairs the directory's entries are walked, passing over those not wanted.
    auto entry_at = [&](std::size_t k) -> const DatFileEntry& { return items[sorted ? sorted[k].index : k]; };
    auto skipped = [&](std::size_t k) { return !sorted && !taken(k); };
    auto offset_at = [&](std::size_t k) { return sorted ? sorted[k].offset : items[k].offset; };

    const ByteSource source(file_);
    std::unique_ptr<ScanStream> stream;
    PageBuffer side_bytes;
    if (source.in_memory().empty()) {
        try {
            stream = std::make_unique<ScanStream>(source, hooks ? hooks->tap : nullptr);
            side_bytes = PageBuffer(kWindowSize);
        } catch (const std::bad_alloc&) {
            // Without its buffers the scan cannot read; each file reports it.
            const DatError error = out_of_memory(2 * (kScanKeepMost + kScanStretch) + kWindowSize);
            ChainCheck unread;
            if (check_chains) {
                unread.outcome = ChainCheck::Outcome::ReadFailed;
                unread.error = error.get_if<DatError::Io>()->error;
            }
            for (std::size_t k = 0; k < n; ++k) {
                if (skipped(k)) continue;
                unread.block = entry_at(k).offset;
                if (!visit(entry_at(k), unexpected(error), unread)) return;
            }
            return;
        }
    }
    ChainReader reader(source, stream.get(), Window{side_bytes.get(), side_bytes ? kWindowSize : 0});
    const std::uint32_t block_size = header_.block_size;
    const bool has_payload = block_size > 4;
    std::vector<std::uint8_t> buffer;
    // One result, kept holding a value, is pointed at each file's bytes in turn.
    Result<std::span<const std::uint8_t>, DatError> ok{std::span<const std::uint8_t>()};
    const ChainCheck whole;
    ChainCheck chain;
    // The first bytes of the files a little ahead are fetched early: the page cache's pages are
    // not contiguous in memory, so the processor's own prefetching stops at every page.
    constexpr std::size_t kPrefetchAhead = 32;
    for (std::size_t k = 0; k < n; ++k) {
        if (k + kPrefetchAhead < n) {
            if (const std::uint8_t* p = reader.peek(offset_at(k + kPrefetchAhead), 64)) __builtin_prefetch(p);
            if (sorted) __builtin_prefetch(&items[sorted[k + kPrefetchAhead].index]);
        }
        if (skipped(k)) continue;
        const DatFileEntry& e = entry_at(k);
        if (stream) stream->advance_to(std::uint64_t{e.offset} >> kScanBucketShift << kScanBucketShift);
        if (e.size == 0) {
            *ok = std::span<const std::uint8_t>();
            if (!visit(e, ok, whole)) return;
            continue;
        }
        if (e.size <= file_.length()) {
            const std::uint8_t* link = reader.peek(e.offset, 4);
            if (!link) {
                const std::uint64_t span = consecutive_span(e.size, block_size);
                auto got = reader.view(e.offset, 4, ReadAhead{span, std::max(span, kChainBudget), false}, true);
                link = got ? *got : nullptr;
            }
            if (link && load_le32(link) == 0) {
                // A chain whose first block is its last holds its bytes in one piece: they are
                // handed over where they lie, without a copy.
                if (const std::uint8_t* p = reader.peek(std::uint64_t{e.offset} + 4, e.size)) {
                    *ok = std::span<const std::uint8_t>(p, e.size);
                    if (!visit(e, ok, whole)) return;
                    continue;
                }
            } else if (link && has_payload) {
                // (Checked, a chain that loops or is long takes the general path, which names the fault.)
                const bool walk_only = hooks && hooks->chain_only && hooks->chain_only(e);
                if ((walk_only || buffer.size() >= e.size) &&
                    detail::copy_chain_at_hand(reader, block_size, e.offset, e.size, walk_only ? nullptr : buffer.data(),
                                               check_chains)) {
                    *ok = walk_only ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(buffer.data(), e.size);
                    if (!visit(e, ok, whole)) return;
                    continue;
                }
            }
        }
        Result<void, DatError> r;
        chain = ChainCheck{};
        try {
            // The buffer only grows: a smaller file does not pay for clearing it.
            if (e.size <= file_.length() && buffer.size() < e.size) r = detail::size_buffer(buffer, e.size);
            if (r) r = detail::read_chain(reader, block_size, e.offset, e.size, buffer.data(), check_chains ? &chain : nullptr);
        } catch (const std::bad_alloc&) {
            r = unexpected(out_of_memory(e.size));
        }
        bool go_on;
        if (r) {
            *ok = std::span<const std::uint8_t>(buffer.data(), e.size);
            go_on = visit(e, ok, chain);
        } else {
            go_on = visit(e, unexpected(std::move(r).error()), chain);
        }
        if (!go_on) return;
    }
}


}  // namespace brenvold_dat
