// ls: one line per directory entry in ascending id.
#include <algorithm>
#include <cstdio>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

namespace {

int digits(std::uint64_t v) { return static_cast<int>(std::to_string(v).size()); }

void print_text(const std::vector<DatFileEntry>& entries) {
    // Widths from the data so the columns line up however large the numbers get.
    int w_size = 4, w_time = 9, w_version = 7;
    for (const DatFileEntry& e : entries) {
        w_size = std::max(w_size, digits(e.size));
        w_time = std::max(w_time, digits(e.timestamp));
        w_version = std::max(w_version, digits(e.version));
    }
    std::string out;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-10s  %-4s  %-10s  %*s  %-10s  %*s  %*s\n", "id", "type", "compressed", w_size,
                  "size", "offset", w_time, "timestamp", w_version, "version");
    out += buf;
    for (const DatFileEntry& e : entries) {
        std::snprintf(buf, sizeof buf, "0x%08X  0x%02X  %-10s  %*u  0x%08X  %*u  %*u\n", e.id, file_type_of(e.id),
                      e.is_compressed() ? "yes" : "no", w_size, e.size, e.offset, w_time, e.timestamp, w_version,
                      e.version);
        out += buf;
        if (out.size() > (1u << 16)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void print_json(const std::vector<DatFileEntry>& entries) {
    JsonWriter json;
    json.begin_array();
    for (const DatFileEntry& e : entries) {
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("bit_flags").uint(e.bit_flags);
        json.key("id").uint(e.id);
        json.key("offset").uint(e.offset);
        json.key("size").uint(e.size);
        json.key("timestamp").uint(e.timestamp);
        json.key("version").uint(e.version);
        json.key("compressed").boolean(e.is_compressed());
        json.end_object();
    }
    json.end_array();
    std::fwrite(json.text().data(), 1, json.text().size(), stdout);
}

}  // namespace

int run_ls(const LsOptions& options) {
    std::optional<std::uint8_t> type;
    if (!parse_type_option(options.type, type)) return kExitUsage;
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    const std::vector<DatFileEntry> entries = sorted_entries(*db, type);
    if (options.json) {
        print_json(entries);
    } else {
        print_text(entries);
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
