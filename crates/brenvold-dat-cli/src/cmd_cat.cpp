// cat: files' contents (decompressed, or as stored) to standard output, a file, or a directory.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "checked_file.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace brenvold_dat::cli {

namespace {

// Bytes that would upset a terminal: a NUL or another control character besides tab, line
// feed, carriage return and form feed. Text in any ASCII-compatible encoding passes.
bool looks_binary(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') || b == 0x7F) return true;
    }
    return false;
}

// Where the content goes: standard output, one named file, or DIR/<TT>/<IIIIIIII>.bin.
struct Destination {
    enum class Kind { Stdout, File, Directory } kind = Kind::Stdout;
    std::filesystem::path path;
};

// Writes one file's bytes to the destination; returns the exit status of that part.
int put(const Destination& to, std::uint32_t id, std::span<const std::uint8_t> bytes,
        std::optional<FileIdentity> archive_identity, const std::string& archive) {
    if (to.kind == Destination::Kind::Stdout) {
        if (::isatty(STDOUT_FILENO) && looks_binary(bytes)) {
            print_error("refusing to write binary data to a terminal; use -o FILE or redirect standard output");
            return kExitUsage;
        }
        write_stdout(bytes);
        return kExitOk;
    }
    std::filesystem::path path = to.path;
    if (to.kind == Destination::Kind::Directory) {
        path = tree_path(to.path, id);
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            print_error("cannot create " + path.parent_path().string() + ": " + ec.message());
            return kExitUsage;
        }
    }
    if (refuse_to_write_over(path, archive_identity, archive)) return kExitUsage;
    // A device, a FIFO or a socket is written as it is; a link is written through.
    if (auto failure = write_output_file(path, bytes, Overwrite::Replace)) {
        print_error(*failure);
        return kExitUsage;
    }
    return kExitOk;
}

}  // namespace

int run_cat(const CatOptions& options) {
    std::vector<std::uint32_t> ids;
    for (const std::string& text : options.ids) {
        const auto id = parse_id_or_report(text, options.decimal);
        if (!id) return kExitUsage;
        ids.push_back(*id);
    }
    Destination to;
    if (!options.output.empty() && options.output != kStdStreamPath) {
        std::error_code ec;
        const bool is_dir = std::filesystem::is_directory(options.output, ec);
        to = {ids.size() > 1 || is_dir ? Destination::Kind::Directory : Destination::Kind::File, options.output};
    } else if (ids.size() > 1) {
        print_error("several ids need -o DIR: each is written to DIR/<TT>/<IIIIIIII>.bin");
        return kExitUsage;
    }

    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    const std::optional<FileIdentity> archive_identity = file_identity(options.archive);

    int status = kExitOk;
    for (const std::uint32_t id : ids) {
        const DatFileEntry* entry = db->find(id);
        if (!entry) {
            print_error(about(options.archive, DatError(DatError::NotFound{id}).message()));
            status = std::max(status, kExitDataProblem);
            continue;
        }
        CheckedRead file = read_checked(*db, *entry, options.raw);
        if (file.fault) {
            status = std::max(status, kExitDataProblem);
            const bool salvage = options.salvage;
            print_error(fault_message(options.archive, *file.fault) + (salvage ? " (salvaged)" : ""));
            if (!salvage) continue;
        }
        status = std::max(status, put(to, id, file.bytes, archive_identity, options.archive));
        if (status == kExitUsage) break;
    }
    return status;
}

}  // namespace brenvold_dat::cli
