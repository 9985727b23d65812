// The survey chart. Its form is a range bar per sample row, not a box per terrain type: a row is
// one TerrainTex entry of one Region, and its declared range (min..max) is the thing the survey
// is about. Bars keep every row visible, so an entry whose range is far off its type's others, an
// empty range (a tick) and a range stored upside down (min above max, drawn hollow and dashed)
// each show as themselves, where a box would fold them into quartiles and hide the last two. The
// bars are grouped by terrain type (ascending; within a type by brightness bounds), so a type's
// spread still reads as the width and shape of its band of bars. Three panels share the rows: brightness,
// saturation, hue, each on its own scale from 0.
#include "survey_chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "brenvold_dat/text.hpp"

namespace brenvold_dat::cli {

namespace {

struct Panel {
    const char* name;   // in legends and titles
    const char* klass;  // the bar's CSS class
    const char* colour;
    std::uint32_t SurveySample::*min;
    std::uint32_t SurveySample::*max;
};

constexpr std::array<Panel, 3> kPanels{{
    {"brightness", "bright", "#c77c02", &SurveySample::minb, &SurveySample::maxb},
    {"saturation", "sat", "#1f77b4", &SurveySample::mins, &SurveySample::maxs},
    {"hue", "hue", "#7b4fbf", &SurveySample::minh, &SurveySample::maxh},
}};

// The geometry, in SVG user units.
constexpr double kWidth = 960;
constexpr double kLeft = 84;        // room for the terrain type labels
constexpr double kRight = 16;
constexpr double kTop = 78;         // title and legend
constexpr double kBottom = 46;      // tick labels and axis names
constexpr double kPanelGap = 22;
constexpr double kPlotHeightTarget = 560;

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    // 12.50 -> 12.5, 12.00 -> 12: shorter files, same picture.
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least `v` (at least 1).
double nice_ceiling(double v) {
    if (v <= 1) return 1;
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (m * p >= v) return m * p;
    }
    return 10 * p;
}

std::string row_title(const SurveySample& r, std::size_t index) {
    auto range = [](std::uint32_t lo, std::uint32_t hi) {
        std::string s = std::to_string(lo) + ".." + std::to_string(hi);
        if (lo > hi) s += " (min above max)";
        return s;
    };
    return "row " + std::to_string(index + 1) + ": terrain_type " + std::to_string(r.tt) + ", bright " +
           range(r.minb, r.maxb) + ", sat " + range(r.mins, r.maxs) + ", hue " + range(r.minh, r.maxh);
}

}  // namespace

// Markup characters as references; what XML cannot hold (a control character, a byte that is no
// part of well-formed UTF-8, as a file name may have) as U+FFFD.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const char c = text.front();
        std::size_t used = 1;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '\t':
            case '\n':
            case '\r': out += c; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\xEF\xBF\xBD";
                } else if (static_cast<unsigned char>(c) < 0x80) {
                    out += c;
                } else if (const std::size_t n = utf8_sequence_length(text); n == 0) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out.append(text.data(), n);
                    used = n;
                }
        }
        text.remove_prefix(used);
    }
    return out;
}

