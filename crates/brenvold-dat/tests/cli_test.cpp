// End-to-end tests of the brenvold-dat tool on archives built here: each command's output and
// exit status, JSON read back, extraction, planted damage for verify, and usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "brenvold_dat/survey.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/cli.hpp"
#include "support/process.hpp"
#include "support/region_fixtures.hpp"
#include "support/writer_damage.hpp"

using namespace brenvold_dat;
using nlohmann::json;
using test_support::as_string;
using test_support::bin_path;
using brenvold_dat::hex_id;
using test_support::lines_of;
using test_support::ProcessResult;
using test_support::read_file;
using test_support::run_process;
using test_support::TempDir;
using test_support::tool;

namespace {

// Runs the built command-line tool as a child process and checks its exit status, standard output,
// standard error and written files against archives whose contents the test knows. The fixtures
// write an archive into a temporary directory in SetUp and keep its path; each test passes that
// path to a command and compares the result with the writer's own entries, the remembered contents
// or the library's answer. Status 0 stands for success, 1 for a problem in the data and 2 for a
// request the tool refuses, such as a bad argument or an existing output tree. When the tool has
// not been built, the tests skip instead of failing.
const std::string kTool = "brenvold-dat";

// What the archive built by KnownArchive holds, by id.
struct KnownFile {
    // Always the plain bytes, even when the archive stores them compressed, so cat and extract can
    // be compared with it directly.
    std::vector<std::uint8_t> content;
    // Tells the raw cat test whether to expect the compressor's output or the plain content.
    bool compressed;
};

// An archive with Regions (one compressed, one with non-finite floats and awkward text), a
// compressed text, incompressible bytes, an empty file and a one-byte file; ids added out of order.
class KnownArchive : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and also keeps the test body from running, so no test sees
        // an empty path.
        if (!std::filesystem::exists(bin_path(kTool))) GTEST_SKIP() << "the tool is not built";
        // The mask selects only the scene and misc parts, which leaves sky and sound absent for
        // the dump test to find as null. The descriptor has a lower brightness bound of 5 and an
        // upper of 4, a reversed pair that must come through unchanged.
        Region odd = make_region(0x13000003, {make_desc(12345, 5, 4, 7, 7, 0, 359)}, kPartsScene | kPartsMisc);
        // JSON has no number for NaN or the infinities, so these three fields make dump fall back
        // to strings.
        odd.land_defs.square_length = std::numeric_limits<float>::quiet_NaN();
        odd.land_defs.max_obj_height = std::numeric_limits<float>::infinity();
        odd.land_defs.sky_height = -std::numeric_limits<float>::infinity();
        // Neither 0.1f nor 0.1 is exact in binary, which makes them good probes for how many
        // digits dump prints.
        odd.land_defs.road_width = 0.1f;
        odd.game_time.zero_time_of_year = 0.1;
        // Holds a quote, a backslash and a tab, which JSON must escape, and two non-ASCII letters
        // given as UTF-8 bytes.
        odd.region_name = "Qu\"ote \\ caf\xC3\xA9 \xCE\xA9 tab\there";
        add(0x13000003, pack_region(odd), false);
        add(0x13000002, pack_region(make_region(0x13000002, {make_desc(1, 10, 200, 0, 50, 100, 90),
                                                             make_desc(2, 0, 0, 3, 3, 0, 0),
                                                             make_desc(3, 100, 120, 9, 10, 1, 2)})),
            true);
        add(0x13000001, pack_region(make_region(0x13000001, {make_desc(7, 1, 2, 3, 4, 5, 6)}, 0x213)), false);
        add(0x41000002, test_support::text_like_bytes(9000, 3), true);
        add(0x55000001, test_support::random_bytes(3000, 4), false);
        // The empty file and the one-byte file after it cover the smallest contents that cat,
        // extract and verify have to handle.
        add(0x63000001, {}, false);
        add(0x63000002, {0x42}, false);
        path = test_support::write_archive(dir, writer, "known.dat");
    }

    void add(std::uint32_t id, std::vector<std::uint8_t> content, bool compressed) {
        // The writer has to be given the content before the next line moves it into the map.
        // Timestamp and version are derived from the id so that files differ in ls output:
        // 0x13000003 gets timestamp 0x13005A59 and version 3.
        writer.add_file(id, content, {.compressed = compressed, .timestamp = id ^ 0x5A5A, .version = id & 0xFF});
        files[id] = {std::move(content), compressed};
    }

    // Sorts a copy, so the writer keeps its insertion order. The ids were added out of order, and
    // this is the ascending order ls must print.
    std::vector<DatFileEntry> sorted_entries() const {
        std::vector<DatFileEntry> out = writer.entries();
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return out;
    }

    // Declared first and therefore destroyed last, after the other members of the fixture.
    TempDir dir;
    // Kept after the archive is written because its entries supply the expected offsets, sizes and
    // flags. The info test expects this same block size of 1024.
    ArchiveWriter writer{1024};
    std::map<std::uint32_t, KnownFile> files;
    std::filesystem::path path;
};

