// Linked into the survey executable (brenvold_fast_start MAP_AHEAD in CMake): before the program's
// own start-up, its code and read-only data are mapped in one system call instead of page
// fault by page fault as start-up first runs into them. A short command touches code spread
// over megabytes (C and C++ runtime start-up, locale set-up, the option parser, the library):
// a few dozen faults, each of which costs far more than mapping an already cached page within
// one call (on a virtual machine, some 15 us a fault against well under 1 us a page).
//
// Only when nearly every page of the program is already in the page cache: a program read from
// disk for the first time is left to read only the pages it touches. Kernels without
// MADV_POPULATE_READ (before 5.14) refuse the call, and nothing changes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

extern "C" {
extern const char __executable_start[];
extern const char __data_start[];  // start of the writable data, after the read-only data
}

namespace {

#ifdef MADV_POPULATE_READ
// Programs of up to this many pages are looked at; a larger one is left alone.
constexpr std::size_t kMaxPages = 8192;

[[gnu::constructor(101)]] void map_program_text() {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(__executable_start) & ~(page - 1);
    // Code and read-only data, not the writable data: a page there is copied on its first
    // write whatever happened before, so mapping it early would only add work.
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
#endif

}  // namespace
