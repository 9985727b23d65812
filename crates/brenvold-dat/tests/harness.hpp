// A small unit-test harness for the survey executable: cases run on a worker thread with their
// standard error captured at the file-descriptor level; exit status 0 when all passed, 101 otherwise.
#pragma once

#include <span>
#include <stdexcept>
#include <string>

namespace harness {

struct TestCase {
    const char* name;
    bool ignored;
    bool should_panic;
    const char* source_file;
    int line;
    int column_start;
    int column_end;
    void (*body)();
};

// Thrown by fail(): the case fails with this message.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends the current case as failed, with `message`.
[[noreturn]] void fail(const std::string& message);

// Parses the command line, runs the selected cases and returns the process exit status.
int run(int argc, char** argv, std::span<const TestCase> cases);

}  // namespace harness
