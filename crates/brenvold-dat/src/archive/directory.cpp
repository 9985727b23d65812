// The directory walk: the B-tree of nodes from the header's root, every entry into one array in
// ascending id.
#include <algorithm>
#include <array>
#include <new>
#include <random>
#include <unordered_set>
#include <vector>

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

// The directory's entries, in the walk's order and in the end, live in page-backed memory: a million
// entries then cost a dozen page faults instead of six thousand, which on a virtual machine is
// most of what an open costs (bench/run's row "open dense").
using WalkedEntries = std::vector<DatFileEntry, detail::PageAllocator<DatFileEntry>>;

// The entries of a directory that keeps search-tree order, in ascending id, into `out` (room for
// every walked entry): in order, each node's branch i before its entry i, its last branch after
// its last entry. Linear, and iterative.
void in_order(const WalkedEntries& walked, std::vector<WalkedNode>& nodes, std::vector<ChildLink>& links,
              DatFileEntry* out) {
    // The children listed by parent, then branch: the walk met them in that order per parent,
    // but a parent's children are interleaved with their own subtrees'.
    std::stable_sort(links.begin(), links.end(),
                     [](const ChildLink& a, const ChildLink& b) { return a.parent < b.parent; });
    for (std::size_t i = links.size(); i-- > 0;) {
        WalkedNode& parent = nodes[links[i].parent];
        parent.first_child = static_cast<std::uint32_t>(i);
        ++parent.child_count;
    }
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
        *out++ = walked[n.first_entry + f.next_entry];
        ++f.next_entry;
    }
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

}  // namespace

// Walks the tree from the root depth first, pre-order: a node's entries before its children,
// children in branch order, so that of an id met twice the later occurrence is the one kept. The
// walk is iterative (no recursion depth to exhaust) and refuses a node reached twice, so a
// directory whose branches loop ends with an error.
//
// A node's children are read together, ahead of need, when they lie close to one another (as a
// writer lays them): the reads an open costs grow with the tree's inner nodes, not its leaves.
//
// Along the way the walk checks the order of a search tree: a node's ids strictly ascending and
// strictly between the ids that enclose its branch in its parent. When the whole directory keeps
// it, no id occurs twice and the entries are put in ascending id by one pass in order; otherwise
// they are sorted.
Result<void, DatError> DatDatabase::read_directory() {
    if (header_.root_offset == 0) return {};
    WalkedEntries walked;
    std::vector<WalkedNode> nodes;
    std::vector<ChildLink> links;
    try {
        // Room for as many entries as the archive has blocks (a file takes at least one, a few
        // take none), up to 64 MiB of them, taken before the walk: a large directory's entries
        // then go into place once, not through a dozen arrays each copied into fresh memory when
        // it fills. Room not used is never touched.
        constexpr std::uint64_t kUpFront = (std::uint64_t{64} << 20) / sizeof(DatFileEntry);
        const std::uint64_t blocks = header_.block_size ? file_.length() / header_.block_size : 0;
        walked.reserve(static_cast<std::size_t>(std::min(blocks, kUpFront)));

        const detail::ByteSource source(file_);
        LevelWindows windows(source);
        const std::uint32_t block_size = header_.block_size;
        const std::uint64_t node_span = detail::consecutive_span(kNodeSize, block_size);

        // A node to read, and the ids that enclose it (exclusive; -1 and 2^32 for none).
        struct Pending {
            std::uint32_t offset;
            std::uint32_t level;
            std::int64_t above;
            std::int64_t below;
            std::uint32_t parent;  // index of the parent in `nodes`
            std::uint32_t branch;
        };
        constexpr std::int64_t kNoneAbove = -1, kNoneBelow = std::int64_t{1} << 32;
        std::vector<Pending> pending{{header_.root_offset, 0, kNoneAbove, kNoneBelow, 0, 0}};
        bool ordered = true;
        OffsetSet visited;
        std::array<std::uint8_t, kNodeSize> node;
        std::array<DatFileEntry, kNodeMaxEntries> entries;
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
            if ((nodes.size() + 1) * std::uint64_t{kNodeSize} > file_.length()) {
                return unexpected(detail::too_many_nodes(nodes.size() + 1, file_.length()));
            }
            const auto here = static_cast<std::uint32_t>(nodes.size());
            if (here != 0) links.push_back({p.parent, p.branch, here});

            const std::uint32_t entry_count = load_le32(node.data() + 4 * kNodeBranches);
            const std::uint8_t* stored_entries = node.data() + 4 * kNodeBranches + 4;
            nodes.push_back({walked.size(), entry_count, 0, 0});
            if (entry_count <= kNodeMaxEntries) {
                // All counted entries lie within the node: no field can run short.
                std::int64_t previous = p.above;
                for (std::uint32_t i = 0; i < entry_count; ++i) {
                    entries[i] = DatFileEntry::decode(stored_entries + i * kEntrySize);
                    ordered = ordered && entries[i].id > previous;
                    previous = entries[i].id;
                }
                ordered = ordered && previous < p.below;
                walked.insert(walked.end(), entries.begin(), entries.begin() + entry_count);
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
            const std::uint32_t last = std::min<std::uint32_t>(entry_count, kNodeBranches - 1);
            std::uint32_t lo = 0xFFFFFFFFu, hi = 0, children = 0;
            for (std::uint32_t i = last + 1; i-- > 0;) {
                const std::uint32_t branch = load_le32(node.data() + 4 * i);
                if (branch == 0) continue;
                // Branch i lies between entries i - 1 and i (a node of this size has all its
                // entries decoded above).
                pending.push_back({branch, p.level + 1, i == 0 ? p.above : std::int64_t{entries[i - 1].id},
                                   i < entry_count ? std::int64_t{entries[i].id} : p.below, here, i});
                lo = std::min(lo, branch);
                hi = std::max(hi, branch);
                ++children;
            }
            // Children stored close together (as a writer lays a node's leaves) are read with one
            // read; children spread further apart are read one by one.
            if (std::uint64_t{hi} - lo + node_span <= 4 * children * node_span) {
                Window& window = windows.at(p.level + 1);
                ChainReader reader(source, window);
                reader.prefetch(lo, std::uint64_t{hi} + node_span);
                window = reader.main_window();
            }
        }
        const std::size_t count = ordered ? walked.size() : sort_keeping_last(walked);
        const std::size_t bytes = count * sizeof(DatFileEntry);
        auto* memory = static_cast<DatFileEntry*>(detail::allocate_pages_zeroed(bytes));
        if (!memory && count != 0) throw std::bad_alloc();
        entries_ = std::unique_ptr<DatFileEntry[], detail::EntriesFree>(memory, detail::EntriesFree{bytes});
        entry_count_ = count;
        if (ordered) {
            in_order(walked, nodes, links, memory);
        } else {
            std::copy_n(walked.begin(), count, memory);
        }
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
