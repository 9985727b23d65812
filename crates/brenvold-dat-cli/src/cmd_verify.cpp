// verify: checks the archive as a whole (header against the file, directory, shared blocks, free
// list), then every file in one scan (chain, decompression, Region decoding), and reports each
// finding on a line of its own.
#include "brenvold_dat/check.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "api_json.hpp"
#include "json_writer.hpp"
#include "progress.hpp"

namespace brenvold_dat::cli {

std::string verify_json(std::uint64_t files_checked, const std::vector<ArchiveFinding>& findings,
                        const std::vector<FileFault>& faults) {
    JsonWriter json;
    json.begin_object();
    json.key("files_checked").uint(files_checked);
    json.key("problems").begin_array();
    for (const ArchiveFinding& f : findings) {
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("id").null();
        json.key("kind").string(archive_fault_name(f.kind));
        json.key("message").string(f.detail);
        json.end_object();
    }
    for (const FileFault& f : faults) {
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("id").uint(f.id);
        json.key("kind").string(fault_kind_name(f.kind));
        json.key("message").string(f.detail);
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

namespace {

int report(const VerifyOptions& options, std::uint64_t files_checked, const std::vector<ArchiveFinding>& findings,
           const std::vector<FileFault>& faults) {
    const std::size_t problems = findings.size() + faults.size();
    std::string out;
    if (options.json) {
        out = verify_json(files_checked, findings, faults);
    } else {
        for (const ArchiveFinding& f : findings) {
            out += about(options.archive, std::string(archive_fault_text(f.kind)) + ": " + f.detail) + "\n";
        }
        for (const FileFault& f : faults) {
            out += hex_id(f.id) + ": " + std::string(fault_kind_text(f.kind)) + ": " + f.detail + "\n";
        }
        out += count_of(files_checked, "file", "files") + " checked, " + count_of(problems, "problem", "problems") + "\n";
    }
    write_stdout(out);
    return problems == 0 ? kExitOk : kExitDataProblem;
}

}  // namespace

int run_verify(const VerifyOptions& options) {
    auto db = DatDatabase::open(options.archive);
    if (!db) {
        // A file that opens but holds no readable archive is a finding; one that cannot be
        // opened or read at all is not.
        auto finding = check_open_failure(options.archive, db.error());
        if (!finding) {
            if (auto why = not_an_archive(options.archive)) {
                print_error(*why);  // a directory, say
            } else if (db.error().get_if<DatError::PathError>()) {
                print_error(db.error().message());  // names the path already
            } else {
                print_error(about(options.archive, db.error().message()));
            }
            return kExitUsage;
        }
        return report(options, 0, {*finding}, {});
    }
    // A bar on a terminal: every file is read, which takes a while for a large archive.
    std::uint64_t stored_bytes = 0;
    for (const DatFileEntry& e : db->entries()) stored_bytes += e.size;
    Progress progress(Progress::wanted(), db->entries().size(), stored_bytes);
    auto v = verify_archive(*db, options.jobs ? options.jobs : default_jobs(),
                            [&](const DatFileEntry& e) { progress.advance(e.size); });
    progress.finish();
    if (!v) {
        // Memory that could not be had is said as the tool says it anywhere; a read the system
        // refused names the archive and where.
        const auto* io = v.error().get_if<DatError::Io>();
        if (io && io->error.kind == IoErrorKind::OutOfMemory && io->error.os_code == 0) {
            print_error("out of memory");
        } else {
            print_error(about(options.archive, v.error().message()));
        }
        return kExitUsage;
    }
    return report(options, db->entries().size(), v->findings, v->faults);
}

}  // namespace brenvold_dat::cli
