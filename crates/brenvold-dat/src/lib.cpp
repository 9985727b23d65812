// The archive handle: header, directory walk, block chains and retrieval by id.
#include "brenvold_dat/lib.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <unordered_set>

namespace brenvold_dat {

namespace {

constexpr const char* kHeaderFields[] = {
    "magic", "block_size", "file_size", "dataset", "subset", "free_head", "free_tail", "free_count",
    "root_offset", "new_lru", "old_lru", "use_lru", "master_map_id", "engine_version", "game_version",
};

std::string hex32(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Reads up to buf.size() bytes at `offset`, fewer when the file ends first.
Result<std::size_t, IoError> read_at_most(const DatFile& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
    if (auto m = file.mapped(); !m.empty()) {
        const std::size_t n = offset < m.size() ? std::min<std::uint64_t>(buf.size(), m.size() - offset) : 0;
        std::memcpy(buf.data(), m.data() + offset, n);
        return n;
    }
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::pread(file.fd(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(IoError::from_errno(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

DatError out_of_memory(std::uint64_t bytes) {
    return IoError::custom(IoErrorKind::OutOfMemory, "cannot allocate " + std::to_string(bytes) + " bytes");
}

}  // namespace

// ---- header ----

Result<DatHeader, ReadError> DatHeader::unpack(RecordCursor& reader) {
    DatHeader h;
    std::uint32_t* fields[] = {
        &h.magic, &h.block_size, &h.file_size, &h.dataset, &h.subset, &h.free_head, &h.free_tail,
        &h.free_count, &h.root_offset, &h.new_lru, &h.old_lru, &h.use_lru, &h.master_map_id,
        &h.engine_version, &h.game_version,
    };
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        BRENVOLD_TRY(*fields[i], read_field_u32(reader, kHeaderFields[i], "DatHeader"));
    }
    BRENVOLD_TRY(auto version, read_field_bytes(reader, 16, "version_string", "DatHeader"));
    std::copy(version.begin(), version.end(), h.version_string.begin());
    BRENVOLD_TRY(h.version_minor, read_field_u32(reader, "version_minor", "DatHeader"));
    return h;
}

std::array<std::uint8_t, kHeaderSize> DatHeader::pack() const {
    std::array<std::uint8_t, kHeaderSize> out{};
    const std::uint32_t fields[] = {
        magic, block_size, file_size, dataset, subset, free_head, free_tail, free_count,
        root_offset, new_lru, old_lru, use_lru, master_map_id, engine_version, game_version,
    };
    std::memcpy(out.data(), fields, sizeof fields);
    std::memcpy(out.data() + 60, version_string.data(), 16);
    std::memcpy(out.data() + 76, &version_minor, 4);
    return out;
}

Result<DatFileEntry, ReadError> DatFileEntry::unpack(RecordCursor& reader) {
    DatFileEntry e;
    BRENVOLD_TRY(e.bit_flags, read_field_u32(reader, "bit_flags", "DatFileEntry"));
    BRENVOLD_TRY(e.id, read_field_u32(reader, "id", "DatFileEntry"));
    BRENVOLD_TRY(e.offset, read_field_u32(reader, "offset", "DatFileEntry"));
    BRENVOLD_TRY(e.size, read_field_u32(reader, "size", "DatFileEntry"));
    BRENVOLD_TRY(e.timestamp, read_field_u32(reader, "timestamp", "DatFileEntry"));
    BRENVOLD_TRY(e.version, read_field_u32(reader, "version", "DatFileEntry"));
    return e;
}

// ---- open ----

Result<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path, OpenOptions options) {
    auto file = DatFile::open_read_only(path, options.io_mode == IoMode::Mmap);
    if (!file) return unexpected(DatError(DatError::PathError{path, std::move(file).error()}));

    // The header is read as far as the file goes; a short file then fails at the first field
    // that lies beyond its end, with that field's context.
    std::array<std::uint8_t, kHeaderSize> raw{};
    auto got = read_at_most(*file, raw, kHeaderOffset);
    if (!got) {
        // An operating-system error (a directory, an I/O failure) fails the first field.
        return unexpected(DatError(
            ReadError::with_field_context(ReadError{std::move(got).error(), std::nullopt}, "magic", "DatHeader")));
    }
    RecordCursor cursor(std::span<const std::uint8_t>(raw.data(), *got));
    auto header = DatHeader::unpack(cursor);
    if (!header) return unexpected(DatError(std::move(header).error()));

    DatDatabase db(*header, std::move(file).value());
    BRENVOLD_TRY_VOID(db.read_directory());
    return db;
}

// ---- block chains ----

namespace {

// Per-call reads go through a window of this size: when a chain's blocks follow one another in
// the file, one positional read covers many blocks (their links and payloads) instead of two
// reads per block.
constexpr std::size_t kWindowSize = 256 * 1024;
// A scan over every file reads the archive in stretches of this size, the next one on a helper
// thread while the current one is worked through, and keeps this much of the previous stretch:
// the blocks of a chain that is not consecutive usually lie near its first block.
constexpr std::size_t kScanStretch = 1024 * 1024;
constexpr std::size_t kScanKeep = 64 * 1024;
// When a long chain runs into the next stretch, the window keeps what lies after the scan's
// position, up to this much, for the files that follow.
constexpr std::size_t kScanKeepMost = 1024 * 1024;
// How much the side window of a scan takes in before and after a block away from the stretch.
constexpr std::size_t kSideKeep = 64 * 1024;
// A scan sorts files by their first block at this granularity (4 KiB).
constexpr unsigned kScanBucketShift = 12;

std::uint32_t load_u32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A copy of `length` archive bytes from `start`, in a buffer of `capacity` bytes.
struct Window {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
    std::uint64_t start = 0;
    std::size_t length = 0;

    const std::uint8_t* find(std::uint64_t at, std::size_t n) const noexcept {
        if (at < start) return nullptr;
        const std::uint64_t rel = at - start;
        if (rel > length || n > length - rel) return nullptr;
        return bytes + rel;
    }
};

// The buffer of the per-call window (and of the directory walk's), one per thread.
thread_local std::unique_ptr<std::uint8_t[]> tls_window_bytes;
std::uint8_t* thread_window() {
    if (!tls_window_bytes) tls_window_bytes.reset(new std::uint8_t[kWindowSize]);
    return tls_window_bytes.get();
}

// A large buffer taken from the kernel (on huge pages where it can be), so that a scan does not
// pay a page fault for every 4 KiB of it.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t size) : bytes_(static_cast<std::uint8_t*>(detail::allocate_pages_zeroed(size))), size_(size) {
        if (!bytes_) throw std::bad_alloc();
    }
    PageBuffer(PageBuffer&& o) noexcept : bytes_(std::exchange(o.bytes_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    PageBuffer& operator=(PageBuffer&& o) noexcept {
        std::swap(bytes_, o.bytes_);
        std::swap(size_, o.size_);
        return *this;
    }
    ~PageBuffer() { detail::free_pages(bytes_, size_); }
    std::uint8_t* get() const noexcept { return bytes_; }
    explicit operator bool() const noexcept { return bytes_ != nullptr; }

private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// The main window of a scan: stretches of the archive read one after another into a ring of
// buffers, by a helper thread that keeps a few stretches ahead of the caller. Without the helper
// (it could not be started) every stretch is read when it is needed.
class ScanStream {
public:
    explicit ScanStream(const DatFile& file) : file_(file) {
        for (auto& slot : slots_) slot.buffer = PageBuffer(kScanKeepMost + kScanStretch);
    }
    ScanStream(const ScanStream&) = delete;
    ScanStream& operator=(const ScanStream&) = delete;
    ~ScanStream() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    const Window& window() const noexcept { return window_; }
    // The scan has reached the files whose first blocks lie from `at` on.
    void advance_to(std::uint64_t at) noexcept { position_ = at; }
    // Whether the n bytes at `at` lie in the stretches the helper reads ahead.
    bool coming(std::uint64_t at, std::size_t n) const noexcept {
        const std::uint64_t end = window_.start + window_.length;
        return worker_.joinable() && window_.length > 0 && at >= end && n <= kScanStretch &&
               at + n <= file_.length() && at + n <= end + (kSlots - 1) * std::uint64_t{kScanStretch};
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
    bool advance(std::uint64_t at, std::size_t n) {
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
    Result<const std::uint8_t*, DatError> restart(std::uint64_t at, std::size_t n) {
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
        if (at - back < file_.length()) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, file_.length() - (at - back)));
        len = std::max<std::size_t>(len, back + n);
        std::uint8_t* base = slots_[current_].buffer.get();
        window_ = Window{base, kScanKeepMost + kScanStretch, 0, 0};
        auto r = read_exact_at_compat(file_, std::span<std::uint8_t>(base, len), at - back);
        if (!r) return unexpected(DatError(std::move(r).error()));
        window_ = Window{base, kScanKeepMost + kScanStretch, at - back, len};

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
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] {
                return quit_ || (slots_[fill_at_].state == State::Free && fill_at_ != current_ &&
                                 next_from_ < file_.length());
            });
            if (quit_) return;
            Slot& s = slots_[fill_at_];
            const std::uint64_t from = next_from_;
            const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kScanStretch, file_.length() - from));
            const std::uint64_t generation = generation_;
            s.state = State::Reading;
            reading_ = true;
            lock.unlock();
            const bool ok = static_cast<bool>(
                read_exact_at_compat(file_, std::span<std::uint8_t>(s.buffer.get() + kScanKeepMost, len), from));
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

    const DatFile& file_;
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
    ChainReader(const DatFile& file, Window main) noexcept
        : file_(file), mapped_(file.mapped()), main_(main), direct_above_(main.capacity / 2) {}
    // A scan: the main window is the stream's, moved at the first block of each chain; other
    // blocks that lie outside it go through the side window.
    ChainReader(const DatFile& file, ScanStream* stream, Window side) noexcept
        : file_(file),
          mapped_(file.mapped()),
          side_(side),
          stream_(stream),
          direct_above_(std::min(kScanStretch, side.capacity) / 2) {}

    std::uint64_t file_length() const noexcept { return file_.length(); }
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
        if (!mapped_.empty()) return unexpected(DatError(IoError::fill_whole_buffer()));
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
            auto r = read_exact_at_compat(file_, std::span<std::uint8_t>(out, n), at);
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
        if (from >= file_.length()) return;
        const std::size_t len = static_cast<std::size_t>(std::min(to, file_.length()) - from);
        main_.length = 0;
        if (read_exact_at_compat(file_, std::span<std::uint8_t>(main_.bytes, len), from)) {
            main_.start = from;
            main_.length = len;
        }
    }

private:
    // Refills `w` from `from`: at least `need` bytes, up to `want` within the file and the buffer.
    Result<const std::uint8_t*, DatError> refill(Window& w, std::uint64_t from, std::size_t need, std::uint64_t want,
                                                 std::size_t skip) {
        std::size_t len = static_cast<std::size_t>(std::clamp<std::uint64_t>(want, need, w.capacity));
        if (from < file_.length()) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, file_.length() - from));
        len = std::max(len, need);
        bytes_read_ += len;
        w.length = 0;
        auto r = read_exact_at_compat(file_, std::span<std::uint8_t>(w.bytes, len), from);
        if (!r) return unexpected(DatError(std::move(r).error()));
        w.start = from;
        w.length = len;
        return w.bytes + skip;
    }

