// End-to-end tests of the survey executable: locating the archive, SKIP, open failures, the
// report on archives built here, and the harness's command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "brenvold_dat/survey.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/process.hpp"
#include "support/region_fixtures.hpp"

using namespace brenvold_dat;
using test_support::bin_path;
using test_support::ProcessResult;
using test_support::run_process;
using test_support::TempDir;

namespace {

const std::string kExe = "terrain_vertex_modulation_distribution";
const std::string kFallbackExe = "terrain_vertex_modulation_distribution_test_fallback";
const std::filesystem::path kFallbackPath = BRENVOLD_TEST_FALLBACK_DAT;
const std::filesystem::path kRepoDats = std::filesystem::path(BRENVOLD_SOURCE_ROOT) / "dats/portal.dat";

bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

ProcessResult survey(const std::optional<std::string>& portal, std::vector<std::string> args = {"--nocapture"},
                     const std::string& exe = kExe) {
    test_support::ProcessOptions options;
    options.env["BRENVOLD_PORTAL_DAT"] = portal;
    return run_process(bin_path(exe), args, options);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class SurveyExeTest : public ::testing::Test {
protected:
    // Nothing here writes where the survey executable looks (the source tree's dats/); only the
    // fallback case writes the test copy's fallback path, which no other test reads.
    void SetUp() override {
        if (path_exists(kRepoDats)) GTEST_SKIP() << "an archive is at " << kRepoDats;
    }
    TempDir dir;
};

TEST_F(SurveyExeTest, NoArchiveAnywhereSkipsAndPasses) {
    for (const std::optional<std::string>& env : {std::optional<std::string>(), std::optional<std::string>("/nonexistent/x.dat")}) {
        auto r = survey(env);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "SKIP: client_portal.dat not found\n");
        EXPECT_NE(r.out.find("1 passed; 0 failed"), std::string::npos) << r.out;
    }
    // Captured by default: nothing reaches standard error, and a passing case does not show it.
    auto captured = survey(std::nullopt, {});
    EXPECT_EQ(captured.exit_status, 0);
    EXPECT_EQ(captured.err, "");
    EXPECT_EQ(captured.out.find("SKIP"), std::string::npos);
    auto shown = survey(std::nullopt, {"--show-output"});
    EXPECT_NE(shown.out.find("SKIP: client_portal.dat not found"), std::string::npos) << shown.out;
}

TEST_F(SurveyExeTest, ArchiveThatCannotBeOpenedFailsWithTheDebugText) {
    std::ofstream(dir / "short.dat", std::ios::binary) << std::string(390, '\0');
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {dir / "short.dat",
         "open retail portal.dat: BinRead(Context { context: \"While parsing field 'version_string' in DatHeader\", "
         "error: Io(Error { kind: UnexpectedEof, message: \"unexpected end of data\" }) })"},
        {dir.path(),
         "open retail portal.dat: BinRead(Context { context: \"While parsing field 'magic' in DatHeader\", error: "
         "Io(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }) })"},
    };
    for (const auto& [path, message] : cases) {
        auto r = survey(path.string(), {});
        EXPECT_EQ(r.exit_status, 101) << path;
        EXPECT_NE(r.out.find(message + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("0 passed; 1 failed"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(SurveyExeTest, FallbackPathIsUsedOnlyWhenNothingElseIsFound) {
    struct RemoveAfter {
        ~RemoveAfter() { std::filesystem::remove(kFallbackPath); }
    } remove_after;
    std::filesystem::create_directories(kFallbackPath.parent_path());
    std::ofstream(kFallbackPath, std::ios::binary) << std::string(398, '\0');
    auto fallback = survey(std::nullopt, {}, kFallbackExe);
    EXPECT_EQ(fallback.exit_status, 101);
    EXPECT_NE(fallback.out.find("While parsing field 'version_minor' in DatHeader"), std::string::npos) << fallback.out;

    ArchiveWriter w(1024);
    w.add_file(0x13000001, pack_region(make_region(0x13000001, {make_desc(1, 0, 10, 0, 0, 0, 0)})));
    const auto good = test_support::write_archive(dir, w, "good.dat");
    auto env_wins = survey(good.string(), {"--nocapture"}, kFallbackExe);
    EXPECT_EQ(env_wins.exit_status, 0) << env_wins.out;
    EXPECT_NE(env_wins.err.find("  Region (0x13) records      = 1\n"), std::string::npos) << env_wins.err;
}

// A Region whose rows are checked: terrain types and bounds chosen per case.
struct RegionCase {
    std::uint32_t id;
    std::vector<TMTerrainDesc> descs;
    bool compressed;
};

TEST_F(SurveyExeTest, ReportOverRegionsAcrossAMultiLevelDirectory) {
    const std::vector<RegionCase> regions = {
        {0x13000001, {make_desc(1, 10, 20, 0, 0, 100, 200), make_desc(2, 5, 5, 1, 9, 0, 0)}, false},
        {0x13000002, {make_desc(12345, 30, 10, 0, 7, 123456, 654321)}, true},  // wide numbers; min above max
        {0x1300FFFF, {make_desc(3, 0, 255, 200, 100, 7, 7), make_desc(4, 1, 2, 3, 4, 5, 6), make_desc(5, 0, 0, 0, 0, 0, 0)}, true},
        {0x13000100, {}, false},
    };
    ArchiveWriter w(256, ChainLayout::Scattered, 7);
    for (const auto& r : regions) w.add_file(r.id, pack_region(make_region(r.id, r.descs)), {.compressed = r.compressed});
    // Files of type 0x13 that do not decode, and files of other types that are never fetched.
    w.add_file(0x13000003, std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    auto truncated = pack_region(make_region(0x13000004, {make_desc(9, 9, 9, 9, 9, 9, 9)}));
    truncated.resize(truncated.size() - 1);
    w.add_file(0x13000004, truncated, {.compressed = true});
    w.add_entry(DatFileEntry{0, 0x13000005, 0xFFFFFF00, 100, 0, 0});  // chain past the end
    for (std::uint32_t i = 0; i < 40; ++i) w.add_file(0x55000000 + i, test_support::random_bytes(50, i));
    w.store_btree(3);  // a tree several levels deep
    const auto path = test_support::write_archive(dir, w, "regions.dat");

    auto r = survey(path.string());
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const std::string head =
        "\n=== TerrainTex vertex-modulation distribution in retail portal.dat ===\n"
        "  Region (0x13) records      = 4\n"
        "  terrain types per region   = 6\n"
        "  with nonzero bright range  = 3\n"
        "  with nonzero saturate rng  = 3\n"
        "  with nonzero hue range     = 3\n"
        "  max bright value seen      = 255\n"
        "  max saturate value seen    = 100\n"
        "  max hue value seen         = 654321\n"
        "\n"
        "  samples (terrain_type, min_b/max_b, min_s/max_s, min_h/max_h):\n";
    ASSERT_EQ(r.err.substr(0, head.size()), head);

    // Rows come in the map's order, Region by Region; compare each Region's block of rows.
    const std::map<std::uint32_t, std::vector<std::string>> expected_rows = {
        {1, {"    terrain_type=   1  bright= 10..20   sat=  0..0    hue=  100..200  ",
             "    terrain_type=   2  bright=  5..5    sat=  1..9    hue=    0..0    "}},
        {12345, {"    terrain_type=12345  bright= 30..10   sat=  0..7    hue=123456..654321"}},
        {3, {"    terrain_type=   3  bright=  0..255  sat=200..100  hue=    7..7    ",
             "    terrain_type=   4  bright=  1..2    sat=  3..4    hue=    5..6    ",
             "    terrain_type=   5  bright=  0..0    sat=  0..0    hue=    0..0    "}},
    };
    const auto rows = lines_of(r.err.substr(head.size()));
    ASSERT_EQ(rows.size(), 6u) << r.err;
    std::size_t i = 0;
    while (i < rows.size()) {
        const std::uint32_t tt = static_cast<std::uint32_t>(std::stoul(rows[i].substr(rows[i].find('=') + 1)));
        ASSERT_TRUE(expected_rows.contains(tt)) << rows[i];
        for (const std::string& want : expected_rows.at(tt)) {
            ASSERT_LT(i, rows.size());
            EXPECT_EQ(rows[i], want);
            ++i;
        }
    }
}

TEST_F(SurveyExeTest, NoRegionReportsZerosAndFails) {
    ArchiveWriter w(1024);
    w.add_file(0x41000001, test_support::bytes_of("not a region"));
    w.add_file(0x13000003, test_support::bytes_of("undecodable"));
    const auto path = test_support::write_archive(dir, w, "none.dat");
    auto r = survey(path.string());
    EXPECT_EQ(r.exit_status, 101);
    VertexModulationSurvey empty;
    EXPECT_EQ(r.err, empty.report());
    EXPECT_NE(empty.report().find("  Region (0x13) records      = 0\n"), std::string::npos);
    EXPECT_NE(r.out.find(std::string(kNoRegionMessage) + "\n"), std::string::npos) << r.out;
    // Captured: the failing case's report is shown with the failure.
    auto captured = survey(path.string(), {});
    EXPECT_EQ(captured.exit_status, 101);
    EXPECT_NE(captured.out.find("=== TerrainTex vertex-modulation distribution in retail portal.dat ==="), std::string::npos);
}

TEST(SurveyHarnessTest, CommandLine) {
    auto list = run_process(bin_path(kExe), {"--list"});
    EXPECT_EQ(list.exit_status, 0);
    EXPECT_EQ(list.out, "terrain_vertex_modulation_distribution_against_retail: test\n");

    auto filtered = run_process(bin_path(kExe), {"no_such_case"});
    EXPECT_EQ(filtered.exit_status, 0);
    EXPECT_NE(filtered.out.find("0 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out"), std::string::npos);

    auto exact_miss = run_process(bin_path(kExe), {"--exact", "terrain_vertex"});
    EXPECT_NE(exact_miss.out.find("1 filtered out"), std::string::npos);

    auto help = run_process(bin_path(kExe), {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("--nocapture"), std::string::npos);

    auto bad = run_process(bin_path(kExe), {"--bogus"});
    EXPECT_EQ(bad.exit_status, 101);
    EXPECT_NE(bad.err.find("unrecognized option '--bogus'"), std::string::npos);
}

TEST(SurveyReportTest, RowLayout) {
    // Every number within its width: 70 characters, columns as documented.
    const std::string row = format_sample_row({1234, 123, 456, 789, 12, 12345, 54321});
    EXPECT_EQ(row, "    terrain_type=1234  bright=123..456  sat=789..12   hue=12345..54321");
    EXPECT_EQ(row.size(), 70u);
    EXPECT_EQ(row.substr(17, 4), "1234");
    EXPECT_EQ(row.substr(58, 5), "12345");
    EXPECT_EQ(row.substr(65, 5), "54321");
}

TEST(SurveyReportTest, RowsMatchPrintfAtEveryWidth) {
    // Each field at the edges of its column (one digit, full, one too wide, the largest value),
    // the others at a value of their own: every row is what printf makes of the row's format.
    const std::uint32_t values[] = {0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 99999, 100000, 4294967295u};
    for (int field = 0; field < 7; ++field) {
        for (const std::uint32_t v : values) {
            std::uint32_t f[7] = {31, 2, 250, 40, 7, 1200, 359};
            f[field] = v;
            const SurveySample row{f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
            char expected[200];
            std::snprintf(expected, sizeof expected, "    terrain_type=%4u  bright=%3u..%-3u  sat=%3u..%-3u  hue=%5u..%-5u",
                          f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
            EXPECT_EQ(format_sample_row(row), expected) << "field " << field << " value " << v;
        }
    }
}

TEST(SurveyReportTest, ReportInPiecesIsTheWholeReport) {
    // Enough rows for several pieces, some wider than their columns: the pieces, joined, are
    // report(), which is the header and every row in order.
    VertexModulationSurvey s;
    for (std::uint32_t r = 0; r < 200; ++r) {
        std::vector<TMTerrainDesc> descs;
        for (std::uint32_t i = 0; i < 12; ++i) {
            const std::uint32_t v = r * 12 + i;
            descs.push_back(make_desc(v, v % 256, v * 7, 1, 2, v * 1001, 3));
        }
        s.add_region(make_region(r, descs));
    }
    std::vector<std::string> pieces;
    s.write_report([&](std::string_view piece) { pieces.emplace_back(piece); });
    EXPECT_GT(pieces.size(), 1u);
    std::string joined;
    for (const std::string& p : pieces) joined += p;
    const std::string report = s.report();
    EXPECT_EQ(joined, report);

    std::string rows;
    for (const SurveySample& row : s.samples) rows += format_sample_row(row) + "\n";
    ASSERT_GT(report.size(), rows.size());
    EXPECT_EQ(report.substr(report.size() - rows.size()), rows);
}

TEST(SurveyReportTest, CountsAndMaxima) {
    // An entry whose minimum exceeds every maximum does not raise the maxima; equal bounds are
    // not a nonzero range; 3 + 4 entries give 7 rows in order.
    VertexModulationSurvey s;
    s.add_region(make_region(1, {make_desc(1, 900, 5, 900, 5, 900, 5), make_desc(2, 4, 4, 4, 4, 4, 4),
                                 make_desc(3, 1, 2, 1, 2, 1, 2)}));
    s.add_region(make_region(2, {make_desc(4, 0, 1, 0, 0, 0, 0), make_desc(5, 0, 0, 0, 1, 0, 0),
                                 make_desc(6, 0, 0, 0, 0, 0, 1), make_desc(7, 0, 0, 0, 0, 0, 0)}));
    EXPECT_EQ(s.region_count, 2u);
    EXPECT_EQ(s.terrain_type_count, 7u);
    EXPECT_EQ(s.nonzero_bright_range, 2u);
    EXPECT_EQ(s.nonzero_sat_range, 2u);
    EXPECT_EQ(s.nonzero_hue_range, 2u);
    EXPECT_EQ(s.max_bright_seen, 5u);
    EXPECT_EQ(s.max_sat_seen, 5u);
    EXPECT_EQ(s.max_hue_seen, 5u);
    ASSERT_EQ(s.samples.size(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(s.samples[i].tt, i + 1);
    EXPECT_EQ(s.samples[0], (SurveySample{1, 900, 5, 900, 5, 900, 5}));
}

// survey_archive decodes every Region over one reused value: what it counts is what a fresh
// unpack of each gives, in the order asked for (ascending id, the map's order), with Regions whose
// lists and sections differ from one to the next and, between them, files of type 0x13 that do
// not decode (cut short, not a Region); for a few archive sizes.
TEST(SurveyArchiveTest, SameAsEachRegionUnpackedAfresh) {
    struct Case {
        std::uint32_t regions;
        std::uint64_t decoding;
    } cases[] = {{24, 17}, {64, 44}, {151, 104}};
    for (const Case& c : cases) {
        TempDir dir;
        ArchiveWriter w(256, ChainLayout::Scattered, 11);
        const std::uint32_t masks[] = {0x213, 0, kPartsSky, 0x203, 0xFFFFFFFF, kPartsSound};
        for (std::uint32_t i = 0; i < c.regions; ++i) {
            std::vector<TMTerrainDesc> descs;
            for (std::uint32_t d = 0; d < (i * 7) % 13; ++d) descs.push_back(make_desc(i * 100 + d, d, 3 * d + i, i, d, d * d, 9));
            std::vector<std::uint8_t> bytes = pack_region(make_region(0x13000100 + i, descs, masks[i % 6]));
            if (i % 5 == 3) bytes.resize(bytes.size() - 1 - i % 24);
            if (i % 7 == 4) bytes = {1, 2, 3};
            w.add_file(0x13000100 + i, bytes, {.compressed = i % 2 == 0});
        }
        const auto path = test_support::write_archive(dir, w, "survey.dat");
        auto db = DatDatabase::open(path);
        ASSERT_TRUE(db);

        // One fresh unpack per Region, in ascending id and in the map's order.
        const auto fresh = [&](auto ids) {
            VertexModulationSurvey want;
            for (std::uint32_t id : ids) {
                auto content = db->get_file(id);
                EXPECT_TRUE(content);
                RecordCursor cursor(*content);
                if (auto region = Region::unpack(cursor)) want.add_region(*region);
            }
            return want;
        };
        std::vector<std::uint32_t> ascending, map_order;
        for (std::uint32_t i = 0; i < c.regions; ++i) ascending.push_back(0x13000100 + i);
        for (const DatFileEntry& e : db->entries()) map_order.push_back(e.id);
        const VertexModulationSurvey want = fresh(ascending);
        ASSERT_EQ(want.region_count, c.decoding) << c.regions;  // i % 5 == 3 and i % 7 == 4 do not decode
        const VertexModulationSurvey got = survey_archive(*db);
        EXPECT_EQ(got.region_count, want.region_count) << c.regions;
        EXPECT_EQ(got.samples.size(), want.samples.size()) << c.regions;
        EXPECT_EQ(got.report(), want.report()) << c.regions;
        EXPECT_EQ(survey_archive(*db).report(), fresh(map_order).report()) << c.regions;
    }
}

}  // namespace
