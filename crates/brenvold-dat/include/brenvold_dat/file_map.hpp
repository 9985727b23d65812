// DatFileEntry, one directory entry, and FileMap, the id -> entry map that the directory fills.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/error.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat {

// One directory entry: 24 bytes on disk, six little-endian u32 fields in this order.
struct DatFileEntry {
    std::uint32_t bit_flags = 0;  // bit 0: the stored content is compressed
    std::uint32_t id = 0;         // top byte is the file type
    std::uint32_t offset = 0;     // first block of the content's chain
    std::uint32_t size = 0;       // bytes stored in the chain
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;

    bool is_compressed() const noexcept { return (bit_flags & 1u) != 0; }
    // Reads one entry; a failing field is wrapped in "While parsing field '<f>' in DatFileEntry".
    static Result<DatFileEntry, ReadError> unpack(RecordCursor& reader);
    // The entry whose 24 stored bytes start at `bytes` (all of them must be there).
    static DatFileEntry decode(const std::uint8_t* bytes) noexcept;
    // Stores the entry's 24 bytes at `bytes`.
    void encode(std::uint8_t* bytes) const noexcept;
    bool operator==(const DatFileEntry&) const = default;
};

// The entry's fields in stored order, 4 bytes each.
struct EntryField {
    const char* name;
    std::uint32_t DatFileEntry::*member;
};
inline constexpr EntryField kEntryFields[] = {
    {"bit_flags", &DatFileEntry::bit_flags}, {"id", &DatFileEntry::id},
    {"offset", &DatFileEntry::offset},       {"size", &DatFileEntry::size},
    {"timestamp", &DatFileEntry::timestamp}, {"version", &DatFileEntry::version},
};

inline DatFileEntry DatFileEntry::decode(const std::uint8_t* bytes) noexcept {
    DatFileEntry e;
    for (std::size_t i = 0; i < std::size(kEntryFields); ++i) e.*kEntryFields[i].member = load_le32(bytes + 4 * i);
    return e;
}

inline void DatFileEntry::encode(std::uint8_t* bytes) const noexcept {
    for (std::size_t i = 0; i < std::size(kEntryFields); ++i) store_le32(bytes + 4 * i, this->*kEntryFields[i].member);
}

// The file type of an id: its top byte (0x13 is a Region).
constexpr std::uint8_t file_type_of(std::uint32_t id) noexcept { return static_cast<std::uint8_t>(id >> 24); }

namespace detail {
// Hash of file ids with a seed drawn once per process: the map's iteration order differs from
// run to run, and ids chosen to collide cannot be chosen in advance.
struct SeededIdHash {
    static std::uint64_t seed() noexcept;
    static std::size_t mix(std::uint32_t id, std::uint64_t seed) noexcept {
        std::uint64_t x = (static_cast<std::uint64_t>(id) ^ seed) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 32;
        x *= 0xD6E8FEB86659FD93ull;
        x ^= x >> 32;
        return static_cast<std::size_t>(x);
    }
    std::size_t operator()(std::uint32_t id) const noexcept { return mix(id, seed()); }
};
// Memory of FileMap's two arrays and of the archive reader's large buffers. Large blocks come
// straight from the kernel, already zero, on huge pages where the system offers them (a
// directory of a million entries is then a handful of page faults instead of ten thousand), and
// grow by remapping instead of copying.
void* allocate_pages_zeroed(std::size_t bytes);
void* reallocate_pages(void* p, std::size_t old_bytes, std::size_t new_bytes);
void free_pages(void* p, std::size_t bytes) noexcept;
}  // namespace detail

class DatDatabase;

// File id -> entry. Inserting an id already present replaces its entry. Iteration order is
// unspecified and differs from run to run.
//
// The map is flat: the (id, entry) pairs lie back to back in one array, in the order their ids
// were first inserted, and an open-addressing index of (id, position) slots, hashed with the
// per-process seed, finds them. A directory of a million entries thus costs two allocations, 28
// bytes per entry plus at most 26 bytes of index, and iteration is a walk along one array; it
// starts at a position drawn from the seed and wraps around. Iterators and references stay valid
// until the next insertion of a new id.
class FileMap {
public:
    using key_type = std::uint32_t;
    using mapped_type = DatFileEntry;
    // Read through `first` and `second`, or with a structured binding `[id, entry]`.
    struct value_type {
        std::uint32_t first;
        DatFileEntry second;
    };
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using hasher = detail::SeededIdHash;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FileMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const noexcept { return items_[index()]; }
        pointer operator->() const noexcept { return items_ + index(); }
        const_iterator& operator++() noexcept {
            ++step_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator old = *this;
            ++step_;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.step_ == b.step_; }

