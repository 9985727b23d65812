// An archive-sized output written beside its target and renamed into place only when complete
// and flushed, so that the target never holds a partial file and nothing is left behind on a
// failure or an interrupt. A device, a FIFO or a socket named as the output is written as it
// is instead, and a symbolic link is written through (see resolve_output in common.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brenvold_dat/result.hpp"
#include "common.hpp"

namespace brenvold_dat::cli {

class OutputFile {
public:
    // Looks at `target` (a directory is refused) and opens what it is to be written to: a
    // special file as it is, else an empty temporary file (O_EXCL) in the directory of the
    // file the target names. From then until commit() or destruction, SIGINT, SIGTERM, SIGHUP
    // and SIGQUIT remove the temporary file before ending the process, and SIGXFSZ is ignored so
    // that a file-size limit fails the write (EFBIG) instead of killing the process. Only one
    // OutputFile may exist at a time. Returns the failure's text.
    static Result<OutputFile, std::string> create(const std::filesystem::path& target);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();  // removes the temporary file unless committed

    int fd() const noexcept { return fd_; }
    // True when the output is a device, a FIFO or a socket, written in order from its start
    // (no positioned writes, nothing renamed).
    bool special() const noexcept { return special_; }

    // A special file: closes it. Otherwise flushes the file to disk, renames it to the target
    // (refusing an existing target with Overwrite::Refuse, `exists` then set when given) and
    // flushes the directory. On failure the temporary file is removed and the failure's text
    // returned.
    std::optional<std::string> commit(Overwrite overwrite, bool* exists = nullptr);

private:
    OutputFile(std::filesystem::path shown, std::filesystem::path target, std::filesystem::path temp, int fd,
               bool special)
        : shown_(std::move(shown)), target_(std::move(target)), temp_(std::move(temp)), fd_(fd), special_(special) {}
    void discard() noexcept;

    std::filesystem::path shown_;   // the path as given, for messages
    std::filesystem::path target_;  // where the temporary file is renamed to
    std::filesystem::path temp_;
    int fd_ = -1;
    bool special_ = false;
    bool done_ = false;
};

// A temporary file written beside its target on any thread (write_file_into_place), removed by
// the signal handlers of OutputFile and on_interrupt if the process ends on a signal while it is
// there. It is tracked from before it exists: the handler waits for a file being made, and once
// the process is ending no new one is made. Untracked when every slot is taken (many threads).
class TrackedTemp {
public:
    // Makes the file from `name_template` as mkstemp does (its XXXXXX replaced in place); fd() is
    // -1 on failure, with errno set.
    explicit TrackedTemp(std::string& name_template) noexcept;
    ~TrackedTemp();
    TrackedTemp(const TrackedTemp&) = delete;
    TrackedTemp& operator=(const TrackedTemp&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int slot_ = -1;
    int fd_ = -1;
};

// What SIGINT says before the process ends with exit status 130, for a command that works a
// while: one line on standard error, `before`, then (when `count` is given) its value and
// `after_one` or `after_many` as the value is 1 or not, else `after_many` alone. Any temporary
// output file is removed first. Other signals end the process as they would. Set before the
// work; `count` must outlive it.
void on_interrupt(const std::string& before, const std::atomic<std::uint64_t>* count = nullptr,
                  const std::string& after_one = "", const std::string& after_many = "");

}  // namespace brenvold_dat::cli
