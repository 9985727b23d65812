// DIR/index.json: what extract knows about an archive beyond the files' bytes (the header and
// every entry's metadata), so that pack can give them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/result.hpp"
#include "sha256.hpp"

namespace brenvold_dat::cli {

inline constexpr const char* kIndexFileName = "index.json";

// One row of the index as pack takes it back: an entry's metadata (the row's "compressed" in
// bit 0 of bit_flags). Its content's length and hash are for people and other tools; sixteen
// bytes a row, for an index may list a million files.
struct IndexRow {
    std::uint32_t id = 0;
    std::uint32_t bit_flags = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
};

struct Index {
    DatHeader header;
    std::vector<IndexRow> rows;  // ascending id, each id once
};

// The content hashes of an extract, added from any thread in any order, handed back in
// ascending id. Past a fixed number of rows in memory (a few MiB), they are sorted and spilled
// to an unnamed temporary file in the output directory: memory stays the same whatever the
// number of files.
class IndexRows {
public:
    explicit IndexRows(std::filesystem::path spill_dir);
    ~IndexRows();
    IndexRows(const IndexRows&) = delete;
    IndexRows& operator=(const IndexRows&) = delete;

    // Hashes the content of the file of `entry` and keeps its row, with the entry's metadata
    // (so that writing the index looks nothing up by id). Safe to call from several threads.
    void add(const DatFileEntry& entry, std::span<const std::uint8_t> content) noexcept;
    // The row of a file as the checked read left it (check_stored with its content): every file
    // whose chain could be read has one, damaged or not, with the content get_file gives.
    void add_checked(const DatFileEntry& entry, const StoredBytes& stored, const std::optional<FileFault>& fault,
                     std::span<const std::uint8_t> content) noexcept;

    struct Row {
        DatFileEntry entry;
        std::uint64_t length;
        Sha256Digest digest;
    };
    // Calls visit(row) for every row in ascending id. Returns the failure's text (the spill
    // file could not be written or read back).
    std::optional<std::string> for_each(const std::function<bool(const Row&)>& visit);

private:
    struct Run {
        std::uint64_t first;  // row number in the spill file
        std::uint64_t count;
    };
    void spill();  // with mutex_ held

    std::filesystem::path spill_dir_;
    std::mutex mutex_;
    std::vector<Row> rows_;  // not yet spilled
    std::vector<Run> runs_;
    int spill_fd_ = -1;
    std::uint64_t spilled_ = 0;
    std::optional<std::string> failure_;
};

// The text of index.json for `header` and `rows`, handed to `sink` in pieces (a million rows are
// 150 MB of text); a sink returns false to stop. Returns the failure's text: that of reading the
// rows back, or an empty one when the sink stopped.
std::optional<std::string> write_index_text(const DatHeader& header, IndexRows& rows,
                                            const std::function<bool(std::string_view)>& sink);

// Writes DIR/index.json into place: the header of `db` and a row for every file of `rows`,
// with its entry's metadata, in the tool's JSON conventions:
//   {"header": {"magic": …, …, "version_string": [16 numbers], "version_minor": …},
//    "entries": [{"id", "bit_flags", "timestamp", "version", "compressed", "length", "sha256"}, …]}
// Returns the failure's text.
std::optional<std::string> write_index(const DatDatabase& db, IndexRows& rows, const std::filesystem::path& dir);

// Reads and checks an index file: every header field present and 32-bit, entries with 32-bit
// fields, no id twice. `compressed`, when given, decides bit 0 of bit_flags (so editing it is
// how a file's compression is changed); `length` and `sha256` are informative and optional.
// Returns the index, or a message naming the file and the faulty place.
Result<Index, std::string> read_index(const std::filesystem::path& file);

}  // namespace brenvold_dat::cli
