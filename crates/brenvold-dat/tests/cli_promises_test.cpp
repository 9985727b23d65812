// End-to-end tests of what the brenvold-dat tool promises beyond its plain output: a damaged file
// is never handed over as good, standard output that cannot be written is an error, an input is
// never overwritten, and the options people reach for (--skip-existing, --ids, several ids,
// ls --long, survey --json) do what they say.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "brenvold_dat/survey.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/cli.hpp"
#include "support/region_fixtures.hpp"
#include "support/writer_damage.hpp"

namespace test_support {
namespace {

using namespace brenvold_dat;
using nlohmann::json;

// Returns paths relative to dir, so a result can be compared with a literal set such as
// {"55/55000002.bin"}. Directories are left out, and the set makes the walk's unspecified order
// irrelevant.
std::set<std::filesystem::path> files_under(const std::filesystem::path& dir) {
    std::set<std::filesystem::path> out;
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
        if (item.is_regular_file()) out.insert(item.path().lexically_relative(dir));
    }
    return out;
}

// One whole Region, and one Region behind each fault the per-file check knows, so that cat,
// extract, dump and verify can all be asked about every fault. Blocks of 256 bytes give the
// Regions chains of several blocks.
class DamagedRegions : public ::testing::Test {
protected:
    // The top byte of an id names its directory in an extracted tree: 0x13000001 goes to
    // 13/13000001.bin. The four faulty ids lie above the whole one.
    static constexpr std::uint32_t kWhole = 0x13000001;
    static constexpr std::uint32_t kPastEnd = 0x13000011;
    static constexpr std::uint32_t kLoop = 0x13000012;
    static constexpr std::uint32_t kShort = 0x13000013;
    static constexpr std::uint32_t kCut = 0x13000014;

    // A skip here, or a failed ASSERT further down, also keeps the test body from running, so the
    // tests can take path and salvageable as filled in. googletest makes a new fixture object for
    // each test, so no test sees another's files.
    void SetUp() override {
        if (!tool_built()) GTEST_SKIP() << "the tool is not built";
        // A block is a 4-byte link to the next block followed by payload, so 256-byte blocks carry
        // 252 bytes each. The patches at +256 and the 2 * (256 - 4) below both depend on this size
        // and must change with it.
        ArchiveWriter w(256);
        w.add_file(kWhole, pack_region(make_region(kWhole, {make_desc(1, 0, 9, 0, 9, 0, 9)})));

        // Gives the same bytes each time it is called with the same id. The code below relies on
        // that when it calls it again for a size or for the expected content.
        const auto region = [](std::uint32_t id) { return pack_region(make_region(id, {make_desc(2, 1, 5, 1, 5, 1, 5)})); };
        const auto add_stored = [&](std::uint32_t id, std::uint32_t flags, const std::vector<std::uint8_t>& bytes,
                                    auto&& damage) {
            // Writes the blocks first, damages them in place, and only then adds the directory
            // entry by hand. The entry keeps the full stored size, so a broken link is the only
            // thing that disagrees with it.
            const std::uint32_t at = w.store(bytes);
            damage(at);
            w.add_entry({flags, id, at, static_cast<std::uint32_t>(bytes.size()), 0, 0});
        };
        // The second block links far past the end of the archive.
        add_stored(kPastEnd, 0, region(kPastEnd), [&](std::uint32_t at) { test_support::patch_u32(w, at + 256, 0x7FFFFF00); });
        // The second block links back to the first.
        add_stored(kLoop, 0, region(kLoop), [&](std::uint32_t at) { test_support::patch_u32(w, at + 256, at); });
        // A compressed Region whose stream declares 100 bytes more than its tokens make: the bytes
        // that come out decode, yet they are not the whole file.
        std::vector<std::uint8_t> packed = compress_lrs(region(kShort));
        // The first four bytes of the compressed stream hold the decompressed size. Overwriting
        // them leaves the tokens untouched, so decompression still runs and ends 100 bytes short
        // of what is declared.
        const std::uint32_t declared = static_cast<std::uint32_t>(region(kShort).size() + 100);
        std::memcpy(packed.data(), &declared, 4);
        // The flag 1 marks the entry as compressed. The damage is already in the stream, so the
        // chain is left as it is.
        add_stored(kShort, 1, packed, [](std::uint32_t) {});
        // A Region cut in half.
        std::vector<std::uint8_t> cut = region(kCut);
        cut.resize(cut.size() / 2);
        // The half is added as an ordinary file, so its chain and its directory size agree.
        // Nothing is wrong until the bytes are decoded as a Region.
        w.add_file(kCut, cut);

        path = write_archive(dir, w, "damaged.dat");
        auto db = DatDatabase::open(path);
        ASSERT_TRUE(db);
        // A fault of the chain leaves the payload of the blocks before it: two blocks of each.
        for (std::uint32_t id : {kPastEnd, kLoop}) {
            const std::vector<std::uint8_t> whole = region(id);
            // The bad link sits in the second block, whose own payload can still be read, so 2 *
            // 252 = 504 bytes survive. This needs Regions longer than 504 bytes, or the iterator
            // would run past the end of whole.
            salvageable[id].assign(whole.begin(), whole.begin() + 2 * (256 - 4));
        }
        // A fault of the content leaves what get_file reads.
        for (std::uint32_t id : {kShort, kCut}) salvageable[id] = *db->get_file(id);
    }

