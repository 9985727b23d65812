// The vertex-modulation survey over all Region records of an archive, and its report.
#include "brenvold_dat/survey.hpp"

#include <algorithm>
#include <cstdio>

namespace brenvold_dat {

namespace {

// A difference that stops at zero: a minimum above its maximum is an empty range.
std::uint32_t range(std::uint32_t max, std::uint32_t min) { return max >= min ? max - min : 0; }

}  // namespace

void VertexModulationSurvey::add_region(const Region& region) {
    ++region_count;
    for (const TMTerrainDesc& td : region.terrain_info.land_surfaces.tex_merge.terrain_desc) {
        const TerrainTex& t = td.terrain_tex;
        ++terrain_type_count;
        if (range(t.max_vert_bright, t.min_vert_bright) > 0) ++nonzero_bright_range;
        if (range(t.max_vert_saturate, t.min_vert_saturate) > 0) ++nonzero_sat_range;
        if (range(t.max_vert_hue, t.min_vert_hue) > 0) ++nonzero_hue_range;
        max_bright_seen = std::max(max_bright_seen, t.max_vert_bright);
        max_sat_seen = std::max(max_sat_seen, t.max_vert_saturate);
        max_hue_seen = std::max(max_hue_seen, t.max_vert_hue);
        samples.push_back({td.terrain_type, t.min_vert_bright, t.max_vert_bright, t.min_vert_saturate,
                           t.max_vert_saturate, t.min_vert_hue, t.max_vert_hue});
    }
}

std::string format_sample_row(const SurveySample& r) {
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf, "    terrain_type=%4u  bright=%3u..%-3u  sat=%3u..%-3u  hue=%5u..%-5u",
                                r.tt, r.minb, r.maxb, r.mins, r.maxs, r.minh, r.maxh);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string VertexModulationSurvey::report() const {
    std::string out = "\n=== TerrainTex vertex-modulation distribution in retail portal.dat ===\n";
    auto line = [&](const char* prefix, std::uint64_t value) {
        out += prefix;
        out += std::to_string(value);
        out += '\n';
    };
    line("  Region (0x13) records      = ", region_count);
    line("  terrain types per region   = ", terrain_type_count);
    line("  with nonzero bright range  = ", nonzero_bright_range);
    line("  with nonzero saturate rng  = ", nonzero_sat_range);
    line("  with nonzero hue range     = ", nonzero_hue_range);
    line("  max bright value seen      = ", max_bright_seen);
    line("  max saturate value seen    = ", max_sat_seen);
    line("  max hue value seen         = ", max_hue_seen);
    out += "\n  samples (terrain_type, min_b/max_b, min_s/max_s, min_h/max_h):\n";
    for (const SurveySample& row : samples) {
        out += format_sample_row(row);
        out += '\n';
    }
    return out;
}

VertexModulationSurvey survey_archive(const DatDatabase& dat, SurveyOrder order) {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, entry] : dat.files) {
        if (file_type_of(id) == kRegionFileType) ids.push_back(id);
    }
    if (order == SurveyOrder::Ascending) std::sort(ids.begin(), ids.end());

    VertexModulationSurvey survey;
    for (const std::uint32_t id : ids) {
        auto bytes = dat.get_file(id);
        if (!bytes) continue;
        RecordCursor cursor(*bytes);
        auto region = Region::unpack(cursor);
        if (!region) continue;
        survey.add_region(*region);
    }
    return survey;
}

}  // namespace brenvold_dat