    const DatFile& file_;
    std::span<const std::uint8_t> mapped_;
    Window main_;
    Window side_;
    ScanStream* stream_ = nullptr;
    std::size_t direct_above_;  // larger pieces are read straight into the caller's buffer
    std::uint64_t bytes_read_ = 0;
};

// What a chain may read beyond what it needs: every chain may read ahead this much at first.
constexpr std::uint64_t kChainBudget = 128 * 1024;
// Blocks read around a block of a chain that has jumped (half before it, half after).
constexpr std::uint64_t kAroundBlocks = 128;

// Follows the chain at `offset` for `size` bytes into `out`, or, with no `out` (a dry walk),
// only checks that it can be followed, and fails with Corruption when it loops.
//
// Reads ahead are budgeted: besides its first window, a chain may read kChainBudget plus four
// times the bytes it has used, so that a chain whose blocks hop back and forth across
// the file reads a bounded multiple of its own blocks, not a window per block, while one laid
// block after block reads ahead in full.
Result<void, DatError> walk_chain(ChainReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                  std::uint32_t size, std::uint8_t* out) {
    const std::size_t payload = block_size > 4 ? block_size - 4 : 0;
    const std::uint64_t length = reader.file_length();
    std::size_t filled = 0;
    // Copies n archive bytes at `at` to the output; a dry walk only checks that they are there.
    auto take = [&](std::uint64_t at, std::size_t n, const ReadAhead& ahead) -> Result<void, DatError> {
        if (!out) {
            if (at > length || n > length - at) return unexpected(DatError(IoError::fill_whole_buffer()));
        } else {
            BRENVOLD_TRY_VOID(reader.copy(at, n, ahead, out + filled));
        }
        filled += n;
        return {};
    };

    std::unordered_set<std::uint64_t> visited;  // dry walks only: a block seen twice means a loop
    std::uint64_t current = offset;  // 64-bit: an address near 4 GiB plus 4 does not wrap
    std::size_t remaining = size;
    std::uint64_t previous = 0;
    std::uint64_t blocks = 0;
    const std::uint64_t budget = kChainBudget;
    std::uint64_t read_at_start = reader.bytes_read();
    while (remaining > 0) {
        if (!out && !visited.insert(current).second) {
            return unexpected(DatError(DatError::Corruption{"the block chain at " + hex32(offset) +
                                                            " loops back to the block at " + hex32(current)}));
        }
        // Bytes the rest of the chain spans if its blocks are consecutive.
        const std::uint64_t consecutive =
            payload ? (remaining + payload - 1) / payload * std::uint64_t{block_size} + 4 : remaining + 4;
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
            BRENVOLD_TRY(link_bytes, reader.view(current, 4, ahead, blocks == 0));
        }
        // The first block's read (a window ahead, as far as a consecutive chain would go) is
        // not charged: the budget is for what the chain reads once it has left its first place.
        if (blocks++ == 0) read_at_start = reader.bytes_read();
        std::uint32_t next;
        std::memcpy(&next, link_bytes, 4);
        if (next == 0) {
            // The last block: everything still missing follows its link word in one piece.
            return take(current + 4, remaining,
                        ReadAhead{remaining, std::max<std::uint64_t>(ahead.allowed, remaining), false, true, 0});
        }
        if (payload == 0) {
            return unexpected(DatError(DatError::Corruption{
                "block size " + std::to_string(block_size) + " leaves no room for payload, yet the block at " +
                hex32(current) + " links to " + hex32(next)}));
        }
        const std::size_t to_read = std::min(remaining, payload);
        ReadAhead payload_ahead = ahead;
        payload_ahead.jumped = false;  // the payload follows its link word
        payload_ahead.in_sequence = true;
        BRENVOLD_TRY_VOID(take(current + 4, to_read, payload_ahead));
        remaining -= to_read;
        previous = current;
        current = next;
    }
    return {};
}

