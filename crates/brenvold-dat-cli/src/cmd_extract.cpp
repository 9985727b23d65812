// extract: every file (or those of one type, or those listed) to DIR/<TT>/<IIIIIIII>.bin, read
// in one whole-archive scan, each file checked as verify checks it, decompressed, hashed for the
// index and written on several threads.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include "checked_file.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "index_json.hpp"
#include "output_file.hpp"
#include "progress.hpp"

namespace brenvold_dat::cli {

namespace {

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

// The directory of each file type, open for the files written into it where the system allows
// writing a file unnamed and linking it in once complete (fewer directory look-ups than a
// temporary name renamed into place, and a target that is never seen half-written either).
class TypeDirs {
public:
    // Made before any other thread runs: the umask is read by setting it back at once.
    TypeDirs() {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        umask_strips_ = (mask & 0644) != 0;
        // Directory descriptors held open must leave room for the files themselves.
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            max_held_ = std::min<rlim_t>(max_held_, limit.rlim_cur / 4);
        }
    }
    ~TypeDirs() {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    void open(std::uint8_t type, const std::filesystem::path& dir) {
        if (held_ >= max_held_) return;  // this type's files are written the usual way
        fds_[type] = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fds_[type] < 0) return;
        ++held_;
        // A default ACL, not the umask, gives a new file its mode in such a directory.
        const bool default_acl = ::getxattr(dir.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 ||
                                 (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP);
        chmod_needed_[type] = umask_strips_ || default_acl;
    }

    // Writes a new file `path` (the file `name` in the directory of `type`); nothing when the
    // unnamed way is not to be had here, for the caller to write it the usual way.
    std::optional<std::optional<std::string>> write_new(std::uint8_t type, const char* name,
                                                        const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> bytes, bool* exists) const {
        const int dir = fds_[type];
        if (dir < 0 || !unnamed_works_.load(std::memory_order_relaxed)) return std::nullopt;
        const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            unnamed_works_.store(false, std::memory_order_relaxed);
            return std::nullopt;
        }
        // The same mode as a file renamed into place: ordinary data, whatever the umask.
        if ((chmod_needed_[type] && ::fchmod(fd, 0644) != 0) || !write_all(fd, bytes)) {
            const int err = errno;
            ::close(fd);
            return std::optional<std::string>("cannot write " + path.string() + ": " + std::strerror(err));
        }
        if (link_unnamed(fd, dir, name) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EEXIST) {
                if (exists) *exists = true;
                return std::optional<std::string>(path.string() + " already exists (use --force to overwrite)");
            }
            unnamed_works_.store(false, std::memory_order_relaxed);  // no /proc, or not allowed here
            return std::nullopt;
        }
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlinkat(dir, name, 0);
            return std::optional<std::string>("cannot write " + path.string() + ": " + std::strerror(err));
        }
        return std::optional<std::string>();
    }

