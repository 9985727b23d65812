// The writing side: the LZ compressor and the in-memory archive builder.
#include "brenvold_dat/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace brenvold_dat {

namespace {

// A broken invariant of the writer's own (never a caller's input): stops the process.
[[noreturn]] void broken_invariant(const char* what) noexcept {
    std::fprintf(stderr, "brenvold_dat::ArchiveWriter: %s\n", what);
    std::abort();
}

DatError out_of_memory() { return IoError::custom(IoErrorKind::OutOfMemory, "out of memory"); }

// An image that would end at `end`, past the format's 32-bit addresses.
DatError past_addresses(std::uint64_t end) {
    return DatError::Other{"the archive would grow past the format's 4 GiB of block addresses (" +
                           std::to_string(end) + " bytes)"};
}

// ---------------------------------------------------------------------------------------------
// Compressor

constexpr std::size_t kWindow = 4095;  // the largest distance a back-reference can encode
constexpr std::size_t kMinMatch = 2;
constexpr std::size_t kMaxMatch = 17;
constexpr unsigned kHashBits = 15;
constexpr std::size_t kRing = 4096;  // > kWindow, so a chain link is never reused while in reach
constexpr int kMaxChainSteps = 32;
constexpr std::int32_t kNone = -1;

// splitmix64: the next value of a small deterministic generator whose whole state is `state`
// (the scattered blocks' shuffle: the same archive from the same input on every machine).
constexpr std::uint64_t splitmix64(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct Match {
    std::size_t length = 0;
    std::size_t distance = 0;
};

// Greedy matcher with one step of lazy evaluation. Three-byte prefixes are hashed into chains
// (the ring of previous positions only needs to span the window); two-byte matches, which the
// format allows and which still save a bit over two literals, come from a table of the last
// position of every two-byte prefix.
class Matcher {
public:
    explicit Matcher(std::span<const std::uint8_t> in)
        : in_(in), head3_(std::size_t{1} << kHashBits, kNone), head2_(std::size_t{1} << 16, kNone),
          prev_(kRing, kNone) {}

    // Records every position below `end` that is not yet recorded. Positions are recorded in
    // increasing order and each exactly once, which keeps the chains strictly descending.
    void insert_until(std::size_t end) noexcept {
        const std::size_t n = in_.size();
        for (; next_insert_ < end; ++next_insert_) {
            const std::size_t p = next_insert_;
            if (p + 3 <= n) {
                const std::uint32_t h = hash3(p);
                prev_[p % kRing] = head3_[h];
                head3_[h] = static_cast<std::int32_t>(p);
            }
            if (p + 2 <= n) head2_[pair_at(p)] = static_cast<std::int32_t>(p);
        }
    }

    // The longest match for `pos`, where every position before `pos` (and none after) is recorded.
    Match find(std::size_t pos) const noexcept {
        Match best;
        const std::size_t n = in_.size();
        if (pos + kMinMatch > n) return best;
        const std::size_t limit = std::min(kMaxMatch, n - pos);
        if (pos + 3 <= n) {
            std::int32_t cand = head3_[hash3(pos)];
            for (int steps = kMaxChainSteps; cand != kNone && steps > 0; --steps) {
                const std::size_t c = static_cast<std::size_t>(cand);
                if (pos - c > kWindow) break;
                const std::size_t len = match_length(c, pos, limit);
                if (len > best.length) {
                    best = {len, pos - c};
                    if (len == limit) return best;
                }
                cand = prev_[c % kRing];
            }
        }
        if (best.length < 3) {
            const std::int32_t cand = head2_[pair_at(pos)];
            if (cand != kNone && pos - static_cast<std::size_t>(cand) <= kWindow) {
                const std::size_t c = static_cast<std::size_t>(cand);
                const std::size_t len = match_length(c, pos, limit);
                if (len > best.length) best = {len, pos - c};
            }
        }
        if (best.length < kMinMatch) best = {};
        return best;
    }

private:
    std::uint32_t hash3(std::size_t p) const noexcept {
        const std::uint32_t v = (std::uint32_t{in_[p]} << 16) | (std::uint32_t{in_[p + 1]} << 8) | in_[p + 2];
        return (v * 2654435761u) >> (32 - kHashBits);
    }
    std::uint32_t pair_at(std::size_t p) const noexcept {
        return (std::uint32_t{in_[p]} << 8) | in_[p + 1];
    }
    // Comparing against the input (not the output) is what makes overlapping matches valid: the
    // decoder copies byte by byte, so a distance below the length repeats the same bytes.
    std::size_t match_length(std::size_t from, std::size_t pos, std::size_t limit) const noexcept {
        std::size_t len = 0;
        while (len < limit && in_[from + len] == in_[pos + len]) ++len;
        return len;
    }

    std::span<const std::uint8_t> in_;
    std::vector<std::int32_t> head3_;
    std::vector<std::int32_t> head2_;
    std::vector<std::int32_t> prev_;
    std::size_t next_insert_ = 0;
};

// Appends tokens with their control bytes: each control byte is written as 0 and its bits are
// set as back-references follow, most significant bit first.
class TokenWriter {
public:
    explicit TokenWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void literal(std::uint8_t byte) {
        next_bit(false);
        out_.push_back(byte);
    }
    void reference(std::size_t distance, std::size_t length) {
        next_bit(true);
        const std::size_t len_code = length - kMinMatch;
        out_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
        out_.push_back(static_cast<std::uint8_t>(((distance >> 8) << 4) | len_code));
    }

private:
    void next_bit(bool is_reference) {
        if (bit_ == 0) {
            control_at_ = out_.size();
            out_.push_back(0);
            bit_ = 0x80;
        }
        if (is_reference) out_[control_at_] |= bit_;
        bit_ >>= 1;
    }

    std::vector<std::uint8_t>& out_;
    std::size_t control_at_ = 0;
    std::uint8_t bit_ = 0;
};

}  // namespace

namespace {

// How many bytes `a` and `b` have in common from the start, at least `known` and at most `limit`.
std::size_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t known, std::size_t limit) noexcept {
    std::size_t len = known;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: the first that differs is the lowest set byte of the XOR.
        for (; len + 8 <= limit; len += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a + len, 8);
            std::memcpy(&y, b + len, 8);
            if (x != y) return len + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
        }
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

// Greedy, with one candidate per position: the last position whose first three bytes hashed
// alike. The table is sized to the input, so that small files do not pay for clearing a large
// one. Tokens go straight into `out`, already sized for the worst case (all literals); the
// caller trims it to `returned` bytes.
std::size_t compress_fast(std::span<const std::uint8_t> in, std::uint8_t* out) {
    const std::size_t n = in.size();
    const std::uint8_t* src = in.data();
    unsigned bits = 8;
    while (bits < 14 && (std::size_t{1} << bits) < n) ++bits;
    // One table per thread, refilled for each input: no allocation per file.
    thread_local std::vector<std::int32_t> table_memory;
    table_memory.assign(std::size_t{1} << bits, kNone);
    // A plain pointer: the output bytes written below could alias anything, and the vector's
    // own pointer would be loaded again after each of them.
    std::int32_t* const table = table_memory.data();
    auto load32 = [&](std::size_t p) {
        std::uint32_t v;
        std::memcpy(&v, src + p, 4);
        return v;
    };
    // Three bytes, read as four where a fourth byte exists (the loop below keeps to that).
    auto hash = [&](std::uint32_t v) { return ((v & 0xFFFFFFu) * 2654435761u) >> (32 - bits); };

    std::uint8_t* o = out;
    std::uint8_t* control = nullptr;
    unsigned bit = 0;
    auto next_bit = [&](bool reference) {
        if (bit == 0) {
            control = o++;
            *control = 0;
            bit = 0x80;
        }
        if (reference) *control |= static_cast<std::uint8_t>(bit);
        bit >>= 1;
    };

    std::size_t pos = 0;
    while (pos + 4 <= n) {
        const std::uint32_t v = load32(pos);
        const std::uint32_t h = hash(v);
        const std::int32_t cand = table[h];
        table[h] = static_cast<std::int32_t>(pos);
        if (cand != kNone && pos - static_cast<std::size_t>(cand) <= kWindow &&
            ((load32(static_cast<std::size_t>(cand)) ^ v) & 0xFFFFFFu) == 0) {
            const std::size_t c = static_cast<std::size_t>(cand);
            const std::size_t limit = std::min(kMaxMatch, n - pos);
            const std::size_t len = common_length(src + c, src + pos, 3, limit);
            next_bit(true);
            const std::size_t distance = pos - c;
            *o++ = static_cast<std::uint8_t>(distance & 0xFF);
            *o++ = static_cast<std::uint8_t>(((distance >> 8) << 4) | (len - kMinMatch));
            // The match's last two positions become candidates too. Recording every position inside
            // it measured no faster and a little larger: it overwrites older candidates that still match.
            const std::size_t end = pos + len;
            for (std::size_t p = end - 2; p < end && p + 4 <= n; ++p) table[hash(load32(p))] = static_cast<std::int32_t>(p);
            pos = end;
            continue;
        }
        next_bit(false);
        *o++ = src[pos++];
    }
    for (; pos < n; ++pos) {
        next_bit(false);
        *o++ = src[pos];
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace

// Worst case: every byte a literal, plus one control byte per eight of them.
std::size_t compress_lrs_bound(std::size_t size) noexcept { return 4 + size + size / 8 + 1; }

std::size_t compress_lrs_into(std::span<const std::uint8_t> content, std::span<std::uint8_t> out,
                              CompressEffort effort) {
    if (out.size() < compress_lrs_bound(content.size())) return 0;
    if (effort == CompressEffort::Fast) {
        // The declared size is 32 bits wide; archives cannot hold larger contents anyway.
        store_le32(out.data(), static_cast<std::uint32_t>(content.size()));
        return content.empty() ? 4 : 4 + compress_fast(content, out.data() + 4);
    }
    const std::vector<std::uint8_t> packed = compress_lrs(content, effort);
    std::memcpy(out.data(), packed.data(), packed.size());
    return packed.size();
}

std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> content, CompressEffort effort) {
    const std::size_t n = content.size();
    std::vector<std::uint8_t> out;
    out.reserve(compress_lrs_bound(n));
    out.resize(4);
    // The declared size is 32 bits wide; archives cannot hold larger contents anyway.
    store_le32(out.data(), static_cast<std::uint32_t>(n));
    if (n == 0) return out;
    if (effort == CompressEffort::Fast) {
        out.resize(compress_lrs_bound(n));
        out.resize(4 + compress_fast(content, out.data() + 4));
        return out;
    }

    Matcher matcher(content);
    TokenWriter tokens(out);
    std::size_t pos = 0;
    Match cur = matcher.find(0);
    while (pos < n) {
        if (cur.length == 0) {
            tokens.literal(content[pos]);
            matcher.insert_until(++pos);
            if (pos < n) cur = matcher.find(pos);
            continue;
        }
        // Lazy step: a longer match one byte later is worth a literal now.
        if (cur.length < kMaxMatch && pos + 1 < n) {
            matcher.insert_until(pos + 1);
            const Match next = matcher.find(pos + 1);
            if (next.length > cur.length) {
                tokens.literal(content[pos]);
                ++pos;
                cur = next;
                continue;
            }
        }
        tokens.reference(cur.distance, cur.length);
        pos += cur.length;
        matcher.insert_until(pos);
        if (pos < n) cur = matcher.find(pos);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Archive writer

namespace {

constexpr std::uint64_t kHeaderAreaEnd = kHeaderOffset + kHeaderSize;  // 400
// Scattered chains draw their blocks from pools of this many fresh blocks, taken in a shuffled
// order, so one chain's links jump back and forth and consecutive chains interleave.
constexpr std::size_t kScatterPool = 64;
// The image grows in chunks of about this size (rounded to whole blocks).
constexpr std::uint64_t kChunkTarget = std::uint64_t{4} << 20;

std::uint64_t first_block_address(std::uint32_t block_size) noexcept {
    if (block_size == 0) return kHeaderAreaEnd;
    return (kHeaderAreaEnd + block_size - 1) / block_size * block_size;
}


// A directory node as the B-tree lays it: its branches and at most 61 entries.
struct Node {
    std::array<std::uint32_t, kNodeBranches> branches{};
    std::vector<DatFileEntry> entries;
};

std::vector<std::uint8_t> pack_node(const Node& node) {
    std::vector<std::uint8_t> bytes(kNodeSize, 0);
    for (std::size_t i = 0; i < kNodeBranches; ++i) store_le32(bytes.data() + 4 * i, node.branches[i]);
    store_le32(bytes.data() + 4 * kNodeBranches, static_cast<std::uint32_t>(node.entries.size()));
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
        node.entries[i].encode(bytes.data() + 4 * kNodeBranches + 4 + kEntrySize * i);
    }
    return bytes;
}

// Bulk-loads a B-tree over entries already sorted by id. All leaves lie at the same depth and
// no node is empty (except, unavoidably, some leaves when only one entry fits a node).
// Without a writer it only counts the nodes the same layout would store.
class BTreeBuilder {
public:
    // `store` stores a packed node and gives its address; with none, nodes are only counted.
    using StoreNode = std::function<std::uint32_t(std::span<const std::uint8_t>)>;
    BTreeBuilder(StoreNode store, const std::vector<DatFileEntry>& entries,
                 const std::vector<std::uint32_t>& order, std::uint32_t max_per_node)
        : store_(std::move(store)), entries_(entries), order_(order), m_(max_per_node) {}

    std::uint32_t build() { return build_for(order_.size()); }
    std::uint64_t count_nodes(std::uint64_t entry_count) {
        build_for(entry_count);
        return nodes_;
    }

private:
    std::uint32_t build_for(std::uint64_t n) {
        unsigned height = 0;
        while (capacity(height) < n) ++height;
        return build(0, n, height);
    }

    // Most entries a subtree of this height can hold: (m+1)^(height+1) - 1, saturated.
    std::uint64_t capacity(unsigned height) const noexcept {
        std::uint64_t cap = m_;
        for (unsigned i = 0; i < height; ++i) {
            if (cap > (std::numeric_limits<std::uint64_t>::max() - m_) / (m_ + 1)) {
                return std::numeric_limits<std::uint64_t>::max();
            }
            cap = m_ + (m_ + 1) * cap;
        }
        return cap;
    }

    const DatFileEntry& at(std::uint64_t i) const { return entries_[order_[i]]; }

    // Children are stored before their parent, which needs their addresses.
    std::uint32_t build(std::uint64_t first, std::uint64_t count, unsigned height) {
        Node node;
        if (height == 0 || count == 0) {
            if (store_) {
                for (std::uint64_t i = 0; i < count; ++i) node.entries.push_back(at(first + i));
            }
            return store(node);
        }
        // Fewest children whose subtrees can take the entries left after the separators; the
        // entries are then spread evenly, which keeps every child at least as full as a
        // minimal subtree of its height.
        const std::uint64_t child_cap = capacity(height - 1);
        std::uint64_t children = 2;
        while (children < m_ + 1u && (children - 1) + children * child_cap < count) ++children;
        const std::uint64_t separators = std::min<std::uint64_t>(children - 1, count);
        const std::uint64_t in_children = count - separators;
        std::uint64_t next = first;
        for (std::uint64_t c = 0; c < children; ++c) {
            const std::uint64_t share = in_children / children + (c < in_children % children ? 1 : 0);
            node.branches[c] = build(next, share, height - 1);
            next += share;
            if (c < separators) {
                if (store_) node.entries.push_back(at(next));
                ++next;
            }
        }
        return store(node);
    }

    std::uint32_t store(const Node& node) {
        ++nodes_;
        return store_ ? store_(pack_node(node)) : 0;
    }

    StoreNode store_;
    const std::vector<DatFileEntry>& entries_;
    const std::vector<std::uint32_t>& order_;
    std::uint64_t m_;
    std::uint64_t nodes_ = 0;
};

}  // namespace

namespace {

// Writes all of `bytes` at `offset`; 0, or the errno of the failed write.
int pwrite_all(int fd, const std::uint8_t* bytes, std::uint64_t length, std::uint64_t offset) noexcept {
    std::uint64_t done = 0;
    while (done < length) {
        const ::ssize_t n = ::pwrite(fd, bytes + done, static_cast<std::size_t>(length - done),
                                     static_cast<::off_t>(offset + done));
        if (n < 0) {
            if (errno != EINTR) return errno;
            continue;
        }
        if (n == 0) return EIO;  // no progress: never loop on it
        done += static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

// Writes full chunks handed over by the building thread, in the order given, then clears them
// and keeps them for reuse. A few chunks may wait; handing over more waits for room. After a
// failed write the rest are only cleared: the archive is lost anyway, and the error is kept.
class ArchiveWriter::ChunkStreamer {
public:
    ChunkStreamer(int fd, std::uint64_t chunk_size)
        : fd_(fd), chunk_size_(chunk_size), direct_fd_(open_direct(fd, chunk_size)), thread_([this] { run(); }) {}
    ~ChunkStreamer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        thread_.join();
        if (direct_fd_ >= 0) ::close(direct_fd_);
    }
    // Chunks handed over are best aligned to this, so that they can go straight to the disk.
    static constexpr std::size_t kDirectAlign = 4096;
    ChunkStreamer(const ChunkStreamer&) = delete;
    ChunkStreamer& operator=(const ChunkStreamer&) = delete;

    void write(std::size_t index, Chunk chunk) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < kQueued; });
        queue_.emplace_back(index, std::move(chunk));
        lock.unlock();
        work_.notify_one();
    }
    // A written chunk, all zeros again, or null when none is free.
    Chunk spare() {
        std::lock_guard lock(mutex_);
        if (spares_.empty()) return nullptr;
        Chunk chunk = std::move(spares_.back());
        spares_.pop_back();
        return chunk;
    }
    // Waits until every chunk handed over is written.
    void drain() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }
    int error() const noexcept { return error_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t kQueued = 4;

    // A second descriptor of the same file that bypasses the page cache, or -1. The archive is
    // flushed to disk before it is used anyway, so its chunks are written there at once: no copy
    // into the page cache, no memory held by it, and little left for the final flush. Only where
    // every chunk starts and ends on an alignment the disk accepts; else, or where the file
    // system refuses, the chunks go through the page cache.
    static int open_direct(int fd, std::uint64_t chunk_size) noexcept {
        if (chunk_size % kDirectAlign != 0) return -1;
        // Only a descriptor given for positional writes gets one: never more access than it has.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || (flags & O_APPEND) != 0) return -1;
        char name[40];
        std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
        return ::open(name, O_WRONLY | O_DIRECT | O_CLOEXEC);
    }

    // Writes one full chunk at `offset`; 0, or the errno of the failed write.
    int write_chunk(const std::uint8_t* chunk, std::uint64_t offset) noexcept {
        std::uint64_t done = 0;
        if (direct_fd_ >= 0 && reinterpret_cast<std::uintptr_t>(chunk) % kDirectAlign == 0) {
            while (done < chunk_size_) {
                const ::ssize_t n = ::pwrite(direct_fd_, chunk + done, static_cast<std::size_t>(chunk_size_ - done),
                                             static_cast<::off_t>(offset + done));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EINVAL) return errno;
                if (n <= 0 || static_cast<std::uint64_t>(n) % kDirectAlign != 0) {
                    // Not taken as aligned (or a part left that no longer is): the page cache
                    // takes the rest, and the chunks after it.
                    if (n > 0) done += static_cast<std::uint64_t>(n);
                    ::close(direct_fd_);
                    direct_fd_ = -1;
                    break;
                }
                done += static_cast<std::uint64_t>(n);
            }
            if (done == chunk_size_) return 0;
        }
        if (const int err = pwrite_all(fd_, chunk + done, chunk_size_ - done, offset + done); err != 0) return err;
        // Start writing it to disk now (advice only, it does not wait), so that a flush at the
        // end finds little left to do.
        ::sync_file_range(fd_, static_cast<::off_t>(offset + done), static_cast<::off_t>(chunk_size_ - done),
                          SYNC_FILE_RANGE_WRITE);
        return 0;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            auto [index, chunk] = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            if (error() == 0) {
                if (const int err = write_chunk(chunk.get(), index * chunk_size_); err != 0) {
                    error_.store(err, std::memory_order_release);
                }
            }
            std::memset(chunk.get(), 0, static_cast<std::size_t>(chunk_size_));
            lock.lock();
            try {
                spares_.push_back(std::move(chunk));
            } catch (const std::bad_alloc&) {
                // No room to keep it for reuse: it is freed here and a new one made when needed.
            }
            busy_ = false;
            room_.notify_all();
        }
    }