    // verify's line for each faulty id, without the id: "<kind>: <detail>".
    std::map<std::uint32_t, std::string> verify_findings() {
        // The result is keyed by id, so the order in which verify reports does not matter. A
        // function that returns a value cannot use ASSERT_*, so a wrong exit status is recorded
        // and the parsing goes on.
        std::map<std::uint32_t, std::string> out;
        const ProcessResult r = tool({"verify", path, "--jobs", "1"});
        EXPECT_EQ(r.exit_status, 1);
        for (const std::string& line : lines_of(r.out)) {
            // An id is 10 characters, such as 0x13000011, and ": " follows it, so the finding
            // starts at 12. stoul in base 16 accepts the 0x prefix. Lines that do not start with
            // 0x are passed over.
            if (line.rfind("0x", 0) == 0) out[static_cast<std::uint32_t>(std::stoul(line.substr(0, 10), nullptr, 16))] = line.substr(12);
        }
        return out;
    }

    // Builds the line the other commands must print on standard error for a finding of verify. It
    // has no newline, so callers can add " (salvaged)" or " (skipped)" first.
    std::string named(std::uint32_t id, const std::string& finding) {
        return "brenvold-dat: " + path.string() + ": " + hex_id(id) + ": " + finding;
    }

    TempDir dir;
    std::filesystem::path path;
    std::map<std::uint32_t, std::vector<std::uint8_t>> salvageable;  // what --salvage writes
};

// verify's findings serve as the reference. The details after the kind are never spelled out here,
// so their wording can change as long as the commands change together.
TEST_F(DamagedRegions, CatExtractAndDumpNameEachFaultAsVerifyDoes) {
    const auto findings = verify_findings();
    struct Case {
        std::uint32_t id;
        const char* kind;
    };
    const Case cases[] = {
        {kPastEnd, "chain past the end"},
        {kLoop, "looping chain"},
        {kShort, "short decompression"},
        {kCut, "decode error"},
    };
    // An exact count also shows that verify says nothing about the whole Region.
    ASSERT_EQ(findings.size(), std::size(cases));

    std::set<std::string> expected_lines, expected_salvage_lines;
    for (const Case& c : cases) {
        SCOPED_TRACE(hex_id(c.id));
        ASSERT_EQ(findings.count(c.id), 1u);
        const std::string finding = findings.at(c.id);
        EXPECT_EQ(finding.rfind(std::string(c.kind) + ": ", 0), 0u) << finding;
        const std::string line = named(c.id, finding);
        expected_lines.insert(line);
        expected_salvage_lines.insert(line + " (salvaged)");

        // Standard output must stay empty, which means the fault has to be found before the first
        // byte is printed. Otherwise a pipe would already have received part of a damaged file.
        const ProcessResult cat = tool({"cat", path, hex_id(c.id)});
        EXPECT_EQ(cat.exit_status, 1);
        EXPECT_EQ(cat.err, line + "\n");
        EXPECT_TRUE(cat.out.empty());

        const ProcessResult dump = tool({"dump", path, hex_id(c.id)});
        EXPECT_EQ(dump.exit_status, 1);
        EXPECT_EQ(dump.err, line + "\n");
        EXPECT_TRUE(dump.out.empty());

        // With --salvage the bytes do come out, but the exit status stays 1 and the line is
        // marked, so a script still learns that they are not the whole file.
        const ProcessResult salvage = tool({"cat", path, hex_id(c.id), "--salvage"});
        EXPECT_EQ(salvage.exit_status, 1);
        EXPECT_EQ(salvage.err, line + " (salvaged)\n");
        EXPECT_EQ(salvage.out, as_string(salvageable.at(c.id)));
    }

    const auto out = dir / "tree";
    // Three workers may report their faults in any order, so the lines are compared as a set.
    const ProcessResult extract = tool({"extract", path, "-o", out, "-j", "3"});
    EXPECT_EQ(extract.exit_status, 1);
    const auto err_lines = lines_of(extract.err);
    EXPECT_EQ(std::set<std::string>(err_lines.begin(), err_lines.end()), expected_lines);
    // Only the end of the summary is compared, from ") to " onwards. If that text is absent, find
    // gives npos and substr throws, which also fails the test.
    EXPECT_EQ(extract.out.substr(extract.out.find(") to ")), ") to " + out.string() + ", 4 failed\n");
    // Files that failed leave nothing behind in the tree, while the whole Region and the index are
    // still written.
    EXPECT_EQ(files_under(out), (std::set<std::filesystem::path>{"13/13000001.bin", "index.json"}));

    const auto salvaged = dir / "salvaged";
    const ProcessResult salvage = tool({"extract", path, "-o", salvaged, "--salvage"});
    EXPECT_EQ(salvage.exit_status, 1);
    const auto salvage_lines = lines_of(salvage.err);
    EXPECT_EQ(std::set<std::string>(salvage_lines.begin(), salvage_lines.end()), expected_salvage_lines);
    EXPECT_EQ(salvage.out.substr(salvage.out.find(") to ")), ") to " + salvaged.string() + ", 4 salvaged\n");
    // salvageable holds just the four faulty ids, so this compares the salvaged files with the
    // bytes worked out in SetUp.
    for (const auto& [id, bytes] : salvageable) EXPECT_EQ(read_file(tree_path_of(salvaged, id)), bytes) << hex_id(id);
}

TEST_F(DamagedRegions, RawBytesAreRefusedOnlyForAFaultOfTheChain) {
    // The stored bytes of a short decompression are whole; a looping chain's are not.
    const ProcessResult whole = tool({"cat", path, hex_id(kShort), "--raw"});
    // --raw hands out the stored bytes without decompressing them, so a wrong declared size does
    // not matter and the run succeeds without a warning.
    EXPECT_EQ(whole.exit_status, 0) << whole.err;
    EXPECT_FALSE(whole.out.empty());
    const ProcessResult loop = tool({"cat", path, hex_id(kLoop), "--raw"});
    EXPECT_EQ(loop.exit_status, 1);
    EXPECT_NE(loop.err.find(": looping chain: "), std::string::npos) << loop.err;
}

TEST_F(DamagedRegions, SurveyNamesEachSkippedRegionAndKeepsItsReport) {
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db);
    const ProcessResult r = tool({"survey", path});
    // Skipped Regions do not make the survey fail. They are reported on standard error, and
    // standard output stays equal to the library's own report.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, survey_archive(*db).report());
    // The short decompression happens to decode, so the survey counts it as the survey executable
    // does; the other three are skipped, each with a line.
    const auto findings = verify_findings();
    // These are compared as a vector, so the order counts as well: the lines come in ascending
    // order of id.
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{named(kPastEnd, findings.at(kPastEnd)) + " (skipped)",
                                                          named(kLoop, findings.at(kLoop)) + " (skipped)",
                                                          named(kCut, findings.at(kCut)) + " (skipped)"}));
    EXPECT_TRUE(tool({"survey", path, "--quiet"}).err.empty());

    const ProcessResult j = tool({"survey", path, "--json"});
    ASSERT_EQ(j.exit_status, 0);
    const json report = json::parse(j.out);
    const VertexModulationSurvey expected = survey_archive(*db);
    EXPECT_EQ(report["region_count"], expected.region_count);
    EXPECT_EQ(report["max_hue_seen"], expected.max_hue_seen);
    ASSERT_EQ(report["samples"].size(), expected.samples.size());
    // The first sample comes from the whole Region, built with type 1 and three ranges of 0 to 9.
    // The faulty ones use type 2 and 1 to 5, so a sample taken from one of them would show here.
    EXPECT_EQ(report["samples"][0], json({{"tt", 1}, {"minb", 0}, {"maxb", 9}, {"mins", 0}, {"maxs", 9}, {"minh", 0}, {"maxh", 9}}));
}

