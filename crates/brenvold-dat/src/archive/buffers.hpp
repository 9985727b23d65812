// The buffers archive reads land in: a Window (a copy of a stretch of the archive) and the large
// page-backed buffers a scan keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace brenvold_dat::detail {

// Zeroed memory of `bytes` (nullptr for 0 or when it cannot be had), and given back; a size from
// a quarter megabyte on is mapped, whole huge pages of it.
void* allocate_pages_zeroed(std::size_t bytes);
void free_pages(void* p, std::size_t bytes) noexcept;

// A copy of `length` archive bytes from `start`, in a buffer of `capacity` bytes.
struct Window {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
    std::uint64_t start = 0;
    std::size_t length = 0;

    // The n bytes at `at` when the window holds all of them, else nullptr.
    const std::uint8_t* find(std::uint64_t at, std::size_t n) const noexcept {
        if (at < start) return nullptr;
        const std::uint64_t rel = at - start;
        if (rel > length || n > length - rel) return nullptr;
        return bytes + rel;
    }
};

// An allocator of page-backed memory (allocate_pages_zeroed), for arrays that grow large.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = allocate_pages_zeroed(n * sizeof(T));
        if (!p && n != 0) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { free_pages(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept { return true; }
};

// A large buffer taken from the kernel (on huge pages where it can be), so that a scan does not
// pay a page fault for every 4 KiB of it. std::bad_alloc when the memory cannot be had.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t size)
        : bytes_(static_cast<std::uint8_t*>(allocate_pages_zeroed(size))), size_(size) {
        if (!bytes_) throw std::bad_alloc();
    }
    PageBuffer(PageBuffer&& o) noexcept : bytes_(std::exchange(o.bytes_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    PageBuffer& operator=(PageBuffer&& o) noexcept {
        std::swap(bytes_, o.bytes_);
        std::swap(size_, o.size_);
        return *this;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() { free_pages(bytes_, size_); }
    std::uint8_t* get() const noexcept { return bytes_; }
    explicit operator bool() const noexcept { return bytes_ != nullptr; }

private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace brenvold_dat::detail