// ---- info and ls ----

TEST_F(KnownArchive, InfoCountsFilesTypesAndStoredBytes) {
    std::uint64_t stored = 0, compressed = 0;
    // Totals come from the entries, so a compressed file counts with its stored size and not its
    // unpacked length. The flag adds 0 or 1.
    for (const auto& e : writer.entries()) {
        stored += e.size;
        compressed += e.is_compressed();
    }

    auto text = tool({"info", path});
    ASSERT_EQ(text.exit_status, 0) << text.err;
    EXPECT_NE(text.out.find("files           7\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("compressed      2\n"), std::string::npos);
    EXPECT_NE(text.out.find("stored bytes    " + std::to_string(stored) + " ("), std::string::npos);
    EXPECT_NE(text.out.find("block_size      1024\n"), std::string::npos);
    // The leading newline anchors the match to the start of a row. Type 0x13 has three files, of
    // which only 0x13000002 is compressed.
    EXPECT_NE(text.out.find("\n0x13      3           1"), std::string::npos) << text.out;

    auto r = tool({"info", path, "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["files"], 7);
    EXPECT_EQ(j["compressed"], compressed);
    EXPECT_EQ(j["stored_bytes"], stored);
    // The length is compared with the file on disk, and the header's own size field further down
    // must agree with it.
    EXPECT_EQ(j["file_length"], std::filesystem::file_size(path));
    EXPECT_EQ(j["header"]["block_size"], 1024);
    EXPECT_EQ(j["header"]["file_size"], std::filesystem::file_size(path));
    EXPECT_EQ(j["header"]["version_string"].size(), 16u);
    // The type is the top byte of an id, so seven files fall into four types: 0x13, 0x41, 0x55 and
    // 0x63. This is an ASSERT because the lines below index up to element 3.
    ASSERT_EQ(j["types"].size(), 4u);
    EXPECT_EQ(j["types"][0]["type"], 0x13);
    EXPECT_EQ(j["types"][0]["compressed"], 1);
    EXPECT_EQ(j["types"][1]["type"], 0x41);
    EXPECT_EQ(j["types"][3]["type"], 0x63);
    EXPECT_EQ(j["types"][3]["files"], 2);
}

TEST_F(KnownArchive, LsJsonIsTheDirectoryInAscendingId) {
    auto r = tool({"ls", path, "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const json j = json::parse(r.out);
    const std::vector<DatFileEntry> expected = sorted_entries();
    ASSERT_EQ(j.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const DatFileEntry& e = expected[i];
        // Comparing whole objects also fails on an extra or missing key, so adding a field to the
        // JSON output means extending this list.
        const json want = {{"bit_flags", e.bit_flags}, {"id", e.id}, {"offset", e.offset}, {"size", e.size},
                           {"timestamp", e.timestamp}, {"version", e.version}, {"compressed", e.is_compressed()}};
        EXPECT_EQ(j[i], want) << i;
    }
}

TEST_F(KnownArchive, LsTextHasAlignedRowsAndFiltersByType) {
    auto r = tool({"ls", path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // One heading line and seven files. Stopping here on a mismatch protects the lines[i + 1]
    // lookups below.
    ASSERT_EQ(lines.size(), 8u);
    // Equal length across heading and rows is how alignment is checked, so no line may have its
    // trailing padding trimmed.
    for (const std::string& line : lines) EXPECT_EQ(line.size(), lines[0].size()) << line;
    const std::vector<DatFileEntry> expected = sorted_entries();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // An id prints as ten characters, 0x and eight digits. Row i + 1 belongs to entry i
        // because the heading takes row 0.
        EXPECT_EQ(lines[i + 1].substr(0, 10), hex_id(expected[i].id));
        EXPECT_NE(lines[i + 1].find(expected[i].is_compressed() ? " yes " : " no "), std::string::npos);
    }

    // The type is read as hexadecimal with or without the prefix; a decimal reading of 13 would
    // select type 0x0D and find nothing.
    for (const char* type : {"13", "0x13"}) {
        auto only = tool({"ls", path, "--type", type});
        ASSERT_EQ(only.exit_status, 0);
        const auto rows = lines_of(only.out);
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[1].substr(0, 10), "0x13000001");
        EXPECT_EQ(rows[3].substr(0, 10), "0x13000003");
    }
    // A type is one byte, so 0x1FF is out of range and counts as a usage error, not as a filter
    // that matches no files.
    EXPECT_EQ(tool({"ls", path, "--type", "0x1FF"}).exit_status, 2);
}

// ---- cat ----

TEST_F(KnownArchive, CatWritesTheContentByteForByte) {
    for (const auto& [id, file] : files) {
        // The map holds every file of the fixture, so this loop also covers the empty file, for
        // which cat must succeed and print nothing.
        auto r = tool({"cat", path, hex_id(id)});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, as_string(file.content)) << hex_id(id);

        // --raw: as stored, which for a compressed file is what the compressor made.
        auto raw = tool({"cat", path, hex_id(id).substr(2), "--raw"});
        ASSERT_EQ(raw.exit_status, 0) << raw.err;
        // Compresses the content again for comparison, which works only while compress_lrs gives
        // the same bytes for the same input. For uncompressed files raw and normal output are the
        // same.
        EXPECT_EQ(raw.out, as_string(file.compressed ? compress_lrs(file.content) : file.content)) << hex_id(id);
    }

    // Ids are hexadecimal unless --dec is given; here 0x55000001 is passed as 1426063361. With -o
    // the content goes to the file and standard output stays empty.
    auto dec = tool({"cat", path, std::to_string(0x55000001), "--dec", "-o", dir / "out.bin"});
    ASSERT_EQ(dec.exit_status, 0) << dec.err;
    EXPECT_TRUE(dec.out.empty());
    EXPECT_EQ(read_file(dir / "out.bin"), files[0x55000001].content);
}

TEST_F(KnownArchive, CatOfAMissingIdOrABadIdFails) {
    auto missing = tool({"cat", path, "0x13000009"});
    EXPECT_EQ(missing.exit_status, 1);
    // The whole message is compared, so the program name, archive path, id format and final
    // newline are all fixed by this test.
    EXPECT_EQ(missing.err, "brenvold-dat: " + path.string() + ": file 0x13000009 not found\n");
    EXPECT_TRUE(missing.out.empty());

    // Three ways an id can be malformed: a letter that is no hex digit, a hex digit in a decimal
    // id, and nine hex digits, which is 2^32 and one more than 32 bits can hold. These exit with
    // 2, while a well-formed id that is absent exits with 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"cat", path, "0x1300000G"},
                                                 std::vector<std::string>{"cat", path, "1300000A", "--dec"},
                                                 std::vector<std::string>{"cat", path, "100000000"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.exit_status, 2) << args[2];
        EXPECT_NE(r.err.find("invalid file id"), std::string::npos) << r.err;
    }
}

// ---- extract ----

TEST_F(KnownArchive, ExtractReproducesEveryFileAndRefusesToOverwrite) {
    const auto out = dir / "tree";
    auto r = tool({"extract", path, "-o", out, "--jobs", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;  // no progress bar when standard error is not a terminal
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the line free.
    EXPECT_EQ(r.out.rfind("extracted 7 files", 0), 0u) << r.out;
    std::size_t found = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(out)) found += item.is_regular_file();
    EXPECT_EQ(found, files.size() + 1);  // and index.json: nothing else, no temporary files left behind
    for (const auto& [id, file] : files) EXPECT_EQ(read_file(test_support::tree_path_of(out, id)), file.content) << hex_id(id);

    // A second run leaves the tree alone unless forced.
    std::ofstream(out / "13/13000001.bin", std::ios::trunc) << "edited";
    auto again = tool({"extract", path, "-o", out});
    EXPECT_EQ(again.exit_status, 2);
    // Seven existing files are reported, one by name and six as a count. The index.json from the
    // first run is not part of that number.
    EXPECT_NE(again.err.find("already exists (and 6 more); use --force"), std::string::npos) << again.err;
    // The edited text must survive the refused run, which shows that the tool did not rewrite this
    // file before giving up.
    EXPECT_EQ(as_string(read_file(out / "13/13000001.bin")), "edited");

    auto forced = tool({"extract", path, "-o", out, "--force"});
    EXPECT_EQ(forced.exit_status, 0) << forced.err;
    EXPECT_EQ(read_file(out / "13/13000001.bin"), files[0x13000001].content);
}

TEST_F(KnownArchive, ExtractByTypeWritesOnlyThatType) {
    const auto out = dir / "regions";
    // Also covers the short form -j and a single worker, where the previous test used --jobs 3.
    auto r = tool({"extract", path, "-o", out, "--type", "13", "-j", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::set<std::string> names;
    for (const auto& item : std::filesystem::recursive_directory_iterator(out)) {
        // Paths are taken relative to the output directory so that the set does not depend on the
        // temporary directory's name.
        if (item.is_regular_file()) names.insert(item.path().lexically_relative(out).string());
    }
    // The index is written for a filtered extraction too, and no directories with files of other
    // types appear.
    EXPECT_EQ(names, (std::set<std::string>{"13/13000001.bin", "13/13000002.bin", "13/13000003.bin", "index.json"}));
}

// A file is written with mode 0644 however the tree decides new files' modes: a default ACL on
// the output directory (inherited by the type directories) would otherwise make them 0640.
TEST_F(KnownArchive, ExtractWritesOrdinaryModesUnderADefaultAcl) {
    const auto out = dir / "acl";
    // The directory has to exist and carry the ACL before the tool runs, because a default ACL is
    // inherited only by entries created afterwards.
    std::filesystem::create_directory(out);
    // system.posix_acl_default, version 2: user::rwx, group::rwx, other::---.
    const std::uint8_t acl[] = {2, 0, 0, 0,                                  // version
                                1, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,          // ACL_USER_OBJ rwx
                                4, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,          // ACL_GROUP_OBJ rwx
                                0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};      // ACL_OTHER ---
    // The bytes are the kernel's little-endian layout: a 4-byte version, then 8 bytes per entry
    // for tag, permissions and an id that is all ones when unused. File systems without ACL
    // support reject the call, and the test is then skipped.
    if (::setxattr(out.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0) {
        GTEST_SKIP() << "no default ACLs here: " << std::strerror(errno);
    }
    auto r = tool({"extract", path, "-o", out, "--jobs", "2"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    for (const auto& [id, file] : files) {
        struct stat st {};
        ASSERT_EQ(::stat(test_support::tree_path_of(out, id).c_str(), &st), 0) << hex_id(id);
        // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky
        // bits, so a stray special bit would fail as well.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << hex_id(id);
    }
}

// ---- dump ----

TEST_F(KnownArchive, DumpWritesEveryFieldWithNonFiniteFloatsAsStrings) {
    auto r = tool({"dump", path, "0x13000003"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const json j = json::parse(r.out);
    // These lookups go through const json, where operator[] requires the key to exist. A field
    // renamed in the dump output therefore breaks the test itself and does not read as null.
    const json& land = j["land_defs"];
    EXPECT_EQ(land["square_length"], "NaN");
    EXPECT_EQ(land["max_obj_height"], "Infinity");
    EXPECT_EQ(land["sky_height"], "-Infinity");
    // Shortest text that reads back as the same value: 0.1 for the float, not 0.100000001.
    EXPECT_NE(r.out.find("\"road_width\": 0.1,"), std::string::npos);
    // Read back as float, since the parsed double 0.1 is not equal to 0.1f until it is narrowed.
    EXPECT_EQ(land["road_width"].get<float>(), 0.1f);
    EXPECT_EQ(j["game_time"]["zero_time_of_year"].get<double>(), 0.1);
    EXPECT_EQ(land["land_height_table"].size(), 256u);
    EXPECT_EQ(land["land_height_table"][3].get<float>(), 6.0f);
    EXPECT_EQ(j["region_name"], "Qu\"ote \\ caf\xC3\xA9 \xCE\xA9 tab\there");
    EXPECT_EQ(j["id"], 0x13000003);
    // Absent parts are written as null and not left out, so a reader can rely on the keys being
    // there.
    EXPECT_TRUE(j["sky_info"].is_null());
    EXPECT_TRUE(j["sound_info"].is_null());
    EXPECT_FALSE(j["scene_info"].is_null());
    EXPECT_EQ(j["region_misc"]["game_map_id"], 0x52000031);
    const json& desc = j["terrain_info"]["land_surfaces"]["tex_merge"]["terrain_desc"];
    ASSERT_EQ(desc.size(), 1u);
    EXPECT_EQ(desc[0]["terrain_type"], 12345);
    // Maximum 4 lies below minimum 5, just as the fixture set them: dump reports the stored values
    // without sorting or clamping them.
    EXPECT_EQ(desc[0]["terrain_tex"]["max_vert_bright"], 4);
    EXPECT_EQ(desc[0]["terrain_tex"]["min_vert_bright"], 5);
    EXPECT_EQ(desc[0]["terrain_tex"]["max_vert_hue"], 359);
}

TEST_F(KnownArchive, DumpOfACompressedRegionMatchesTheRecord) {
    auto r = tool({"dump", path, "13000002"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const json j = json::parse(r.out);
    // Built without terrain descriptors, which is enough for the mask, seasons and day groups
    // compared here. The three descriptors of the stored Region are checked by count at the end.
    const Region expected = make_region(0x13000002, {});
    EXPECT_EQ(j["parts_mask"], expected.parts_mask);
    EXPECT_EQ(j["game_time"]["times_of_day"][0]["is_night"], true);
    EXPECT_EQ(j["game_time"]["seasons"].size(), expected.game_time.seasons.size());
    EXPECT_EQ(j["sky_info"]["day_groups"].size(), expected.sky_info->day_groups.size());
    // One third has no exact decimal form, so equality holds only if dump prints enough digits for
    // a double to be recovered.
    EXPECT_EQ(j["sky_info"]["tick_size"].get<double>(), 1.0 / 3.0);
    EXPECT_EQ(j["sound_info"]["stb_descs"][0]["ambient_sounds"][1]["min_rate"].get<float>(), 10.0f);
    EXPECT_EQ(j["terrain_info"]["terrain_types"][0]["terrain_name"], "Kavrolin");
    EXPECT_EQ(j["terrain_info"]["land_surfaces"]["tex_merge"]["terrain_desc"].size(), 3u);
}

TEST_F(KnownArchive, DumpRefusesOtherTypesAndMissingIds) {
    auto other = tool({"dump", path, "0x41000002"});
    EXPECT_EQ(other.exit_status, 1);
    EXPECT_EQ(other.err, "brenvold-dat: " + path.string() + ": 0x41000002: no decoder for file type 0x41\n");
    auto missing = tool({"dump", path, "0x13000009"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "brenvold-dat: " + path.string() + ": file 0x13000009 not found\n");
}

// ---- survey ----

TEST_F(KnownArchive, SurveyIsTheLibrarysReportInAscendingId) {
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db);
    // The library's survey of the same archive is the reference, so the command must print its
    // report unchanged.
    const VertexModulationSurvey expected = survey_archive(*db);
    ASSERT_EQ(expected.region_count, 3u);

    auto r = tool({"survey", path});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, expected.report());
    EXPECT_TRUE(r.err.empty());
    // Ascending id: the one-entry Region 0x13000001 comes first, the 12345 row of 0x13000003 last.
    const auto lines = lines_of(r.out);
    // The report opens with twelve lines of summary, indexes 0 to 11, and the sample rows follow
    // from index 12. The next test splits at the same place; a longer summary means changing both.
    EXPECT_EQ(lines[12], format_sample_row({7, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(lines.back(), format_sample_row({12345, 5, 4, 7, 7, 0, 359}));
}

TEST_F(KnownArchive, SurveyHasTheSurveyExecutablesRows) {
    test_support::ProcessOptions env;
    // The executable takes no archive argument here and learns the path from this variable.
    env.env["BRENVOLD_PORTAL_DAT"] = path.string();
    auto exe = run_process(bin_path("terrain_vertex_modulation_distribution"), {"--nocapture"}, env);
    ASSERT_EQ(exe.exit_status, 0) << exe.out << exe.err;
    auto r = tool({"survey", path});
    ASSERT_EQ(r.exit_status, 0);

    // The executable visits Regions in the map's order; the summary is the same and the rows of
    // each Region are the same, only their order may differ.
    const auto ours = lines_of(r.out);
    // The executable's report is read from standard error, mixed with whatever else it prints
    // there, while the survey command prints its own on standard output.
    const auto theirs = lines_of(exe.err);
    // Finds the report inside the other output by its second line; the copy below then begins one
    // line earlier, at the report's first.
    const auto start = std::find(theirs.begin(), theirs.end(), ours[1]);
    ASSERT_NE(start, theirs.end()) << exe.err;
    // Counts the lines from the one before the match to the end, so the copy below cannot run past
    // the last line.
    ASSERT_GE(static_cast<std::size_t>(theirs.end() - start) + 1, ours.size());
    const std::vector<std::string> their_report(start - 1, start - 1 + static_cast<std::ptrdiff_t>(ours.size()));
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 12, their_report.begin()));
    // A multiset ignores order but still counts repeats, so a row printed twice by one side only
    // would be noticed.
    EXPECT_EQ(std::multiset<std::string>(ours.begin() + 12, ours.end()),
              std::multiset<std::string>(their_report.begin() + 12, their_report.end()));
}

TEST(CliSurvey, NoRegionPrintsTheEmptyReportAndFails) {
    if (!std::filesystem::exists(bin_path(kTool))) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    ArchiveWriter writer(1024);
    writer.add_file(0x41000001, test_support::bytes_of("not a region"));
    writer.add_file(0x13000001, test_support::bytes_of("short"));  // type 0x13, but does not decode
    const auto path = test_support::write_archive(dir, writer, "none.dat");
    auto r = tool({"survey", path});
    EXPECT_EQ(r.exit_status, 1);
    // The report of a survey that found nothing still goes to standard output; only the status and
    // standard error show the failure.
    EXPECT_EQ(r.out, VertexModulationSurvey{}.report());
    // The Region that does not decode is named, then the assertion.
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0].rfind("brenvold-dat: " + path.string() + ": 0x13000001: decode error: ", 0), 0u) << lines[0];
    // The suffix is ten characters long including its leading space. The text between prefix and
    // suffix is the decoder's own and is not fixed here.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 10), " (skipped)");
    EXPECT_EQ(lines[1], std::string("brenvold-dat: ") + kNoRegionMessage);

    // Quiet drops the line about the skipped file but keeps the final message, the status and the
    // report.
    auto quiet = tool({"survey", path, "--quiet"});
    EXPECT_EQ(quiet.exit_status, 1);
    EXPECT_EQ(quiet.out, r.out);
    EXPECT_EQ(quiet.err, std::string("brenvold-dat: ") + kNoRegionMessage + "\n");
}

// ---- verify ----

TEST_F(KnownArchive, VerifyOfACleanArchivePasses) {
    auto r = tool({"verify", path});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "7 files checked, 0 problems\n");
    auto j = tool({"verify", path, "--json"});
    EXPECT_EQ(j.exit_status, 0);
    // Comparing parsed values ignores spacing and key order, yet the problems key must be present
    // as an empty array.
    EXPECT_EQ(json::parse(j.out), json::parse(R"({"files_checked": 7, "problems": []})"));
}

// One good file of each kind and one planted fault of each kind.
class DamagedArchive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(bin_path(kTool))) GTEST_SKIP() << "the tool is not built";
        ArchiveWriter w(1024);
        w.add_file(0x41000001, test_support::text_like_bytes(5000, 1), {.compressed = true});
        w.add_file(0x13000001, pack_region(make_region(0x13000001, {make_desc(1, 0, 9, 0, 9, 0, 9)})));

        // Three blocks whose second block links past the end of the archive.
        const auto three_blocks = test_support::random_bytes(2500, 2);
        // store writes the blocks without a directory entry and returns the offset of the first
        // one, which leaves room to patch them before add_entry makes the file known.
        const std::uint32_t past = w.store(three_blocks);
        // A block begins with the 4-byte offset of the next one, and the blocks lie one after
        // another, so the second block's link is at past + 1024. With 1020 bytes of content per
        // block, 2500 bytes need three blocks.
        test_support::patch_u32(w, past + 1024, 0x7FFFFF00);
        // The fields are flags, id, offset, size, timestamp and version. The size stays at the
        // true 2500, so the broken link is the only fault.
        w.add_entry({0, 0x46000001, past, 2500, 0, 0});

        // Three blocks whose second block links back to the first.
        const std::uint32_t loop = w.store(three_blocks);
        // After two blocks 2040 of 2500 bytes have been read, so a reader still needs a third and
        // follows the link back to the first.
        test_support::patch_u32(w, loop + 1024, loop);
        w.add_entry({0, 0x46000002, loop, 2500, 0, 0});

        // A compressed content that declares more bytes than its tokens make.
        std::vector<std::uint8_t> packed = compress_lrs(test_support::text_like_bytes(3000, 3));
        const std::uint32_t declared = 3100;
        // Compressed content starts with its unpacked length. Raising it from 3000 to 3100 leaves
        // the tokens intact but 100 bytes short of the claim.
        std::memcpy(packed.data(), &declared, 4);
        // Flag 1 marks the entry as compressed, and the size is that of the packed bytes, not the
        // declared length.
        w.add_entry({1, 0x4B000001, w.store(packed), static_cast<std::uint32_t>(packed.size()), 0, 0});

        // A Region id whose content is cut short.
        std::vector<std::uint8_t> region = pack_region(make_region(0x13000002, {make_desc(2, 0, 1, 0, 1, 0, 1)}));
        // Half the record goes through add_file as usual, so its blocks and size agree and only
        // decoding the Region can reveal the fault.
        region.resize(region.size() / 2);
        w.add_file(0x13000002, region);

        path = test_support::write_archive(dir, w, "damaged.dat");
    }

    TempDir dir;
    std::filesystem::path path;
};

TEST_F(DamagedArchive, VerifyReportsEachFaultWithItsKind) {
    // One worker gives the reference output; the run with four below must match it byte for byte,
    // so the order of lines cannot depend on which thread finishes first.
    auto r = tool({"verify", path, "--jobs", "1"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0].rfind("0x13000002: decode error: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("0x46000001: chain past the end: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("0x46000002: looping chain: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "0x4B000001: short decompression: decompressed 3000 of 3100 declared bytes");
    // Six files were added: two whole ones and four with a planted fault. Problems are listed in
    // ascending id, not in the order of adding.
    EXPECT_EQ(lines[4], "6 files checked, 4 problems");

    // The same report whatever the number of threads.
    auto parallel = tool({"verify", path, "--jobs", "4"});
    EXPECT_EQ(parallel.out, r.out);

    auto j = tool({"verify", path, "--json"});
    EXPECT_EQ(j.exit_status, 1);
    const json report = json::parse(j.out);
    EXPECT_EQ(report["files_checked"], 6);
    std::vector<std::pair<std::uint32_t, std::string>> kinds;
    for (const json& p : report["problems"]) {
        kinds.emplace_back(p["id"].get<std::uint32_t>(), p["kind"].get<std::string>());
        EXPECT_FALSE(p["message"].get<std::string>().empty());
    }
    // Kept in a vector, so the JSON list must have the ids in the same ascending order as the
    // text. The kinds use underscores here where the text output uses words.
    EXPECT_EQ(kinds, (std::vector<std::pair<std::uint32_t, std::string>>{{0x13000002, "decode_error"},
                                                                         {0x46000001, "chain_past_end"},
                                                                         {0x46000002, "looping_chain"},
                                                                         {0x4B000001, "short_decompression"}}));
}

TEST_F(DamagedArchive, ExtractReportsADamagedFileAndGoesOn) {
    const auto out = dir / "tree";
    auto r = tool({"extract", path, "-o", out, "-j", "2"});
    EXPECT_EQ(r.exit_status, 1);
    // Every file verify flags is named and left out; the two whole files are written.
    EXPECT_EQ(lines_of(r.err).size(), 4u) << r.err;
    // The cut Region is among the four failures although its blocks read without error, so
    // extraction has to decode Regions as well as copy their bytes.
    EXPECT_EQ(r.out.rfind("extracted 2 files (", 0), 0u) << r.out;
    // Skips the part in parentheses, which the test leaves open, and fixes the rest of the line
    // from the closing bracket on.
    EXPECT_EQ(r.out.substr(r.out.find(") to ")), ") to " + out.string() + ", 4 failed\n");
    EXPECT_TRUE(std::filesystem::exists(out / "41/41000001.bin"));
    EXPECT_TRUE(std::filesystem::exists(out / "13/13000001.bin"));
    EXPECT_FALSE(std::filesystem::exists(out / "46/46000001.bin"));
    EXPECT_FALSE(std::filesystem::exists(out / "46/46000002.bin"));
}

// ---- usage ----

TEST(CliUsage, ErrorsExitWithStatusTwoAndOneLine) {
    if (!std::filesystem::exists(bin_path(kTool))) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    test_support::ProcessOptions in_dir;
    // Running inside an empty temporary directory makes the relative name certain not to exist and
    // keeps the expected message free of any path.
    in_dir.cwd = dir.path();
    auto missing = tool({"info", "missing.dat"}, in_dir);
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_EQ(missing.err, "brenvold-dat: cannot open missing.dat: No such file or directory\n");
    EXPECT_TRUE(missing.out.empty());

    auto typo = tool({"lss", "x.dat"});
    EXPECT_EQ(typo.exit_status, 2);
    // Only the first line is compared here; the pointer to --help may stand anywhere in the
    // output.
    EXPECT_EQ(lines_of(typo.err).at(0), "brenvold-dat: unknown command 'lss'; did you mean 'ls'?");
    EXPECT_NE(typo.err.find("--help"), std::string::npos);

    // In turn: no command at all, a missing archive argument, an unknown option, an unknown
    // profile name and a job count of zero.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"info"}, std::vector<std::string>{"ls", "a", "--bogus"},
          std::vector<std::string>{"sample", "x.dat", "--profile", "huge"},
          std::vector<std::string>{"verify", "x.dat", "--jobs", "0"}}) {
        auto r = tool(args);
        EXPECT_EQ(r.exit_status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.err.rfind("brenvold-dat: ", 0), 0u) << r.err;
    }
}

TEST(CliUsage, HelpAndVersion) {
    if (!std::filesystem::exists(bin_path(kTool))) GTEST_SKIP() << "the tool is not built";
    auto version = tool({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "brenvold-dat 0.1.0\n");

    auto help = tool({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char* command : {"info", "ls", "cat", "extract", "dump", "survey", "verify", "sample"}) {
        // Two spaces before the name match the indented command list, so a mention of the word
        // inside a sentence does not count. A new command should be added to this loop.
        EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos) << command;
        auto sub = tool({command, "--help"});
        EXPECT_EQ(sub.exit_status, 0) << command;
        EXPECT_NE(sub.out.find("Usage:"), std::string::npos) << command << sub.out;
    }
}

// ---- sample ----

TEST(CliSample, SmallProfileIsDeterministicAndSound) {
    if (!std::filesystem::exists(bin_path(kTool))) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    ASSERT_EQ(tool({"sample", dir / "a.dat", "--seed", "5"}).exit_status, 0);
    // Naming the small profile must give the same bytes as the run above without a profile, which
    // shows both that small is the default and that nothing but the seed varies the output.
    ASSERT_EQ(tool({"sample", dir / "b.dat", "--profile", "small", "--seed", "5"}).exit_status, 0);
    ASSERT_EQ(tool({"sample", dir / "c.dat", "--seed", "6"}).exit_status, 0);
    EXPECT_EQ(read_file(dir / "a.dat"), read_file(dir / "b.dat"));
    EXPECT_NE(read_file(dir / "a.dat"), read_file(dir / "c.dat"));

    auto verify = tool({"verify", dir / "a.dat"});
    EXPECT_EQ(verify.exit_status, 0) << verify.out;
    auto db = DatDatabase::open(dir / "a.dat");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->header().block_size, 1024u);
    std::set<std::uint8_t> types;
    std::size_t compressed = 0;
    for (const DatFileEntry& e : db->entries()) {
        types.insert(file_type_of(e.id));
        compressed += e.is_compressed();
    }
    EXPECT_GT(types.size(), 2u);
    EXPECT_GT(compressed, 0u);
    // Together with the check above, this requires a mix of compressed and uncompressed files.
    EXPECT_LT(compressed, db->entries().size());
    const VertexModulationSurvey survey = survey_archive(*db);
    EXPECT_GE(survey.region_count, 3u);
    // Requires more than two terrain types per Region on average; with three Regions, at least
    // seven.
    EXPECT_GT(survey.terrain_type_count, 2 * survey.region_count);
}

}  // namespace