    const int fd_;
    const std::uint64_t chunk_size_;
    int direct_fd_;  // used by the streaming thread only
    std::mutex mutex_;
    std::condition_variable work_;  // a chunk queued, or stop
    std::condition_variable room_;  // a chunk taken or written
    std::deque<std::pair<std::size_t, Chunk>> queue_;
    std::vector<Chunk> spares_;
    bool busy_ = false;
    bool stop_ = false;
    std::atomic<int> error_{0};
    std::thread thread_;  // last: it starts once everything above is ready
};

ArchiveWriter::ArchiveWriter(std::uint32_t block_size, ChainLayout layout, std::uint64_t seed)
    : block_size_(block_size), layout_(layout), rng_(seed) {
    const std::uint64_t unit = block_size == 0 ? 1 : block_size;
    chunk_size_ = std::max<std::uint64_t>(1, kChunkTarget / unit) * unit;
    try {
        grow_to(first_block_address(block_size));
    } catch (const std::bad_alloc&) {
        fail(out_of_memory());
    }
}

ArchiveWriter::~ArchiveWriter() = default;
ArchiveWriter::ArchiveWriter(ArchiveWriter&&) noexcept = default;
ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&&) noexcept = default;

void ArchiveWriter::FreeChunk::operator()(std::uint8_t* chunk) const noexcept { std::free(chunk); }