// The stored bytes of one chain into `out` (size bytes). A chain can supply more bytes than the
// file holds only by visiting a block again: such a size is never allocated, the chain is
// followed without storing, which ends either with the read error of a block past the end or,
// once it loops, with Corruption.
Result<void, DatError> read_chain(ChainReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                  std::uint32_t size, std::uint8_t* out) {
    if (size > reader.file_length()) {
        BRENVOLD_TRY_VOID(walk_chain(reader, block_size, offset, size, nullptr));
        return unexpected(DatError(DatError::Corruption{"stored size " + std::to_string(size) + " at offset " +
                                                        hex32(offset) + " exceeds the archive's length " +
                                                        std::to_string(reader.file_length())}));
    }
    return walk_chain(reader, block_size, offset, size, out);
}

// The chain's bytes into `out` when every block of it is already at hand (in the window or the
// mapping), without a read; false when a block is not, and the general path has to decide.
bool copy_chain_at_hand(const ChainReader& reader, std::uint32_t block_size, std::uint32_t offset, std::uint32_t size,
                        std::uint8_t* out) {
    const std::size_t payload = block_size - 4;
    std::uint64_t current = offset;
    std::size_t remaining = size;
    for (;;) {
        const std::uint8_t* link = reader.peek(current, 4);
        if (!link) return false;
        const std::uint32_t next = load_u32(link);
        const std::size_t take = next == 0 ? remaining : std::min(remaining, payload);
        const std::uint8_t* bytes = reader.peek(current + 4, take);
        if (!bytes) return false;
        std::memcpy(out, bytes, take);
        out += take;
        remaining -= take;
        if (remaining == 0) return true;
        current = next;
    }
}