// ---- standard output ----

// A small whole archive for the commands that do not care what it holds.
class SmallArchive : public ::testing::Test {
protected:
    // Between them the four files cover a Region, a compressed file, a file larger than a pipe's
    // buffer and a short one. The generators are called again in the tests with the same length
    // and seed to get the expected bytes.
    void SetUp() override {
        if (!tool_built()) GTEST_SKIP() << "the tool is not built";
        ArchiveWriter w(1024);
        w.add_file(0x13000001, pack_region(make_region(0x13000001, {make_desc(1, 0, 9, 0, 9, 0, 9)})));
        w.add_file(0x41000001, text_like_bytes(6000, 5), {.compressed = true});
        w.add_file(0x55000001, random_bytes(300'000, 6));
        w.add_file(0x55000002, random_bytes(700, 7));
        path = write_archive(dir, w, "small.dat");
        // A copy taken before any command runs, for the tests that check the archive was left
        // untouched.
        archive_bytes = read_file(path);
    }

    TempDir dir;
    std::filesystem::path path;
    std::vector<std::uint8_t> archive_bytes;
};

TEST_F(SmallArchive, EveryCommandThatPrintsFailsOnAFullDisk) {
    const std::string a = path.string();
    // The list mixes commands that print data with help, version and extract, whose files go to
    // the directory and whose summary alone goes to standard output.
    const std::vector<std::vector<std::string>> commands = {
        {"ls", a}, {"ls", a, "--long", "--json"}, {"info", a}, {"info", a, "--json"}, {"dump", a, "0x13000001"},
        {"survey", a}, {"survey", a, "--json"}, {"cat", a, "0x55000002"}, {"verify", a}, {"--help"},
        {"ls", "--help"}, {"--version"}, {"extract", a, "-o", (dir / "tree").string()}, {"sample", "-"},
    };
    for (const auto& args : commands) {
        // /dev/full accepts being opened and fails writes with ENOSPC. The error may only appear
        // when buffered output is flushed, so even a command that prints one line has to check its
        // last flush.
        const ProcessResult r = tool_redirected(">/dev/full", args);
        EXPECT_EQ(r.exit_status, 2) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.err, "brenvold-dat: standard output: write error: No space left on device\n")
            << testing::PrintToString(args);
    }
    // A closed standard output is a write error too; a reader that goes away is not.
    const ProcessResult closed = tool_redirected(">&-", {"ls", a});
    EXPECT_EQ(closed.exit_status, 2);
    EXPECT_EQ(closed.err, "brenvold-dat: standard output: write error: Bad file descriptor\n");
    // pipefail makes the pipeline return the tool's status instead of that of true. The file has
    // 300,000 bytes, more than the usual 64 KiB a Linux pipe holds, so the tool is sure to write
    // after the reader has gone. The paths are passed as $0 and $1, which spares them from quoting
    // inside the script.
    const ProcessResult gone = run_process(
        "/bin/bash", {"-c", "set -o pipefail; \"$0\" cat \"$1\" 0x55000001 | true", bin_path("brenvold-dat").string(), a});
    EXPECT_EQ(gone.exit_status, 0) << gone.err;
    EXPECT_TRUE(gone.err.empty()) << gone.err;
}

// ---- never over an input ----

TEST_F(SmallArchive, AnOutputThatIsTheArchiveIsRefused) {
    const auto alias = dir / "alias.dat";
    // A hard link is the same file under another name, so comparing path texts would miss it. The
    // check has to go by the identity of the file.
    std::filesystem::create_hard_link(path, alias);
    for (const auto& out : {path, alias}) {
        const ProcessResult r = tool({"cat", path, "0x55000002", "-o", out});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, "brenvold-dat: refusing to write " + out.string() + ": it would overwrite " + path.string() +
                             ", which is being read\n");
        // Read again after each attempt, because a tool that opened its output before checking
        // would print the right message and still have emptied the archive.
        EXPECT_EQ(read_file(path), archive_bytes);
    }

