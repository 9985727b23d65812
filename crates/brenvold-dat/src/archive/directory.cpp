// The directory walk: the B-tree of nodes from the header's root, every entry into one array in
// ascending id.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <memory_resource>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <unordered_set>
#include <vector>

#include "archive/batch_reads.hpp"
#include "archive/buffers.hpp"
#include "archive/byte_source.hpp"
#include "archive/chain_reader.hpp"
#include "archive/errors.hpp"
#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat {

namespace {

using detail::ChainReader;
using detail::Window;

// Node offsets met by the walk, hashed with a per-process seed: offsets come from the file, and
// a fixed hash would let a file choose offsets that all collide.
struct SeededOffsetHash {
    std::uint64_t seed = [] {
        static const std::uint64_t value = [] {
            std::random_device rd;
            return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        }();
        return value;
    }();
    std::size_t operator()(std::uint32_t v) const noexcept {
        std::uint64_t z = v ^ seed;
        z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDull;
        z = (z ^ (z >> 33)) * 0xC4CEB9FE1A85EC53ull;
        return static_cast<std::size_t>(z ^ (z >> 33));
    }
};
using OffsetSet = std::unordered_set<std::uint32_t, SeededOffsetHash>;

// One read window per tree level, so that the children of a node, read together ahead of need,
// are still at hand when the walk comes back up from the first child's subtree to the next
// child. Level 0 uses the thread's window; deeper levels get windows of their own up to
// kLevels, and the levels below share the last one (they are read again when it moved on).
// The deeper windows are parts of one page-backed buffer, taken when the walk first goes below
// the root: a fresh page costs a fault when first touched, and one large page costs one. After
// the walk.
class LevelWindows {
public:
    explicit LevelWindows(const detail::ByteSource& source) : in_memory_(!source.in_memory().empty()) {
        const ChainReader first = detail::reader_for_call(source);
        windows_[0] = first.main_window();
    }
    LevelWindows(const LevelWindows&) = delete;
    LevelWindows& operator=(const LevelWindows&) = delete;
    ~LevelWindows() { detail::free_pages(deeper_, deeper_ ? kDeeperBytes : 0); }
    Window& at(std::size_t level) {
        level = std::min(level, kLevels - 1);
        Window& w = windows_[level];
        if (!in_memory_ && !w.bytes) {
            if (!deeper_) {
                deeper_ = static_cast<std::uint8_t*>(detail::allocate_pages_zeroed(kDeeperBytes));
                if (!deeper_) throw std::bad_alloc();
            }
            w = Window{deeper_ + (level - 1) * detail::kWindowSize, detail::kWindowSize};
        }
        return w;
    }
private:
    static constexpr std::size_t kLevels = 8;
    static constexpr std::size_t kDeeperBytes = (kLevels - 1) * detail::kWindowSize;
    bool in_memory_;
    std::array<Window, kLevels> windows_{};
    std::uint8_t* deeper_ = nullptr;  // the windows of levels 1 to kLevels - 1
};

// The walk's own arrays (nodes, links, levels, read buffers) come from one arena of page-backed
// memory, given back whole when the walk ends. Taken from the heap, a directory of a million
// entries touched a thousand fresh 4 KiB pages as they grew, and on a virtual machine each first
// touch costs about 10 us: a third of an open in a fresh process (bench/run's row "mount dense
// until its tree answers"). Whole huge pages cost a fault per 2 MiB.
class PagesResource final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t) override {
        void* p = detail::allocate_pages_zeroed(bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t) noexcept override { detail::free_pages(p, bytes); }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};
// The arena's first piece: a huge page, room for the walk of a directory of a hundred thousand
// entries.
constexpr std::size_t kScratchFirst = std::size_t{2} << 20;

template <class T>
using WalkVector = std::pmr::vector<T>;

// A node the walk read: where its entries start in the walk's array, how many there are, and where
// its children are listed (in branch order, with the branch each hangs from).
struct WalkedNode {
    std::size_t first_entry;
    std::uint32_t entry_count;
    std::uint32_t first_child;  // into the child list, filled after the walk
    std::uint32_t child_count;
};
struct ChildLink {
    std::uint32_t parent;  // index of the parent in the walked nodes
    std::uint32_t branch;
    std::uint32_t node;
};