bool ArchiveWriter::grow_to(std::uint64_t size) {
    while (chunks_.size() * chunk_size_ < size) {
        if (streamer_) {
            if (Chunk chunk = streamer_->spare()) {  // cleared by the streaming thread
                chunks_.push_back(std::move(chunk));
                continue;
            }
        }
        if (!spare_chunks_.empty()) {
            // A chunk already streamed out: cheaper to clear than fresh pages are to fault in.
            Chunk chunk = std::move(spare_chunks_.back());
            spare_chunks_.pop_back();
            std::memset(chunk.get(), 0, static_cast<std::size_t>(chunk_size_));
            chunks_.push_back(std::move(chunk));
            continue;
        }
        if (streamer_ && chunk_size_ % ChunkStreamer::kDirectAlign == 0) {
            // Aligned for writing straight to the disk; fully written before it is streamed.
            void* chunk = nullptr;
            if (::posix_memalign(&chunk, ChunkStreamer::kDirectAlign, static_cast<std::size_t>(chunk_size_)) != 0) {
                return fail(out_of_memory());
            }
            std::memset(chunk, 0, static_cast<std::size_t>(chunk_size_));
            chunks_.emplace_back(static_cast<std::uint8_t*>(chunk));
            continue;
        }
        // calloc hands out fresh zero pages for chunks this large, so a chunk costs memory only as
        // far as it is written.
        auto* chunk = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(chunk_size_), 1));
        if (chunk == nullptr) return fail(out_of_memory());
        chunks_.emplace_back(chunk);
    }
    size_ = std::max(size_, size);
    return true;
}

