// Helpers for the end-to-end tests of the brenvold-dat tool.
#include "support/cli.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace test_support {

ProcessResult tool(const std::vector<std::string>& args, const ProcessOptions& options) {
    return run_process(bin_path("brenvold-dat"), args, options);
}

ProcessResult tool_redirected(const std::string& redirect, const std::vector<std::string>& args) {
    // After -c and the script, sh takes the next argument as $0 and the rest as "$@", so the shell
    // parses only `redirect` and the tool's arguments arrive unsplit. exec puts the tool in the
    // shell's place, making its exit status the one seen.
    std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" " + redirect, bin_path("brenvold-dat").string()};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return run_process("/bin/sh", sh_args);
}

bool tool_built() { return std::filesystem::exists(bin_path("brenvold-dat")); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final line without a line feed still counts, and a trailing line feed adds no empty line.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    // A file that can't be opened reads as empty.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::filesystem::path tree_path_of(const std::filesystem::path& dir, std::uint32_t id) {
    // 0x5A000007 gives "5A/5A000007.bin", 15 characters and the terminator.
    char name[24];
    std::snprintf(name, sizeof name, "%02X/%08X.bin", id >> 24, id);
    return dir / name;
}

}  // namespace test_support
