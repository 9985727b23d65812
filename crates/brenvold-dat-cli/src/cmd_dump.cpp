// dump: decode a file by its type and print it as JSON.
#include "brenvold_dat/records.hpp"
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
    // A file of a type the library does not decode is not read at all.
    const std::uint8_t type = file_type_of(*id);
    const RecordDecoder* decoder = record_decoder(type);
    if (!decoder) {
        print_error(about(options.archive, *id, "no decoder for file type " + hex_type(type)));
        return kExitDataProblem;
    }
    // The same check as cat, extract and verify: a record read from a looping chain or a short
    // decompression is not printed even when its bytes happen to decode.
    const CheckedRead file = read_checked(*db, *entry, false);
    if (file.fault) {
        print_error(fault_message(options.archive, *file.fault));
        return kExitDataProblem;
    }
    auto record = decoder->decode(file.bytes);
    if (!record) {  // not expected: the check decoded the same bytes
        print_error(about(options.archive, *id, std::string("decode error: not a ") + decoder->name));
        return kExitDataProblem;
    }
    JsonWriter json;
    write_record_json(json, *record);
    write_stdout(json.text());
    return kExitOk;
}

}  // namespace brenvold_dat::cli