bool ArchiveWriter::fail(DatError error) {
    if (!error_) error_ = std::move(error);
    return false;
}

std::uint8_t* ArchiveWriter::at(std::uint64_t offset) {
    std::uint8_t* chunk = chunks_[static_cast<std::size_t>(offset / chunk_size_)].get();
    if (chunk == nullptr) broken_invariant("a write to a part of the archive already streamed out");
    return chunk + offset % chunk_size_;
}

void ArchiveWriter::stream_to(int fd) {
    stream_fd_ = fd;
    try {
        streamer_ = std::make_unique<ChunkStreamer>(fd, chunk_size_);
    } catch (const std::system_error&) {
        // No thread to be had: the chunks are written on this one.
    } catch (const std::bad_alloc&) {
        // The same.
    }
}

int ArchiveWriter::stream_error() const noexcept {
    if (stream_error_ != 0) return stream_error_;
    return streamer_ ? streamer_->error() : 0;
}

void ArchiveWriter::pwrite_chunk(std::size_t index) {
    if (stream_error_ != 0) return;
    const std::uint64_t from = index * chunk_size_;
    stream_error_ = pwrite_all(stream_fd_, chunks_[index].get(), std::min(chunk_size_, size_ - from), from);
}

void ArchiveWriter::stream_below(std::uint64_t offset) {
    // Chunk 0 holds the header, written last. With the streaming thread, a complete chunk is
    // handed to it (its slot left empty); without, it is written here, and a failed write stops
    // streaming (the chunks then simply stay in memory). Either way write_to_fd() reports it.
    const std::size_t complete = static_cast<std::size_t>(offset / chunk_size_);
    if (streamer_) {
        for (; streamed_ < complete; ++streamed_) {
            if (streamed_ != 0) streamer_->write(streamed_, std::move(chunks_[streamed_]));
        }
        return;
    }
    for (; streamed_ < complete && stream_error_ == 0; ++streamed_) {
        if (streamed_ == 0) continue;
        pwrite_chunk(streamed_);
        if (stream_error_ != 0) break;
        spare_chunks_.push_back(std::move(chunks_[streamed_]));
    }
}