// Resizes without clearing first, so that a reused buffer is not zero-filled again.
Result<void, DatError> size_buffer(std::vector<std::uint8_t>& out, std::uint32_t size) {
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        out.clear();
        return unexpected(out_of_memory(size));
    }
    return {};
}

// Node offsets met by the directory walk, open-addressed with the per-process seed (0 is never a
// node, so it marks a free slot).
class OffsetSet {
public:
    bool insert(std::uint32_t v) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = detail::SeededIdHash{}(v) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == v) return false;
            if (slots_[i] == 0) {
                slots_[i] = v;
                ++count_;
                return true;
            }
        }
    }

private:
    void grow() {
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : 2 * old.size(), 0);
        count_ = 0;
        for (std::uint32_t v : old) {
            if (v != 0) insert(v);
        }
    }
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace

// ---- directory ----

Result<void, DatError> DatDatabase::read_directory() {
    try {
        BRENVOLD_TRY_VOID(read_node(header.root_offset));
        files.index_appended();
        return {};
    } catch (const std::bad_alloc&) {
        return unexpected(out_of_memory(files.size() * sizeof(FileMap::value_type)));
    }
}

// Walks the subtree at `offset` depth first, pre-order: a node's entries enter the map before its
// children are read, children in branch order, so the last occurrence of an id wins. The walk is
// iterative (no recursion depth to exhaust) and refuses a node reached twice, so a directory whose
// branches loop ends with an error. Entries are appended unindexed and indexed once at the end.
Result<void, DatError> DatDatabase::read_node(std::uint32_t offset) {
    if (offset == 0) return {};
    ChainReader reader(file, Window{file.mapped().empty() ? thread_window() : nullptr, kWindowSize});
    const std::uint32_t block_size = header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    // Bytes a node's chain spans when its blocks are consecutive.
    const std::uint64_t node_span =
        payload ? (kNodeSize + payload - 1) / payload * std::uint64_t{block_size} + 4 : kNodeSize + 4;

    std::vector<std::uint32_t> pending{offset};
    OffsetSet visited;
    std::uint64_t nodes_read = 0;
    std::array<std::uint8_t, kNodeSize> node;
    std::array<DatFileEntry, kNodeMaxEntries> entries;
    while (!pending.empty()) {
        const std::uint32_t at = pending.back();
        pending.pop_back();
        if (!visited.insert(at)) {
            return unexpected(DatError(DatError::Corruption{
                "directory node at offset " + hex32(at) + " is reached twice: the directory tree loops"}));
        }
        BRENVOLD_TRY_VOID(read_chain(reader, block_size, at, kNodeSize, node.data()));
        // Nodes of a sound directory hold 1716 bytes each of blocks of their own; more nodes than
        // that leaves room for share blocks, and the walk could go on for a very long time.
        if (++nodes_read * kNodeSize > file.length()) {
            return unexpected(DatError(DatError::Corruption{
                "the directory has more nodes (" + std::to_string(nodes_read) +
                ") than an archive of " + std::to_string(file.length()) + " bytes has room for"}));
        }
        std::array<std::uint32_t, kNodeBranches> branches;
        std::memcpy(branches.data(), node.data(), sizeof branches);
        const std::uint32_t entry_count = load_u32(node.data() + 4 * kNodeBranches);
        if (entry_count <= kNodeMaxEntries) {
            // All counted entries lie within the node: no field can run short.
            const std::uint8_t* p = node.data() + 4 * kNodeBranches + 4;
            static_assert(sizeof(DatFileEntry) == kEntrySize);
            std::memcpy(entries.data(), p, std::size_t{entry_count} * kEntrySize);
            files.append_unindexed(entries.data(), entry_count);
        } else {
            // The entry after the 61st runs past the node: read field by field for its error.
            RecordCursor cursor(node);
            cursor.skip(4 * kNodeBranches + 4);
            for (std::uint32_t i = 0; i < entry_count; ++i) {
                BRENVOLD_TRY(const DatFileEntry entry, DatFileEntry::unpack(cursor));
                files.append_unindexed(&entry, 1);
            }
        }
        if (branches[0] == 0) continue;  // a leaf: its other branches are never looked at
        const std::uint32_t last = std::min<std::uint32_t>(entry_count, kNodeBranches - 1);
        std::uint32_t lo = 0xFFFFFFFFu, hi = 0, children = 0;
        for (std::uint32_t i = last + 1; i-- > 0;) {
            if (branches[i] == 0) continue;
            pending.push_back(branches[i]);
            lo = std::min(lo, branches[i]);
            hi = std::max(hi, branches[i]);
            ++children;
        }
        // Children stored close together (as a writer lays a node's leaves) are read with one
        // read; children spread further apart are read one by one.
        if (std::uint64_t{hi} - lo + node_span <= 4 * children * node_span) reader.prefetch(lo, std::uint64_t{hi} + node_span);
    }
    return {};
}

