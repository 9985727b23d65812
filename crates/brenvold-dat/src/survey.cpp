// The vertex-modulation survey over all Region records of an archive, and its report.
#include "brenvold_dat/survey.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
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

void VertexModulationSurvey::merge(const VertexModulationSurvey& later) {
    region_count += later.region_count;
    terrain_type_count += later.terrain_type_count;
    nonzero_bright_range += later.nonzero_bright_range;
    nonzero_sat_range += later.nonzero_sat_range;
    nonzero_hue_range += later.nonzero_hue_range;
    max_bright_seen = std::max(max_bright_seen, later.max_bright_seen);
    max_sat_seen = std::max(max_sat_seen, later.max_sat_seen);
    max_hue_seen = std::max(max_hue_seen, later.max_hue_seen);
    samples.insert(samples.end(), later.samples.begin(), later.samples.end());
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

// The row with every number within its width: 70 characters at fixed columns, the fields below
// filled into a copy of it.
constexpr std::string_view kRowTemplate = "    terrain_type=      bright=   ..     sat=   ..     hue=     ..     ";
static_assert(kRowTemplate.size() == 70);
struct Field {
    std::size_t at;
    int width;
    bool left;
};
constexpr Field kTt{17, 4, false}, kMinb{30, 3, false}, kMaxb{35, 3, true}, kMins{44, 3, false},
    kMaxs{49, 3, true}, kMinh{58, 5, false}, kMaxh{65, 5, true};

// `value` (below 10^width) in its field of the template: the blanks already there pad it.
void fill_field(char* row, const Field& f, std::uint32_t value) {
    int n = 1;
    for (std::uint32_t v = value; v >= 10; v /= 10) ++n;
    char* p = row + f.at + (f.left ? n : f.width);
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
}

std::size_t put_row_general(char* buf, const SurveySample& r) {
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

// The row into `buf` (room for kRowMax bytes); its length. Rows whose numbers all fit their
// columns, nearly all of them, are the template with the numbers filled in.
std::size_t put_row(char* buf, const SurveySample& r) {
    if (r.tt >= 10000 || r.minb >= 1000 || r.maxb >= 1000 || r.mins >= 1000 || r.maxs >= 1000 || r.minh >= 100000 ||
        r.maxh >= 100000) {
        return put_row_general(buf, r);
    }
    std::memcpy(buf, kRowTemplate.data(), kRowTemplate.size());
    fill_field(buf, kTt, r.tt);
    fill_field(buf, kMinb, r.minb);
    fill_field(buf, kMaxb, r.maxb);
    fill_field(buf, kMins, r.mins);
    fill_field(buf, kMaxs, r.maxs);
    fill_field(buf, kMinh, r.minh);
    fill_field(buf, kMaxh, r.maxh);
    return kRowTemplate.size();
}

}  // namespace

std::string format_sample_row(const SurveySample& r) {
    char buf[kRowMax];
    return std::string(buf, put_row(buf, r));
}

void VertexModulationSurvey::write_report(const std::function<void(std::string_view)>& write) const {
    std::string piece;
    piece.reserve(kReportPiece + kRowMax + 1);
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
    // The rows go straight into the piece, which always has room for one more.
    std::size_t used = piece.size();
    piece.resize(kReportPiece + kRowMax + 1);
    for (const SurveySample& row : samples) {
        char* at = piece.data() + used;
        const std::size_t n = put_row(at, row);
        at[n] = '\n';
        used += n + 1;
        if (used >= kReportPiece) {
            write(std::string_view(piece.data(), used));
            used = 0;
        }
    }
    if (used != 0) write(std::string_view(piece.data(), used));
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
// and one content buffer and one Region for them all, so that after the first few Regions the
// work takes no new memory; a file that cannot be fetched or decoded is skipped.
void survey_entries(const DatDatabase& dat, std::span<const DatFileEntry> entries, VertexModulationSurvey& survey) {
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> content;
    Region region;
    for (const DatFileEntry& entry : entries) {
        if (!dat.read_file_data_into(entry.offset, entry.size, stored)) continue;
        std::span<const std::uint8_t> bytes = stored;
        if (entry.is_compressed()) {
            try {
                decompress_lrs_into(stored, content);
            } catch (const std::bad_alloc&) {
                continue;  // as get_file, which fails then: skipped
            }
            bytes = content;
        }
        RecordCursor cursor(bytes);
        if (!Region::unpack_into(cursor, region)) continue;
        survey.add_region(region);
    }
}

constexpr std::size_t kRowsPerRegion = 32;

}  // namespace

VertexModulationSurvey survey_archive(const DatDatabase& dat) {
    const std::span<const DatFileEntry> entries = dat.entries_of_type(kRegionFileType);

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
