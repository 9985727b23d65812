// What the tests and benchmarks look at inside the library besides its interface. Not installed.
#pragma once

#include <cstdint>

namespace brenvold_dat {

// The library's source directory, fixed when the library was built.
const char* library_directory() noexcept;

namespace detail {
// Positional read system calls (pread, preadv) this process has made on archives so far: for
// benchmarks and tests that count the calls an operation costs.
std::uint64_t positional_reads() noexcept;
}  // namespace detail

}  // namespace brenvold_dat