// The directory's entries, in the walk's order and in the end: one array in page-backed memory,
// which the directory keeps as its own once its entries are in ascending id. A million entries
// then cost a dozen page faults instead of six thousand, and are touched fresh once, not twice:
// on a virtual machine a first touch costs more than reading the directory (bench/run's rows
// "open dense" and "mount dense until its tree answers").
class WalkedEntries {
public:
    WalkedEntries() = default;
    WalkedEntries(WalkedEntries&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
    WalkedEntries& operator=(WalkedEntries&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
        return *this;
    }
    ~WalkedEntries() { detail::free_pages(data_, capacity_ * sizeof(DatFileEntry)); }

    // std::bad_alloc when the room cannot be had.
    void reserve(std::size_t n) {
        if (n > capacity_) grow_to(n);
    }
    void append(const DatFileEntry* first, std::size_t n) {
        if (n > capacity_ - size_) grow_to(std::max(size_ + n, 2 * capacity_));
        std::copy_n(first, n, data_ + size_);
        size_ += n;
    }
    void push_back(const DatFileEntry& e) { append(&e, 1); }
    void shrink_to(std::size_t n) noexcept { size_ = std::min(size_, n); }
    void clear() noexcept { size_ = 0; }

    std::size_t size() const noexcept { return size_; }
    DatFileEntry* begin() const noexcept { return data_; }
    DatFileEntry* end() const noexcept { return data_ + size_; }
    DatFileEntry& operator[](std::size_t i) const noexcept { return data_[i]; }

    // The array, handed over with the size it was allocated with (for free_pages).
    std::pair<DatFileEntry*, std::size_t> release() noexcept {
        const std::size_t bytes = capacity_ * sizeof(DatFileEntry);
        size_ = capacity_ = 0;
        return {std::exchange(data_, nullptr), bytes};
    }

private:
    void grow_to(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(DatFileEntry)) throw std::bad_alloc();
        auto* grown = static_cast<DatFileEntry*>(detail::allocate_pages_zeroed(n * sizeof(DatFileEntry)));
        if (!grown) throw std::bad_alloc();
        std::copy_n(data_, size_, grown);
        detail::free_pages(data_, capacity_ * sizeof(DatFileEntry));
        data_ = grown;
        capacity_ = n;
    }

