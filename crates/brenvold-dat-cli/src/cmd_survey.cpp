// survey: the vertex-modulation report over every Region, in ascending id, with a line on
// standard error for each Region that is skipped because it cannot be read or decoded. The
// Regions are read in one whole-archive scan and decoded on several threads (survey_parts).
#include <algorithm>
#include <new>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/survey.hpp"
#include "brenvold_dat/utils.hpp"
#include "checked_file.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "json_writer.hpp"
#include "survey_chart.hpp"
#include "survey_parts.hpp"

namespace brenvold_dat::cli {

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

namespace {

// Writes the chart or the page to `path` (never over the archive); false after printing why not.
bool write_picture(const std::string& path, const std::string& text, const SurveyOptions& options) {
    if (refuse_to_write_over(path, file_identity(options.archive), options.archive)) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto failure = write_output_file(path, {bytes, text.size()}, Overwrite::Replace)) {
        print_error(*failure);
        return false;
    }
    return true;
}

}  // namespace

SurveyParts survey_parts(const DatDatabase& db, std::string_view archive, unsigned jobs, bool quiet,
                         const DatDatabase::EntryFilter& wanted) {
    // survey_archive's fetch and decode (so the same report), with the Regions read in one
    // whole-archive scan and decoded on several threads. Each Region's part of the survey is
    // kept until they are counted in ascending id; a skipped one keeps the line naming it.
    StoredResults<SurveyPart> found(jobs);
    const DatDatabase::ScanOptions regions{
        .jobs = jobs,
        .check_chains = true,
        .wanted = [&](const DatFileEntry& e) { return file_type_of(e.id) == kRegionFileType && (!wanted || wanted(e)); }};
    db.scan(regions,
        [&](unsigned lane, const DatFileEntry& e, const StoredBytes& stored, const ChainCheck& chain) {
            SurveyPart part{{}, {}};
            try {
                std::optional<Region> region;
                if (stored) {
                    thread_local std::vector<std::uint8_t> content;
                    std::span<const std::uint8_t> bytes = *stored;
                    if (e.is_compressed()) {
                        decompress_lrs_into(*stored, content);
                        bytes = content;
                    }
                    RecordCursor cursor(bytes);
                    if (auto decoded = Region::unpack(cursor)) region = std::move(*decoded);
                }
                if (region) {
                    part.survey.add_region(*region);
                } else if (!quiet) {
                    // The check names the fault as verify does; it finds one, since this file
                    // did not decode.
                    const auto fault = check_stored(db, e, stored, chain);
                    part.skipped = fault ? fault_message(archive, *fault) + " (skipped)"
                                         : about(archive, e.id, "not a Region (skipped)");
                }
            } catch (const std::bad_alloc&) {
                part.survey = {};
                part.skipped = about(archive, e.id, "out of memory (skipped)");
            }
            found.add(lane, e.id, std::move(part));
            return true;
        });
    return found.take();
}

VertexModulationSurvey merge_survey_parts(SurveyParts& parts, const std::function<void(const std::string&)>& skipped) {
    VertexModulationSurvey survey;
    for (auto& [id, part] : parts) {
        if (!part.skipped.empty()) skipped(part.skipped);
        survey.merge(part.survey);
        part.survey = {};
    }
    return survey;
}

int run_survey(const SurveyOptions& options) {
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    SurveyParts parts = survey_parts(*db, options.archive, options.jobs ? options.jobs : default_jobs(), options.quiet);
    const VertexModulationSurvey survey = merge_survey_parts(parts, [](const std::string& line) { print_error(line); });
    write_stdout(options.json ? survey_json(survey) : survey.report());
    if (!options.svg.empty() && !write_picture(options.svg, survey_svg(survey, options.archive), options)) return kExitUsage;
    if (!options.html.empty() && !write_picture(options.html, survey_html(survey, options.archive), options)) return kExitUsage;
    if (survey.region_count == 0) {
        print_error(kNoRegionMessage);
        return kExitDataProblem;
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
