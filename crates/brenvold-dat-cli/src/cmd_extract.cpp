// extract: every file (or those of one type, or those listed) to DIR/<TT>/<IIIIIIII>.bin, on
// several threads, each file checked as verify checks it.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "checked_file.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace brenvold_dat::cli {

namespace {

// Columns of the terminal on standard error, or 80 when it does not say.
int terminal_width() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// A progress bar only for a person watching: standard error on a terminal that can redraw a line.
bool progress_wanted(bool quiet) {
    if (quiet || ::isatty(STDERR_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// Progress on standard error: redrawn in place every tenth of a second while work goes on.
// Failure lines are printed through it so that they do not mix with a half-drawn bar.
class Progress {
public:
    Progress(bool enabled, std::uint64_t total_files, std::uint64_t total_bytes)
        : enabled_(enabled), total_files_(total_files), total_bytes_(total_bytes) {
        try {
            if (enabled_) drawer_ = std::thread([this] { draw_loop(); });
        } catch (const std::system_error&) {
            enabled_ = false;  // no thread for it: extract without a bar
        }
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

    // One line that fits the terminal as it is now (it may have been resized): the counts, and
    // before them as wide a bar as the rest of the line leaves room for.
    void draw() {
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
            std::string bar(static_cast<std::size_t>(fraction * bar_width), '#');
            bar.resize(static_cast<std::size_t>(bar_width), '.');
            line = "[" + bar + "] ";
        }
        line += counts;
        if (static_cast<int>(line.size()) > room) line.resize(static_cast<std::size_t>(std::max(room, 0)));
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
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

// The ids of an --ids file, one a line as `cat` takes them (hexadecimal); blank lines and lines
// starting with '#' are skipped. Prints the error and returns nothing on an unreadable file or a
// line that is not an id.
std::optional<std::vector<std::uint32_t>> read_id_list(const std::string& path) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != kStdStreamPath) {
        file.open(path);
        if (!file) {
            print_error("cannot read " + path + ": " + std::strerror(errno));
            return std::nullopt;
        }
        in = &file;
    }
    const std::string name = path == kStdStreamPath ? "standard input" : path;
    std::vector<std::uint32_t> ids;
    std::size_t number = 0;
    for (std::string line; std::getline(*in, line);) {
        ++number;
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string text = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        const auto id = parse_id(text, false);
        if (!id) {
            print_error(name + ":" + std::to_string(number) + ": invalid file id '" + text +
                        "' (expected hexadecimal such as 0x13000001 or 13000001)");
            return std::nullopt;
        }
        ids.push_back(*id);
    }
    if (in->bad()) {
        print_error("cannot read " + name + ": " + std::strerror(errno));
        return std::nullopt;
    }
    return ids;
}

// Whether a target is already there; an error when it cannot be looked at (a directory that
// may not be searched, a name too long), which is not the same as being there.
enum class Presence { Absent, Present, Unknown };
Presence presence(const std::filesystem::path& path, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return Presence::Present;
    if (errno == ENOENT) return Presence::Absent;
    why = "cannot look at " + path.string() + ": " + std::strerror(errno);
    return Presence::Unknown;
}

}  // namespace

int run_extract(const ExtractOptions& options) {
    std::optional<std::uint8_t> type;
    if (!parse_type_option(options.type, type)) return kExitUsage;
    if (options.output_dir == kStdStreamPath) {
        print_error("extract writes a tree of files, not standard output: give -o DIR");
        return kExitUsage;
    }
    std::optional<std::vector<std::uint32_t>> listed;
    if (!options.ids_file.empty()) {
        listed = read_id_list(options.ids_file);
        if (!listed) return kExitUsage;
    }
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    const std::filesystem::path dir = options.output_dir;

    std::vector<DatFileEntry> entries = sorted_entries(*db, type);
    std::uint64_t missing = 0;
    if (listed) {
        const std::unordered_set<std::uint32_t> wanted(listed->begin(), listed->end());
        std::erase_if(entries, [&](const DatFileEntry& e) { return !wanted.count(e.id); });
        for (const std::uint32_t id : std::set<std::uint32_t>(listed->begin(), listed->end())) {
            if (db->files.find(id) == db->files.end()) {
                print_error(about(options.archive, DatError(DatError::NotFound{id}).message()));
                ++missing;
            }
        }
    }

    // Look at every target before writing anything: with --force an input among them is refused,
    // and without --force or --skip-existing a second run does not leave a half-replaced tree.
    const std::optional<FileIdentity> inputs[] = {
        file_identity(options.archive),
        listed && options.ids_file != kStdStreamPath ? file_identity(options.ids_file) : std::nullopt};
    std::vector<bool> skip(entries.size(), false);
    std::size_t existing = 0;
    std::filesystem::path first_existing;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::filesystem::path p = tree_path(dir, entries[i].id);
        std::string why;
        const Presence there = presence(p, why);
        if (there == Presence::Unknown) {
            print_error(why);
            return kExitUsage;
        }
        if (there == Presence::Absent) continue;
        if (options.force && (refuse_to_write_over(p, inputs[0], options.archive) ||
                              refuse_to_write_over(p, inputs[1], options.ids_file))) {
            return kExitUsage;
        }
        skip[i] = options.skip_existing;
        if (existing++ == 0) first_existing = p;
    }
    if (existing > 0 && !options.force && !options.skip_existing) {
        std::string message = first_existing.string() + " already exists";
        if (existing > 1) message += " (and " + std::to_string(existing - 1) + " more)";
        print_error(message + "; use --force to overwrite or --skip-existing to resume");
        return kExitUsage;
    }

    std::set<std::uint8_t> types;
    for (const DatFileEntry& e : entries) types.insert(file_type_of(e.id));
    for (std::uint8_t t : types) {
        std::error_code ec;
        const std::filesystem::path sub = tree_path(dir, static_cast<std::uint32_t>(t) << 24).parent_path();
        std::filesystem::create_directories(sub, ec);
        if (ec) {
            print_error("cannot create " + sub.string() + ": " + ec.message());
            return kExitUsage;
        }
    }

    std::uint64_t total_stored = 0;
    for (const DatFileEntry& e : entries) total_stored += e.size;
    Progress progress(progress_wanted(options.quiet), entries.size(), total_stored);
    std::atomic<std::uint64_t> failed{0}, salvaged{0}, skipped{0};
    std::atomic<std::uint64_t> written_bytes{0};
    const Overwrite overwrite = options.force ? Overwrite::Replace : Overwrite::Refuse;

    // One file: read and checked, then written (or salvaged, or named as failed).
    auto extract_one = [&](const DatFileEntry& e) {
        const CheckedFile file = read_checked(*db, e, false);
        const bool salvage = file.fault && options.salvage && file.readable;
        if (file.fault) progress.report_failure(fault_message(options.archive, *file.fault) + (salvage ? " (salvaged)" : ""));
        if (file.fault && !salvage) {
            failed.fetch_add(1, std::memory_order_relaxed);
        } else {
            bool exists = false;
            if (auto w = write_file_into_place(tree_path(dir, e.id), file.bytes, overwrite, &exists)) {
                // Made by someone else since the look above: with --skip-existing that is a file to leave.
                if (exists && options.skip_existing) {
                    skipped.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failed.fetch_add(1, std::memory_order_relaxed);
                    progress.report_failure(*w);
                }
            } else {
                written_bytes.fetch_add(file.bytes.size(), std::memory_order_relaxed);
                if (salvage) salvaged.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    parallel_for(entries.size(), options.jobs ? options.jobs : default_jobs(), [&](std::size_t i) {
        const DatFileEntry& e = entries[i];
        if (skip[i]) {
            skipped.fetch_add(1, std::memory_order_relaxed);
        } else {
            try {
                extract_one(e);
            } catch (const std::exception& failure) {  // out of memory, or a file system error
                failed.fetch_add(1, std::memory_order_relaxed);
                progress.report_failure(about(options.archive, e.id, failure.what()));
            }
        }
        progress.advance(e.size);
    });
    progress.finish();

    const std::uint64_t n_failed = failed.load() + missing;
    const std::uint64_t n_ok = entries.size() - failed.load() - salvaged.load() - skipped.load();
    std::string summary = "extracted " + std::to_string(n_ok) + " files (" + human_size(written_bytes.load()) +
                          ") to " + dir.string();
    if (skipped.load() > 0) summary += ", " + std::to_string(skipped.load()) + " already there";
    if (salvaged.load() > 0) summary += ", " + std::to_string(salvaged.load()) + " salvaged";
    if (n_failed > 0) summary += ", " + std::to_string(n_failed) + " failed";
    write_stdout(summary + "\n");
    return n_failed > 0 || salvaged.load() > 0 ? kExitDataProblem : kExitOk;
}

}  // namespace brenvold_dat::cli