    DatFileEntry* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Lists each node's children: by parent, then branch (the walk met them in that order per
// parent, but a parent's children are interleaved with their own subtrees').
void list_children(WalkVector<WalkedNode>& nodes, WalkVector<ChildLink>& links) {
    const auto by_parent = [](const ChildLink& a, const ChildLink& b) { return a.parent < b.parent; };
    // The walk by levels lists them so already.
    if (!std::is_sorted(links.begin(), links.end(), by_parent)) std::stable_sort(links.begin(), links.end(), by_parent);
    for (std::size_t i = links.size(); i-- > 0;) {
        WalkedNode& parent = nodes[links[i].parent];
        parent.first_child = static_cast<std::uint32_t>(i);
        ++parent.child_count;
    }
}

// Calls visit(first, count) for the runs of the walk's entries in ascending id, for a directory
// that keeps search-tree order (children listed): in order, each node's branch i before its
// entry i, its last branch after its last entry; a node with no branch left below (a leaf) in one
// run. Linear, and iterative.
template <class Visit>
void for_each_in_order(const WalkVector<WalkedNode>& nodes, const WalkVector<ChildLink>& links, Visit&& visit) {
    struct Frame {
        std::uint32_t node;
        std::uint32_t next_entry;  // entries before it are out, with the branches before them
        std::uint32_t next_child;  // into the node's children
    };
    std::vector<Frame> stack{{0, 0, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        const WalkedNode& n = nodes[f.node];
        if (f.next_child < n.child_count && links[n.first_child + f.next_child].branch <= f.next_entry) {
            const std::uint32_t child = links[n.first_child + f.next_child].node;
            ++f.next_child;
            stack.push_back({child, 0, 0});
            continue;
        }
        if (f.next_entry == n.entry_count) {
            stack.pop_back();
            continue;
        }
        if (f.next_child == n.child_count) {
            visit(n.first_entry + f.next_entry, std::size_t{n.entry_count - f.next_entry});
            stack.pop_back();
            continue;
        }
        visit(n.first_entry + f.next_entry, std::size_t{1});
        ++f.next_entry;
    }
}

// Puts the entries of a directory that keeps search-tree order in ascending id, within the walk's
// own array. A leaf's entries lie together in the array, no further on than where they belong
// (what precedes a leaf in ascending order, the walk has met before it), and the leaves come in
// ascending order: each is moved down in turn. Any run that does not fit that (an inner node's
// entry, a leaf of a tree whose leaves lie at different depths) is set aside first and put in
// place last; in a tree as writers lay them that is one entry in sixty.
void put_in_order(WalkedEntries& walked, WalkVector<WalkedNode>& nodes, WalkVector<ChildLink>& links) {
    list_children(nodes, links);
    struct Move {
        std::size_t from, to, count;
    };
    WalkVector<Move> moves(nodes.get_allocator());
    WalkVector<std::pair<std::size_t, DatFileEntry>> aside(nodes.get_allocator());  // where it goes, the entry
    moves.reserve(nodes.size());
    aside.reserve(nodes.size());
    std::size_t to = 0, moved_up_to = 0;
    for_each_in_order(nodes, links, [&](std::size_t from, std::size_t count) {
        if (from >= moved_up_to && to <= from) {
            moves.push_back({from, to, count});
            moved_up_to = from + count;
        } else {
            for (std::size_t i = 0; i < count; ++i) aside.emplace_back(to + i, walked[from + i]);
        }
        to += count;
    });
    // Sources ascend and each lies at or after its place, places ascend: a move overwrites only
    // entries moved already or set aside.
    for (const Move& m : moves) {
        std::memmove(walked.begin() + m.to, walked.begin() + m.from, m.count * sizeof(DatFileEntry));
    }
    for (const auto& [at, entry] : aside) walked[at] = entry;
}

// Any walk's entries in ascending id, each id once, the last occurrence kept: the first `count`
// of `walked` once it returns `count`.
std::size_t sort_keeping_last(WalkedEntries& walked) {
    std::stable_sort(walked.begin(), walked.end(),
                     [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        if (i + 1 < walked.size() && walked[i + 1].id == walked[i].id) continue;
        walked[kept++] = walked[i];
    }
    return kept;
}

// A node to read, and the ids that enclose it (exclusive; -1 and 2^32 for none).
struct Pending {
    std::uint32_t offset;
    std::uint32_t level;
    std::int64_t above;
    std::int64_t below;
    std::uint32_t parent;  // index of the parent in the walked nodes
    std::uint32_t branch;
};
constexpr std::int64_t kNoneAbove = -1, kNoneBelow = std::int64_t{1} << 32;

// The entries of a node that counts at most kNodeMaxEntries of them (all within the node: no
// field can run short) onto `walked` and into `entries`; `ordered` stays true while the ids keep
// search-tree order.
void take_entries(const std::uint8_t* node, std::uint32_t entry_count, const Pending& p,
                  std::array<DatFileEntry, kNodeMaxEntries>& entries, WalkedEntries& walked, bool& ordered) {
    const std::uint8_t* stored_entries = node + 4 * kNodeBranches + 4;
    std::int64_t previous = p.above;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        entries[i] = DatFileEntry::decode(stored_entries + i * kEntrySize);
        ordered = ordered && entries[i].id > previous;
        previous = entries[i].id;
    }
    ordered = ordered && previous < p.below;
    walked.append(entries.data(), entry_count);
}

// The children of an inner node whose entries were taken, in branch order, as `visit(Pending)`.
template <class Visit>
void for_each_child(const std::uint8_t* node, std::uint32_t entry_count,
                    const std::array<DatFileEntry, kNodeMaxEntries>& entries, const Pending& p, std::uint32_t here,
                    Visit visit) {
    const std::uint32_t last = std::min<std::uint32_t>(entry_count, kNodeBranches - 1);
    for (std::uint32_t i = 0; i <= last; ++i) {
        const std::uint32_t branch = load_le32(node + 4 * i);
        if (branch == 0) continue;
        // Branch i lies between entries i - 1 and i.
        visit(Pending{branch, p.level + 1, i == 0 ? p.above : std::int64_t{entries[i - 1].id},
                      i < entry_count ? std::int64_t{entries[i].id} : p.below, here, i});
    }
}

// ---- the walk level by level ----

// Nodes read in one round at most, and the most bytes one read of neighbouring nodes takes. A
// round's buffers are touched fresh by a process that opens once, and on a virtual machine each
// page first touched costs as much as a dozen reads: 64 nodes keep them to 110 KiB (bench/run's
// rows "info portal (start to exit)" and "survey executable on portal": 512 cost 3 times as much).
constexpr std::size_t kRoundNodes = 64;
constexpr std::uint64_t kMergedRead = 256 * 1024;

// A node being gathered: its chain followed from `at`, `filled` bytes of it in its slot.
struct InFlight {
    std::size_t pending;  // into the round's nodes
    std::uint64_t at;
    std::uint32_t filled;
    std::size_t read;  // the read whose bytes hold `at`, in the current round
};

// The bytes from `at` that the rest of a node's chain spans, `remaining` bytes of it, when its
// blocks follow one another.
std::uint64_t stretch_for(std::uint32_t remaining, std::uint32_t block_size) {
    const std::uint64_t payload = block_size - 4;
    const std::uint64_t blocks = (remaining + payload - 1) / payload;
    return (blocks - 1) * block_size + 4 + (remaining - (blocks - 1) * payload);
}

enum class Step { Done, Again, Give };

// Follows a node's chain from `n.at` through the bytes of `read` (what it got), as read_chain
// follows it: Done once the node is whole, Again with `n.at` where the chain leaves those bytes.
Step follow(InFlight& n, const detail::BatchRead& read, std::uint32_t block_size, std::uint8_t* slot) {
    if (read.got < 0) return Step::Give;
    const std::uint64_t end = read.offset + static_cast<std::uint64_t>(read.got);
    for (;;) {
        if (n.at < read.offset || n.at + 4 > end) return Step::Again;
        const std::uint8_t* block = read.into + (n.at - read.offset);
        const std::uint32_t next = load_le32(block);
        const std::uint32_t remaining = kNodeSize - n.filled;
        const std::uint32_t take = next == 0 ? remaining : std::min(remaining, block_size - 4);
        if (n.at + 4 + take > end) return Step::Again;
        std::memcpy(slot + n.filled, block + 4, take);
        n.filled += take;
        if (n.filled == kNodeSize) return Step::Done;
        n.at = next;
    }
}

// The rounds a level of `nodes` nodes is read in, and round k's nodes.
std::size_t rounds_of(std::size_t nodes) { return (nodes + kRoundNodes - 1) / kRoundNodes; }
std::span<const Pending> round_of(std::span<const Pending> level, std::size_t k) {
    const std::size_t first = k * kRoundNodes;
    return level.subspan(first, std::min(kRoundNodes, level.size() - first));
}

// The buffers one round of nodes is gathered in. Sized before a level is shared between
// threads, which then never grow them: the arena they come from is not for two threads.
struct RoundBuffers {
    explicit RoundBuffers(std::pmr::memory_resource* arena)
        : slots(kRoundNodes * kNodeSize, arena), read_bytes(arena), flight(arena), again(arena), reads(arena) {}
    // Room for reads of `bytes` a round and a full round of nodes in flight.
    void reserve(std::size_t bytes) {
        if (read_bytes.size() < bytes) read_bytes.resize(bytes);
        flight.reserve(kRoundNodes);
        again.reserve(kRoundNodes);
        reads.reserve(kRoundNodes);
    }
    WalkVector<std::uint8_t> slots;       // the round's nodes, whole, in the level's order
    WalkVector<std::uint8_t> read_bytes;  // what the round's reads take
    WalkVector<InFlight> flight, again;
    WalkVector<detail::BatchRead> reads;
};

// Reads the nodes at `round` (at most kRoundNodes) into b.slots, wherever they lie: neighbouring
// stretches in one read, every read of a pass handed to the kernel at once, a node whose chain
// leaves the bytes read for it followed in the next pass. Rounds that do not shrink (chains that
// hop block by block), and with `fixed` a pass that needs more bytes than b.read_bytes holds,
// read the rest node by node. Sets `separate_reads` to the first pass's reads. False when a read
// fails or a chain runs past the end: the directory is not sound.
bool gather_round(const detail::ByteSource& source, std::span<const Pending> round, std::uint32_t block_size,
                  RoundBuffers& b, bool fixed, std::size_t& separate_reads) {
    b.flight.clear();
    for (std::size_t i = 0; i < round.size(); ++i) b.flight.push_back({i, round[i].offset, 0, 0});
    separate_reads = 0;
    std::size_t before = SIZE_MAX;
    while (!b.flight.empty()) {
        // Neighbouring stretches merge into one read.
        std::sort(b.flight.begin(), b.flight.end(), [](const InFlight& x, const InFlight& y) { return x.at < y.at; });
        b.reads.clear();
        std::uint64_t bytes = 0;
        for (InFlight& n : b.flight) {
            const std::uint64_t end = n.at + stretch_for(kNodeSize - n.filled, block_size);
            detail::BatchRead* last = b.reads.empty() ? nullptr : &b.reads.back();
            if (last && n.at >= last->offset && end - last->offset <= kMergedRead &&
                n.at <= last->offset + last->length + block_size) {
                const std::uint64_t grown = std::max<std::uint64_t>(end - last->offset, last->length);
                bytes += grown - last->length;
                last->length = static_cast<std::uint32_t>(grown);
            } else {
                b.reads.push_back({n.at, nullptr, static_cast<std::uint32_t>(end - n.at), 0});
                bytes += end - n.at;
            }
            n.read = b.reads.size() - 1;
        }
        if (before == SIZE_MAX) separate_reads = b.reads.size();
        if (b.flight.size() >= before || (fixed && b.read_bytes.size() < bytes)) {
            detail::ChainReader reader = detail::reader_for_call(source);
            for (const InFlight& n : b.flight) {
                if (!detail::read_chain(reader, block_size, round[n.pending].offset, kNodeSize,
                                        b.slots.data() + n.pending * kNodeSize)) {
                    return false;
                }
            }
            return true;
        }
        before = b.flight.size();
        if (b.read_bytes.size() < bytes) b.read_bytes.resize(bytes);
        std::uint8_t* into = b.read_bytes.data();
        for (detail::BatchRead& r : b.reads) {
            r.into = into;
            into += r.length;
        }
        detail::read_batch(source, b.reads);
        b.again.clear();
        for (InFlight& n : b.flight) {
            switch (follow(n, b.reads[n.read], block_size, b.slots.data() + n.pending * kNodeSize)) {
                case Step::Done: break;
                case Step::Again: b.again.push_back(n); break;
                case Step::Give: return false;
            }
        }
        b.flight.swap(b.again);
    }
    return true;
}

// A level of many scattered nodes is read by this thread and one more. Each read of a scattered
// node costs the kernel a page-cache look-up and a copy from memory not in any cache, and the
// reads of a level do not depend on one another: two cores do them in little more than half the
// time (bench/run's row "open dense, scattered"). Rounds are taken by whichever thread is free,
// at most kRoundsAhead of them beyond the one whose entries this thread takes next, in order.
constexpr std::size_t kRoundsAhead = 4;
// Shared from this many rounds in a level, when its first round took this many separate reads
// (a level laid in one stretch is read in a few large reads, which one thread does as fast).
constexpr std::size_t kSharedFromRounds = 8;
constexpr std::size_t kSharedFromReads = 16;
std::atomic<std::size_t> g_shared_from_rounds{kSharedFromRounds};
std::atomic<std::uint64_t> g_levels_shared{0};

// Takes the entries of `rounds` rounds in order, `take(k, slots)` for round k once its nodes are
// gathered in `slots`; round 0 is gathered already, in ring[0]. False when a round could not be
// gathered or `take` refused one.
template <class Take>
bool gather_shared(const detail::ByteSource& source, std::span<const Pending> level, std::uint32_t block_size,
                   std::span<RoundBuffers> ring, Take&& take) {
    const std::size_t rounds = rounds_of(level.size());
    std::atomic<std::size_t> claimed{1};  // rounds handed out
    std::atomic<std::size_t> taken{0};    // rounds whose entries are taken, and whose buffers are free
    std::array<std::atomic<std::size_t>, kRoundsAhead> ready{};  // round k + 1 once in ring[k % kRoundsAhead]
    std::atomic<bool> unsound{false}, stop{false};
    ready[0].store(1, std::memory_order_relaxed);

    // The next round, if its buffers are free (before `limit`).
    const auto claim = [&](std::size_t limit) {
        std::size_t k = claimed.load(std::memory_order_relaxed);
        while (k < std::min(rounds, limit)) {
            if (claimed.compare_exchange_weak(k, k + 1, std::memory_order_relaxed)) return k;
        }
        return SIZE_MAX;
    };
    const auto gather = [&](std::size_t k) {
        std::size_t separate = 0;
        bool whole = false;
        try {
            whole = gather_round(source, round_of(level, k), block_size, ring[k % kRoundsAhead], true, separate);
        } catch (const std::bad_alloc&) {
            // Memory for a thread's read window or an error's text: the walk depth first reads
            // the directory.
        }
        if (!whole) unsound.store(true, std::memory_order_relaxed);
        ready[k % kRoundsAhead].store(k + 1, std::memory_order_release);
        ready[k % kRoundsAhead].notify_all();
    };

    std::thread helper;
    try {
        helper = std::thread([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t t = taken.load(std::memory_order_acquire);
                const std::size_t k = claim(t + kRoundsAhead);
                if (k != SIZE_MAX) {
                    gather(k);
                } else if (claimed.load(std::memory_order_relaxed) >= rounds) {
                    return;
                } else {
                    taken.wait(t, std::memory_order_acquire);
                }
            }
        });
        g_levels_shared.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::system_error&) {
        // No thread to be had: this one gathers every round.
    } catch (const std::bad_alloc&) {
        // Nor memory for one: the same.
    }
    // However this thread leaves (an allocation can fail while entries are taken), the helper
    // is told to stop and is waited for: the buffers and counters it uses live here.
    const auto finish = [&] {
        stop.store(true, std::memory_order_relaxed);
        taken.store(rounds + kRoundsAhead, std::memory_order_release);
        taken.notify_all();
        if (helper.joinable()) helper.join();
    };
    struct Finish {
        decltype(finish)& f;
        ~Finish() { f(); }
    } finishing{finish};
    bool whole = true;
    for (std::size_t k = 0; k < rounds && whole; ++k) {
        std::atomic<std::size_t>& here = ready[k % kRoundsAhead];
        for (std::size_t seen = here.load(std::memory_order_acquire); seen != k + 1;
             seen = here.load(std::memory_order_acquire)) {
            const std::size_t mine = claim(k + kRoundsAhead);
            if (mine != SIZE_MAX) {
                gather(mine);
            } else {
                here.wait(seen, std::memory_order_acquire);
            }
        }
        whole = !unsound.load(std::memory_order_relaxed) && take(k, ring[k % kRoundsAhead].slots.data());
        taken.store(k + 1, std::memory_order_release);
        taken.notify_all();
    }
    return whole;
}

// The directory read a tree level at a time: each level's nodes, wherever they lie, asked of the
// kernel together a round at a time (gather_round). An archive grown by patches has its nodes
// scattered over the file, and a walk that reads them one by one pays a system call for each
// (bench/run's row "system calls per open, scattered portal").
//
// Fills `walked`, `nodes` and `links` as the walk depth first does, nodes numbered level by
// level; the order of entries in `walked` is then that of the nodes' numbers, which only the sort
// of a directory out of search-tree order minds (the caller puts them in the walk's order then).
// False when the directory was not read: the kernel reads each stretch in a call of its own, or
// the directory is not sound (a read fails or runs past the end, a node is reached twice, a node
// counts too many entries, too many nodes): the walk depth first, which names the first such
// fault, is left to do it.
bool walk_by_levels(const detail::ByteSource& source, std::uint32_t root, std::uint32_t block_size,
                    WalkedEntries& walked, WalkVector<WalkedNode>& nodes, WalkVector<ChildLink>& links,
                    bool& ordered) {
    if (block_size <= 4 || source.length() < kNodeSize || !detail::batches_in_few_calls(source)) return false;
    const std::uint64_t most_nodes = source.length() / kNodeSize;
    std::pmr::memory_resource* scratch = nodes.get_allocator().resource();
    WalkVector<RoundBuffers> ring(scratch);
    ring.emplace_back(scratch);
    WalkVector<Pending> level({Pending{root, 0, kNoneAbove, kNoneBelow, 0, 0}}, scratch);
    WalkVector<Pending> next_level(scratch);
    // Every node's offset so far, ascending: a node reached twice (a loop, two branches to one
    // node) is found a level at a time, before that level is read.
    WalkVector<std::uint32_t> seen({root}, scratch), level_offsets(scratch), merged(scratch);
    std::array<DatFileEntry, kNodeMaxEntries> entries;
    ordered = true;
    nodes.push_back({0, 0, 0, 0});
    std::size_t first_of_level = 0;  // the number of the level's first node

    // The entries and children of round k of the level, gathered in `slots`.
    const auto take_round = [&](std::size_t k, const std::uint8_t* slots) {
        const std::span<const Pending> round = round_of(level, k);
        for (std::size_t i = 0; i < round.size(); ++i) {
            const std::uint8_t* node = slots + i * kNodeSize;
            const Pending& p = round[i];
            const auto here = static_cast<std::uint32_t>(first_of_level + k * kRoundNodes + i);
            const std::uint32_t entry_count = load_le32(node + 4 * kNodeBranches);
            if (entry_count > kNodeMaxEntries) return false;
            nodes[here] = {walked.size(), entry_count, 0, 0};
            take_entries(node, entry_count, p, entries, walked, ordered);
            if (load_le32(node) == 0) continue;  // a leaf: its other branches are never looked at
            bool sound = true;
            for_each_child(node, entry_count, entries, p, here, [&](const Pending& child) {
                if (!sound) return;
                if (nodes.size() + 1 > most_nodes) {
                    sound = false;
                    return;
                }
                links.push_back({here, child.branch, static_cast<std::uint32_t>(nodes.size())});
                nodes.push_back({0, 0, 0, 0});
                next_level.push_back(child);
            });
            if (!sound) return false;
        }
        return true;
    };

    while (!level.empty()) {
        next_level.clear();
        const std::size_t rounds = rounds_of(level.size());
        for (std::size_t k = 0; k < rounds; ++k) {
            std::size_t separate = 0;
            if (!gather_round(source, round_of(level, k), block_size, ring[0], false, separate)) return false;
            if (k == 0 && rounds >= g_shared_from_rounds.load(std::memory_order_relaxed) &&
                separate >= kSharedFromReads) {
                // Buffers for the rounds ahead, as large as a round's reads can be when each node
                // merges with its neighbour across a gap of a block (up to 4 KiB blocks; a round
                // that needs more is read node by node).
                const std::size_t bytes =
                    kRoundNodes * (stretch_for(kNodeSize, block_size) + std::min<std::uint32_t>(block_size, 4096));
                while (ring.size() < kRoundsAhead) ring.emplace_back(scratch);
                for (RoundBuffers& b : ring) b.reserve(bytes);
                if (!gather_shared(source, level, block_size, ring, take_round)) return false;
                break;
            }
            if (!take_round(k, ring[0].slots.data())) return false;
        }
        level_offsets.clear();
        for (const Pending& p : next_level) level_offsets.push_back(p.offset);
        std::sort(level_offsets.begin(), level_offsets.end());
        merged.clear();
        std::merge(seen.begin(), seen.end(), level_offsets.begin(), level_offsets.end(), std::back_inserter(merged));
        if (std::adjacent_find(merged.begin(), merged.end()) != merged.end()) return false;
        seen.swap(merged);
        first_of_level += level.size();
        level.swap(next_level);
    }
    return true;
}

// The walk's entries in the order the walk depth first meets them (a node's entries, then its
// children's subtrees in branch order), for the sort that keeps the last occurrence.
WalkedEntries in_walk_order(const WalkedEntries& walked, const WalkVector<WalkedNode>& nodes,
                            const WalkVector<ChildLink>& links) {
    // The level walk lists each parent's children in branch order, parents in number order.
    std::vector<std::uint32_t> first_child(nodes.size() + 1, 0);
    for (const ChildLink& l : links) ++first_child[l.parent + 1];
    for (std::size_t i = 1; i < first_child.size(); ++i) first_child[i] += first_child[i - 1];
    WalkedEntries out;
    out.reserve(walked.size());
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const std::uint32_t n = stack.back();
        stack.pop_back();
        out.append(walked.begin() + nodes[n].first_entry, nodes[n].entry_count);
        for (std::uint32_t c = first_child[n + 1]; c-- > first_child[n];) stack.push_back(links[c].node);
    }
    return out;
}

