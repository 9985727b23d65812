// dump: decode a file by its type and print it as JSON.
#include <cstdio>

#include "brenvold_dat/file_type/region.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "region_json.hpp"

namespace brenvold_dat::cli {

int run_dump(const DumpOptions& options) {
    const auto id = parse_id_or_report(options.id, options.decimal);
    if (!id) return kExitUsage;
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;

    if (db->files.find(*id) == db->files.end()) {
        print_error(DatError(DatError::NotFound{*id}).message());
        return kExitDataProblem;
    }
    // Only Regions have a decoder; other files are not read at all.
    const std::uint8_t type = file_type_of(*id);
    if (type != kRegionFileType) {
        print_error("no decoder for file type " + hex_type(type));
        return kExitDataProblem;
    }
    auto content = db->get_file(*id);
    if (!content) {
        print_error("file " + hex_id(*id) + ": " + content.error().message());
        return kExitDataProblem;
    }
    RecordCursor cursor(*content);
    auto region = Region::unpack(cursor);
    if (!region) {
        print_error("file " + hex_id(*id) + " does not decode as a Region: " + region.error().debug_text());
        return kExitDataProblem;
    }
    JsonWriter json;
    write_region_json(json, *region);
    std::fwrite(json.text().data(), 1, json.text().size(), stdout);
    return kExitOk;
}

}  // namespace brenvold_dat::cli