    private:
        friend class FileMap;
        const_iterator(const value_type* items, std::size_t size, std::size_t start, std::size_t step) noexcept
            : items_(items), size_(size), start_(start), step_(step) {}
        std::size_t index() const noexcept {
            const std::size_t i = start_ + step_;
            return i < size_ ? i : i - size_;
        }
        const value_type* items_ = nullptr;
        std::size_t size_ = 0;
        std::size_t start_ = 0;  // position of the first element visited
        std::size_t step_ = 0;   // elements visited so far; size_ at the end
    };
    using iterator = const_iterator;

    FileMap() noexcept = default;
    FileMap(const FileMap& other) { copy_from(other); }
    FileMap(FileMap&& other) noexcept { steal(other); }
    FileMap& operator=(const FileMap& other) {
        if (this != &other) {
            FileMap copy(other);
            release();
            steal(copy);
        }
        return *this;
    }
    FileMap& operator=(FileMap&& other) noexcept {
        if (this != &other) {
            release();
            steal(other);
        }
        return *this;
    }
    ~FileMap() { release(); }

    size_type size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    const_iterator begin() const noexcept { return {items_, size_, start_position(), 0}; }
    const_iterator end() const noexcept { return {items_, size_, 0, size_}; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    // Every pair in the order its id was first inserted, where iteration starts at a seeded
    // position instead. An archive's directory read in search order was inserted in ascending id.
    std::span<const value_type> in_insertion_order() const noexcept { return {items_, size_}; }

    const_iterator find(std::uint32_t id) const noexcept {
        const std::size_t at = position_of(id);
        return at == kAbsent ? end() : iterator_at(at);
    }
    bool contains(std::uint32_t id) const noexcept { return position_of(id) != kAbsent; }
    // Whether a look-up is a probe of a built index now. A directory loaded in search order
    // builds its index at the first look-up, which then costs a pass over every entry.
    bool indexed() const noexcept {
        const Slot* slots = slots_.load(std::memory_order_acquire);
        return size_ == 0 || (slots && slots != building());
    }
    size_type count(std::uint32_t id) const noexcept { return contains(id) ? 1 : 0; }
    // The entry of `id`; std::out_of_range when there is none, as std::unordered_map::at.
    const DatFileEntry& at(std::uint32_t id) const {
        const std::size_t pos = position_of(id);
        if (pos == kAbsent) throw std::out_of_range("FileMap::at: no entry with this id");
        return items_[pos].second;
    }

    // Stores `entry` under `id`, replacing what was there; true when `id` is new.
    std::pair<const_iterator, bool> insert_or_assign(std::uint32_t id, const DatFileEntry& entry) {
        index_now();
        if (const std::size_t pos = position_of(id); pos != kAbsent) {
            items_[pos].second = entry;
            return {iterator_at(pos), false};
        }
        reserve(size_ + 1);
        items_[size_] = value_type{id, entry};
        place(id, static_cast<std::uint32_t>(size_));
        ++size_;
        return {iterator_at(size_ - 1), true};
    }

    // Room for `n` entries without growing; std::bad_alloc when the memory cannot be had.
    void reserve(size_type n) {
        index_now();
        if (n > item_capacity_) grow_items(n <= 2 * item_capacity_ ? 2 * item_capacity_ : n);
        if (n > max_load(slot_count_)) rebuild_index(slots_for(n));
    }

    void clear() noexcept {
        size_ = 0;
        if (Slot* slots = slots_.load(std::memory_order_relaxed)) {
            std::memset(slots, 0, slot_count_ * sizeof(Slot));
        } else {
            slot_count_ = 0;  // a deferred index never built: the next insertion makes one
            slot_shift_ = 64;
        }
    }

private:
    friend class DatDatabase;

    struct Slot {
        std::uint32_t id;
        std::uint32_t pos1;  // position in items_ plus 1; 0 marks a free slot
    };
    static constexpr std::uint32_t kMaxEntries = 0xFFFFFFFEu;
    static constexpr std::size_t kAbsent = ~std::size_t{0};
    static_assert(std::is_trivially_copyable_v<value_type> && sizeof(value_type) == 28);

    // Linear probing stays short below 5/8 full.
    static std::size_t max_load(std::size_t slots) noexcept { return slots / 8 * 5; }
    static std::size_t slots_for(std::size_t n) noexcept {
        std::size_t slots = 16;
        while (max_load(slots) < n) slots *= 2;
        return slots;
    }

    // A position in [0, size_) drawn from the seed (multiply-shift, not a division per call).
    std::size_t start_position() const noexcept {
        return static_cast<std::size_t>(((seed_ >> 32) * size_) >> 32);
    }
    const_iterator iterator_at(std::size_t pos) const noexcept {
        const std::size_t start = start_position();
        return {items_, size_, start, pos >= start ? pos - start : pos + size_ - start};
    }

    // The slot an id's probe starts at: the top bits of its hash, so that the slots fall in
    // parts by the hash's top 10 bits whatever the slot count.
    std::size_t home(std::uint32_t id) const noexcept {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(hasher::mix(id, seed_)) >> slot_shift_);
    }
    static constexpr unsigned kPartBits = 10;
    static unsigned part_of(std::uint64_t hash) noexcept { return static_cast<unsigned>(hash >> (64 - kPartBits)); }

    std::size_t position_of(std::uint32_t id) const noexcept {
        if (size_ == 0) return kAbsent;
        const Slot* slots = slots_.load(std::memory_order_acquire);
        if ((!slots || slots == building()) && !(slots = index_on_first_lookup())) return position_by_walk(id);
        const std::size_t mask = slot_count_ - 1;
        for (std::size_t i = home(id);; i = (i + 1) & mask) {
            const Slot s = slots[i];
            if (s.pos1 == 0) return kAbsent;
            if (s.id == id) return s.pos1 - 1;
        }
    }
    void place(std::uint32_t id, std::uint32_t pos) noexcept { place_into(slots_.load(std::memory_order_relaxed), id, pos); }
    void place_into(Slot* slots, std::uint32_t id, std::uint32_t pos) const noexcept {
        const std::size_t mask = slot_count_ - 1;
        std::size_t i = home(id);
        while (slots[i].pos1 != 0) i = (i + 1) & mask;
        slots[i] = Slot{id, pos + 1};
    }

    // A directory whose ids were shown distinct while it was read leaves its index to the first
    // look-up: commands that only list, count or walk the entries never pay for it. That look-up
    // builds it, whichever thread it comes from, and publishes it; look-ups of other threads in
    // the meantime wait for it (building() marks the index as under way) rather than each
    // filling one of its own. nullptr when the memory cannot be had, and the look-up then walks
    // the array instead.
    const Slot* index_on_first_lookup() const noexcept;
    Slot* build_index() const noexcept;  // the index of the items, or nullptr
    // In slots_ while a look-up builds the index (never seen by a change: changes do not run
    // alongside look-ups, and a look-up leaves the index built or null).
    static Slot* building() noexcept { return reinterpret_cast<Slot*>(alignof(Slot)); }
    std::size_t position_by_walk(std::uint32_t id) const noexcept {
        for (std::size_t i = 0; i < size_; ++i) {
            if (items_[i].first == id) return i;
        }
        return kAbsent;
    }
    // Before a change: the index a deferred directory has not built yet (std::bad_alloc when the
    // memory cannot be had).
    void index_now() {
        if (size_ != 0 && !slots_.load(std::memory_order_relaxed) && !index_on_first_lookup()) throw std::bad_alloc();
    }

    void grow_items(std::size_t n) {
        if (n > kMaxEntries) throw std::bad_alloc();
        // The pairs are trivially copyable: a large array may move by remapping its pages.
        void* p = detail::reallocate_pages(items_, item_capacity_ * sizeof(value_type), n * sizeof(value_type));
        if (!p) throw std::bad_alloc();
        items_ = static_cast<value_type*>(p);
        item_capacity_ = n;
    }
    void fresh_index(std::size_t slots) {
        Slot* fresh = static_cast<Slot*>(detail::allocate_pages_zeroed(slots * sizeof(Slot)));
        if (!fresh) throw std::bad_alloc();
        use_index(fresh, slots);
    }
    // `fresh` (zeroed, from allocate_pages_zeroed for `slots` slots) becomes the index.
    void use_index(Slot* fresh, std::size_t slots) noexcept {
        detail::free_pages(slots_.load(std::memory_order_relaxed), slot_count_ * sizeof(Slot));
        slots_.store(fresh, std::memory_order_relaxed);
        slot_count_ = slots;
        slot_shift_ = 64;
        while ((std::size_t{1} << (64 - slot_shift_)) < slots) --slot_shift_;
    }
    void rebuild_index(std::size_t slots) {
        fresh_index(slots);
        for (std::size_t i = 0; i < size_; ++i) place(items_[i].first, static_cast<std::uint32_t>(i));
    }

    // Loading from the directory walk: pairs are appended unindexed, then indexed once. While
    // the entries are at hand, each is counted in its part of the index to come.
    void append_unindexed(const DatFileEntry* entries, std::size_t n) {
        if (size_ + n > item_capacity_) grow_items(std::max(size_ + n, 2 * item_capacity_));
        if (!part_counts_) {
            part_counts_ = static_cast<std::uint32_t*>(std::calloc((std::size_t{1} << kPartBits) + 1, sizeof(std::uint32_t)));
            if (!part_counts_) throw std::bad_alloc();
        }
        for (std::size_t i = 0; i < n; ++i) {
            items_[size_ + i] = value_type{entries[i].id, entries[i]};
            ++part_counts_[part_of(hasher::mix(entries[i].id, seed_)) + 1];
        }
        size_ += n;
    }
    // Indexes what append_unindexed left; a repeated id keeps the position of its first
    // occurrence and the entry of its last. `spare`, when given, is memory of `spare_bytes`
    // from allocate_pages_zeroed that the caller is done with (in any state): where it is mapped
    // just as the index would be, it becomes the index, cleared, instead of fresh pages (true
    // then, and the map owns it).
    bool index_appended(void* spare = nullptr, std::size_t spare_bytes = 0);
    // Instead of index_appended, when the appended ids are known to be distinct: the index is
    // built on the first look-up (index_on_first_lookup).
    void defer_index() noexcept;
    // Item positions in the order of the part of the index their slot falls in (stable), for
    // filling a large index part by part; `counts` holds the items per part from [1] and
    // becomes the parts' starts.
    struct IdPos {
        std::uint32_t id;
        std::uint32_t pos;
    };
    void order_by_part(std::uint32_t* counts, IdPos* out) const noexcept;
    static constexpr std::size_t kFillByPartsFrom = std::size_t{1} << 16;  // items

    void copy_from(const FileMap& other) {
        if (other.size_ == 0) return;
        grow_items(other.size_);
        std::memcpy(static_cast<void*>(items_), other.items_, other.size_ * sizeof(value_type));
        size_ = other.size_;
        rebuild_index(slots_for(size_));
    }
    void steal(FileMap& other) noexcept {
        items_ = std::exchange(other.items_, nullptr);
        size_ = std::exchange(other.size_, 0);
        item_capacity_ = std::exchange(other.item_capacity_, 0);
        slots_.store(other.slots_.exchange(nullptr, std::memory_order_relaxed), std::memory_order_relaxed);
        slot_count_ = std::exchange(other.slot_count_, 0);
        slot_shift_ = std::exchange(other.slot_shift_, 64);
        part_counts_ = std::exchange(other.part_counts_, nullptr);
    }
    void release() noexcept {
        detail::free_pages(items_, item_capacity_ * sizeof(value_type));
        detail::free_pages(slots_.load(std::memory_order_relaxed), slot_count_ * sizeof(Slot));
        std::free(part_counts_);
        part_counts_ = nullptr;
        items_ = nullptr;
        slots_.store(nullptr, std::memory_order_relaxed);
        size_ = item_capacity_ = slot_count_ = 0;
    }

    value_type* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t item_capacity_ = 0;
    // The index; null before the first insertion, or until the first look-up of a directory that
    // deferred it (the one member a const call may set: to building(), then to the index).
    mutable std::atomic<Slot*> slots_{nullptr};
    std::size_t slot_count_ = 0;  // a power of two, or 0 before the first insertion
    unsigned slot_shift_ = 64;    // 64 - log2(slot_count_)
    std::uint32_t* part_counts_ = nullptr;  // while loading: entries per part of the index, from [1]
    std::uint64_t seed_ = hasher::seed();
};

}  // namespace brenvold_dat
