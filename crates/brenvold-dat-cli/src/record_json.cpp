// Decoded records as JSON.
#include "record_json.hpp"

#include "brenvold_dat/file_type/region.hpp"
#include "json_writer.hpp"
#include "region_json.hpp"

namespace brenvold_dat::cli {

bool has_record_decoder(std::uint8_t type) noexcept { return type == kRegionFileType; }

RecordJson record_json(const DatDatabase& db, const DatFileEntry& entry) {
    // The same check as cat, extract and verify: a Region read from a looping chain or a short
    // decompression is not printed even when its bytes happen to decode.
    CheckedRead file = read_checked(db, entry, false);
    if (file.fault) return {{}, std::move(file.fault)};
    RecordCursor cursor(file.bytes);
    auto region = Region::unpack(cursor);
    if (!region) {  // not expected: the check decoded the same bytes
        return {{}, FileFault{entry.id, FileFaultKind::DecodeError, "not a Region"}};
    }
    JsonWriter json;
    write_region_json(json, *region);
    return {std::move(json).take(), std::nullopt};
}

}  // namespace brenvold_dat::cli
