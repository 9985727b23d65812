// The whole-archive scan with the work on the files' bytes spread over worker threads: batches
// filled by the scanning thread, emptied by the workers, then reused. A few files are read one by
// one instead, each by the thread that works on it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/batch_reads.hpp"
#include "archive/byte_source.hpp"
#include "archive/chain_reader.hpp"
#include "archive/errors.hpp"
#include "archive/scan_hooks.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat {

namespace {

using Stored = Result<std::span<const std::uint8_t>, DatError>;

// A batch holds about this much of the files' bytes, or this many files.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
constexpr std::size_t kBatchFiles = 1024;
// Reading files one by one costs about a system call per block, which takes as long as the
// scan takes for a few KiB: where the blocks of the files wanted, each weighed so, come to less
// than an eighth of the archive's length, they are read one by one.
constexpr std::uint64_t kScanShareDivisor = 8;
constexpr std::uint64_t kBytesPerCall = 4096;

struct Batch {
    struct File {
        DatFileEntry entry;
        std::uint32_t begin = 0;    // where its bytes lie in `bytes`
        std::uint32_t trouble = 0;  // 0 for a whole chain read without error, else 1 + its place in `troubles`
    };
    // What a file that did not read cleanly carries: why it could not be read, how its chain held up.
    struct Trouble {
        std::optional<DatError> error;
        ChainCheck chain;
    };
    std::vector<File> files;
    std::vector<Trouble> troubles;
    std::vector<std::uint8_t> bytes;

    bool fits(std::size_t size) const noexcept {
        return files.size() < kBatchFiles && bytes.size() + size <= kBatchBytes;
    }
    void add(const DatFileEntry& e, const Stored& stored, const ChainCheck& chain) {
        File f{e, static_cast<std::uint32_t>(bytes.size()), 0};
        if (!stored || !chain.whole()) {
            troubles.push_back({stored ? std::nullopt : std::optional<DatError>(stored.error()), chain});
            f.trouble = static_cast<std::uint32_t>(troubles.size());
        }
        if (stored) bytes.insert(bytes.end(), stored->begin(), stored->end());
        files.push_back(f);
    }
    void hand_over(unsigned lane, const DatDatabase::ScanVisitor& work) const {
        static const ChainCheck kWhole;
        for (const File& f : files) {
            const Trouble* t = f.trouble ? &troubles[f.trouble - 1] : nullptr;
            if (t && t->error) {
                work(lane, f.entry, unexpected(*t->error), t->chain);
            } else {
                work(lane, f.entry, std::span<const std::uint8_t>(bytes.data() + f.begin, f.entry.size),
                     t ? t->chain : kWhole);
            }
        }
    }
    void clear() noexcept {
        files.clear();
        troubles.clear();
        bytes.clear();
    }
};

// Full batches on their way to the workers (at most `capacity` waiting) and emptied ones on
// their way back, so that memory stays at a few batches.
class BatchQueue {
public:
    explicit BatchQueue(std::size_t capacity) : capacity_(capacity) {}

    void push(std::unique_ptr<Batch> batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return ready_.size() < capacity_; });
        ready_.push_back(std::move(batch));
        filled_.notify_one();
    }
    // The next full batch, or nothing once the queue is closed and empty.
    std::unique_ptr<Batch> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        filled_.wait(lock, [&] { return closed_ || !ready_.empty(); });
        if (ready_.empty()) return nullptr;
        std::unique_ptr<Batch> batch = std::move(ready_.front());
        ready_.pop_front();
        room_.notify_one();
        return batch;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        filled_.notify_all();
    }
    std::unique_ptr<Batch> empty_batch() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return std::make_unique<Batch>();
        std::unique_ptr<Batch> batch = std::move(spare_.back());
        spare_.pop_back();
        return batch;
    }
    void give_back(std::unique_ptr<Batch> batch) {
        batch->clear();
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(batch));
    }

private:
    std::mutex mutex_;
    std::condition_variable room_, filled_;
    std::deque<std::unique_ptr<Batch>> ready_;
    std::vector<std::unique_ptr<Batch>> spare_;
    std::size_t capacity_;
    bool closed_ = false;
};

