// How the parallel scan places light work: files whose work is known to be slight are worked on
// by the scanning thread itself, where their bytes lie, instead of being copied into a batch for
// a worker (the copy would cost more than the work).
#pragma once

#include "brenvold_dat/file_map.hpp"

namespace brenvold_dat::detail {

// While a LightWorkScope lives, for_each_stored_parallel started on its thread runs the work on
// the files `light` accepts on the scanning thread's lane, uncopied.
class LightWorkScope {
public:
    using Predicate = bool (*)(const DatFileEntry& entry) noexcept;
    explicit LightWorkScope(Predicate light) noexcept : previous_(current_) { current_ = light; }
    LightWorkScope(const LightWorkScope&) = delete;
    LightWorkScope& operator=(const LightWorkScope&) = delete;
    ~LightWorkScope() { current_ = previous_; }
    // The predicate for a scan starting on this thread now, if any.
    static Predicate current() noexcept { return current_; }

private:
    Predicate previous_;
    static inline thread_local Predicate current_ = nullptr;
};

}  // namespace brenvold_dat::detail
