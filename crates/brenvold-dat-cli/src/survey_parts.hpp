// The survey as the tool runs it: every Region's part read in one whole-archive scan and
// decoded on several threads, then counted in ascending id (survey and the mounted tree's
// survey.txt).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/survey.hpp"

namespace brenvold_dat::cli {

// One Region's part of the survey, or the line naming why it was skipped.
struct SurveyPart {
    VertexModulationSurvey survey;  // of this Region alone
    std::string skipped;            // or why it was skipped (empty when `quiet`)
};
using SurveyParts = std::vector<std::pair<std::uint32_t, SurveyPart>>;

// The part of every Region of `db` that `wanted` accepts (empty: every Region), in ascending id;
// `archive` names the archive in the skipped lines. Never throws but bad_alloc.
SurveyParts survey_parts(const DatDatabase& db, std::string_view archive, unsigned jobs, bool quiet,
                         const DatDatabase::EntryFilter& wanted = {});

// The survey of `parts` merged in their order; each skipped line goes to `skipped`.
VertexModulationSurvey merge_survey_parts(SurveyParts& parts, const std::function<void(const std::string&)>& skipped);

// The survey as survey --json prints it (serve's /api/survey too).
std::string survey_json(const VertexModulationSurvey& survey);

}  // namespace brenvold_dat::cli
