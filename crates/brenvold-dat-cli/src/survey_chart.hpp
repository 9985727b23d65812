// The survey as a picture: one SVG of range bars (brightness, saturation and hue side by side, a
// row per sample row of the report) and one self-contained HTML page holding the report and the
// chart (survey --svg, --html, and serve's /api/survey.svg).
#pragma once

#include <string>
#include <string_view>

#include "brenvold_dat/survey.hpp"

namespace brenvold_dat::cli {

// The chart as a standalone SVG document titled after `archive`. Every sample row of the report
// is one mark, a <g class="mark"> holding a <title> with the row's numbers and one bar per panel,
// grouped by terrain type (data-row keeps its place in the report); each bar carries its bounds
// in data-min and data-max.
std::string survey_svg(const VertexModulationSurvey& survey, std::string_view archive);

// One HTML page with the report's text and the chart inline; it asks for nothing outside itself.
std::string survey_html(const VertexModulationSurvey& survey, std::string_view archive);

// `text` with &, <, >, " and ' written as character references.
std::string xml_escape(std::string_view text);

}  // namespace brenvold_dat::cli
