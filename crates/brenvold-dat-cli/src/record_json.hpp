// JSON form of a decoded record: every field of every sub-record, named and ordered as the
// record's layout table gives them. The one place the tool asks which file types decode (dump and
// the mounted tree's .json views both ask it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brenvold_dat/check.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/records.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

// Writes `record` as one JSON object; absent optional sections are null.
void write_record_json(JsonWriter& json, const DecodedRecord& record);

// True when files of `type` (the top byte of an id) decode to a record.
bool has_record_decoder(std::uint8_t type) noexcept;

// The file of `entry` read through the checked read and decoded by its type. A file that
// verify would flag gives its fault and no text, even when its bytes happen to decode.
struct RecordJson {
    std::string text;  // the JSON document with its final line feed
    std::optional<FileFault> fault;
};
// Only for an entry whose type has_record_decoder accepts. Never throws but bad_alloc.
RecordJson record_json(const DatDatabase& db, const DatFileEntry& entry);

}  // namespace brenvold_dat::cli
