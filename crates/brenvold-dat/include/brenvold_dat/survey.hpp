// The vertex-modulation survey: counts, maxima and sample rows over the TerrainTex entries of
// every Region record of an archive, and its fixed-format report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat {

// The message of the survey's final assertion, when no Region decoded.
inline constexpr const char* kNoRegionMessage = "expected at least 1 Region (0x13) record in retail portal.dat";

struct SurveySample {
    std::uint32_t tt, minb, maxb, mins, maxs, minh, maxh;
    bool operator==(const SurveySample&) const = default;
};

using SurveySamples = std::vector<SurveySample>;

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

// Fetches and decodes every file of type 0x13, in ascending id, and adds each Region that
// decodes; a file that cannot be fetched or decoded is skipped silently.
VertexModulationSurvey survey_archive(const DatDatabase& dat);

// One sample row as the report writes it (without the line feed).
std::string format_sample_row(const SurveySample& row);

}  // namespace brenvold_dat