    // An archive that lies where extract would put one of its files, even with --force.
    const auto tree = dir / "tree";
    std::filesystem::create_directories(tree / "55");
    const auto inside = tree / "55/55000002.bin";
    // The copy sits exactly where 0x55000002 would be extracted, so the conflict is with a file
    // inside the tree and not with the tree itself. --force allows existing files to be replaced,
    // but not the one being read.
    std::filesystem::copy_file(path, inside);
    const ProcessResult r = tool({"extract", inside, "-o", tree, "--force"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("refusing to write " + inside.string()), std::string::npos) << r.err;
    EXPECT_EQ(read_file(inside), archive_bytes);
}

TEST_F(SmallArchive, AnEmptyOutputIsAUsageErrorAndDashIsStandardOutput) {
    ProcessOptions in_dir;
    // Running inside the temporary directory means that a file created under an empty or relative
    // name, such as the "x" below, would land there and show up in the comparison with before.
    in_dir.cwd = dir.path();
    const auto before = files_under(dir.path());
    // The commands are valid except for the empty text, so nothing else can be the reason for the
    // refusal.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"cat", path, "0x55000002", "-o", ""},
                                                 std::vector<std::string>{"extract", path, "-o", ""},
                                                 std::vector<std::string>{"sample", ""},
                                                 std::vector<std::string>{"extract", path, "-o", "x", "--ids", ""}}) {
        const ProcessResult r = tool(args, in_dir);
        EXPECT_EQ(r.exit_status, 2) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("needs a path, not an empty text"), std::string::npos) << r.err;
    }
    EXPECT_EQ(files_under(dir.path()), before);

    const ProcessResult dash = tool({"cat", path, "0x55000002", "-o", "-"});
    EXPECT_EQ(dash.exit_status, 0);
    EXPECT_EQ(dash.out, as_string(random_bytes(700, 7)));
}

