// A file's content as a command hands it to a user: read and checked by the library's per-file
// check (the one behind verify), so that a damaged file is never passed off as the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"

namespace brenvold_dat::cli {

struct CheckedFile {
    std::vector<std::uint8_t> bytes;  // the content (or the stored bytes), as far as it could be read
    std::optional<FileFault> fault;   // what is wrong with the file, or nothing when it is whole
    bool readable = false;            // `bytes` hold what the library reads for it (salvage can write them)
};

// A fault of the chain (past the end, looping, unreadable), not of the content it holds.
bool is_chain_fault(FileFaultKind kind);

// Reads `entry` and checks it. With `raw` the stored bytes are handed over, and only a fault of
// the chain counts (decompression and decoding concern the content, not the stored bytes).
CheckedFile read_checked(const DatDatabase& db, const DatFileEntry& entry, bool raw);

// "<archive>: 0x%08X: <kind>: <detail>", the fault named as verify names it.
std::string fault_message(std::string_view archive, const FileFault& fault);

}  // namespace brenvold_dat::cli
