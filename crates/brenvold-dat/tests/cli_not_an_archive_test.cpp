// Files that are no archive (zeros, a directory, an archive cut short) through every command:
// one rule, one line that names the file and says what is wrong, exit status 2; verify reports
// such a file as a finding instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/writer.hpp"
#include "support/archive_fixtures.hpp"
#include "support/cli.hpp"
#include "support/region_fixtures.hpp"

namespace {

using namespace brenvold_dat;
using namespace test_support;
namespace fs = std::filesystem;

// Builds one good archive and three paths that are none, and checks how the tool and the library
// refuse them. The argument lists from commands() are run over each bad path, with the good
// archive as the other side of diff; verify has a test of its own because its exit status differs.
// The cut file is made from the good one at its root node, so the header is whole and reading
// fails only when the directory is read.
class NotAnArchive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tool_built()) GTEST_SKIP() << "the tool is not built";
        ArchiveWriter w(1024);
        // A real Region under the id that cat and dump ask for, so that only the damage can make
        // them fail.
        w.add_file(0x13000001, pack_region(make_region(0x13000001, {make_desc(1, 2, 3, 4, 5, 6, 7)})));
        for (std::uint32_t i = 0; i < 200; ++i) w.add_file(0x5D000000 | i, random_bytes(300, i));
        good = write_archive(dir, w, "good.dat");
        auto db = DatDatabase::open(good);
        ASSERT_TRUE(db);
        // Kept because the place of the cut and the numbers in the expected message are both
        // worked out from it.
        root = db->header().root_offset;

        zeros = dir / "zeros.dat";
        std::ofstream(zeros, std::ios::binary) << std::string(8192, '\0');
        folder = dir / "folder.dat";
        fs::create_directory(folder);
        cut = dir / "cut.dat";
        fs::copy_file(good, cut);
        // With 1024-byte blocks the 4-byte link at `root` is still there, but of the 1020 bytes
        // wanted from root + 4 only 96 are left.
        fs::resize_file(cut, root + 100);  // the root node's first block (link and payload), cut short
        fs::create_directories(dir / "tree");
    }

    // Every command that reads an archive, given `archive`.
    std::vector<std::vector<std::string>> commands(const fs::path& archive) const {
        const std::string a = archive.string();
        return {{"info", a},
                {"ls", a},
                {"cat", a, "0x13000001"},
                {"dump", a, "0x13000001"},
                {"extract", a, "-o", (dir / "out").string()},
                {"survey", a},
                {"diff", a, good.string()},
                {"diff", good.string(), a},
                {"pack", (dir / "tree").string(), "--from", a, "-o", (dir / "packed.dat").string()}};
    }

    TempDir dir;
    fs::path good, zeros, folder, cut;
    std::uint32_t root = 0;
};

TEST_F(NotAnArchive, EveryCommandRefusesItWithOneLineNamingIt) {
    struct Case {
        // Points at a member of the fixture, which SetUp has filled before the cases are built.
        const fs::path* path;
        std::string line;  // all of standard error
    };
    const Case cases[] = {
        {&zeros, "brenvold-dat: " + zeros.string() + ": not a DAT archive: its block size 0 cannot hold a 4-byte link and "
                 "payload\n"},
        {&folder, "brenvold-dat: " + folder.string() + " is a directory\n"},
        {&cut, "brenvold-dat: " + cut.string() + ": read error: the file ends early: 1020 bytes wanted at offset " +
                   hex_text(root + 4) + ", but the file has " + std::to_string(root + 100) + " bytes\n"},
    };
    for (const Case& c : cases) {
        for (const auto& args : commands(*c.path)) {
            SCOPED_TRACE(::testing::Message() << args[0] << " " << c.path->filename());
            const ProcessResult r = tool(args);
            EXPECT_EQ(r.exit_status, 2);
            // The whole of standard error is compared, so a second line or other wording fails for
            // any command.
            EXPECT_EQ(r.err, c.line);
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
        // Checked after all the commands: a refused archive must not leave an output folder or a
        // packed file.
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_FALSE(fs::exists(dir / "packed.dat"));
    }
    // The library's rule, as the Python module asks it.
    auto db = DatDatabase::open(zeros);
    ASSERT_TRUE(db) << "zeros open as an empty archive; the rule refuses them";
    // Cuts the command's frame off the expected line: "brenvold-dat: " is 14 characters, and the
    // newline at the end makes 15 to take from the length.
    EXPECT_EQ(not_an_archive(zeros, &*db), cases[0].line.substr(14, cases[0].line.size() - 15));
    EXPECT_EQ(not_an_archive(folder), folder.string() + " is a directory");
    // No value means no objection, so the rule must let a good archive pass.
    EXPECT_EQ(not_an_archive(good), std::nullopt);
}

TEST_F(NotAnArchive, VerifyReportsItAsAFindingAndNamesADirectory) {
    ProcessResult r = tool({"verify", zeros.string()});
    // Status 1 with the text on standard output is a finding about the file; status 2 with a line
    // on standard error, as for the directory below, means there was nothing to check.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("not a DAT archive: the header contradicts the file"), std::string::npos) << r.out;
    r = tool({"verify", cut.string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("the file ends early"), std::string::npos) << r.out;
    r = tool({"verify", folder.string()});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "brenvold-dat: " + folder.string() + " is a directory\n");
}

}  // namespace
