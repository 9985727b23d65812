// The progress bar.
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common.hpp"

namespace brenvold_dat::cli {

Progress::Progress(bool enabled, std::uint64_t total_files, std::uint64_t total_bytes)
    : enabled_(enabled), total_files_(total_files), total_bytes_(total_bytes) {
    if (enabled_) drawer_ = std::thread([this] { draw_loop(); });
}

Progress::~Progress() { finish(); }

bool Progress::wanted() { return ::isatty(STDERR_FILENO) != 0; }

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
    while (!done_) {
        draw();
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void Progress::draw() {
    const std::uint64_t files = files_.load(std::memory_order_relaxed);
    const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    constexpr int kWidth = 30;
    const double fraction = total_bytes_ ? static_cast<double>(bytes) / static_cast<double>(total_bytes_)
                                         : (total_files_ ? static_cast<double>(files) / total_files_ : 1.0);
    const int filled = static_cast<int>(std::min(fraction, 1.0) * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r[%s] %llu/%llu files, %s/%s", bar.c_str(), static_cast<unsigned long long>(files),
                 static_cast<unsigned long long>(total_files_), human_size(bytes).c_str(),
                 human_size(total_bytes_).c_str());
    std::fflush(stderr);
}

}  // namespace brenvold_dat::cli