// The walk depth first, pre-order: a node's entries before its children, children in branch
// order, so that of an id met twice the later occurrence is the one kept. Iterative (no recursion
// depth to exhaust); it refuses a node reached twice, so a directory whose branches loop ends with
// an error. The way of the mapping, and of positional reads where the kernel takes no batches;
// and the walk that names the first fault of a directory that is not sound.
//
// A node's children are read together, ahead of need, when they lie close to one another (as a
// writer lays them): the reads an open costs grow with the tree's inner nodes, not its leaves.
Result<void, DatError> walk_depth_first(const detail::ByteSource& source, std::uint32_t root,
                                        std::uint32_t block_size, WalkedEntries& walked,
                                        WalkVector<WalkedNode>& nodes, WalkVector<ChildLink>& links, bool& ordered) {
    LevelWindows windows(source);
    const std::uint64_t node_span = detail::consecutive_span(kNodeSize, block_size);
    std::vector<Pending> pending{{root, 0, kNoneAbove, kNoneBelow, 0, 0}};
    ordered = true;
    OffsetSet visited;
    std::array<std::uint8_t, kNodeSize> node;
    std::array<DatFileEntry, kNodeMaxEntries> entries;
    std::vector<Pending> children;
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        if (!visited.insert(p.offset).second) return unexpected(detail::directory_loops(p.offset));
        {
            Window& window = windows.at(p.level);
            ChainReader reader(source, window);
            BRENVOLD_TRY_VOID(detail::read_chain(reader, block_size, p.offset, kNodeSize, node.data()));
            window = reader.main_window();
        }
        // Nodes of a sound directory hold 1716 bytes each of blocks of their own; more nodes
        // than that leaves room for share blocks, and the walk could go on for a very long time.
        if ((nodes.size() + 1) * std::uint64_t{kNodeSize} > source.length()) {
            return unexpected(detail::too_many_nodes(nodes.size() + 1, source.length()));
        }
        const auto here = static_cast<std::uint32_t>(nodes.size());
        if (here != 0) links.push_back({p.parent, p.branch, here});

        const std::uint32_t entry_count = load_le32(node.data() + 4 * kNodeBranches);
        nodes.push_back({walked.size(), entry_count, 0, 0});
        if (entry_count <= kNodeMaxEntries) {
            take_entries(node.data(), entry_count, p, entries, walked, ordered);
        } else {
            ordered = false;
            // The entry after the 61st runs past the node: read field by field for its error.
            RecordCursor cursor(node);
            cursor.skip(4 * kNodeBranches + 4);
            for (std::uint32_t i = 0; i < entry_count; ++i) {
                BRENVOLD_TRY(const DatFileEntry entry, DatFileEntry::unpack(cursor));
                walked.push_back(entry);
            }
        }
        if (load_le32(node.data()) == 0) continue;  // a leaf: its other branches are never looked at
        children.clear();
        // A node of this size has all its entries decoded above.
        for_each_child(node.data(), entry_count, entries, p, here, [&](const Pending& c) { children.push_back(c); });
        std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
        for (auto c = children.rbegin(); c != children.rend(); ++c) {
            pending.push_back(*c);
            lo = std::min(lo, c->offset);
            hi = std::max(hi, c->offset);
        }
        // Children stored close together (as a writer lays a node's leaves) are read with one
        // read; children spread further apart are read one by one.
        if (!children.empty() && std::uint64_t{hi} - lo + node_span <= 4 * children.size() * node_span) {
            Window& window = windows.at(p.level + 1);
            ChainReader reader(source, window);
            reader.prefetch(lo, std::uint64_t{hi} + node_span);
            window = reader.main_window();
        }
    }
    return {};
}

}  // namespace

