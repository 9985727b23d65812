// Checking that an archive's files can be read whole: the per-file check behind
// `brenvold-dat verify`, and behind every tool command that hands a file to a user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/lib.hpp"

namespace brenvold_dat {

// What can be wrong with one file.
enum class FileFaultKind {
    ChainPastEnd,        // a block of the chain lies (partly) past the end of the archive
    LoopingChain,        // the chain comes back to a block it already went through
    ReadError,           // the chain cannot be read for another reason (I/O error, no room for payload)
    ShortDecompression,  // a compressed content decompresses to less than its declared size
    DecodeError,         // a record of a known type (a Region) does not decode
};

// "chain past the end", "looping chain", "read error", "short decompression", "decode error".
std::string_view fault_kind_text(FileFaultKind kind) noexcept;
// The same as an identifier: "chain_past_end", "looping_chain", "read_error", ...
std::string_view fault_kind_name(FileFaultKind kind) noexcept;

struct FileFault {
    std::uint32_t id = 0;
    FileFaultKind kind = FileFaultKind::ReadError;
    std::string detail;  // for people: which block, how many bytes, what failed to decode
    bool operator==(const FileFault&) const = default;
};

// Checks one directory entry of `db`: its chain neither runs past the end of the archive nor
// loops (naming the block at fault), a compressed content decompresses to its declared size, and
// a Region (file type 0x13) decodes. Returns the first fault found, or nothing when the file is
// whole. When `content` is given it receives the file's content as get_file returns it whenever
// the chain could be read, even when a fault is found (for salvage); it is left empty otherwise.
// Bounded in time and memory on any archive: memory by the entry's size (itself bounded by the
// archive's length), time by the number of distinct blocks.
std::optional<FileFault> check_file(const DatDatabase& db, const DatFileEntry& entry,
                                    std::vector<std::uint8_t>* content = nullptr);

}  // namespace brenvold_dat
