// The vertex-modulation survey: counts, maxima and sample rows over the TerrainTex entries of
// every Region record of an archive, and its fixed-format report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/file_map.hpp"
#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat {

// The message of the survey's final assertion, when no Region decoded.
inline constexpr const char* kNoRegionMessage = "expected at least 1 Region (0x13) record in retail portal.dat";

struct SurveySample {
    std::uint32_t tt, minb, maxb, mins, maxs, minh, maxh;
    bool operator==(const SurveySample&) const = default;
};

namespace detail {

// Memory for the sample rows: a large reservation comes straight from the kernel, on a huge page
// where the system offers one, instead of a fresh heap page (and its fault) for every 146 rows.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n == 0) return nullptr;
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = allocate_pages_zeroed(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { free_pages(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept { return true; }
};

}  // namespace detail

using SurveySamples = std::vector<SurveySample, detail::PageAllocator<SurveySample>>;

struct VertexModulationSurvey {
    std::uint64_t region_count = 0;
    std::uint64_t terrain_type_count = 0;
    std::uint64_t nonzero_bright_range = 0;
    std::uint64_t nonzero_sat_range = 0;
    std::uint64_t nonzero_hue_range = 0;
    std::uint32_t max_bright_seen = 0;
    std::uint32_t max_sat_seen = 0;
    std::uint32_t max_hue_seen = 0;
    SurveySamples samples;

    // Counts one decoded Region and appends a row per entry of its terrain_desc list.
    void add_region(const Region& region);
    // Adds the counts and maxima of `later` and appends its rows: a survey taken in parts, each
    // merged in turn, equals the survey taken at once.
    void merge(const VertexModulationSurvey& later);
    // The report: a blank line, the title, eight summary lines, a blank line, the samples header
    // and one row per sample.
    std::string report() const;
    // The same text handed to `write` in pieces (of some tens of KiB), in order, so that a
    // caller can write it out without holding all of it.
    void write_report(const std::function<void(std::string_view)>& write) const;
};

// The order in which survey_archive visits ids.
enum class SurveyOrder {
    MapOrder,   // the order of `files` (unspecified, different from run to run)
    Ascending,  // ascending id, for stable output
};

// Fetches and decodes every file of type 0x13 and adds each Region that decodes; a file that
// cannot be fetched or decoded is skipped silently.
VertexModulationSurvey survey_archive(const DatDatabase& dat, SurveyOrder order = SurveyOrder::MapOrder);

// One sample row as the report writes it (without the line feed).
std::string format_sample_row(const SurveySample& row);

}  // namespace brenvold_dat