// Reads the tree from the root: level by level, each level's nodes asked of the kernel together,
// where the kernel takes batches and the directory is sound; else depth first (the mapping, plain
// positional reads, and every directory with a fault, which that walk names). Both give the same
// entries: of an id met twice, the one later in the walk depth first, pre-order (a node's entries
// before its children, children in branch order).
//
// Along the way the walk checks the order of a search tree: a node's ids strictly ascending and
// strictly between the ids that enclose its branch in its parent. When the whole directory keeps
// it, no id occurs twice and the entries are put in ascending id by one pass in order; otherwise
// they are sorted.
Result<void, DatError> DatDatabase::read_directory() {
    if (header_.root_offset == 0) return {};
    WalkedEntries walked;
    PagesResource pages;
    std::pmr::monotonic_buffer_resource scratch(kScratchFirst, &pages);
    WalkVector<WalkedNode> nodes(&scratch);
    WalkVector<ChildLink> links(&scratch);
    try {
        // Room for as many entries as the archive has blocks (a file takes at least one, a few
        // take none), up to 64 MiB of them, taken before the walk: a large directory's entries
        // then go into place once, not through a dozen arrays each copied into fresh memory when
        // it fills. Room not used is never touched, and the array is the
        // directory's own in the end.
        constexpr std::uint64_t kUpFront = (std::uint64_t{64} << 20) / sizeof(DatFileEntry);
        const std::uint64_t blocks = header_.block_size ? file_.length() / header_.block_size : 0;
        walked.reserve(static_cast<std::size_t>(std::min(blocks, kUpFront)));

        const detail::ByteSource source(file_);
        const std::uint32_t block_size = header_.block_size;
        bool ordered = true;
        if (source.in_memory().empty() &&
            walk_by_levels(source, header_.root_offset, block_size, walked, nodes, links, ordered)) {
            if (!ordered) walked = in_walk_order(walked, nodes, links);
        } else {
            walked.clear();
            nodes.clear();
            links.clear();
            BRENVOLD_TRY_VOID(walk_depth_first(source, header_.root_offset, block_size, walked, nodes, links, ordered));
        }
        if (ordered) {
            put_in_order(walked, nodes, links);
        } else {
            walked.shrink_to(sort_keeping_last(walked));
        }
        entry_count_ = walked.size();
        const auto [memory, bytes] = walked.release();
        entries_ = std::unique_ptr<DatFileEntry[], detail::EntriesFree>(memory, detail::EntriesFree{bytes});
    } catch (const std::bad_alloc&) {
        return unexpected(detail::out_of_memory(walked.size() * sizeof(DatFileEntry)));
    }
    return {};
}

