// The JSON documents that both a command's --json output and serve's HTTP API give, one
// producer each, so that the two can never differ.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

// info --json of the archive `db` opened from `archive`.
std::string info_json(std::string_view archive, const DatDatabase& db);

// One row of ls --json as a compact object; with `long_format` the decompressed_size member
// too (`length`, null when the length cannot be read).
void write_entry_json(JsonWriter& json, const DatFileEntry& e, bool long_format, std::optional<std::uint32_t> length);

// A file's content length as ls --long lists it: nothing when it cannot be read (verify names why).
inline std::optional<std::uint32_t> listed_length(const DatDatabase& db, const DatFileEntry& e) {
    auto length = db.content_length(e);
    return length ? std::optional<std::uint32_t>(*length) : std::nullopt;
}

// verify --json.
std::string verify_json(std::uint64_t files_checked, const std::vector<ArchiveFinding>& findings,
                        const std::vector<FileFault>& faults);

// diff --json of two open archives named `a_name` and `b_name`, with what diff prints on standard
// error for files that cannot be read going to `error_line`. Nothing (after those lines and a
// last one saying so) when some file could not be read.
struct DiffJson {
    std::string text;
    bool identical = false;
};
std::optional<DiffJson> diff_json(const DatDatabase& a, const DatDatabase& b, std::string_view a_name,
                                  std::string_view b_name, bool content_only,
                                  const std::function<void(const std::string&)>& error_line);

}  // namespace brenvold_dat::cli
