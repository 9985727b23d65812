// extract: every file (or those of one type) to DIR/<TT>/<IIIIIIII>.bin, on several threads.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "commands.hpp"
#include "common.hpp"
#include "index_json.hpp"

namespace brenvold_dat::cli {

namespace {

std::filesystem::path target_path(const std::filesystem::path& dir, std::uint32_t id) {
    char name[24];
    std::snprintf(name, sizeof name, "%02X/%08X.bin", file_type_of(id), id);
    return dir / name;
}

// Progress on standard error: redrawn in place every tenth of a second while work goes on.
// Failure lines are printed through it so that they do not mix with a half-drawn bar.
class Progress {
public:
    Progress(bool enabled, std::uint64_t total_files, std::uint64_t total_bytes)
        : enabled_(enabled), total_files_(total_files), total_bytes_(total_bytes) {
        if (enabled_) drawer_ = std::thread([this] { draw_loop(); });
    }
    ~Progress() { finish(); }

    void advance(std::uint64_t stored_bytes) {
        files_.fetch_add(1, std::memory_order_relaxed);
        bytes_.fetch_add(stored_bytes, std::memory_order_relaxed);
    }

    void report_failure(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (enabled_) std::fputs("\r\033[K", stderr);
        print_error(message);
    }

    // Stops drawing and clears the bar.
    void finish() {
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

private:
    void draw_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            draw();
            wake_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    void draw() {
        const std::uint64_t files = files_.load(std::memory_order_relaxed);
        const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
        constexpr int kWidth = 30;
        const double fraction = total_bytes_ ? static_cast<double>(bytes) / static_cast<double>(total_bytes_)
                                             : (total_files_ ? static_cast<double>(files) / total_files_ : 1.0);
        const int filled = static_cast<int>(fraction * kWidth);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(kWidth, '.');
        std::fprintf(stderr, "\r[%s] %llu/%llu files, %s/%s", bar.c_str(), static_cast<unsigned long long>(files),
                     static_cast<unsigned long long>(total_files_), human_size(bytes).c_str(),
                     human_size(total_bytes_).c_str());
        std::fflush(stderr);
    }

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

}  // namespace

int run_extract(const ExtractOptions& options) {
    std::optional<std::uint8_t> type;
    if (!parse_type_option(options.type, type)) return kExitUsage;
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    const std::vector<DatFileEntry> entries = sorted_entries(*db, type);
    const std::filesystem::path dir = options.output_dir;

    // Refuse before writing anything, so that a second run does not leave a half-replaced tree.
    if (!options.force) {
        std::size_t existing = 0;
        std::filesystem::path first;
        for (const DatFileEntry& e : entries) {
            std::error_code ec;
            const std::filesystem::path p = target_path(dir, e.id);
            if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) {
                if (existing++ == 0) first = p;
            }
        }
        if (existing > 0) {
            std::string message = first.string() + " already exists";
            if (existing > 1) message += " (and " + std::to_string(existing - 1) + " more)";
            print_error(message + "; use --force to overwrite");
            return kExitUsage;
        }
    }

    std::set<std::uint8_t> types;
    for (const DatFileEntry& e : entries) types.insert(file_type_of(e.id));
    for (std::uint8_t t : types) {
        std::error_code ec;
        const std::filesystem::path sub = target_path(dir, static_cast<std::uint32_t>(t) << 24).parent_path();
        std::filesystem::create_directories(sub, ec);
        if (ec) {
            print_error("cannot create " + sub.string() + ": " + ec.message());
            return kExitUsage;
        }
    }

    std::uint64_t total_stored = 0;
    for (const DatFileEntry& e : entries) total_stored += e.size;
    Progress progress(::isatty(STDERR_FILENO) != 0, entries.size(), total_stored);
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> written_bytes{0};
    const Overwrite overwrite = options.force ? Overwrite::Replace : Overwrite::Refuse;

    parallel_for(entries.size(), options.jobs ? options.jobs : default_jobs(), [&](std::size_t i) {
        const DatFileEntry& e = entries[i];
        auto content = db->get_file(e.id);
        std::optional<std::string> failure;
        if (!content) {
            failure = content.error().message();
        } else if (auto w = write_file_into_place(target_path(dir, e.id), *content, overwrite)) {
            failure = std::move(w);
        } else {
            written_bytes.fetch_add(content->size(), std::memory_order_relaxed);
        }
        if (failure) {
            failed.fetch_add(1, std::memory_order_relaxed);
            progress.report_failure("file " + hex_id(e.id) + ": " + *failure);
        }
        progress.advance(e.size);
    });
    progress.finish();
    // The header and every entry's metadata, so that pack can give them back.
    const std::optional<std::string> index_failure = write_index(*db, entries, dir, options.jobs);
    if (index_failure) print_error(*index_failure);

    const std::uint64_t n_failed = failed.load();
    const std::uint64_t n_ok = entries.size() - n_failed;
    std::printf("extracted %llu files (%s) to %s", static_cast<unsigned long long>(n_ok),
                human_size(written_bytes.load()).c_str(), dir.string().c_str());
    if (n_failed > 0) std::printf(", %llu failed", static_cast<unsigned long long>(n_failed));
    std::printf("\n");
    return n_failed > 0 || index_failure ? kExitDataProblem : kExitOk;
}

}  // namespace brenvold_dat::cli