bool taken(const DatDatabase::EntryFilter& wanted, const DatFileEntry& e) { return !wanted || wanted(e); }

// Whether the files wanted are worth a whole-archive scan (else they are read one by one).
bool worth_a_scan(const DatDatabase& db, const DatDatabase::EntryFilter& wanted) {
    const std::uint64_t block_size = db.header().block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 1;
    const std::uint64_t weight = block_size + kBytesPerCall;
    const std::uint64_t scan_cost = db.file_length() / kScanShareDivisor;
    std::uint64_t read_cost = 0;  // stops growing at scan_cost: no overflow whatever the entries say
    for (const DatFileEntry& e : db.entries()) {
        if (!taken(wanted, e)) continue;
        const std::uint64_t blocks = std::max<std::uint64_t>((e.size + payload - 1) / payload, 1);
        read_cost += blocks > scan_cost / weight ? scan_cost : blocks * weight;
        if (read_cost >= scan_cost) return true;
    }
    return false;
}

// One file read on its own, its chain watched as the scan watches it.
void read_one(const DatDatabase& db, const DatFileEntry& e, std::vector<std::uint8_t>& buffer, unsigned lane,
              const DatDatabase::ScanVisitor& work) {
    ChainCheck chain;
    Result<void, DatError> r;
    try {
        r = db.read_file_data_into(e.offset, e.size, buffer, &chain);
    } catch (const std::bad_alloc&) {
        r = unexpected(detail::out_of_memory(e.size));
    }
    if (r) {
        work(lane, e, std::span<const std::uint8_t>(buffer.data(), e.size), chain);
    } else {
        work(lane, e, unexpected(std::move(r).error()), chain);
    }
}

// A few files are read in groups: each file's blocks as they lie when its chain runs block after
// block, a group's reads handed to the kernel together (read_batch), so that files laid apart cost
// one system call per group instead of one or more each. A file whose chain is not wholly within
// what was read for it (it jumps, loops, or the read failed) is read on its own after all.
constexpr std::size_t kGroupFiles = 64;
constexpr std::uint64_t kGroupedSpan = 64 * 1024;  // larger files are read on their own

class GroupReader {
public:
    GroupReader(const DatDatabase& db, const detail::ByteSource& source)
        : db_(db), source_(source), block_size_(db.header().block_size) {}

    // Whether this thread reads groups in a few calls; otherwise one file at a time is as cheap.
    bool grouped() const { return block_size_ > 4 && source_.in_memory().empty() && detail::batches_in_few_calls(source_); }

    void read(std::span<const DatFileEntry> files, unsigned lane, const DatDatabase::ScanVisitor& work) {
        reads_.clear();
        places_.assign(files.size(), kNone);
        std::size_t total = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // copy_chain_at_hand watches at most kWatchedAtHand blocks: a longer chain would be
            // read again on its own.
            const std::uint64_t span = detail::consecutive_span(files[i].size, block_size_);
            if (files[i].size == 0 || span > kGroupedSpan || span > detail::kWatchedAtHand * std::uint64_t{block_size_} + 4) {
                continue;
            }
            places_[i] = reads_.size();
            reads_.push_back({files[i].offset, nullptr, static_cast<std::uint32_t>(span), 0});
            total += span;
        }
        try {
            bytes_.resize(total);
        } catch (const std::bad_alloc&) {
            bytes_.clear();
            reads_.clear();
            places_.assign(files.size(), kNone);
        }
        std::size_t at = 0;
        for (detail::BatchRead& r : reads_) {
            r.into = bytes_.data() + at;
            at += r.length;
        }
        if (!reads_.empty()) detail::read_batch(source_, reads_);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const DatFileEntry& e = files[i];
            if (places_[i] != kNone && copied_whole(e, reads_[places_[i]])) {
                work(lane, e, std::span<const std::uint8_t>(file_.data(), e.size), ChainCheck{});
            } else {
                read_one(db_, e, file_, lane, work);
            }
        }
    }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};

    // The file's stored bytes into file_ when its whole chain lies within what `r` read.
    bool copied_whole(const DatFileEntry& e, const detail::BatchRead& r) {
        if (r.got <= 0) return false;
        try {
            file_.resize(e.size);
        } catch (const std::bad_alloc&) {
            return false;
        }
        const detail::Window read{r.into, r.length, r.offset, static_cast<std::size_t>(r.got)};
        const detail::ChainReader reader(source_, read);
        return detail::copy_chain_at_hand(reader, block_size_, e.offset, e.size, file_.data(), true);
    }

    const DatDatabase& db_;
    const detail::ByteSource& source_;
    std::uint32_t block_size_;
    std::vector<detail::BatchRead> reads_;
    std::vector<std::size_t> places_;  // each file's read in reads_, or kNone
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> file_;
};

