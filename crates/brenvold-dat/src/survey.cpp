// The vertex-modulation survey over all Region records of an archive, and its report.
#include "brenvold_dat/survey.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <span>
#include <string_view>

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

namespace {

// `value` in decimal, padded with spaces to `width` on the left (right-aligned) or on the right.
char* put_number(char* at, std::uint32_t value, int width, bool left) {
    char digits[10];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    const int n = static_cast<int>(end - digits);
    const int pad = width > n ? width - n : 0;
    if (!left) at = std::fill_n(at, pad, ' ');
    at = std::copy(digits, end, at);
    if (left) at = std::fill_n(at, pad, ' ');
    return at;
}

char* put_text(char* at, std::string_view text) { return std::copy(text.begin(), text.end(), at); }

// A sample row as "    terrain_type=%4u  bright=%3u..%-3u  sat=%3u..%-3u  hue=%5u..%-5u" spells
// it, without going through printf: the report has a row for every terrain entry.
constexpr std::size_t kRowMax = 160;
// write_report hands the report on in pieces of about this size.
constexpr std::size_t kReportPiece = std::size_t{16} << 10;
std::size_t put_row(char* buf, const SurveySample& r) {
    char* at = put_text(buf, "    terrain_type=");
    at = put_number(at, r.tt, 4, false);
    at = put_text(at, "  bright=");
    at = put_number(at, r.minb, 3, false);
    at = put_text(at, "..");
    at = put_number(at, r.maxb, 3, true);
    at = put_text(at, "  sat=");
    at = put_number(at, r.mins, 3, false);
    at = put_text(at, "..");
    at = put_number(at, r.maxs, 3, true);
    at = put_text(at, "  hue=");
    at = put_number(at, r.minh, 5, false);
    at = put_text(at, "..");
    at = put_number(at, r.maxh, 5, true);
    return static_cast<std::size_t>(at - buf);
}

}  // namespace

std::string format_sample_row(const SurveySample& r) {
    char buf[kRowMax];
    return std::string(buf, put_row(buf, r));
}

void VertexModulationSurvey::write_report(const std::function<void(std::string_view)>& write) const {
    std::string piece;
    piece.reserve(kReportPiece + 512);
    piece += "\n=== TerrainTex vertex-modulation distribution in retail portal.dat ===\n";
    auto line = [&](const char* prefix, std::uint64_t value) {
        piece += prefix;
        piece += std::to_string(value);
        piece += '\n';
    };
    line("  Region (0x13) records      = ", region_count);
    line("  terrain types per region   = ", terrain_type_count);
    line("  with nonzero bright range  = ", nonzero_bright_range);
    line("  with nonzero saturate rng  = ", nonzero_sat_range);
    line("  with nonzero hue range     = ", nonzero_hue_range);
    line("  max bright value seen      = ", max_bright_seen);
    line("  max saturate value seen    = ", max_sat_seen);
    line("  max hue value seen         = ", max_hue_seen);
    piece += "\n  samples (terrain_type, min_b/max_b, min_s/max_s, min_h/max_h):\n";
    char buf[kRowMax + 1];
    for (const SurveySample& row : samples) {
        const std::size_t n = put_row(buf, row);
        buf[n] = '\n';
        piece.append(buf, n + 1);
        if (piece.size() >= kReportPiece) {
            write(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) write(piece);
}

std::string VertexModulationSurvey::report() const {
    std::string out;
    // A row takes 71 bytes with its line feed unless a value is wider than its column.
    out.reserve(512 + samples.size() * 72);
    write_report([&](std::string_view piece) { out += piece; });
    return out;
}

namespace {

// Fetches and decodes the Regions of `entries` in their order into `survey`, through one stored
// and one content buffer for them all; a file that cannot be fetched or decoded is skipped.
void survey_entries(const DatDatabase& dat, std::span<const DatFileEntry* const> entries,
                    VertexModulationSurvey& survey) {
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> content;
    for (const DatFileEntry* entry : entries) {
        if (!dat.read_file_data_into(entry->offset, entry->size, stored)) continue;
        std::span<const std::uint8_t> bytes = stored;
        if (entry->is_compressed()) {
            try {
                decompress_lrs_into(stored, content);
            } catch (const std::bad_alloc&) {
                continue;  // as get_file, which fails then: skipped
            }
            bytes = content;
        }
        RecordCursor cursor(bytes);
        auto region = Region::unpack(cursor);
        if (!region) continue;
        survey.add_region(*region);
    }
}

constexpr std::size_t kRowsPerRegion = 32;

}  // namespace

VertexModulationSurvey survey_archive(const DatDatabase& dat, SurveyOrder order) {
    std::vector<const DatFileEntry*> entries;
    for (const auto& [id, entry] : dat.files) {
        if (file_type_of(id) == kRegionFileType) entries.push_back(&entry);
    }
    if (order == SurveyOrder::Ascending) {
        std::sort(entries.begin(), entries.end(), [](const DatFileEntry* a, const DatFileEntry* b) { return a->id < b->id; });
    }

    VertexModulationSurvey survey;
    // Room for a few dozen rows per Region, taken once: an array that grows by doubling copies
    // itself into fresh memory at every step, and room never filled is never touched.
    // Bounded, so that a directory claiming millions of Regions asks for no more than 64 MiB here.
    constexpr std::size_t kMaxReserved = (std::size_t{64} << 20) / sizeof(SurveySample);
    survey.samples.reserve(std::min(entries.size() * kRowsPerRegion, kMaxReserved));
    survey_entries(dat, entries, survey);
    return survey;
}

}  // namespace brenvold_dat
