// dump: decode a file by its type and print it as JSON.
#include "checked_file.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "record_json.hpp"

namespace brenvold_dat::cli {

int run_dump(const DumpOptions& options) {
    const auto id = parse_id_or_report(options.id, options.decimal);
    if (!id) return kExitUsage;
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;

    const DatFileEntry* entry = db->find(*id);
    if (!entry) {
        print_error(about(options.archive, DatError(DatError::NotFound{*id}).message()));
        return kExitDataProblem;
    }
    // Only types with a decoder are read at all.
    const std::uint8_t type = file_type_of(*id);
    if (!has_record_decoder(type)) {
        print_error(about(options.archive, *id, "no decoder for file type " + hex_type(type)));
        return kExitDataProblem;
    }
    const RecordJson record = record_json(*db, *entry);
    if (record.fault) {
        print_error(fault_message(options.archive, *record.fault));
        return kExitDataProblem;
    }
    write_stdout(record.text);
    return kExitOk;
}

}  // namespace brenvold_dat::cli
