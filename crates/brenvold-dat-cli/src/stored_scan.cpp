// Reading the files wanted: one by one, or in a whole-archive scan whose batches are filled by
// the scanning thread, emptied by the workers, then reused.
#include "stored_scan.hpp"

#include "common.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace brenvold_dat::cli {

namespace {

constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// Reading files one by one costs about a system call per block, which takes as long as the
// scan takes for a few KiB: where the blocks of the files wanted, each weighed so, come to less
// than an eighth of the archive's length, they are read one by one.
constexpr std::uint64_t kScanShareDivisor = 8;
constexpr std::uint64_t kBytesPerCall = 4096;
constexpr std::size_t kBatchFiles = 1024;

struct Batch {
    struct File {
        DatFileEntry entry;
        std::size_t begin = 0;          // where its bytes lie in `bytes`
        std::optional<DatError> error;  // or why they could not be read
    };
    std::vector<File> files;
    std::vector<std::uint8_t> bytes;
};

// Full batches on their way to the workers (at most `capacity` waiting) and emptied ones on
// their way back.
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
        batch->files.clear();
        batch->bytes.clear();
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

}  // namespace

namespace {

// Every file wanted read on its own, the reads spread over the threads with the work.
void read_each(const DatDatabase& db, unsigned jobs, const std::vector<DatFileEntry>& entries,
               const std::function<void(const DatFileEntry&, const StoredBytes&)>& work) {
    parallel_for(entries.size(), jobs, [&](std::size_t i) {
        const DatFileEntry& e = entries[i];
        thread_local std::vector<std::uint8_t> stored;
        Result<void, DatError> read;
        try {
            read = db.read_file_data_into(e.offset, e.size, stored);
        } catch (const std::bad_alloc&) {
            read = unexpected(DatError(IoError::custom(IoErrorKind::OutOfMemory, "cannot allocate " + std::to_string(e.size) + " bytes")));
        }
        if (read) {
            work(e, std::span<const std::uint8_t>(stored));
        } else {
            work(e, unexpected(std::move(read).error()));
        }
    });
}

}  // namespace

bool reads_whole_archive(const DatDatabase& db, const std::function<bool(const DatFileEntry&)>& wanted) {
    const std::uint64_t block_size = db.header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 1;
    const std::uint64_t weight = block_size + kBytesPerCall;
    const std::uint64_t scan_cost = db.file_length() / kScanShareDivisor;
    std::uint64_t read_cost = 0;  // stops growing at scan_cost: no overflow whatever the entries say
    for (const auto& [id, e] : db.files) {
        if (!wanted(e)) continue;
        const std::uint64_t blocks = std::max<std::uint64_t>((e.size + payload - 1) / payload, 1);
        read_cost += blocks > scan_cost / weight ? scan_cost : blocks * weight;
        if (read_cost >= scan_cost) return true;
    }
    return false;
}

void scan_stored(const DatDatabase& db, unsigned jobs, const std::function<bool(const DatFileEntry&)>& wanted,
                 const std::function<void(const DatFileEntry&, const StoredBytes&)>& work) {
    if (!reads_whole_archive(db, wanted)) {
        std::vector<DatFileEntry> entries;
        for (const auto& [id, e] : db.files) {
            if (wanted(e)) entries.push_back(e);
        }
        read_each(db, jobs, entries, work);
        return;
    }

    BatchQueue queue(jobs);
    std::vector<std::thread> workers;
    if (jobs > 1) {
        try {
            for (unsigned i = 0; i < jobs; ++i) {
                workers.emplace_back([&] {
                    while (std::unique_ptr<Batch> batch = queue.pop()) {
                        for (const Batch::File& f : batch->files) {
                            if (f.error) {
                                work(f.entry, unexpected(*f.error));
                            } else {
                                work(f.entry, std::span<const std::uint8_t>(batch->bytes.data() + f.begin, f.entry.size));
                            }
                        }
                        queue.give_back(std::move(batch));
                    }
                });
            }
        } catch (const std::system_error&) {
            // Fewer threads than asked for; with none, the scanning thread does the work.
        }
    }

    if (workers.empty()) {
        db.for_each_stored([&](const DatFileEntry& e, const StoredBytes& stored) {
            if (wanted(e)) work(e, stored);
            return true;
        });
        return;
    }
    std::unique_ptr<Batch> batch;
    db.for_each_stored([&](const DatFileEntry& e, const StoredBytes& stored) {
        if (!wanted(e)) return true;
        try {
            if (stored && stored->size() > kBatchBytes) {
                work(e, stored);
                return true;
            }
            if (!batch) batch = queue.empty_batch();
            const std::size_t size = stored ? stored->size() : 0;
            if (batch->files.size() == kBatchFiles || batch->bytes.size() + size > kBatchBytes) {
                queue.push(std::move(batch));
                batch = queue.empty_batch();
            }
            Batch::File f{e, batch->bytes.size(), std::nullopt};
            if (stored) {
                batch->bytes.insert(batch->bytes.end(), stored->begin(), stored->end());
            } else {
                f.error = stored.error();
            }
            batch->files.push_back(std::move(f));
        } catch (const std::bad_alloc&) {
            work(e, stored);  // no room to copy it: worked on here
        }
        return true;
    });
    if (batch && !batch->files.empty()) queue.push(std::move(batch));
    queue.close();
    for (std::thread& t : workers) t.join();
}

}  // namespace brenvold_dat::cli
