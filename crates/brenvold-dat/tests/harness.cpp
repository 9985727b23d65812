// The survey executable's test harness: command line, worker thread, output capture, summary.
#include "harness.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

// Runs the chosen cases one after another and reports on standard output. run() parses the
// options, filters the cases and hands those not ignored to run_case(), which executes each on a
// worker thread while StderrCapture holds file descriptor 2. A case fails by letting an exception
// out of its body, which is how fail() works. The result comes back as an Outcome; run() prints
// the kept ones after the last case and turns the failure count into the exit status. Redirection
// affects the whole process, so cases must not overlap.
void fail(const std::string& message) { throw Failure(message); }

namespace {

// Used as a printf format whose single %s takes the program name, so a literal percent sign added
// here must be doubled.
constexpr const char* kUsage =
    "Usage: %s [OPTIONS] [FILTER]\n"
    "\n"
    "Runs the test cases whose name contains FILTER (all when no FILTER is given).\n"
    "\n"
    "Options:\n"
    "  --exact          FILTER must equal the case's name\n"
    "  --nocapture      let cases write straight to standard error\n"
    "  --show-output    also show the captured standard error of passing cases\n"
    "  --list           list the cases and exit\n"
    "  -q, --quiet      print only the summary line\n"
    "  -h, --help       show this help\n"
    "\n"
    "Exit status: 0 when every selected case passed, 101 when one failed or the arguments are wrong.\n";

struct Options {
    std::vector<std::string> filters;
    bool exact = false;
    bool nocapture = false;
    bool show_output = false;
    bool list = false;
    bool quiet = false;
};

struct Outcome {
    bool passed = true;
    std::string message;
    std::string captured;
};

// Redirects file descriptor 2 into an anonymous file for the life of the object.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        fd_ = ::memfd_create("captured-stderr", MFD_CLOEXEC);
        if (fd_ < 0) return;
        saved_ = ::dup(STDERR_FILENO);
        if (saved_ < 0 || ::dup2(fd_, STDERR_FILENO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Restores standard error and returns what was written to it, or nothing without `keep`.
    std::string finish(bool keep = true) {
        // Text still in the stdio buffer belongs to the case, so it is pushed out before
        // descriptor 2 is switched back.
        std::fflush(stderr);
        std::string out;
        if (fd_ < 0) return out;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        if (!keep) {
            ::close(fd_);
            fd_ = -1;
            return out;
        }
        // Sized once from what was written, then read straight into place.
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t at = 0;
        for (;;) {
            // A full buffer does not prove the end was reached, so it grows and reads once more.
            // With 10 bytes captured, the first pread fills all 10, the buffer becomes 65546
            // bytes, the next pread returns 0 and the final resize cuts it back to 10. A failed
            // fstat merely starts this loop with an empty buffer.
            if (at == out.size()) out.resize(at + 65536);
            // The explicit offset matters: the case's writes moved the file position shared by the
            // duplicated descriptors to the end, where a plain read would find nothing.
            const ssize_t n = ::pread(fd_, out.data() + at, out.size() - at, static_cast<off_t>(at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        out.resize(at);
        ::close(fd_);
        fd_ = -1;
        return out;
    }
    // Puts standard error back when run_case() is left by an exception before finish(); after
    // finish() fd_ is -1 and nothing happens.
    ~StderrCapture() {
        if (fd_ >= 0) finish();
    }

private:
    // Non-negative only while the redirection is in force; saved_ is meaningful only then.
    int fd_ = -1;
    int saved_ = -1;
};

// `keep_passing`: the captured output of a passing case is kept (a failing case's always is).
Outcome run_case(const TestCase& test, bool capture, bool keep_passing) {
    std::optional<StderrCapture> capturing;
    if (capture) capturing.emplace();
    Outcome outcome;
    // The case runs on a worker thread of its own while this thread waits for it.
    std::thread worker([&] {
        // An exception that left the thread function would end the process through std::terminate,
        // so the handlers finish with a catch-all. Failure derives from std::runtime_error and
        // must be caught before std::exception, or its message would gain the prefix for
        // unexpected ones.
        try {
            test.body();
        } catch (const Failure& f) {
            outcome.passed = false;
            outcome.message = f.what();
        } catch (const std::exception& e) {
            outcome.passed = false;
            outcome.message = std::string("unexpected exception: ") + e.what();
        } catch (...) {
            outcome.passed = false;
            outcome.message = "unexpected exception";
        }
    });
    // The worker writes outcome and this thread reads it only after the join, so it needs no lock.
    worker.join();
    // The verdict is inverted: any exception counts as the expected failure, and a normal return
    // becomes a failure. This comes before finish() because the final verdict decides whether the
    // captured text is kept.
    if (test.should_panic) {
        outcome.passed = !outcome.passed;
        if (!outcome.passed) outcome.message = "test did not fail as expected";
    }
    if (capturing) outcome.captured = capturing->finish(keep_passing || !outcome.passed);
    return outcome;
}

// Several filters are alternatives: one match is enough. The filter "sky" picks a case named
// "sky_layout" as a substring, but not under --exact.
bool selected(const TestCase& test, const Options& o) {
    if (o.filters.empty()) return true;
    for (const std::string& f : o.filters) {
        if (o.exact ? f == test.name : std::string_view(test.name).find(f) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

int run(int argc, char** argv, std::span<const TestCase> cases) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--exact") o.exact = true;
        else if (a == "--nocapture") o.nocapture = true;
        else if (a == "--show-output") o.show_output = true;
        else if (a == "--list") o.list = true;
        else if (a == "-q" || a == "--quiet") o.quiet = true;
        else if (a == "-h" || a == "--help") {
            std::printf(kUsage, argv[0]);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "error: unrecognized option '%s'\n\n", argv[i]);
            std::fprintf(stderr, kUsage, argv[0]);
            return 101;
        } else {
            o.filters.emplace_back(a);
        }
    }

    std::vector<const TestCase*> chosen;
    for (const TestCase& t : cases) {
        if (selected(t, o)) chosen.push_back(&t);
    }
    const std::size_t filtered_out = cases.size() - chosen.size();

    if (o.list) {
        for (const TestCase* t : chosen) std::printf("%s: test\n", t->name);
        return 0;
    }

    const auto started = std::chrono::steady_clock::now();
    if (!o.quiet) std::printf("\nrunning %zu test%s\n", chosen.size(), chosen.size() == 1 ? "" : "s");
    std::fflush(stdout);

    std::size_t passed = 0, failed = 0, ignored = 0;
    std::vector<std::pair<const TestCase*, Outcome>> failures, successes;
    for (const TestCase* t : chosen) {
        if (t->ignored) {
            ++ignored;
            if (!o.quiet) std::printf("test %s ... ignored\n", t->name);
            continue;
        }
        if (!o.quiet) {
            std::printf("test %s ... ", t->name);
            // Without a newline the name could stay buffered, so it is flushed to be visible if
            // the case hangs or kills the process.
            std::fflush(stdout);
        }
        Outcome outcome = run_case(*t, !o.nocapture, o.show_output);
        if (!o.quiet) std::printf("%s\n", outcome.passed ? "ok" : "FAILED");
        std::fflush(stdout);
        if (outcome.passed) {
            ++passed;
            if (o.show_output) successes.emplace_back(t, std::move(outcome));
        } else {
            ++failed;
            failures.emplace_back(t, std::move(outcome));
        }
    }

    auto show = [](const char* title, const auto& list, bool with_messages) {
        if (list.empty()) return;
        std::printf("\n%s:\n\n", title);
        for (const auto& [t, outcome] : list) {
            std::printf("---- %s stderr ----\n", t->name);
            std::fwrite(outcome.captured.data(), 1, outcome.captured.size(), stdout);
            if (with_messages) std::printf("%s\n", outcome.message.c_str());
            std::printf("\n");
        }
    };
    show("successes", successes, false);
    show("failures", failures, true);
    if (!failures.empty()) {
        std::printf("failures:\n");
        for (const auto& [t, outcome] : failures) std::printf("    %s\n", t->name);
    }

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // passed, failed and ignored add up to the chosen cases. Of 10 cases with 4 chosen, one of
    // them ignored and one failing, this prints 2 passed, 1 failed, 1 ignored and 6 filtered out,
    // and run() returns 101.
    std::printf("\ntest result: %s. %zu passed; %zu failed; %zu ignored; 0 measured; %zu filtered out; finished in %.2fs\n\n",
                failed ? "FAILED" : "ok", passed, failed, ignored, filtered_out, seconds);
    std::fflush(stdout);
    return failed ? 101 : 0;
}

}  // namespace harness
