// The directory walk: the B-tree of nodes from the header's root, every entry into the map.
#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "archive/byte_source.hpp"
#include "archive/chain_reader.hpp"
#include "archive/errors.hpp"
#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat {

namespace {

using detail::ChainReader;
using detail::Window;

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

// One read window per tree level, so that the children of a node, read together ahead of need,
// are still at hand when the walk comes back up from the first child's subtree to the next
// child. Level 0 uses the thread's window; deeper levels get windows of their own up to
// kLevels, and the levels below share the last one (they are read again when it moved on).
// The deeper windows are parts of one page-backed buffer, taken when the walk first goes below
// the root: a fresh page costs a fault when first touched, and one large page costs one. After
// the walk the buffer is offered to the map as the memory of its index.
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
    // The deeper windows' memory once the walk is done with it, and its size; hand_over() when
    // someone else took it.
    void* spare() const noexcept { return deeper_; }
    std::size_t spare_bytes() const noexcept { return deeper_ ? kDeeperBytes : 0; }
    void hand_over() noexcept { deeper_ = nullptr; }

private:
    static constexpr std::size_t kLevels = 8;
    static constexpr std::size_t kDeeperBytes = (kLevels - 1) * detail::kWindowSize;
    bool in_memory_;
    std::array<Window, kLevels> windows_{};
    std::uint8_t* deeper_ = nullptr;  // the windows of levels 1 to kLevels - 1
};

}  // namespace

Result<void, DatError> DatDatabase::read_directory() {
    try {
        // Room for as many entries as the archive has blocks, up to what one huge page holds, is
        // taken before the walk: the entries of a directory of tens of thousands then go into
        // place once, not through a dozen arrays each copied into fresh memory when it fills.
        // Room not used is never touched.
        constexpr std::uint64_t kUpFront = (std::uint64_t{2} << 20) / sizeof(FileMap::value_type);
        const std::uint64_t blocks = header.block_size ? file.length() / header.block_size : 0;
        if (header.root_offset != 0 && blocks > kNodeMaxEntries) {
            files.grow_items(static_cast<std::size_t>(std::min(blocks, kUpFront)));
        }
        return read_node(header.root_offset);  // walks the tree and indexes what it found
    } catch (const std::bad_alloc&) {
        return unexpected(detail::out_of_memory(files.size() * sizeof(FileMap::value_type)));
    }
}

// Walks the subtree at `offset` depth first, pre-order: a node's entries enter the map before its
// children are read, children in branch order, so the last occurrence of an id wins. The walk is
// iterative (no recursion depth to exhaust) and refuses a node reached twice, so a directory whose
// branches loop ends with an error. Entries are appended unindexed and indexed once at the end,
// in the memory of the deeper read windows when it serves.
//
// A node's children are read together, ahead of need, when they lie close to one another (as a
// writer lays them): the reads an open costs grow with the tree's inner nodes, not its leaves.
//
// Along the way the walk checks the order of a search tree: a node's ids strictly ascending and
// strictly between the ids that enclose its branch in its parent. When the whole directory keeps
// it, no id can occur twice, and the map's index is left to its first look-up.
Result<void, DatError> DatDatabase::read_node(std::uint32_t offset) {
    if (offset == 0) {
        files.index_appended();
        return {};
    }
    const detail::ByteSource source(file);
    LevelWindows windows(source);
    const std::uint32_t block_size = header.block_size;
    const std::uint64_t node_span = detail::consecutive_span(kNodeSize, block_size);

    // A node to read, and the ids that enclose it (exclusive; -1 and 2^32 for none).
    struct Pending {
        std::uint32_t offset;
        std::uint32_t level;
        std::int64_t above;
        std::int64_t below;
    };
    constexpr std::int64_t kNoneAbove = -1, kNoneBelow = std::int64_t{1} << 32;
    std::vector<Pending> pending{{offset, 0, kNoneAbove, kNoneBelow}};
    bool ordered = true;
    OffsetSet visited;
    std::uint64_t nodes_read = 0;
    std::array<std::uint8_t, kNodeSize> node;
    std::array<DatFileEntry, kNodeMaxEntries> entries;
    while (!pending.empty()) {
        const auto [at, level, above, below] = pending.back();
        pending.pop_back();
        if (!visited.insert(at)) return unexpected(detail::directory_loops(at));
        {
            Window& window = windows.at(level);
            ChainReader reader(source, window);
            BRENVOLD_TRY_VOID(detail::read_chain(reader, block_size, at, kNodeSize, node.data()));
            window = reader.main_window();
        }
        // Nodes of a sound directory hold 1716 bytes each of blocks of their own; more nodes than
        // that leaves room for share blocks, and the walk could go on for a very long time.
        if (++nodes_read * kNodeSize > file.length()) return unexpected(detail::too_many_nodes(nodes_read, file.length()));

        const std::uint32_t entry_count = load_le32(node.data() + 4 * kNodeBranches);
        const std::uint8_t* stored_entries = node.data() + 4 * kNodeBranches + 4;
        if (entry_count <= kNodeMaxEntries) {
            // All counted entries lie within the node: no field can run short.
            std::int64_t previous = above;
            for (std::uint32_t i = 0; i < entry_count; ++i) {
                entries[i] = DatFileEntry::decode(stored_entries + i * kEntrySize);
                ordered = ordered && entries[i].id > previous;
                previous = entries[i].id;
            }
            ordered = ordered && previous < below;
            files.append_unindexed(entries.data(), entry_count);
        } else {
            ordered = false;
            // The entry after the 61st runs past the node: read field by field for its error.
            RecordCursor cursor(node);
            cursor.skip(4 * kNodeBranches + 4);
            for (std::uint32_t i = 0; i < entry_count; ++i) {
                BRENVOLD_TRY(const DatFileEntry entry, DatFileEntry::unpack(cursor));
                files.append_unindexed(&entry, 1);
            }
        }
        if (load_le32(node.data()) == 0) continue;  // a leaf: its other branches are never looked at
        const std::uint32_t last = std::min<std::uint32_t>(entry_count, kNodeBranches - 1);
        std::uint32_t lo = 0xFFFFFFFFu, hi = 0, children = 0;
        for (std::uint32_t i = last + 1; i-- > 0;) {
            const std::uint32_t branch = load_le32(node.data() + 4 * i);
            if (branch == 0) continue;
            // Branch i lies between entries i - 1 and i (a node of this size has all its entries
            // decoded above).
            pending.push_back({branch, level + 1, i == 0 ? above : std::int64_t{entries[i - 1].id},
                               i < entry_count ? std::int64_t{entries[i].id} : below});
            lo = std::min(lo, branch);
            hi = std::max(hi, branch);
            ++children;
        }
        // Children stored close together (as a writer lays a node's leaves) are read with one
        // read; children spread further apart are read one by one.
        if (std::uint64_t{hi} - lo + node_span <= 4 * children * node_span) {
            Window& window = windows.at(level + 1);
            ChainReader reader(source, window);
            reader.prefetch(lo, std::uint64_t{hi} + node_span);
            window = reader.main_window();
        }
    }
    if (ordered && files.size() != 0) {
        files.defer_index();
    } else if (files.index_appended(windows.spare(), windows.spare_bytes())) {
        windows.hand_over();
    }
    return {};
}

}  // namespace brenvold_dat