void ArchiveWriter::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t room = static_cast<std::size_t>(chunk_size_ - offset % chunk_size_);
        const std::size_t take = std::min(room, bytes.size());
        std::memcpy(at(offset), bytes.data(), take);
        offset += take;
        bytes = bytes.subspan(take);
    }
}

std::optional<std::uint64_t> ArchiveWriter::append_blocks(std::uint64_t count) {
    // A patch may have left the image at an odd length; blocks stay on block_size boundaries.
    const std::uint64_t start = (size_ + block_size_ - 1) / block_size_ * block_size_;
    const std::uint64_t end = start + std::uint64_t{block_size_} * count;
    if (end > std::numeric_limits<std::uint32_t>::max()) {
        fail(past_addresses(end));
        return std::nullopt;
    }
    // New chains write from `start` on, and scattered ones also into their pool, the blocks
    // still spare there and the one whose link waits for the next: everything before is final.
    if (stream_fd_ >= 0) {
        const bool pool_in_use = !spare_blocks_.empty() || scattering_;
        stream_below(pool_in_use ? std::min(start, pool_start_) : start);
    }
    if (!grow_to(end)) return std::nullopt;
    return start;
}

std::optional<std::uint32_t> ArchiveWriter::allocate_block() {
    if (spare_blocks_.empty()) {
        const std::optional<std::uint64_t> pool = append_blocks(kScatterPool);
        if (!pool) return std::nullopt;
        const std::uint64_t start = *pool;
        pool_start_ = start;
        for (std::size_t i = 0; i < kScatterPool; ++i) {
            spare_blocks_.push_back(static_cast<std::uint32_t>(start + std::uint64_t{block_size_} * i));
        }
        for (std::size_t i = spare_blocks_.size() - 1; i > 0; --i) {
            std::swap(spare_blocks_[i], spare_blocks_[splitmix64(rng_) % (i + 1)]);
        }
    }
    const std::uint32_t block = spare_blocks_.back();
    spare_blocks_.pop_back();
    return block;
}

