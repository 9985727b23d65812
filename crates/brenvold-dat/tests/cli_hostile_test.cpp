// The brenvold-dat tool on damaged and hostile archives: whatever the bytes, every command ends
// with exit status 0, 1 or 2, says why on standard error when it is not 0, and is never killed by
// a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/lib.hpp"
#include "support/archive_fixtures.hpp"
#include "support/cli.hpp"
#include "support/fuzz_corpus.hpp"
#include "support/process.hpp"

namespace test_support {
namespace {

using brenvold_dat::DatDatabase;
using brenvold_dat::hex_id;

// The damaged archives of the fuzz seeds, plus bytes no writer would lay.
std::vector<CorpusFile> hostile_archives() {
    std::vector<CorpusFile> out;
    for (CorpusFile& file : archive_corpus()) {
        if (file.name.rfind("bad-", 0) == 0) out.push_back(std::move(file));
    }
    out.push_back({"all-ff", std::vector<std::uint8_t>(5000, 0xFF)});
    out.push_back({"noise", random_bytes(6000, 99)});
    // A header whose every field is 0x00000190 (400): block size 400 and a root at 400 whose
    // node links to itself.
    std::vector<std::uint8_t> self_linked(4000, 0);
    for (std::size_t at = 0; at + 4 <= self_linked.size(); at += 4) {
        self_linked[at] = 0x90;
        self_linked[at + 1] = 0x01;
    }
    out.push_back({"self-linked-words", self_linked});
    return out;
}

// The ids `dump` is asked for: up to three of the archive's Regions and one other file, or a
// Region id when the archive does not open.
std::vector<std::string> ids_to_dump(const std::filesystem::path& path) {
    auto db = DatDatabase::open(path);
    if (!db) return {"0x13000001"};
    std::vector<std::uint32_t> ids;
    for (const brenvold_dat::DatFileEntry& entry : db->entries()) ids.push_back(entry.id);
    std::vector<std::string> out;
    int regions = 0;
    bool other = false;
    for (std::uint32_t id : ids) {
        const bool region = brenvold_dat::file_type_of(id) == brenvold_dat::kRegionFileType;
        if (region && regions < 3) {
            out.push_back(hex_id(id));
            ++regions;
        } else if (!region && !other) {
            out.push_back(hex_id(id));
            other = true;
        }
    }
    if (out.empty()) out.push_back("0x13000001");
    return out;
}

TEST(CliHostile, EveryCommandEndsWithAStatusNeverASignal) {
    const auto tool = bin_path("brenvold-dat");
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "the tool is not built";
    TempDir dir;
    for (const CorpusFile& archive : hostile_archives()) {
        const auto path = dir / (archive.name + ".dat");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.bytes.data()), static_cast<std::streamsize>(archive.bytes.size()));

        std::vector<std::vector<std::string>> commands = {
            {"verify", path.string()},
            {"verify", path.string(), "--json", "--jobs", "3"},
            {"survey", path.string()},
            {"extract", path.string(), "-o", (dir / (archive.name + "-out")).string(), "--jobs", "2"},
        };
        commands.push_back({"ls", path.string(), "--long"});
        for (const std::string& id : ids_to_dump(path)) {
            commands.push_back({"dump", path.string(), id});
            commands.push_back({"cat", path.string(), id, "--salvage", "-o", (dir / (archive.name + "-cat")).string()});
        }

        for (const auto& args : commands) {
            std::string line = archive.name + ": brenvold-dat";
            for (const auto& a : args) line += " " + a;
            const ProcessResult r = run_process(tool, args);
            EXPECT_EQ(r.signal, 0) << line << "\nkilled by signal " << r.signal << "\nstderr: " << r.err;
            EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1 || r.exit_status == 2)
                << line << "\nexit status " << r.exit_status << "\nstderr: " << r.err;
            // A failure says why on stderr; verify's findings are its report on stdout instead.
            if (r.exit_status != 0) {
                const bool explained = !r.err.empty() || (args[0] == "verify" && r.exit_status == 1 &&
                                                          r.out.find("problem") != std::string::npos);
                EXPECT_TRUE(explained) << line << ": exit status " << r.exit_status << " with nothing said";
            }
        }
    }
}

}  // namespace
}  // namespace test_support
