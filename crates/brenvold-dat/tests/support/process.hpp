// Running the built executables from end-to-end tests: arguments, environment, captured output.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
    int exit_status = -1;    // the exit status, or -1 when killed by a signal
    int signal = 0;          // the signal that ended it, or 0
    std::string out;         // standard output
    std::string err;         // standard error
};

struct ProcessOptions {
    // Variables to set (a value) or remove (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    std::string stdin_data;
};

// Runs `program` with `args`, waits for it and returns its status and output.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The directory of the built executables (the build's bin/).
std::filesystem::path bin_dir();
// A built executable by name, e.g. bin_path("brenvold-dat").
std::filesystem::path bin_path(const std::string& name);

}  // namespace test_support
