// info: the header, the number of files, files per type, compressed count and stored bytes.
#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "commands.hpp"
#include "common.hpp"
#include "api_json.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

namespace {

// Reports what an archive holds, as aligned text or as one JSON object. summarise makes a single
// pass over the directory and returns counts and stored sizes, per type and in total. print_text
// and info_json both draw on such a Summary and on the archive's header, so the two forms agree on
// the figures. run_info opens the archive, then picks the form from the options.
struct TypeStats {
    std::uint64_t files = 0;
    std::uint64_t compressed = 0;
    std::uint64_t stored_bytes = 0;
};

struct Summary {
    std::uint64_t files = 0;
    std::uint64_t compressed = 0;
    std::uint64_t stored_bytes = 0;
    std::map<std::uint8_t, TypeStats> types;  // ascending type
};

// The totals are added up from the per-type rows, not counted separately, so they equal the sums
// of the rows shown.
Summary summarise(const DatDatabase& db) {
    Summary s;
    // Counted by type in a table first: a lookup in the ordered map for each of tens of
    // thousands of entries costs more than the rest of the summary.
    std::array<TypeStats, 256> by_type{};
    for (const DatFileEntry& entry : db.entries()) {
        // The table has a slot for each value of a one-byte type, so no entry needs a search or an
        // insertion.
        TypeStats& t = by_type[file_type_of(entry.id)];
        ++t.files;
        if (entry.is_compressed()) ++t.compressed;
        t.stored_bytes += entry.size;
    }
    for (std::size_t type = 0; type < by_type.size(); ++type) {
        const TypeStats& t = by_type[type];
        // Types without files get no row in either form of output.
        if (t.files == 0) continue;
        // The loop runs in ascending type, so each new key belongs at the end of the map; the hint
        // makes the insertion constant time.
        s.types.emplace_hint(s.types.end(), static_cast<std::uint8_t>(type), t);
        s.files += t.files;
        s.compressed += t.compressed;
        s.stored_bytes += t.stored_bytes;
    }
    return s;
}

// The sixteen version bytes as text: printable ASCII kept, trailing zeros dropped, the rest escaped.
std::string version_text(const std::array<std::uint8_t, 16>& bytes) {
    // Becomes one past the last nonzero byte. Only zeros at the end are dropped: the bytes 41 00
    // 42 followed by zeros give "A\x00B", and sixteen zeros give an empty pair of quotes.
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    std::string out = "\"";
    for (std::size_t i = 0; i < end; ++i) {
        const std::uint8_t c = bytes[i];
        // Quote and backslash are escaped although printable, so that a backslash in the output
        // can only begin an escape and a quote can only be one of the outer pair. A backslash
        // itself comes out as \x5C.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

void print_text(const std::string& path, const DatDatabase& db, const Summary& s) {
    const DatHeader& h = db.header();
    std::string out;
    // Only the label goes through the fixed buffer; the value is appended directly, so a long
    // archive path is not cut short.
    auto line = [&](const std::string& label, const std::string& value) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%-16s", label.c_str());
        out += buf;
        out += value;
        out += '\n';
    };
    line("archive", path);
    line("length", std::to_string(db.file_length()) + " (" + human_size(db.file_length()) + ")");
    for (const HeaderField& f : kHeaderFields) {
        // A header field names its member by one of two member pointers: bytes for the version
        // text, or u32 for a number. bytes must be tested first, since u32 is followed only when
        // bytes is null.
        if (f.bytes) {
            line(f.name, version_text(h.*f.bytes));
            continue;
        }
        const std::uint32_t v = h.*f.u32;
        std::string value = f.address ? hex_id(v) : std::to_string(v);
        // Recognised by comparing member pointers, so this does not depend on the field's printed
        // name.
        if (f.u32 == &DatHeader::file_size) value += " (" + human_size(v) + ")";
        line(f.name, value);
    }
    out += '\n';
    line("files", std::to_string(s.files));
    line("compressed", std::to_string(s.compressed));
    line("stored bytes", std::to_string(s.stored_bytes) + " (" + human_size(s.stored_bytes) + ")");
    out += '\n';

    // Per-type table, numbers right-aligned under their headings.
    int w_files = 5, w_comp = 10, w_bytes = 12;
    // The widths start at the lengths of the headings and only grow: 1234567 files widen the first
    // column from 5 to 7. Headings and rows must use the same three widths to stay aligned.
    for (const auto& [type, t] : s.types) {
        w_files = std::max<int>(w_files, static_cast<int>(std::to_string(t.files).size()));
        w_comp = std::max<int>(w_comp, static_cast<int>(std::to_string(t.compressed).size()));
        w_bytes = std::max<int>(w_bytes, static_cast<int>(std::to_string(t.stored_bytes).size()));
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-4s  %*s  %*s  %*s  %s\n", "type", w_files, "files", w_comp, "compressed",
                  w_bytes, "stored bytes", "size");
    out += buf;
    for (const auto& [type, t] : s.types) {
        // The casts match %llu, since std::uint64_t may be unsigned long on some platforms. The
        // readable size comes last and so needs no width.
        std::snprintf(buf, sizeof buf, "%-4s  %*llu  %*llu  %*llu  %s\n", hex_type(type).c_str(), w_files,
                      static_cast<unsigned long long>(t.files), w_comp, static_cast<unsigned long long>(t.compressed),
                      w_bytes, static_cast<unsigned long long>(t.stored_bytes), human_size(t.stored_bytes).c_str());
        out += buf;
    }
    write_stdout(out);
}

}  // namespace

std::string info_json(std::string_view path, const DatDatabase& db) {
    const Summary s = summarise(db);
    const DatHeader& h = db.header();
    JsonWriter json;
    json.begin_object();
    json.key("archive").string(path);
    json.key("file_length").uint(db.file_length());
    json.key("header").begin_object();
    write_header_fields(json, h);
    json.end_object();
    json.key("files").uint(s.files);
    json.key("compressed").uint(s.compressed);
    json.key("stored_bytes").uint(s.stored_bytes);
    json.key("types").begin_array();
    for (const auto& [type, t] : s.types) {
        // Compact layout is asked for per type object, while the enclosing object keeps the
        // writer's default.
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("type").uint(type);
        json.key("files").uint(t.files);
        json.key("compressed").uint(t.compressed);
        json.key("stored_bytes").uint(t.stored_bytes);
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

int run_info(const InfoOptions& options) {
    auto db = open_archive(options.archive);
    // No report is begun when the archive cannot be opened; only the exit code is set here.
    if (!db) return kExitUsage;
    if (options.json) {
        write_stdout(info_json(options.archive, *db));
    } else {
        print_text(options.archive, *db, summarise(*db));
    }
    return kExitOk;
}

}  // namespace brenvold_dat::cli
