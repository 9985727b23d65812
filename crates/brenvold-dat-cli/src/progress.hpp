// A progress bar on standard error for commands that work through many files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace brenvold_dat::cli {

// Redrawn in place every tenth of a second while work goes on, only when `enabled` (see
// wanted()), as one line that fits the terminal's width as it is at each redraw. Failure lines are printed through it so that they do not mix with a
// half-drawn bar. advance() and report_failure() may be called from any thread.
class Progress {
public:
    Progress(bool enabled, std::uint64_t total_files, std::uint64_t total_bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(std::uint64_t bytes);
    // Writes "brenvold-dat: <message>" on a line of its own.
    void report_failure(const std::string& message);
    // Stops drawing and clears the bar.
    void finish();

    // A bar only for a person watching: not `quiet`, standard error a terminal that can redraw a
    // line (TERM is not "dumb").
    static bool wanted(bool quiet = false);

private:
    void draw_loop();
    void draw();

    bool enabled_;
    std::uint64_t total_files_;
    std::uint64_t total_bytes_;
    std::atomic<std::uint64_t> files_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread drawer_;
};

}  // namespace brenvold_dat::cli