namespace {

const DatFileEntry* first_at_least(std::span<const DatFileEntry> entries, std::uint64_t id) {
    const auto at = std::lower_bound(entries.begin(), entries.end(), id,
                                     [](const DatFileEntry& e, std::uint64_t v) { return e.id < v; });
    return entries.data() + (at - entries.begin());
}

}  // namespace

namespace detail {
void share_directory_levels_from_for_tests(std::size_t rounds) noexcept;
std::uint64_t shared_directory_levels() noexcept;
std::uint64_t shared_directory_levels() noexcept { return g_levels_shared.load(std::memory_order_relaxed); }
void share_directory_levels_from_for_tests(std::size_t rounds) noexcept {
    g_shared_from_rounds.store(rounds ? rounds : kSharedFromRounds, std::memory_order_relaxed);
}
}  // namespace detail

void detail::EntriesFree::operator()(DatFileEntry* p) const noexcept { free_pages(p, bytes); }

const DatFileEntry* DatDatabase::find(std::uint32_t id) const noexcept {
    const DatFileEntry* at = first_at_least(entries(), id);
    return at != entries().data() + entry_count_ && at->id == id ? at : nullptr;
}

std::span<const DatFileEntry> DatDatabase::entries_of_type(std::uint8_t type) const noexcept {
    const std::uint64_t first = std::uint64_t{type} << 24;
    return {first_at_least(entries(), first), first_at_least(entries(), first + (1u << 24))};
}

}  // namespace brenvold_dat