std::string survey_svg(const VertexModulationSurvey& survey, std::string_view archive) {
    const SurveySamples& rows = survey.samples;
    // Rows grouped by terrain type and, within a type, by their brightness bounds, so that a type's
    // band reads as the shape of its spread (each mark keeps its report row in data-row).
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const SurveySample& x = rows[a];
        const SurveySample& y = rows[b];
        return std::tie(x.tt, x.minb, x.maxb) < std::tie(y.tt, y.minb, y.maxb);
    });

    const double row_h = rows.empty() ? 20 : std::clamp(kPlotHeightTarget / static_cast<double>(rows.size()), 1.0, 12.0);
    const double bar_h = std::max(0.8, row_h * 0.7);
    const double plot_h = rows.empty() ? 40 : row_h * static_cast<double>(rows.size());
    const double height = kTop + plot_h + kBottom;
    const double panel_w = (kWidth - kLeft - kRight - kPanelGap * (kPanels.size() - 1)) / kPanels.size();

    std::array<double, kPanels.size()> scale_max{};
    for (std::size_t p = 0; p < kPanels.size(); ++p) {
        double m = 0;
        for (const SurveySample& r : rows) m = std::max({m, static_cast<double>(r.*kPanels[p].min), static_cast<double>(r.*kPanels[p].max)});
        // Brightness and saturation are bytes by nature: keep their scale at 255 unless a value passes it.
        scale_max[p] = p < 2 && m <= 255 ? 255 : nice_ceiling(m);
    }
    auto x_of = [&](std::size_t p, double v) { return kLeft + p * (panel_w + kPanelGap) + v / scale_max[p] * panel_w; };

    std::string s;
    s.reserve(4096 + rows.size() * 420);
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"survey-chart\" width=\"" + num(kWidth) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    const std::string heading = "Vertex-modulation ranges per terrain type in " + std::string(archive);
    s += "<title>" + xml_escape(heading) + "</title>\n";
    s += "<style>.mark:hover rect{stroke:#000;stroke-width:.6}.inverted{fill:none;stroke-dasharray:2 1.5;stroke-width:1}"
         ".axis line,.axis path{stroke:#444}.grid{stroke:#ddd}</style>\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
    s += "<text x=\"" + num(kLeft) + "\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" + xml_escape(heading) + "</text>\n";
    s += "<text x=\"" + num(kLeft) + "\" y=\"40\" fill=\"#444\">" + std::to_string(survey.region_count) +
         " Regions, " + std::to_string(rows.size()) +
         " rows (one bar per row and panel, grouped by terrain type; hover a row for its numbers)</text>\n";

    // Legend.
    s += "<g class=\"legend\" transform=\"translate(" + num(kLeft) + ",52)\">\n";
    double lx = 0;
    for (const Panel& p : kPanels) {
        s += "<rect x=\"" + num(lx) + "\" y=\"0\" width=\"14\" height=\"9\" fill=\"" + p.colour + "\"/><text x=\"" +
             num(lx + 18) + "\" y=\"8.5\">" + p.name + " min..max</text>\n";
        lx += 150;
    }
    s += "<rect x=\"" + num(lx) + "\" y=\"0\" width=\"14\" height=\"9\" class=\"inverted\" stroke=\"#555\"/><text x=\"" +
         num(lx + 18) + "\" y=\"8.5\">stored min above max</text>\n";
    s += "<rect x=\"" + num(lx + 170) + "\" y=\"0\" width=\"2\" height=\"9\" fill=\"#555\"/><text x=\"" + num(lx + 176) +
         "\" y=\"8.5\">empty range (min = max)</text>\n";
    s += "</g>\n";

    // Axes, grid and panel names.
    const double y0 = kTop;
    const double y1 = kTop + plot_h;
    for (std::size_t p = 0; p < kPanels.size(); ++p) {
        const double left = x_of(p, 0);
        s += "<g class=\"axis\" data-panel=\"" + std::string(kPanels[p].klass) + "\" data-scale-max=\"" +
             num(scale_max[p]) + "\">\n";
        for (int t = 0; t <= 5; ++t) {
            const double v = scale_max[p] * t / 5;
            const double x = x_of(p, v);
            s += "<line class=\"grid\" x1=\"" + num(x) + "\" y1=\"" + num(y0) + "\" x2=\"" + num(x) + "\" y2=\"" + num(y1) + "\"/>";
            s += "<line x1=\"" + num(x) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x) + "\" y2=\"" + num(y1 + 4) + "\"/>";
            s += "<text x=\"" + num(x) + "\" y=\"" + num(y1 + 15) + "\" text-anchor=\"middle\">" + num(std::round(v)) + "</text>\n";
        }
        s += "<line x1=\"" + num(left) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(left + panel_w) + "\" y2=\"" + num(y1) + "\"/>\n";
        s += "<line x1=\"" + num(left) + "\" y1=\"" + num(y0) + "\" x2=\"" + num(left) + "\" y2=\"" + num(y1) + "\"/>\n";
        s += "<text x=\"" + num(left + panel_w / 2) + "\" y=\"" + num(y1 + 34) + "\" text-anchor=\"middle\" font-weight=\"bold\">" +
             kPanels[p].name + "</text>\n";
        s += "</g>\n";
    }

    // Terrain type labels: one per group, at its first row, with a line between groups.
    s += "<g class=\"type-labels\" text-anchor=\"end\">\n";
    s += "<text x=\"" + num(kLeft - 8) + "\" y=\"" + num(y0 - 6) + "\" font-weight=\"bold\">terrain type</text>\n";
    double last_label = -1e9;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t tt = rows[order[i]].tt;
        if (i > 0 && rows[order[i - 1]].tt == tt) continue;
        std::size_t n = i;
        while (n < order.size() && rows[order[n]].tt == tt) ++n;
        const double top = y0 + row_h * static_cast<double>(i);
        const double mid = y0 + row_h * (static_cast<double>(i + n) / 2.0);
        if (i > 0) {
            s += "<line class=\"grid\" x1=\"" + num(kLeft - 40) + "\" y1=\"" + num(top) + "\" x2=\"" + num(kWidth - kRight) +
                 "\" y2=\"" + num(top) + "\"/>";
        }
        // A label only where it clears the one above (thin bands of many types share the room).
        if (mid - last_label >= 11) {
            s += "<text x=\"" + num(kLeft - 8) + "\" y=\"" + num(mid + 4) + "\">" + std::to_string(tt) + "</text>\n";
            last_label = mid;
        }
    }
    s += "</g>\n";

    // The marks.
    s += "<g class=\"marks\">\n";
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t index = order[i];
        const SurveySample& r = rows[index];
        const double y = y0 + row_h * static_cast<double>(i) + (row_h - bar_h) / 2;
        s += "<g class=\"mark\" data-row=\"" + std::to_string(index) + "\" data-tt=\"" + std::to_string(r.tt) + "\"><title>" +
             xml_escape(row_title(r, index)) + "</title>";
        for (std::size_t p = 0; p < kPanels.size(); ++p) {
            const std::uint32_t lo = r.*kPanels[p].min;
            const std::uint32_t hi = r.*kPanels[p].max;
            const bool inverted = lo > hi;
            const double xa = x_of(p, std::min(lo, hi));
            const double w = std::max(1.5, x_of(p, std::max(lo, hi)) - xa);
            s += "<rect class=\"";
            s += kPanels[p].klass;
            s += inverted ? " inverted\" stroke=\"" : "\" fill=\"";
            s += kPanels[p].colour;
            s += "\" x=\"" + num(xa) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(bar_h) +
                 "\" data-min=\"" + std::to_string(lo) + "\" data-max=\"" + std::to_string(hi) + "\"/>";
        }
        s += "</g>\n";
    }
    s += "</g>\n";
    if (rows.empty()) {
        s += "<text x=\"" + num(kWidth / 2) + "\" y=\"" + num(y0 + 24) + "\" text-anchor=\"middle\" fill=\"#a00\">no Region decoded</text>\n";
    }
    s += "</svg>\n";
    return s;
}

std::string survey_html(const VertexModulationSurvey& survey, std::string_view archive) {
    std::string svg = survey_svg(survey, archive);
    svg.erase(0, svg.find("<svg"));  // inline: no XML declaration
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<title>Survey of " + xml_escape(archive) + "</title>\n";
    page += "<style>body{font-family:sans-serif;margin:1.5em;color:#222}pre{background:#f6f6f6;padding:1em;overflow:auto;"
            "font-size:12px}svg{max-width:100%;height:auto}h1{font-size:1.3em}</style>\n";
    page += "</head>\n<body>\n";
    page += "<h1>Vertex-modulation survey of " + xml_escape(archive) + "</h1>\n";
    page += "<p>" + std::to_string(survey.region_count) + " Regions, " + std::to_string(survey.terrain_type_count) +
            " terrain texture entries; the chart has one bar per entry in each panel, the report below lists them.</p>\n";
    page += "<div class=\"chart\">\n" + svg + "</div>\n";
    page += "<h2>Report</h2>\n<pre class=\"report\">" + xml_escape(survey.report()) + "</pre>\n";
    page += "</body>\n</html>\n";
    return page;
}

}  // namespace brenvold_dat::cli