private:
    // Gives the unnamed file `fd` its name: straight from the descriptor where the kernel allows
    // it (Linux 6.10 on for the file's own opener; any kernel with CAP_DAC_READ_SEARCH), else
    // through its /proc/self/fd link, a path look-up more per file.
    int link_unnamed(int fd, int dir, const char* name) const {
        if (by_descriptor_.load(std::memory_order_relaxed)) {
            if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
            if (errno != ENOENT && errno != EPERM && errno != EINVAL && errno != EACCES) return -1;
            by_descriptor_.store(false, std::memory_order_relaxed);
        }
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        return ::linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW);
    }

    std::array<int, 256> fds_ = make_closed();
    std::array<bool, 256> chmod_needed_{};  // the umask or a default ACL changes 0644 there
    bool umask_strips_ = true;               // the umask takes bits of 0644 off a new file's mode
    std::size_t held_ = 0;
    std::size_t max_held_ = 256;
    mutable std::atomic<bool> unnamed_works_{true};
    mutable std::atomic<bool> by_descriptor_{true};
    static std::array<int, 256> make_closed() {
        std::array<int, 256> fds;
        fds.fill(-1);
        return fds;
    }
};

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
        std::sort(listed->begin(), listed->end());
        listed->erase(std::unique(listed->begin(), listed->end()), listed->end());
    }
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    const std::filesystem::path dir = options.output_dir;
    std::atomic<std::uint64_t> written_files{0};  // for the line an interrupt ends with
    on_interrupt("interrupted: ", &written_files,
                 " file written to " + dir.string() + "; run the same command with --skip-existing to resume",
                 " files written to " + dir.string() + "; run the same command with --skip-existing to resume");

    // The files to extract: those of the type asked for, those listed. Only their ids are kept
    // (4 bytes each); the entries stay in the archive's directory.
    auto is_wanted = [&](const DatFileEntry& e) {
        return (!type || file_type_of(e.id) == *type) &&
               (!listed || std::binary_search(listed->begin(), listed->end(), e.id));
    };
    std::vector<std::uint32_t> ids;  // ascending, as the directory's entries come
    for (const DatFileEntry& e : db->entries()) {
        if (is_wanted(e)) ids.push_back(e.id);
    }
    std::uint64_t missing = 0;
    if (listed) {
        for (const std::uint32_t id : *listed) {
            if (!db->find(id)) {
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
    std::vector<std::uint32_t> present;  // ascending
    // Where a type's directory is not there, none of its files is: they need no look each.
    std::optional<std::uint8_t> looked_at;  // the type whose directory was looked at last
    bool type_absent = false;
    for (const std::uint32_t id : ids) {
        const std::filesystem::path p = tree_path(dir, id);
        if (looked_at != file_type_of(id)) {
            looked_at = file_type_of(id);
            std::string unused;  // a directory that cannot be looked at: each file says why
            type_absent = presence(p.parent_path(), unused) == Presence::Absent;
        }
        // (A path too long to look at is still looked at, so that it is refused here, as a whole.)
        if (type_absent && p.native().size() < PATH_MAX) continue;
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
        present.push_back(id);
    }
    // index.json is written over whatever the options say: never when it is an input.
    if (refuse_to_write_over(dir / kIndexFileName, inputs[0], options.archive) ||
        refuse_to_write_over(dir / kIndexFileName, inputs[1], options.ids_file)) {
        return kExitUsage;
    }
    if (!present.empty() && !options.force && !options.skip_existing) {
        std::string message = tree_path(dir, present.front()).string() + " already exists";
        if (present.size() > 1) message += " (and " + std::to_string(present.size() - 1) + " more)";
        print_error(message + "; use --force to overwrite or --skip-existing to resume");
        return kExitUsage;
    }
    if (!options.skip_existing) present.clear();  // with --force they are written over

    std::set<std::uint8_t> types;
    for (const std::uint32_t id : ids) types.insert(file_type_of(id));
    TypeDirs type_dirs;
    for (std::uint8_t t : types) {
        std::error_code ec;
        const std::filesystem::path sub = tree_path(dir, static_cast<std::uint32_t>(t) << 24).parent_path();
        std::filesystem::create_directories(sub, ec);
        if (ec) {
            print_error("cannot create " + sub.string() + ": " + ec.message());
            return kExitUsage;
        }
        if (!options.force) type_dirs.open(t, sub);  // --force writes over: renamed into place
    }
    const std::uint64_t wanted_count = ids.size();
    // The bar counts content bytes, as the summary does: a compressed file's length is read from
    // its stream's first word, which costs a read each, so only when there is a bar to show it.
    const bool show_progress = Progress::wanted(options.quiet);
    std::uint64_t total_content = 0;
    for (std::size_t i = 0; show_progress && i < ids.size(); ++i) {
        const DatFileEntry& e = *db->find(ids[i]);
        std::uint64_t length = e.size;
        if (e.is_compressed()) {
            if (auto declared = db->content_length(e)) length = *declared;
        }
        total_content += length;
    }
    ids = {};

    Progress progress(show_progress, wanted_count, total_content);
    std::atomic<std::uint64_t> failed{0}, salvaged{0}, skipped{0};
    std::atomic<std::uint64_t> written_bytes{0};
    const Overwrite overwrite = options.force ? Overwrite::Replace : Overwrite::Refuse;
    // The hash of every content that reads (as get_file reads it), for index.json, taken from
    // the bytes in hand: files skipped or refused included, so that the index describes the
    // archive whatever this run wrote.
    IndexRows index_rows(dir);
    // One file, its stored bytes in hand: checked, decompressed, hashed, then written (or
    // salvaged, or named as failed, or left as it was found).
    // Returns the content's length, for the bar.
    auto extract_one = [&](const DatFileEntry& e, const StoredBytes& stored, const ChainCheck& chain) -> std::uint64_t {
        thread_local std::vector<std::uint8_t> content;
        // The check of verify, with the chain's verdict from the read that gave the bytes.
        const std::optional<FileFault> fault = check_stored(*db, e, stored, chain, &content);
        index_rows.add_checked(e, stored, fault, content);
        if (std::binary_search(present.begin(), present.end(), e.id)) {
            skipped.fetch_add(1, std::memory_order_relaxed);
            return content.size();
        }
        const bool salvage = fault && options.salvage;
        // A fault of the chain leaves the bytes up to it; a fault of the content, get_file's bytes.
        if (salvage && is_chain_fault(fault->kind)) content = salvage_content(*db, e);
        if (fault) progress.report_failure(fault_message(options.archive, *fault) + (salvage ? " (salvaged)" : ""));
        if (fault && !salvage) {
            failed.fetch_add(1, std::memory_order_relaxed);
            return content.size();
        }
        bool exists = false;
        const std::filesystem::path target = tree_path(dir, e.id);
        std::optional<std::optional<std::string>> unnamed =
            type_dirs.write_new(file_type_of(e.id), target.filename().c_str(), target, content, &exists);
        if (!unnamed) unnamed = write_file_into_place(target, content, overwrite, &exists);
        if (auto& w = *unnamed) {
            // Made by someone else since the look above: with --skip-existing that is a file to leave.
            if (exists && options.skip_existing) {
                skipped.fetch_add(1, std::memory_order_relaxed);
            } else {
                failed.fetch_add(1, std::memory_order_relaxed);
                progress.report_failure(*w);
            }
        } else {
            written_bytes.fetch_add(content.size(), std::memory_order_relaxed);
            written_files.fetch_add(1, std::memory_order_relaxed);
            if (salvage) salvaged.fetch_add(1, std::memory_order_relaxed);
        }
        return content.size();
    };
    db->scan({.jobs = options.jobs ? options.jobs : default_jobs(), .check_chains = true, .wanted = is_wanted},
                [&](unsigned, const DatFileEntry& e, const StoredBytes& stored, const ChainCheck& chain) {
                    std::uint64_t content_bytes = 0;
                    try {
                        content_bytes = extract_one(e, stored, chain);
                    } catch (const std::exception& failure) {  // out of memory, or a file system error
                        failed.fetch_add(1, std::memory_order_relaxed);
                        progress.report_failure(about(options.archive, e.id, failure.what()));
                    }
                    progress.advance(content_bytes);
                    return true;
                });
    progress.finish();
    // The header and every entry's metadata, so that pack can give them back.
    const std::optional<std::string> index_failure = write_index(*db, index_rows, dir);
    if (index_failure) print_error(*index_failure);

    const std::uint64_t n_failed = failed.load() + missing;
    const std::uint64_t n_ok = wanted_count - failed.load() - salvaged.load() - skipped.load();
    std::string summary = "extracted " + count_of(n_ok, "file", "files") + " (" + human_size(written_bytes.load()) +
                          ") to " + dir.string();
    if (skipped.load() > 0) summary += ", " + std::to_string(skipped.load()) + " already there";
    if (salvaged.load() > 0) summary += ", " + std::to_string(salvaged.load()) + " salvaged";
    if (n_failed > 0) summary += ", " + std::to_string(n_failed) + " failed";
    write_stdout(summary + "\n");
    return n_failed > 0 || salvaged.load() > 0 || index_failure ? kExitDataProblem : kExitOk;
}

}  // namespace brenvold_dat::cli
