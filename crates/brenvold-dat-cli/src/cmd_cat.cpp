// cat: a file's content (decompressed, or as stored) to standard output or a file.
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

}  // namespace

int run_cat(const CatOptions& options) {
    const auto id = parse_id_or_report(options.id, options.decimal);
    if (!id) return kExitUsage;
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;

    const auto it = db->files.find(*id);
    if (it == db->files.end()) {
        print_error(DatError(DatError::NotFound{*id}).message());
        return kExitDataProblem;
    }
    auto content = options.raw ? db->read_file_data(it->second.offset, it->second.size) : db->get_file(*id);
    if (!content) {
        print_error("file " + hex_id(*id) + ": " + content.error().message());
        return kExitDataProblem;
    }

    if (!options.output.empty()) {
        if (auto failure = write_file_into_place(options.output, *content, Overwrite::Replace)) {
            print_error(*failure);
            return kExitUsage;
        }
        return kExitOk;
    }
    if (::isatty(STDOUT_FILENO) && looks_binary(*content)) {
        print_error("refusing to write binary data to a terminal; use -o FILE or redirect standard output");
        return kExitUsage;
    }
    if (!write_all(STDOUT_FILENO, *content)) {
        print_error(std::string("cannot write to standard output: ") + std::strerror(errno));
        return kExitUsage;
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
