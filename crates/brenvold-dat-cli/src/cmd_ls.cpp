// ls: one line per directory entry in ascending id.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "api_json.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

namespace {

// Lists directory entries, all of them or those of one type, as a table or a JSON array. run_ls
// selects a span of the open archive's entries and, for the long format, first collects a vector
// of content lengths parallel to it. Both printers pair an entry with its length by position, so
// the two must keep the same order and size. Output is sent in pieces of about 64 KiB instead of
// being held whole.
int digits(std::uint64_t v) { return static_cast<int>(std::to_string(v).size()); }

// Gives one element per entry, in the same order. An entry without a known length still takes its
// place as nullopt, which the table shows as "?" and JSON as null.
std::vector<std::optional<std::uint32_t>> content_lengths(const DatDatabase& db, std::span<const DatFileEntry> entries) {
    std::vector<std::optional<std::uint32_t>> out;
    out.reserve(entries.size());
    for (const DatFileEntry& e : entries) out.push_back(listed_length(db, e));
    return out;
}

// `lengths` is empty without --long.
void print_text(std::span<const DatFileEntry> entries, const std::vector<std::optional<std::uint32_t>>& lengths) {
    // Widths from the data so the columns line up however large the numbers get.
    int w_size = 4, w_time = 9, w_version = 7, w_length = 12;
    // All rows are measured before any is printed, because early rows are already written out when
    // later ones are formatted. The length column needs no measuring: its heading takes 12
    // characters and a 32-bit number at most 10.
    for (const DatFileEntry& e : entries) {
        w_size = std::max(w_size, digits(e.size));
        w_time = std::max(w_time, digits(e.timestamp));
        w_version = std::max(w_version, digits(e.version));
    }
    const bool long_format = !lengths.empty();
    std::string out;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-10s  %-4s  %-10s  %*s  %-10s  %*s  %*s", "id", "type", "compressed", w_size,
                  "size", "offset", w_time, "timestamp", w_version, "version");
    out += buf;
    if (long_format) {
        std::snprintf(buf, sizeof buf, "  %*s", w_length, "decompressed");
        out += buf;
    }
    out += '\n';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DatFileEntry& e = entries[i];
        // The hexadecimal columns have fixed widths that match the heading: 0x and eight digits
        // make 10 characters, 0x and two digits make 4.
        std::snprintf(buf, sizeof buf, "0x%08X  0x%02X  %-10s  %*u  0x%08X  %*u  %*u", e.id, file_type_of(e.id),
                      e.is_compressed() ? "yes" : "no", w_size, e.size, e.offset, w_time, e.timestamp, w_version,
                      e.version);
        out += buf;
        if (long_format) {
            // The temporary string behind c_str() lives until the end of this full expression, so
            // it is still valid while snprintf reads it.
            std::snprintf(buf, sizeof buf, "  %*s", w_length, lengths[i] ? std::to_string(*lengths[i]).c_str() : "?");
            out += buf;
        }
        out += '\n';
        // Checked after a whole row, so a piece always ends at a line break and may pass 65536
        // bytes by less than one row.
        if (out.size() > (1u << 16)) {
            write_stdout(out);
            out.clear();
        }
    }
    write_stdout(out);
}

void print_json(std::span<const DatFileEntry> entries, const std::vector<std::optional<std::uint32_t>>& lengths) {
    JsonWriter json;
    json.begin_array();
    for (const DatFileEntry& e : entries) {
        // The index is the entry's distance from the start of the span, so e must stay a
        // reference; a copy would have an unrelated address. An empty lengths vector is never
        // indexed.
        write_entry_json(json, e, !lengths.empty(),
                         lengths.empty() ? std::nullopt : lengths[static_cast<std::size_t>(&e - entries.data())]);
        // Written out as it goes: a million rows are over a hundred megabytes of text.
        if (json.text().size() > (1u << 16)) write_stdout(json.drain());
    }
    // The array is closed only after the last row, so the final drain carries the closing bracket
    // along with any rows still held.
    json.end_array();
    write_stdout(json.drain());
}

}  // namespace

// long_format decides whether the decompressed_size key appears at all; an absent length then
// gives null, so a reader can tell "not asked for" from "not known".
void write_entry_json(JsonWriter& json, const DatFileEntry& e, bool long_format, std::optional<std::uint32_t> length) {
    json.begin_object(JsonWriter::Layout::Compact);
    json.key("bit_flags").uint(e.bit_flags);
    json.key("id").uint(e.id);
    json.key("offset").uint(e.offset);
    json.key("size").uint(e.size);
    json.key("timestamp").uint(e.timestamp);
    json.key("version").uint(e.version);
    json.key("compressed").boolean(e.is_compressed());
    if (long_format) length ? json.key("decompressed_size").uint(*length) : json.key("decompressed_size").null();
    json.end_object();
}

int run_ls(const LsOptions& options) {
    std::optional<std::uint8_t> type;
    // A type that cannot be parsed ends the command before the archive is opened. With no type
    // set, every entry is listed.
    if (!parse_type_option(options.type, type)) return kExitUsage;
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    // A span owns nothing, so db has to stay open until printing is done.
    const std::span<const DatFileEntry> entries = type ? db->entries_of_type(*type) : db->entries();
    const auto lengths = options.long_format ? content_lengths(*db, entries) : std::vector<std::optional<std::uint32_t>>{};
    if (options.json) {
        print_json(entries, lengths);
    } else {
        print_text(entries, lengths);
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