// Starts up to `count` threads running body(lane) with lanes first, first + 1, ...; fewer when
// no more can be had.
template <class Body>
std::vector<std::thread> start_lanes(unsigned count, unsigned first, Body& body) {
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([&body, lane = first + i] { body(lane); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those started and the calling thread do the work.
    }
    return threads;
}

}  // namespace

void DatDatabase::scan_parallel(unsigned jobs, const EntryFilter& wanted, const ScanVisitor& work,
                                const detail::ScanHooks& hooks) const {
    jobs = std::max(jobs, 1u);
    if (!worth_a_scan(*this, wanted)) {
        std::vector<DatFileEntry> entries;
        for (const DatFileEntry& e : this->entries()) {
            if (taken(wanted, e)) entries.push_back(e);
        }
        const detail::ByteSource source(file_);
        std::atomic<std::size_t> next{0};
        auto read_some = [&](unsigned lane) {
            GroupReader group(*this, source);
            const std::size_t step = group.grouped() ? kGroupFiles : 1;
            for (std::size_t i = next.fetch_add(step, std::memory_order_relaxed); i < entries.size();
                 i = next.fetch_add(step, std::memory_order_relaxed)) {
                group.read(std::span(entries).subspan(i, std::min(step, entries.size() - i)), lane, work);
            }
        };
        const unsigned extra = static_cast<unsigned>(std::min<std::size_t>(jobs - 1, entries.size() > 0 ? entries.size() - 1 : 0));
        std::vector<std::thread> threads = start_lanes(extra, 1, read_some);
        read_some(0);
        for (std::thread& t : threads) t.join();
        return;
    }

    const unsigned scan_lane = jobs;
    BatchQueue queue(jobs);
    auto empty_batches = [&](unsigned lane) {
        while (std::unique_ptr<Batch> batch = queue.pop()) {
            batch->hand_over(lane, work);
            queue.give_back(std::move(batch));
        }
    };
    std::vector<std::thread> workers;
    if (jobs > 1) workers = start_lanes(jobs, 0, empty_batches);
    if (workers.empty()) {
        scan_in_order([&](const DatFileEntry& e, const Stored& stored, const ChainCheck& chain) {
            work(0, e, stored, chain);
            return true;
        }, true, &wanted, &hooks);
        return;
    }

    std::unique_ptr<Batch> batch;
    const auto light = hooks.light;
    scan_in_order([&](const DatFileEntry& e, const Stored& stored, const ChainCheck& chain) {
        if (light && light(e)) {
            work(scan_lane, e, stored, chain);
            return true;
        }
        try {
            const std::size_t size = stored ? stored->size() : 0;
            if (size > kBatchBytes) {
                work(scan_lane, e, stored, chain);  // worked on here rather than copied
                return true;
            }
            if (!batch) batch = queue.empty_batch();
            if (!batch->fits(size)) {
                queue.push(std::move(batch));
                batch = queue.empty_batch();
            }
            batch->add(e, stored, chain);
        } catch (const std::bad_alloc&) {
            work(scan_lane, e, stored, chain);  // no room to copy it: worked on here
        }
        return true;
    }, true, &wanted, &hooks);
    if (batch && !batch->files.empty()) queue.push(std::move(batch));
    queue.close();
    for (std::thread& t : workers) t.join();
}

}  // namespace brenvold_dat
