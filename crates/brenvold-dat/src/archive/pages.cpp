// Large buffers from the kernel: mapped (on huge pages where the system offers them) from a
// quarter megabyte on, from the heap below.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "archive/buffers.hpp"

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

void free_pages(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (mapped_size(bytes)) {
        ::munmap(p, mapped_length(bytes));
    } else {
        std::free(p);
    }
}

}  // namespace detail

}  // namespace brenvold_dat
