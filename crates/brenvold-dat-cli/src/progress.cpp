// The progress bar.
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common.hpp"

namespace brenvold_dat::cli {

namespace {

// Columns of the terminal on standard error, or 80 when it does not say.
int terminal_width() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

Progress::Progress(bool enabled, std::uint64_t total_files, std::uint64_t total_bytes)
    : enabled_(enabled), total_files_(total_files), total_bytes_(total_bytes) {
    try {
        if (enabled_) drawer_ = std::thread([this] { draw_loop(); });
    } catch (const std::system_error&) {
        enabled_ = false;  // no thread for it: the work goes on without a bar
    }
}

Progress::~Progress() { finish(); }

bool Progress::wanted(bool quiet) {
    if (quiet || ::isatty(STDERR_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void Progress::advance(std::uint64_t bytes) {
    files_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void Progress::report_failure(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_) std::fputs("\r\033[K", stderr);
    print_error(message);
}

void Progress::finish() {
    if (!drawer_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    drawer_.join();
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

void Progress::draw_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Drawn at least once, even when the work ended before this thread first ran: the counts
    // then show what was done, and finish() clears the line.
    do {
        draw();
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    } while (!done_);
}

// The counts, and before them as wide a bar as the rest of the line leaves room for.
void Progress::draw() {
    const std::uint64_t files = files_.load(std::memory_order_relaxed);
    const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    const double fraction = total_bytes_ ? static_cast<double>(bytes) / static_cast<double>(total_bytes_)
                                         : (total_files_ ? static_cast<double>(files) / total_files_ : 1.0);
    const std::string counts = std::to_string(files) + "/" + std::to_string(total_files_) + " files, " +
                               human_size(bytes) + "/" + human_size(total_bytes_);
    const int room = terminal_width() - 1;  // the last column would wrap on some terminals
    const int bar_width = std::min(40, room - static_cast<int>(counts.size()) - 3);
    std::string line;
    if (bar_width >= 10) {
        std::string bar(static_cast<std::size_t>(std::min(fraction, 1.0) * bar_width), '#');
        bar.resize(static_cast<std::size_t>(bar_width), '.');
        line = "[" + bar + "] ";
    }
    line += counts;
    if (static_cast<int>(line.size()) > room) line.resize(static_cast<std::size_t>(std::max(room, 0)));
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
}

}  // namespace brenvold_dat::cli
