// Helpers for the end-to-end tests of the brenvold-dat tool: running it, and reading what it wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace test_support {

// Runs the built tool with `args`.
ProcessResult tool(const std::vector<std::string>& args, const ProcessOptions& options = {});
// Runs the tool through /bin/sh with its standard output redirected as `redirect` says
// (">/dev/full", ">&-"), to see how it meets a standard output that cannot be written.
ProcessResult tool_redirected(const std::string& redirect, const std::vector<std::string>& args);
// True when the tool is built (end-to-end tests skip otherwise).
bool tool_built();

std::vector<std::string> lines_of(const std::string& text);
std::vector<std::uint8_t> read_file(const std::filesystem::path& p);
std::string as_string(const std::vector<std::uint8_t>& bytes);
// Where extract and cat put file `id` under `dir`: DIR/<TT>/<IIIIIIII>.bin.
std::filesystem::path tree_path_of(const std::filesystem::path& dir, std::uint32_t id);

}  // namespace test_support
