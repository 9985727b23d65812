// An archive-sized output written beside its target and renamed into place only when complete
// and flushed, so that the target never holds a partial file and nothing is left behind on a
// failure or an interrupt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "brenvold_dat/result.hpp"
#include "common.hpp"

namespace brenvold_dat::cli {

class OutputFile {
public:
    // Creates an empty temporary file (O_EXCL) in the directory of `target`. From then until
    // commit() or destruction, SIGINT, SIGTERM, SIGHUP and SIGQUIT remove it before ending the
    // process, and SIGXFSZ is ignored so that a file-size limit fails the write (EFBIG) instead
    // of killing the process. Only one OutputFile may exist at a time. Returns the failure's text.
    static Result<OutputFile, std::string> create(const std::filesystem::path& target);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();  // removes the temporary file unless committed

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& temp_path() const noexcept { return temp_; }

    // Flushes the file to disk, renames it to the target (refusing an existing target with
    // Overwrite::Refuse) and flushes the directory. On failure the temporary file is removed
    // and the failure's text returned.
    std::optional<std::string> commit(Overwrite overwrite);

private:
    OutputFile(std::filesystem::path target, std::filesystem::path temp, int fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool done_ = false;
};

}  // namespace brenvold_dat::cli