// ---- reading chains ----

Result<std::vector<std::uint8_t>, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
    std::vector<std::uint8_t> out;
    BRENVOLD_TRY_VOID(read_file_data_into(offset, size, out));
    return out;
}

Result<void, DatError> DatDatabase::read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                                        std::vector<std::uint8_t>& out) const {
    if (size == 0) {
        out.clear();
        return {};
    }
    if (size <= file.length()) BRENVOLD_TRY_VOID(size_buffer(out, size));
    ChainReader reader(file, Window{file.mapped().empty() ? thread_window() : nullptr, kWindowSize});
    auto r = read_chain(reader, header.block_size, offset, size, out.data());
    if (!r) out.clear();
    return r;
}

void DatDatabase::for_each_stored(const StoredVisitor& visit) const {
    const std::size_t n = files.size();
    if (n == 0) return;
    const FileMap::value_type* items = files.items_;

    // The entries by their first block, to 4 KiB: a counting sort into a copy, so that the scan
    // walks both the entries and the archive forwards. Without memory for it, the map's order.
    PageBuffer sorted_bytes;
    const DatFileEntry* sorted = nullptr;
    try {
        const std::uint64_t last_bucket = (file.length() >> kScanBucketShift) + 1;
        auto bucket_of = [&](std::uint32_t offset) {
            return static_cast<std::size_t>(std::min<std::uint64_t>(offset >> kScanBucketShift, last_bucket));
        };
        const std::size_t buckets = static_cast<std::size_t>(last_bucket) + 2;
        PageBuffer starts_bytes(buckets * sizeof(std::uint32_t));
        auto* starts = reinterpret_cast<std::uint32_t*>(starts_bytes.get());
        for (std::size_t i = 0; i < n; ++i) ++starts[bucket_of(items[i].second.offset) + 1];
        for (std::size_t b = 1; b < buckets; ++b) starts[b] += starts[b - 1];
        sorted_bytes = PageBuffer(n * sizeof(DatFileEntry));
        auto* out = reinterpret_cast<DatFileEntry*>(sorted_bytes.get());
        for (std::size_t i = 0; i < n; ++i) out[starts[bucket_of(items[i].second.offset)]++] = items[i].second;
        sorted = out;
    } catch (const std::bad_alloc&) {
        sorted = nullptr;
    }
    auto entry_at = [&](std::size_t k) -> const DatFileEntry& { return sorted ? sorted[k] : items[k].second; };

    std::unique_ptr<ScanStream> stream;
    PageBuffer side_bytes;
    if (file.mapped().empty()) {
        try {
            stream = std::make_unique<ScanStream>(file);
            side_bytes = PageBuffer(kWindowSize);
        } catch (const std::bad_alloc&) {
            // Without its buffers the scan cannot read; each file reports it.
            const DatError error = out_of_memory(2 * (kScanKeepMost + kScanStretch) + kWindowSize);
            for (std::size_t k = 0; k < n; ++k) {
                if (!visit(entry_at(k), unexpected(error))) return;
            }
            return;
        }
    }
    ChainReader reader(file, stream.get(), Window{side_bytes.get(), side_bytes ? kWindowSize : 0});
    const std::uint32_t block_size = header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    std::vector<std::uint8_t> buffer;
    // One result, kept holding a value, is pointed at each file's bytes in turn.
    Result<std::span<const std::uint8_t>, DatError> ok{std::span<const std::uint8_t>()};
    // The first bytes of the files a little ahead are fetched early: the page cache's pages are
    // not contiguous in memory, so the processor's own prefetching stops at every page.
    constexpr std::size_t kPrefetchAhead = 32;
    for (std::size_t k = 0; k < n; ++k) {
        if (k + kPrefetchAhead < n) {
            if (const std::uint8_t* p = reader.peek(entry_at(k + kPrefetchAhead).offset, 64)) __builtin_prefetch(p);
        }
        const DatFileEntry& e = entry_at(k);
        if (stream) stream->advance_to(std::uint64_t{e.offset} >> kScanBucketShift << kScanBucketShift);
        if (e.size == 0) {
            *ok = std::span<const std::uint8_t>();
            if (!visit(e, ok)) return;
            continue;
        }
        if (e.size <= file.length()) {
            const std::uint8_t* link = reader.peek(e.offset, 4);
            if (!link) {
                const std::uint64_t span = payload ? (e.size + payload - 1) / payload * std::uint64_t{block_size} + 4 : e.size + 4;
                auto got = reader.view(e.offset, 4, ReadAhead{span, std::max(span, kChainBudget), false}, true);
                link = got ? *got : nullptr;
            }
            if (link && load_u32(link) == 0) {
                // A chain whose first block is its last holds its bytes in one piece: they are
                // handed over where they lie, without a copy.
                if (const std::uint8_t* p = reader.peek(std::uint64_t{e.offset} + 4, e.size)) {
                    *ok = std::span<const std::uint8_t>(p, e.size);
                    if (!visit(e, ok)) return;
                    continue;
                }
            } else if (link && payload && buffer.size() >= e.size &&
                       copy_chain_at_hand(reader, block_size, e.offset, e.size, buffer.data())) {
                *ok = std::span<const std::uint8_t>(buffer.data(), e.size);
                if (!visit(e, ok)) return;
                continue;
            }
        }
        Result<void, DatError> r;
        try {
            // The buffer only grows: a smaller file does not pay for clearing it.
            if (e.size <= file.length() && buffer.size() < e.size) r = size_buffer(buffer, e.size);
            if (r) r = read_chain(reader, block_size, e.offset, e.size, buffer.data());
        } catch (const std::bad_alloc&) {
            r = unexpected(out_of_memory(e.size));
        }
        bool go_on;
        if (r) {
            *ok = std::span<const std::uint8_t>(buffer.data(), e.size);
            go_on = visit(e, ok);
        } else {
            go_on = visit(e, unexpected(std::move(r).error()));
        }
        if (!go_on) return;
    }
}

// ---- retrieval ----

Result<std::vector<std::uint8_t>, DatError> DatDatabase::get_file(std::uint32_t id) const {
    const auto it = files.find(id);
    if (it == files.end()) return unexpected(DatError(DatError::NotFound{id}));
    const DatFileEntry& entry = it->second;
    BRENVOLD_TRY(std::vector<std::uint8_t> stored, read_file_data(entry.offset, entry.size));
    if (!entry.is_compressed()) return stored;
    try {
        return decompress_lrs(stored);
    } catch (const std::bad_alloc&) {
        return unexpected(out_of_memory(stored.size()));
    }
}

}  // namespace brenvold_dat
