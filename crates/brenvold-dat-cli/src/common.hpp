// Helpers shared by the tool's commands: exit statuses, error lines, standard output, archive
// opening, id parsing, formatting of ids and sizes, writing files into place without ever
// replacing an input, and running work on several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitDataProblem = 1;  // an id not found, a file that does not decode, a fault found
inline constexpr int kExitUsage = 2;        // a usage error, an archive that cannot be opened, an output that cannot be written

inline constexpr const char* kToolName = "brenvold-dat";

// Writes "brenvold-dat: <message>" and a line feed to standard error.
void print_error(std::string_view message);

// "<archive>: <text>" and "<archive>: 0x%08X: <text>": every message about an archive's
// content names the archive and, where there is one, the file.
std::string about(std::string_view archive, std::string_view text);
std::string about(std::string_view archive, std::uint32_t id, std::string_view text);

// Why an archive could not be written, for "cannot write <path>: <why>": the system's text for
// a failed write, else what the writer refused (memory, the format's limits).
std::string write_error_text(const DatError& error);

// A write to standard output failed with errno `error`. Thrown by write_stdout; main ends the
// process on it: quietly when the reader went away (EPIPE), else with one line and exit 2.
struct StdoutWriteError {
    int error;
};

// In a catch (...) around a whole program: the exception's one line on standard error ("out of
// memory", the write error of standard output, its what()) and the exit status, 2; 0 when the
// reader of standard output went away (EPIPE).
int report_uncaught() noexcept;

// Writes all of `bytes` to standard output, unbuffered; throws StdoutWriteError on failure.
// Commands write their output only through these, never through stdio.
void write_stdout(std::span<const std::uint8_t> bytes);
void write_stdout(std::string_view text);

// Opens the archive; on failure prints one line naming it and saying what is wrong (not a
// regular file, too short to be an archive, a header pointing outside the file, or the
// library's readable message) and returns nothing (exit 2).
std::optional<DatDatabase> open_archive(const std::string& path);

// Which file a path names (device and inode), following symbolic links; nothing when it does
// not exist or cannot be looked at.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// True when `output` names the same file as `input` (so writing it would destroy the input);
// prints the refusal line then.
bool refuse_to_write_over(const std::filesystem::path& output, std::optional<FileIdentity> input,
                          std::string_view input_path);

// Where a command that writes files puts file `id` under a directory: DIR/<TT>/<IIIIIIII>.bin.
std::filesystem::path tree_path(const std::filesystem::path& dir, std::uint32_t id);

// The views a mounted tree has beside extract's files (pack leaves them aside): DIR/survey.txt,
// and DIR/<TT>/<IIIIIIII>.json beside each decoded record.
inline constexpr const char* kSurveyFileName = "survey.txt";
inline constexpr std::string_view kRecordViewSuffix = ".json";
// The number in exactly `count` hexadecimal digits (either case), or nothing.
std::optional<std::uint32_t> hex_digits(std::string_view text, std::size_t count);
// True when `name` is a record view's name in the folder of file type `type`.
bool is_record_view_name(std::string_view name, std::uint8_t type);

// A path of "-": standard output where a file is written, standard input where one is read.
inline constexpr std::string_view kStdStreamPath = "-";

// Ids print as "0x%08X" through the library's hex_id.
// "0x%02X".
std::string hex_type(std::uint8_t type);

// A file id as typed: "0x13000001" or "13000001" (hexadecimal), or decimal when `decimal`
// (a "0x" prefix still means hexadecimal). Nothing when the text is not a 32-bit number.
std::optional<std::uint32_t> parse_id(std::string_view text, bool decimal);
// parse_id, printing a usage error line when the text is not an id.
std::optional<std::uint32_t> parse_id_or_report(std::string_view text, bool decimal);
// A file type (the top byte of an id) as typed: "13" or "0x13", hexadecimal.
std::optional<std::uint8_t> parse_type(std::string_view text);
// The --type option: not given leaves `type` unset; an invalid or empty one prints the error and
// returns false.
bool parse_type_option(const std::optional<std::string>& text, std::optional<std::uint8_t>& type);

// "1 file", "2 files": a count with its noun in the right number.
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many);

// "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
std::string human_size(std::uint64_t bytes);

// How a file is put in place once its bytes are complete.
enum class Overwrite { Refuse, Replace };

// What an output path names, looked at before anything is written to it. A regular file, or
// nothing yet, is written beside and renamed into place (`path` has every symbolic link on the
// way resolved, so that a link is written through and stays a link; a dangling link's target is
// created). A character device, a FIFO or a socket is written as it is, never replaced.
struct OutputTarget {
    enum class Kind { File, Special } kind = Kind::File;
    std::filesystem::path path;  // where the file is renamed to (File); the path as given (Special)
    bool exists = false;         // File: a regular file stands there now
};
// Refuses a directory ("PATH is a directory"), a loop of links and a path that cannot be looked
// at, with the text to print.
Result<OutputTarget, std::string> resolve_output(const std::filesystem::path& path);

// Opens a character device or a FIFO for writing as it is (no truncation, no creation), or
// connects to a socket; -1 with errno set on failure.
int open_special_output(const std::filesystem::path& path);

// The mkstemp template of a temporary file beside `target`: ".NAME.tmp-XXXXXX", with NAME cut
// short (never inside a UTF-8 character) where the whole would pass the 255 bytes a name takes.
std::string temp_template_beside(const std::filesystem::path& target);

// Writes `bytes` to the output `path` as resolve_output() says: a special file is written as it
// is, anything else through write_file_into_place(). Returns the failure's text.
std::optional<std::string> write_output_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                             Overwrite overwrite);

// Writes `bytes` to a temporary file in the directory of `path` and renames it to `path` once
// complete, so that `path` never holds a partial file. With Overwrite::Refuse an existing
// `path` is left alone and the call fails with an "already exists" text (`exists` set when given).
// Returns the failure's text.
std::optional<std::string> write_file_into_place(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes, Overwrite overwrite,
                                                 bool* exists = nullptr);

// Renames `from` to `to`, replacing `to` only with Overwrite::Replace (else failing with EEXIST).
// Returns 0 or -1 with errno set, as rename does.
int rename_into_place(const char* from, const char* to, Overwrite overwrite);

// Renames `from` to `to` unless `to` exists (then -1 with errno EEXIST); 0 or -1 with errno.
int rename_noreplace(const char* from, const char* to);

// Writes all of `bytes` to a file descriptor; false on an error (errno set).
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// The number of threads to use when none is asked for: one per core.
unsigned default_jobs();

// Calls body(i) once for every i in [0, count), spread over `jobs` threads (the calling thread
// being one of them). `body` must be safe to run concurrently and must not throw.
template <class Body>
void parallel_for(std::size_t count, unsigned jobs, Body&& body) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            body(i);
        }
    };
    const std::size_t extra = std::min<std::size_t>(jobs > 0 ? jobs - 1 : 0, count > 0 ? count - 1 : 0);
    std::vector<std::thread> threads;
    threads.reserve(extra);
    try {
        for (std::size_t t = 0; t < extra; ++t) threads.emplace_back(worker);
    } catch (const std::system_error&) {
        // No more threads to be had (a process limit): the ones started and this one do the work.
    }
    worker();
    for (auto& t : threads) t.join();
}

}  // namespace brenvold_dat::cli