std::uint32_t ArchiveWriter::store(std::span<const std::uint8_t> bytes) { return store(bytes, layout_); }

std::uint32_t ArchiveWriter::store(std::span<const std::uint8_t> bytes, ChainLayout layout) {
    try {
        return store_chain(bytes, layout);
    } catch (const std::bad_alloc&) {
        fail(out_of_memory());
        return 0;
    }
}

std::uint32_t ArchiveWriter::store_chain(std::span<const std::uint8_t> bytes, ChainLayout layout) {
    if (!error_) maybe_take_node_place();  // an empty store counts as one too
    if (bytes.empty() || error_) return 0;
    if (block_size_ <= 4) {
        fail(DatError::Other{"a block size of " + std::to_string(block_size_) +
                             " leaves no room for payload after the 4-byte link"});
        return 0;
    }
    const std::size_t payload = block_size_ - 4;
    const std::size_t blocks = (bytes.size() + payload - 1) / payload;
    // Refused before a byte is copied: the blocks not already spare would end the image past
    // 32-bit addresses.
    const std::size_t spare = layout == ChainLayout::Scattered ? spare_blocks_.size() : 0;
    const std::uint64_t fresh = blocks > spare ? blocks - spare : 0;
    const std::uint64_t end = (size_ + block_size_ - 1) / block_size_ * block_size_ + fresh * block_size_;
    if (end > std::numeric_limits<std::uint32_t>::max()) {
        fail(past_addresses(end));
        return 0;
    }

    // Blocks are zero when drawn, so the last block's link and unused payload are already 0.
    if (layout == ChainLayout::Contiguous) {
        const std::optional<std::uint64_t> appended = append_blocks(blocks);
        if (!appended) return 0;
        const std::uint64_t start = *appended;
        for (std::size_t i = 0; i < blocks; ++i) {
            std::uint8_t* block = at(start + std::uint64_t{block_size_} * i);
            if (i + 1 < blocks) store_le32(block, static_cast<std::uint32_t>(start + std::uint64_t{block_size_} * (i + 1)));
            const std::size_t from = i * payload;
            std::memcpy(block + 4, bytes.data() + from, std::min(payload, bytes.size() - from));
        }
        return static_cast<std::uint32_t>(start);
    }

    // Each block's link is filled in once the next block has been drawn.
    const std::optional<std::uint32_t> first = allocate_block();
    if (!first) return 0;
    scattering_ = true;
    std::uint32_t current = *first;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t from = i * payload;
        std::memcpy(at(current) + 4, bytes.data() + from, std::min(payload, bytes.size() - from));
        if (i + 1 < blocks) {
            const std::optional<std::uint32_t> next = allocate_block();
            if (!next) break;  // the writer's error stands: the archive is never sealed
            store_le32(at(current), *next);
            current = *next;
        }
    }
    scattering_ = false;
    return error_ ? 0 : *first;
}

