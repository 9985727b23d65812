// survey: the vertex-modulation report over every Region, in ascending id.
#include <cstdio>

#include "brenvold_dat/survey.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace brenvold_dat::cli {

int run_survey(const SurveyOptions& options) {
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    const VertexModulationSurvey survey = survey_archive(*db, SurveyOrder::Ascending);
    const std::string report = survey.report();
    std::fwrite(report.data(), 1, report.size(), stdout);
    if (survey.region_count == 0) {
        print_error(kNoRegionMessage);
        return kExitDataProblem;
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
