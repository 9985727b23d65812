// JSON form of a decoded Region: every field of every sub-record, named as the record declares it.
#pragma once

#include "brenvold_dat/file_type/region.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

// Writes `region` as one JSON object; absent optional sections are null.
void write_region_json(JsonWriter& json, const Region& region);

}  // namespace brenvold_dat::cli
