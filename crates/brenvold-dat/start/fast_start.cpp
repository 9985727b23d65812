// Linked into the programs a person runs (brenvold_fast_start in CMake): before the program's own
// start-up, the memory that start-up is about to touch is mapped in a few system calls instead of
// page fault by page fault. A short command touches code spread over megabytes (C and C++
// runtime start-up, locale set-up, the option parser, the library), writes its data and fills
// the first stretch of its heap: some eighty faults. On a virtual machine a fault costs 10 to
// 25 us, against well under 1 us a page when the kernel maps many pages within one call, so
// those faults were most of what a short command's start-up cost.
//
// - Writable data and the first stretch of the heap: always (a few hundred KiB).
// - Code and read-only data: only when nearly every page of the program is already in the page
//   cache (a program read from disk for the first time is left to read only the pages it
//   touches), and only when the program does not say otherwise for this run: mapping them
//   counts every page of the program in its resident memory, which a long command whose memory
//   is bounded does not want (see brenvold_start_maps_code below).
// Kernels without MADV_POPULATE_READ/WRITE (before 5.14) refuse the calls, and nothing changes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" {
extern const char __executable_start[];
extern const char __data_start[];  // start of the writable data, after the read-only data
extern const char _end[];          // end of the zero-filled data

// Defined by a program that maps its code ahead only for some of its runs (the tool: not for the
// commands that walk a whole archive); without a definition, the code is always mapped ahead.
[[gnu::weak]] bool brenvold_start_maps_code(int argc, char** argv);
}

namespace {

#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
// Programs of up to this many pages are looked at; a larger one is left alone.
constexpr std::size_t kMaxPages = 8192;

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

void map_code() {
    const std::uintptr_t page = page_size();
    const auto from = reinterpret_cast<std::uintptr_t>(__executable_start) & ~(page - 1);
    // Code and read-only data, not the writable data (mapped below, for writing).
    const auto to = reinterpret_cast<std::uintptr_t>(__data_start) & ~(page - 1);
    if (to <= from || (to - from) / page > kMaxPages) return;
    static unsigned char resident[kMaxPages];
    void* start = reinterpret_cast<void*>(from);
    if (::mincore(start, to - from, resident) != 0) return;
    const std::size_t pages = (to - from) / page;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < pages; ++i) missing += (resident[i] & 1) == 0;
    // A few pages may be missing in a cached program (a stretch of zeros the linker left as a
    // hole, never read); a program read from disk for the first time misses most of them.
    if (missing * 8 > pages) return;
    ::madvise(start, to - from, MADV_POPULATE_READ);
}

// The writable data and zero-filled data: each page is written during start-up or soon after,
// and a page written first costs a fault of its own.
void map_data() {
    const std::uintptr_t page = page_size();
    const auto from = reinterpret_cast<std::uintptr_t>(__data_start) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(_end) + page - 1) & ~(page - 1);
    if (to <= from || (to - from) / page > kMaxPages) return;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// The heap as the allocator first takes it (the request plus its 128 KiB of padding): the
// option parser and the first strings and vectors of any command fill it.
void map_heap() {
    void* first = std::malloc(1);
    if (!first) return;
    const std::uintptr_t page = page_size();
    const auto from = reinterpret_cast<std::uintptr_t>(first) & ~(page - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    // Only a heap that grows by the program break, right after the first block, and not larger
    // than the allocator's first step.
    constexpr std::uintptr_t kMaxHeap = std::uintptr_t{1} << 20;
    if (to > from && to - from <= kMaxHeap) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    std::free(first);
}

// Runs before the C++ runtime's and the program's own initialisers. The C library passes the
// command line to initialisers of a program.
[[gnu::constructor(101)]] void fast_start(int argc, char** argv, char**) {
    if (!brenvold_start_maps_code || brenvold_start_maps_code(argc, argv)) map_code();
    map_data();
    map_heap();
}
#endif

}  // namespace
