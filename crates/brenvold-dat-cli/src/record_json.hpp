// JSON form of a decoded record: every field of every sub-record, named and ordered as the
// record's layout table gives them.
#pragma once

#include "brenvold_dat/records.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

// Writes `record` as one JSON object; absent optional sections are null.
void write_record_json(JsonWriter& json, const DecodedRecord& record);

}  // namespace brenvold_dat::cli
