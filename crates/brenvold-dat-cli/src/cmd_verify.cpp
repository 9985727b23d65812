// verify: reads every file's block chain, decompresses compressed contents and decodes every
// Region, reporting each fault with its id and kind.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "brenvold_dat/check.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

int run_verify(const VerifyOptions& options) {
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    const std::vector<DatFileEntry> entries = sorted_entries(*db);

    std::mutex mutex;
    std::vector<FileFault> faults;
    parallel_for(entries.size(), options.jobs ? options.jobs : default_jobs(), [&](std::size_t i) {
        if (auto fault = check_file(*db, entries[i])) {
            std::lock_guard<std::mutex> lock(mutex);
            faults.push_back(std::move(*fault));
        }
    });
    // Threads finish in any order; the report is in ascending id.
    std::sort(faults.begin(), faults.end(), [](const FileFault& a, const FileFault& b) { return a.id < b.id; });

    if (options.json) {
        JsonWriter json;
        json.begin_object();
        json.key("files_checked").uint(entries.size());
        json.key("problems").begin_array();
        for (const FileFault& f : faults) {
            json.begin_object(JsonWriter::Layout::Compact);
            json.key("id").uint(f.id);
            json.key("kind").string(fault_kind_name(f.kind));
            json.key("message").string(f.detail);
            json.end_object();
        }
        json.end_array();
        json.end_object();
        std::fwrite(json.text().data(), 1, json.text().size(), stdout);
    } else {
        std::string out;
        for (const FileFault& f : faults) {
            out += hex_id(f.id) + ": " + std::string(fault_kind_text(f.kind)) + ": " + f.detail + "\n";
        }
        out += std::to_string(entries.size()) + " files checked, " + std::to_string(faults.size()) +
               " problems\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return faults.empty() ? kExitOk : kExitDataProblem;
}

}  // namespace brenvold_dat::cli
