// DIR/index.json: what extract knows about an archive beyond the files' bytes (the header and
// every entry's metadata), so that pack can give them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat::cli {

inline constexpr const char* kIndexFileName = "index.json";

// One row of the index: an entry's metadata and what its content was when extracted.
struct IndexRow {
    std::uint32_t id = 0;
    std::uint32_t bit_flags = 0;  // bit 0 agrees with `compressed`
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
    bool compressed = false;
    std::uint64_t length = 0;  // content length, decompressed
    std::string sha256;        // of the content, 64 lower-case hex digits
};

struct Index {
    DatHeader header;
    std::vector<IndexRow> rows;  // ascending id, each id once
};

// The index as text, in the tool's JSON conventions:
//   {"header": {"magic": …, …, "version_string": [16 numbers], "version_minor": …},
//    "entries": [{"id", "bit_flags", "timestamp", "version", "compressed", "length", "sha256"}, …]}
std::string index_json_text(const Index& index);

// Reads the content of every entry in `entries` from `db` (on `jobs` threads), hashes it and
// writes DIR/index.json into place. Entries whose content cannot be read are left out (extract
// has reported them). Returns the failure's text.
std::optional<std::string> write_index(const DatDatabase& db, const std::vector<DatFileEntry>& entries,
                                       const std::filesystem::path& dir, unsigned jobs);

// Reads and checks an index file: every header field present and 32-bit, entries with 32-bit
// fields, no id twice. `compressed`, when given, decides bit 0 of bit_flags (so editing it is
// how a file's compression is changed); `length` and `sha256` are informative and optional.
// Returns the index, or a message naming the file and the faulty place.
Result<Index, std::string> read_index(const std::filesystem::path& file);

}  // namespace brenvold_dat::cli