DatFileEntry ArchiveWriter::add_file(std::uint32_t id, std::span<const std::uint8_t> content, FileOptions options) {
    try {
        return add_file_unguarded(id, content, options);
    } catch (const std::bad_alloc&) {
        fail(out_of_memory());
        return DatFileEntry{};
    }
}

DatFileEntry ArchiveWriter::add_file_unguarded(std::uint32_t id, std::span<const std::uint8_t> content,
                                               FileOptions options) {
    DatFileEntry entry;
    entry.id = id;
    entry.bit_flags = options.extra_flags | (options.compressed ? 1u : 0u);
    entry.timestamp = options.timestamp;
    entry.version = options.version;
    if (options.compressed) {
        const std::vector<std::uint8_t> packed = compress_lrs(content);
        entry.offset = store(packed);
        entry.size = static_cast<std::uint32_t>(packed.size());
    } else {
        entry.offset = store(content);
        entry.size = static_cast<std::uint32_t>(content.size());
    }
    entries_.push_back(entry);
    return entry;
}

void ArchiveWriter::add_entry(const DatFileEntry& entry) {
    try {
        entries_.push_back(entry);
    } catch (const std::bad_alloc&) {
        fail(out_of_memory());
    }
}

std::uint32_t ArchiveWriter::store_btree(std::uint32_t max_per_node) {
    try {
        return store_btree_unguarded(max_per_node);
    } catch (const std::bad_alloc&) {
        fail(out_of_memory());
        return 0;
    }
}

std::uint32_t ArchiveWriter::store_btree_unguarded(std::uint32_t max_per_node) {
    if (entries_.empty() || error_) return 0;
    const std::uint32_t m = std::clamp<std::uint32_t>(max_per_node, 1, kNodeMaxEntries);
    // Sorting indices rather than entries keeps entries() in the order they were added and
    // costs 4 bytes per file instead of 24. The sort is stable: equal ids keep that order.
    std::vector<std::uint32_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return entries_[a].id < entries_[b].id; });
    return BTreeBuilder([this](std::span<const std::uint8_t> node) { return store_node(node); }, entries_, order, m)
        .build();
}

void ArchiveWriter::scatter_directory(std::uint64_t entry_count, std::uint32_t max_per_node) {
    if (entry_count == 0 || block_size_ <= 4) return;
    node_places_wanted_ = directory_bytes(entry_count, max_per_node) / chain_bytes(kNodeSize);
    stores_to_come_ = entry_count;
}

void ArchiveWriter::maybe_take_node_place() {
    if (stores_to_come_ == 0) return;
    // Selection sampling: of the stores to come, as many as places are wanted are preceded by one,
    // each store as likely as any other.
    if (node_places_wanted_ > 0 && splitmix64(rng_) % stores_to_come_ < node_places_wanted_) {
        const std::optional<std::uint64_t> place = append_blocks(chain_bytes(kNodeSize) / block_size_);
        if (!place) return;
        node_places_.push_back(static_cast<std::uint32_t>(*place));
        --node_places_wanted_;
    }
    --stores_to_come_;
}

std::uint32_t ArchiveWriter::store_node(std::span<const std::uint8_t> node) {
    if (node_places_.empty() || error_) return store(node);
    const std::size_t pick = static_cast<std::size_t>(splitmix64(rng_) % node_places_.size());
    const std::uint32_t place = node_places_[pick];
    node_places_[pick] = node_places_.back();
    node_places_.pop_back();
    // Laid as a chain of consecutive blocks, each linking to the next.
    const std::size_t payload = block_size_ - 4;
    std::vector<std::uint8_t> block(block_size_);
    for (std::size_t from = 0; from < node.size(); from += payload) {
        const std::size_t n = std::min(payload, node.size() - from);
        const std::uint64_t here = place + from / payload * std::uint64_t{block_size_};
        store_le32(block.data(), from + n < node.size() ? static_cast<std::uint32_t>(here + block_size_) : 0);
        std::memcpy(block.data() + 4, node.data() + from, n);
        write_placed(here, std::span<const std::uint8_t>(block.data(), 4 + n));
    }
    return place;
}

