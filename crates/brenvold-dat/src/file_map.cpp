// FileMap's memory and its bulk indexing, used once per open after the directory walk.
#include "brenvold_dat/file_map.hpp"

#include <sys/mman.h>

namespace brenvold_dat {

namespace detail {

namespace {

// Arrays from this size on are mapped from the kernel rather than taken from the heap.
constexpr std::size_t kMappedFrom = std::size_t{256} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool mapped_size(std::size_t bytes) noexcept { return bytes >= kMappedFrom; }
// Whole huge pages, so that the kernel can back the array with them.
std::size_t mapped_length(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void* map_zeroed(std::size_t bytes) noexcept {
    void* p = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, mapped_length(bytes), MADV_HUGEPAGE);  // advice only: without it, ordinary pages
#endif
    return p;
}

}  // namespace

void* allocate_pages_zeroed(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    return mapped_size(bytes) ? map_zeroed(bytes) : std::calloc(bytes, 1);
}

void* reallocate_pages(void* p, std::size_t old_bytes, std::size_t new_bytes) {
    if (!mapped_size(new_bytes)) return std::realloc(p, new_bytes);
    if (p && mapped_size(old_bytes)) {
        if (mapped_length(old_bytes) == mapped_length(new_bytes)) return p;
        void* q = ::mremap(p, mapped_length(old_bytes), mapped_length(new_bytes), MREMAP_MAYMOVE);
        if (q == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
        ::madvise(q, mapped_length(new_bytes), MADV_HUGEPAGE);
#endif
        return q;
    }
    void* q = map_zeroed(new_bytes);
    if (!q) return nullptr;
    if (p) {
        std::memcpy(q, p, old_bytes);
        std::free(p);
    }
    return q;
}

void free_pages(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (mapped_size(bytes)) {
        ::munmap(p, mapped_length(bytes));
    } else {
        std::free(p);
    }
}

}  // namespace detail

bool FileMap::index_appended(void* spare, std::size_t spare_bytes) {
    const std::size_t slots = slots_for(size_);
    const std::size_t index_bytes = slots * sizeof(Slot);
    // Spare memory serves when it is one mapping of the same length as the index's would be
    // (freeing the index then unmaps all of it): clearing what the index uses costs less than
    // fresh pages, each of which the kernel clears on its first touch.
    const bool took = spare && detail::mapped_size(index_bytes) && detail::mapped_size(spare_bytes) &&
                      detail::mapped_length(index_bytes) == detail::mapped_length(spare_bytes);
    // The items sorted by the part of the index their slot falls in (see below), when the
    // directory is large enough for it. Taken before the index, so that nothing fails once the
    // spare memory is the map's: its giver frees it unless true comes back.
    const bool by_parts = size_ >= kFillByPartsFrom && slots > (std::size_t{1} << kPartBits) && part_counts_;
    const std::size_t pending_bytes = by_parts ? size_ * sizeof(IdPos) : 0;
    auto* pending = static_cast<IdPos*>(detail::allocate_pages_zeroed(pending_bytes));
    if (by_parts && !pending) throw std::bad_alloc();
    if (took) {
        std::memset(spare, 0, index_bytes);
        use_index(static_cast<Slot*>(spare), slots);
    } else {
        try {
            fresh_index(slots);
        } catch (...) {
            detail::free_pages(pending, pending_bytes);
            throw;
        }
    }
    const std::size_t mask = slot_count_ - 1;
    Slot* const index = slots_.load(std::memory_order_relaxed);
    bool repeated = false;
    // Puts item i in its slot; a later occurrence of an id gives its entry to the first one.
    auto insert = [&](std::uint32_t id, std::size_t i) {
        for (std::size_t at = home(id);; at = (at + 1) & mask) {
            Slot& s = index[at];
            if (s.pos1 == 0) {
                s = Slot{id, static_cast<std::uint32_t>(i + 1)};
                return;
            }
            if (s.id == id) {
                items_[s.pos1 - 1].second = items_[i].second;
                repeated = true;
                return;
            }
        }
    };

    // The slots of a large directory lie far apart: inserting in item order would miss the
    // cache at nearly every item. The items are first sorted (stably, so that repeated ids keep
    // their order) by the part of the index their slot falls in, each part small enough for the
    // cache, with the counts taken while they were appended, and the parts are then filled one
    // after the other.
    if (!by_parts) {
        for (std::size_t i = 0; i < size_; ++i) insert(items_[i].first, i);
    } else {
        order_by_part(part_counts_, pending);
        for (std::size_t k = 0; k < size_; ++k) insert(pending[k].id, pending[k].pos);
        detail::free_pages(pending, pending_bytes);
    }
    std::free(part_counts_);
    part_counts_ = nullptr;
    if (!repeated) return took;

    // Drop the later occurrences (those the index does not point at) and index the rest again.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
        if (position_of(items_[i].first) == i) items_[kept++] = items_[i];
    }
    size_ = kept;
    std::memset(index, 0, slot_count_ * sizeof(Slot));
    for (std::size_t i = 0; i < size_; ++i) place(items_[i].first, static_cast<std::uint32_t>(i));
    return took;
}

void FileMap::order_by_part(std::uint32_t* counts, IdPos* out) const noexcept {
    std::uint32_t* starts = counts;
    for (std::size_t p = 1; p <= (std::size_t{1} << kPartBits); ++p) starts[p] += starts[p - 1];
    for (std::size_t i = 0; i < size_; ++i) {
        const std::uint32_t id = items_[i].first;
        out[starts[part_of(hasher::mix(id, seed_))]++] = IdPos{id, static_cast<std::uint32_t>(i)};
    }
}

void FileMap::defer_index() noexcept {
    std::free(part_counts_);
    part_counts_ = nullptr;
    use_index(nullptr, slots_for(size_));
}

const FileMap::Slot* FileMap::index_on_first_lookup() const noexcept {
    // One thread builds; one that finds the build under way waits for its end, and takes the
    // index built or, when its memory could not be had, tries in turn.
    for (Slot* seen = nullptr; !slots_.compare_exchange_strong(seen, building(), std::memory_order_acquire);
         seen = nullptr) {
        if (seen != building()) return seen;
        slots_.wait(seen, std::memory_order_acquire);
    }
    Slot* const built = build_index();
    // Published with release, so that a thread that reads the pointer reads the slots as filled.
    slots_.store(built, std::memory_order_release);
    slots_.notify_all();
    return built;
}

FileMap::Slot* FileMap::build_index() const noexcept {
    const std::size_t bytes = slot_count_ * sizeof(Slot);
    auto* fresh = static_cast<Slot*>(detail::allocate_pages_zeroed(bytes));
    if (!fresh) return nullptr;
    // The ids are distinct: every item takes a slot of its own. A large map is filled part by
    // part (see index_appended) when the memory for it can be had, else in item order.
    std::uint32_t* counts = nullptr;
    IdPos* order = nullptr;
    if (size_ >= kFillByPartsFrom && slot_count_ > (std::size_t{1} << kPartBits)) {
        counts = static_cast<std::uint32_t*>(std::calloc((std::size_t{1} << kPartBits) + 1, sizeof(std::uint32_t)));
        order = counts ? static_cast<IdPos*>(detail::allocate_pages_zeroed(size_ * sizeof(IdPos))) : nullptr;
    }
    if (order) {
        for (std::size_t i = 0; i < size_; ++i) ++counts[part_of(hasher::mix(items_[i].first, seed_)) + 1];
        order_by_part(counts, order);
        for (std::size_t k = 0; k < size_; ++k) place_into(fresh, order[k].id, order[k].pos);
        detail::free_pages(order, size_ * sizeof(IdPos));
    } else {
        for (std::size_t i = 0; i < size_; ++i) place_into(fresh, items_[i].first, static_cast<std::uint32_t>(i));
    }
    std::free(counts);
    return fresh;
}

}  // namespace brenvold_dat
