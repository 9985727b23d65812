// survey: the vertex-modulation report over every Region, in ascending id, with a line on
// standard error for each Region that is skipped because it cannot be read or decoded.
#include <algorithm>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/survey.hpp"
#include "checked_file.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

namespace {

// The survey's state as JSON, under the names the report's fields have.
std::string survey_json(const VertexModulationSurvey& s) {
    JsonWriter json;
    json.begin_object();
    json.key("region_count").uint(s.region_count);
    json.key("terrain_type_count").uint(s.terrain_type_count);
    json.key("nonzero_bright_range").uint(s.nonzero_bright_range);
    json.key("nonzero_sat_range").uint(s.nonzero_sat_range);
    json.key("nonzero_hue_range").uint(s.nonzero_hue_range);
    json.key("max_bright_seen").uint(s.max_bright_seen);
    json.key("max_sat_seen").uint(s.max_sat_seen);
    json.key("max_hue_seen").uint(s.max_hue_seen);
    json.key("samples").begin_array();
    for (const SurveySample& row : s.samples) {
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("tt").uint(row.tt);
        json.key("minb").uint(row.minb);
        json.key("maxb").uint(row.maxb);
        json.key("mins").uint(row.mins);
        json.key("maxs").uint(row.maxs);
        json.key("minh").uint(row.minh);
        json.key("maxh").uint(row.maxh);
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

}  // namespace

int run_survey(const SurveyOptions& options) {
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    // survey_archive's walk (the same fetch and decode, so the same report), keeping the skipped
    // Regions in view to name them.
    std::vector<DatFileEntry> regions = sorted_entries(*db, kRegionFileType);
    VertexModulationSurvey survey;
    for (const DatFileEntry& e : regions) {
        auto bytes = db->get_file(e.id);
        if (bytes) {
            RecordCursor cursor(*bytes);
            if (auto region = Region::unpack(cursor)) {
                survey.add_region(*region);
                continue;
            }
        }
        if (!options.quiet) {
            // The check names the fault as verify does; it finds one, since this file did not decode.
            const auto fault = check_file(*db, e);
            print_error(fault ? fault_message(options.archive, *fault) + " (skipped)"
                              : about(options.archive, e.id, "not a Region (skipped)"));
        }
    }
    write_stdout(options.json ? survey_json(survey) : survey.report());
    if (survey.region_count == 0) {
        print_error(kNoRegionMessage);
        return kExitDataProblem;
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