TEST(CliSampleOutput, AnExistingFileIsReplacedOnlyWithForce) {
    if (!tool_built()) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    const auto out = dir / "taken.dat";
    // The stream is a temporary and is closed at the end of the statement, so the text is on disk
    // before the tool runs.
    std::ofstream(out) << "mine";
    const ProcessResult r = tool({"sample", out});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "brenvold-dat: " + out.string() + " already exists (use --force to replace it)\n");
    EXPECT_EQ(as_string(read_file(out)), "mine");
    EXPECT_EQ(tool({"sample", out, "--force"}).exit_status, 0);
    EXPECT_TRUE(DatDatabase::open(out));
    EXPECT_EQ(files_under(dir.path()).size(), 1u);  // no temporary file left

    // The same archive to standard output as to a file.
    const ProcessResult piped = tool({"sample", "-"});
    EXPECT_EQ(piped.exit_status, 0);
    // Two separate runs are compared, so this also requires sample to give the same bytes each
    // time when no seed is given.
    EXPECT_EQ(piped.out, as_string(read_file(out)));
}

// ---- extract: resume, lists, and what "already exists" means ----

TEST_F(SmallArchive, ExtractResumesWithSkipExisting) {
    const auto tree = dir / "tree";
    ASSERT_EQ(tool({"extract", path, "-o", tree}).exit_status, 0);
    // The tree now has two files missing, one altered and one intact. The run below must write the
    // two missing ones and count the other two as already there.
    std::filesystem::remove(tree / "55/55000001.bin");
    std::filesystem::remove(tree / "13/13000001.bin");
    std::ofstream(tree / "41/41000001.bin", std::ios::trunc) << "kept as it is";

    const ProcessResult r = tool({"extract", path, "-o", tree, "--skip-existing"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("extracted 2 files (", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(", 2 already there\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(tree / "55/55000001.bin"), random_bytes(300'000, 6));
    // --skip-existing goes by the presence of a file and not by its content, so the altered file
    // is neither noticed nor repaired.
    EXPECT_EQ(as_string(read_file(tree / "41/41000001.bin")), "kept as it is");
    EXPECT_EQ(files_under(tree).size(), 5u);  // the four files and index.json

    // One option keeps existing files and the other replaces them, so asking for both is a usage
    // error.
    EXPECT_EQ(tool({"extract", path, "-o", tree, "--skip-existing", "--force"}).exit_status, 2);
}

TEST_F(SmallArchive, ExtractTakesAListOfIds) {
    const auto list = dir / "ids.txt";
    // Covers what a list may contain: a comment line, an empty line, spaces around an id, and ids
    // with and without 0x. The last id is well formed but not in the archive.
    std::ofstream(list) << "# the ones wanted\n0x55000002\n\n  13000001 \n0x63000009\n";
    const auto tree = dir / "tree";
    const ProcessResult r = tool({"extract", path, "-o", tree, "--ids", list});
    EXPECT_EQ(r.exit_status, 1);  // one listed id is not in the archive
    EXPECT_EQ(r.err, "brenvold-dat: " + path.string() + ": file 0x63000009 not found\n");
    // The missing id does not stop the others from being extracted, nor the index from being
    // written.
    EXPECT_EQ(files_under(tree), (std::set<std::filesystem::path>{"55/55000002.bin", "13/13000001.bin", "index.json"}));

    std::ofstream(list, std::ios::trunc) << "0x55000002\nnot-an-id\n";
    const ProcessResult bad = tool({"extract", path, "-o", dir / "other", "--ids", list});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_EQ(bad.err, "brenvold-dat: " + list.string() + ":2: invalid file id 'not-an-id' (expected hexadecimal such "
                                                          "as 0x13000001 or 13000001)\n");
    // The list is checked to its end before anything is created, so even the valid first id leaves
    // no directory behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

TEST_F(SmallArchive, ExtractSaysAlreadyExistsOnlyWhenItDoes) {
    // A name too long to look at is that error, not a file that exists.
    const auto deep = dir / std::string(300, 'd');
    // 300 characters is over the 255-byte limit on a name in common Linux file systems, so even
    // asking whether the directory exists fails. That failure must be reported as it is.
    const ProcessResult r = tool({"extract", path, "-o", deep});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
}

TEST_F(SmallArchive, ProgressBarFitsTheTerminalAndStaysOffWhenAsked) {
    if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is needed for a terminal";
    // Standard error on a terminal 50 columns wide, through script(1); what it shows is on its stdout.
    int runs = 0;
    // script runs the command on a pseudo-terminal, -e passes on its exit status, and /dev/null
    // takes the typescript. The command is wrapped in single quotes, so env and extra must not
    // contain any. The counter gives each run a tree of its own, so no run meets files from the
    // one before.
    auto on_terminal = [&](const std::string& env, const std::string& extra) {
        const std::string command = "stty cols 50; " + env + " \"$0\" extract \"$1\" -o \"$2\" " + extra;
        const auto out = dir / ("tree" + std::to_string(++runs));
        return run_process("/usr/bin/script", {"-qec", "sh -c '" + command + "' " + bin_path("brenvold-dat").string() +
                                                           " " + path.string() + " " + out.string(), "/dev/null"});
    };
    const ProcessResult shown = on_terminal("TERM=xterm", "");
    ASSERT_EQ(shown.exit_status, 0) << shown.out;
    std::size_t bars = 0;
    // A redraw starts with a carriage return and "[" and ends with the erase sequence ESC [ K. The
    // "[" of that sequence follows ESC, so it is not taken for the start of another bar.
    for (std::size_t at = shown.out.find("\r["); at != std::string::npos; at = shown.out.find("\r[", at + 1)) {
        const std::size_t end = shown.out.find("\033[K", at);
        ASSERT_NE(end, std::string::npos);
        // end - at - 1 is the length of the bar without the carriage return. It must stay at 49 or
        // less on 50 columns: a line that spills over would leave the carriage return on the next
        // row, and the bars would pile up.
        EXPECT_LE(end - at - 1, 49u) << shown.out.substr(at + 1, end - at - 1);
        ++bars;
    }
    // Without this, a run that drew no bar at all would pass the loop above.
    EXPECT_GT(bars, 0u) << shown.out;

    for (const auto& [env, extra] : {std::pair<std::string, std::string>{"TERM=dumb", ""}, {"TERM=xterm", "--quiet"}}) {
        const ProcessResult quiet = on_terminal(env, extra);
        EXPECT_EQ(quiet.exit_status, 0) << quiet.out;
        // Searching for a bare "[" rules out escape sequences as well as bars.
        EXPECT_EQ(quiet.out.find('['), std::string::npos) << env << " " << extra << ": " << quiet.out;
    }
}

// cat of several ids: the lines in the order asked, the files and the exit status are what cat of
// each id on its own gives, for whole and damaged files, an id not in the archive and an id asked
// twice, with and without --raw and --salvage.
TEST_F(DamagedRegions, CatOfSeveralIdsGivesWhatCatOfEachGives) {
    auto db = DatDatabase::open(path);
    ASSERT_TRUE(db);
    std::vector<std::string> ids;
    for (const DatFileEntry& e : db->entries()) ids.insert(ids.begin(), hex_id(e.id));  // descending
    ASSERT_GE(ids.size(), 5u);
    // The order is now 14, 13, the missing id, 12, 11, 01, by last byte, and the next line adds 14
    // again at the end. A tool that sorted the ids or dropped the repeat would print different
    // lines.
    ids.insert(ids.begin() + 2, "0x7F00FFFF");  // not in the archive
    ids.push_back(ids.front());
    const std::vector<std::vector<std::string>> flag_sets{{}, {"--raw"}, {"--salvage"}, {"--raw", "--salvage"}};
    for (const auto& flags : flag_sets) {
        // The name tells the output directories of the four runs apart. substr(2) drops the
        // dashes, so --raw becomes "raw".
        const std::string name = flags.empty() ? "plain" : flags.size() == 1 ? flags[0].substr(2) : "raw-salvage";
        SCOPED_TRACE(name);
        const auto together = dir / ("together-" + name), each = dir / ("each-" + name);
        // A single id is written into the directory given with -o only if that directory exists,
        // so this one is made beforehand. With several ids the tool has to create the directory
        // itself, so together is left to it.
        std::filesystem::create_directories(each);
        std::vector<std::string> args{"cat", path.string()};
        args.insert(args.end(), ids.begin(), ids.end());
        args.insert(args.end(), {"-o", together.string()});
        args.insert(args.end(), flags.begin(), flags.end());
        const ProcessResult all = tool(args);

        std::string err;
        int status = 0;
        for (const std::string& id : ids) {
            std::vector<std::string> one{"cat", path.string(), id, "-o", each.string()};
            one.insert(one.end(), flags.begin(), flags.end());
            const ProcessResult r = tool(one);
            err += r.err;
            // The joint run must end with the worst status of the single runs, and its standard
            // error must be theirs joined in the order asked.
            status = std::max(status, r.exit_status);
        }
        EXPECT_EQ(all.err, err);
        EXPECT_EQ(all.exit_status, status);
        // Damaged files and the missing id both count as 1. This also makes sure that each set of
        // flags really meets a failure.
        EXPECT_EQ(status, 1);
        const auto written = files_under(each);
        EXPECT_EQ(files_under(together), written);
        for (const auto& file : written) EXPECT_EQ(read_file(together / file), read_file(each / file)) << file;
    }
}

// ---- cat into a directory ----

TEST_F(SmallArchive, CatWritesSeveralIdsOrAnyIdIntoADirectory) {
    const auto out = dir / "picked";
    const ProcessResult several = tool({"cat", path, "0x55000002", "13000001", "-o", out});
    EXPECT_EQ(several.exit_status, 0) << several.err;
    // The directory did not exist before, and unlike extract, cat writes no index.json into it.
    EXPECT_EQ(files_under(out), (std::set<std::filesystem::path>{"55/55000002.bin", "13/13000001.bin"}));
    EXPECT_EQ(read_file(out / "55/55000002.bin"), random_bytes(700, 7));

    // One id into an existing directory goes to the same place.
    const ProcessResult one = tool({"cat", path, "0x41000001", "-o", out});
    EXPECT_EQ(one.exit_status, 0) << one.err;
    EXPECT_EQ(read_file(out / "41/41000001.bin"), text_like_bytes(6000, 5));

    const ProcessResult no_dir = tool({"cat", path, "0x55000002", "13000001"});
    // Two files printed one after the other could not be told apart, so this is a usage error
    // although both ids are in the archive.
    EXPECT_EQ(no_dir.exit_status, 2);
    EXPECT_EQ(no_dir.err, "brenvold-dat: several ids need -o DIR: each is written to DIR/<TT>/<IIIIIIII>.bin\n");
}

// ---- ls --long ----

TEST_F(SmallArchive, LsLongGivesTheDecompressedSize) {
    const ProcessResult r = tool({"ls", path, "--long", "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Looking up an id that was not listed gives 0, so a missing entry fails the checks below just
    // as a wrong size does.
    std::map<std::uint32_t, std::uint64_t> sizes;
    for (const json& e : json::parse(r.out)) sizes[e["id"]] = e["decompressed_size"];
    EXPECT_EQ(sizes[0x41000001], 6000u);  // compressed
    EXPECT_EQ(sizes[0x55000002], 700u);

    const ProcessResult text = tool({"ls", path, "--long"});
    const auto lines = lines_of(text.out);
    // The first line is the heading, and "decompressed" is 12 characters long, so this checks that
    // it is the last column.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 12), "decompressed");
    EXPECT_EQ(lines[2].substr(0, 10), "0x41000001");  // after the one Region
    // The space in front is part of the check: without it, a size such as 16000 would pass too.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 5), " 6000");
}

// ---- messages ----

TEST(CliMessages, WhatIsNotAnArchiveSaysSoAndNamesIt) {
    if (!tool_built()) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    const auto text = dir / "notes.txt";
    std::ofstream(text) << "a short note\n";
    std::string long_text;
    while (long_text.size() < 5000) long_text += "lines of ordinary text ";
    const auto longer = dir / "longer.txt";
    // At 5000 bytes or more the text is longer than the 400-byte header, so it gets past the
    // length check and fails on the directory position read from its letters. The number depends
    // on those letters, so the expected message stops before it.
    std::ofstream(longer) << long_text;
    const auto fifo = dir / "pipe";
    // Opening a pipe that has no writer blocks, so the tool must look at the kind of file first,
    // or this test would hang. /dev/zero below is similar: reading it to the end would never
    // finish.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::pair<std::filesystem::path, std::string> cases[] = {
        {text, text.string() + ": not a DAT archive: 13 bytes, too short for the header, which ends at byte 400"},
        {longer, longer.string() + ": not a DAT archive: its header puts the directory at "},
        {fifo, fifo.string() + " is a pipe, not a file: "},
        {"/dev/zero", "/dev/zero is a character device, not a file: "},
    };
    for (const auto& [path, message] : cases) {
        const ProcessResult r = tool({"info", path});
        EXPECT_EQ(r.exit_status, 2) << path;
        EXPECT_EQ(r.err.rfind("brenvold-dat: " + message, 0), 0u) << r.err;
        // A single line means that no usage text follows, as the command itself was correct.
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(CliMessages, ParserComplaintsAreInTheToolsWords) {
    if (!tool_built()) GTEST_SKIP() << "the tool is not built";
    // The test creates neither a.dat nor x.dat, so these complaints must come before any archive
    // is opened. The upper limit for --seed is 2^64 - 1, the value -1 would wrap to in an unsigned
    // conversion, and the 24-digit number does not fit in 64 bits, so both must be caught
    // explicitly.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"ls", "a.dat", "--bogus"}, "unknown option '--bogus'"},
        {{"info", "a.dat", "b.dat"}, "unexpected argument 'b.dat'"},
        {{"cat", "a.dat", "1", "-o", "x", "-o", "y"}, "--output given more than once"},
        {{"ls", "a.dat", "--type"}, "--type needs a value"},
        {{"info"}, "missing ARCHIVE"},
        {{"sample", "x.dat", "--seed", "-1"}, "--seed: expected a whole number from 0 to 18446744073709551615, not '-1'"},
        {{"sample", "x.dat", "--seed", "100000000000000000000000"},
         "--seed: expected a whole number from 0 to 18446744073709551615, not '100000000000000000000000'"},
        {{"verify", "a.dat", "--jobs", "-1"}, "--jobs: expected a whole number from 1 to 1024, not '-1'"},
        {{"sample", "x.dat", "--profile", "huge"}, "--profile: 'huge' is not a profile (small, portal or dense)"},
    };
    for (const auto& [args, message] : cases) {
        const ProcessResult r = tool(args);
        EXPECT_EQ(r.exit_status, 2) << testing::PrintToString(args);
        // Only the first line is fixed, and more may follow it. at(0) throws if nothing was
        // printed, which fails the test.
        EXPECT_EQ(lines_of(r.err).at(0), "brenvold-dat: " + message) << testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace test_support