void ArchiveWriter::write_placed(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // A block never straddles two chunks.
    if (chunks_[static_cast<std::size_t>(offset / chunk_size_)]) {
        std::memcpy(at(offset), bytes.data(), bytes.size());
    } else {
        late_writes_.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
}

std::uint64_t ArchiveWriter::chain_bytes(std::uint64_t stored_size) const noexcept {
    if (stored_size == 0 || block_size_ <= 4) return 0;
    const std::uint64_t payload = block_size_ - 4;
    return (stored_size + payload - 1) / payload * block_size_;
}

std::uint64_t ArchiveWriter::directory_bytes(std::uint64_t entry_count, std::uint32_t max_per_node) const {
    if (entry_count == 0) return 0;
    const std::uint32_t m = std::clamp<std::uint32_t>(max_per_node, 1, kNodeMaxEntries);
    const std::vector<DatFileEntry> none;
    const std::vector<std::uint32_t> no_order;
    const std::uint64_t nodes = BTreeBuilder(nullptr, none, no_order, m).count_nodes(entry_count);
    return nodes * chain_bytes(kNodeSize);
}

void ArchiveWriter::set_root(std::uint32_t root_offset) {
    header_.root_offset = root_offset;
    root_set_ = true;
}

Result<void, DatError> ArchiveWriter::seal() {
    if (!error_) {
        if (!root_set_) set_root(store_btree());
        if (size_ > std::numeric_limits<std::uint32_t>::max()) fail(past_addresses(size_));
    }
    if (error_) return unexpected(*error_);
    header_.block_size = block_size_;
    header_.file_size = static_cast<std::uint32_t>(size_);
    try {
        write_at(kHeaderOffset, header_.pack());
    } catch (const std::bad_alloc&) {
        fail(out_of_memory());
        return unexpected(*error_);
    }
    for (const auto& [offset, bytes] : header_patches_) write_at(offset, bytes);
    return {};
}

Result<std::vector<std::uint8_t>, DatError> ArchiveWriter::finish() {
    if (stream_fd_ >= 0) return unexpected(DatError(DatError::Other{"finish() on a streaming writer (use write_to_fd)"}));
    BRENVOLD_TRY_VOID(seal());
    std::vector<std::uint8_t> image;
    try {
        image.resize(static_cast<std::size_t>(size_));
    } catch (const std::bad_alloc&) {
        return unexpected(out_of_memory());
    }
    for (std::uint64_t done = 0; done < size_; done += chunk_size_) {
        std::memcpy(image.data() + done, at(done), static_cast<std::size_t>(std::min(chunk_size_, size_ - done)));
    }
    return image;
}

Result<void, DatError> ArchiveWriter::write_to_fd(int fd) {
    if (stream_fd_ >= 0 && fd != stream_fd_) {
        return unexpected(DatError(DatError::Other{"write_to_fd to another file than stream_to's"}));
    }
    // Sealed like finish(), but written straight from the chunks instead of being copied first.
    BRENVOLD_TRY_VOID(seal());
    if (stream_fd_ >= 0) {
        if (streamer_) {
            streamer_->drain();
            if (stream_error_ == 0) stream_error_ = streamer_->error();
        }
        for (std::size_t i = std::max<std::size_t>(streamed_, 1); i < chunks_.size() && stream_error_ == 0; ++i) {
            if (i * chunk_size_ < size_) pwrite_chunk(i);
        }
        for (const auto& [offset, bytes] : late_writes_) {
            if (stream_error_ == 0) stream_error_ = pwrite_all(stream_fd_, bytes.data(), bytes.size(), offset);
        }
        if (stream_error_ == 0) pwrite_chunk(0);
        if (stream_error_ != 0) return unexpected(DatError(IoError::from_errno(stream_error_)));
        return {};
    }
    std::uint64_t done = 0;
    while (done < size_) {
        const std::size_t want = static_cast<std::size_t>(std::min(chunk_size_ - done % chunk_size_, size_ - done));
        const ::ssize_t n = ::write(fd, at(done), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(DatError(IoError::from_errno(errno)));
        }
        // A file that takes nothing would keep this loop turning forever.
        if (n == 0) return unexpected(DatError(IoError::custom(IoErrorKind::Other, "the output took no bytes")));
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void, DatError> ArchiveWriter::write_to(const std::filesystem::path& path) {
    // Input the writer could not write is refused before any file is made.
    if (error_) return unexpected(*error_);
    // Beside the target, under a name that fits any name the file system takes (255 bytes).
    const std::string name = path.filename().string();
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tmp = (dir / ("." + name.substr(0, 200) + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return unexpected(DatError(IoError::from_errno(errno)));
    auto abandon = [&](DatError error) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return unexpected(std::move(error));
    };
    // mkstemp creates the file private to its owner; an archive is ordinary data.
    if (::fchmod(fd, 0644) != 0) return abandon(IoError::from_errno(errno));
    if (auto written = write_to_fd(fd); !written) return abandon(std::move(written).error());
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return unexpected(DatError(IoError::from_errno(err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return unexpected(DatError(IoError::from_errno(err)));
    }
    return {};
}

void ArchiveWriter::patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || error_) return;
    if (stream_fd_ >= 0) {
        fail(DatError::Other{"patch() on a streaming writer"});
        return;
    }
    if (offset + bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail(DatError::Other{"a patch past the format's 4 GiB of block addresses"});
        return;
    }
    try {
        if (!grow_to(offset + bytes.size())) return;
        write_at(offset, bytes);
        if (offset < kHeaderAreaEnd && offset + bytes.size() > kHeaderOffset) {
            header_patches_.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
    } catch (const std::bad_alloc&) {
        fail(out_of_memory());
    }
}

}  // namespace brenvold_dat
