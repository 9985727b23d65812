// diff: the files only in A, only in B, and in both with other content or other metadata.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "commands.hpp"
#include "common.hpp"
#include "api_json.hpp"
#include "json_writer.hpp"
#include "progress.hpp"

namespace brenvold_dat::cli {

namespace {

// Which archive holds the file is told only by the list the row sits in, only_a or only_b.
struct OnlyIn {
    std::uint32_t id;
    std::uint64_t length;  // content length, decompressed
};

// Made only when the contents themselves differ, so length_a and length_b may be equal: two
// 100-byte files that differ in one byte give 100 and 100.
struct ContentChange {
    std::uint32_t id;
    std::uint64_t length_a;
    std::uint64_t length_b;
};

// Holds both whole entries by value, so the row stays valid after the scan callback that made it
// returns; the printers pick the differing fields out later.
struct MetadataChange {
    std::uint32_t id;
    DatFileEntry a;
    DatFileEntry b;
};

struct HeaderChange {
    std::string field;
    std::string a;  // as text: a number, or the 16 version bytes in hexadecimal
    std::string b;
    std::uint32_t a_value = 0;  // the numbers, for JSON (unused for version_string)
    std::uint32_t b_value = 0;
};

// Filled by compare_archives and read by both printers, which expect each list in ascending id. A
// result with errors above zero is incomplete, and both callers drop it without printing.
struct Differences {
    std::vector<OnlyIn> only_a, only_b;
    std::vector<ContentChange> content;
    std::vector<MetadataChange> metadata;
    std::vector<HeaderChange> header;
    std::uint64_t same = 0;  // files in both with equal content (and metadata unless --content-only)
    std::uint64_t errors = 0;

    // Leaves out `errors`: with an unreadable file this can still be false, so callers must test
    // errors before they take it to mean that the archives are identical.
    bool any() const {
        return !only_a.empty() || !only_b.empty() || !content.empty() || !metadata.empty() || !header.empty();
    }
};

// The header fields that describe the archive rather than where things lie in it: block_size,
// file_size, root_offset and the free list differ between two archives holding the same files.
bool identity_field(const HeaderField& f) {
    // f.u32 is a pointer to a DatHeader member and is null for a field that is not a 32-bit
    // number. The null test comes first and also protects compare_headers, which dereferences
    // f.u32 only after this returns true.
    return f.u32 && f.u32 != &DatHeader::block_size && f.u32 != &DatHeader::file_size &&
           f.u32 != &DatHeader::root_offset && f.u32 != &DatHeader::free_head && f.u32 != &DatHeader::free_tail &&
           f.u32 != &DatHeader::free_count;
}

std::string bytes_hex(const std::array<std::uint8_t, 16>& bytes) {
    std::string out;
    // Two digits and the terminating NUL take three of the four bytes; %02X keeps the leading
    // zero, so 0x0A gives "0A" and 16 bytes always give 32 characters.
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

void compare_headers(const DatHeader& a, const DatHeader& b, Differences& d) {
    for (const HeaderField& f : kHeaderFields) {
        // A skipped field never reaches a.*f.u32, as && stops at identity_field.
        if (identity_field(f) && a.*f.u32 != b.*f.u32) {
            d.header.push_back({f.name, std::to_string(a.*f.u32), std::to_string(b.*f.u32), a.*f.u32, b.*f.u32});
        }
    }
    if (a.version_string != b.version_string) {
        // The two numeric members stay 0 here; json_text knows this row by its field name and
        // writes the text instead.
        d.header.push_back({"version_string", bytes_hex(a.version_string), bytes_hex(b.version_string)});
    }
}

// Size and offset are left out on purpose of the result: a changed size matters only if the
// content differs, which is compared separately, and an offset only says where the file lies.
bool metadata_differs(const DatFileEntry& a, const DatFileEntry& b) {
    return a.bit_flags != b.bit_flags || a.timestamp != b.timestamp || a.version != b.version;
}

// Content from stored bytes: decompressed when the entry says so.
std::vector<std::uint8_t> content_of(const DatFileEntry& e, std::span<const std::uint8_t> stored) {
    if (e.is_compressed()) return decompress_lrs(stored);
    return {stored.begin(), stored.end()};
}

void print_text(const DiffOptions& o, const Differences& d, bool identical) {
    std::string out;
    char buf[256];
    // One list in ascending id, each file's lines together.
    std::map<std::uint32_t, std::vector<std::string>> lines;
    // The order of these four loops sets the order of lines within one id, since each appends to
    // that id's vector. A file with other content and other metadata gets its content line first,
    // then its metadata line.
    for (const OnlyIn& x : d.only_a) {
        lines[x.id].push_back("only in A: " + hex_id(x.id) + " (" + count_of(x.length, "byte", "bytes") + ")");
    }
    for (const OnlyIn& x : d.only_b) {
        lines[x.id].push_back("only in B: " + hex_id(x.id) + " (" + count_of(x.length, "byte", "bytes") + ")");
    }
    for (const ContentChange& x : d.content) {
        std::snprintf(buf, sizeof buf, "content:   %s %llu -> %llu bytes", hex_id(x.id).c_str(),
                      static_cast<unsigned long long>(x.length_a), static_cast<unsigned long long>(x.length_b));
        lines[x.id].push_back(buf);
    }
    for (const MetadataChange& x : d.metadata) {
        std::string line = "metadata:  " + hex_id(x.id);
        const char* sep = " ";
        // Appends one field only if it changed, and switches the separator after the first. With
        // timestamp 5 and 9, version 1 and 2 and equal flags, the line ends in "timestamp 5 -> 9,
        // version 1 -> 2".
        auto field = [&](const char* name, std::uint32_t a, std::uint32_t b, bool hex) {
            if (a == b) return;
            line += sep;
            line += name;
            line += ' ';
            line += hex ? hex_id(a) : std::to_string(a);
            line += " -> ";
            line += hex ? hex_id(b) : std::to_string(b);
            sep = ", ";
        };
        field("bit_flags", x.a.bit_flags, x.b.bit_flags, true);
        field("timestamp", x.a.timestamp, x.b.timestamp, false);
        field("version", x.a.version, x.b.version, false);
        lines[x.id].push_back(line);
    }
    // Header lines go straight into `out`, ahead of the per-file lines, because they belong to no
    // id.
    for (const HeaderChange& h : d.header) out += "header:    " + h.field + " " + h.a + " -> " + h.b + "\n";
    for (const auto& [id, ls] : lines) {
        for (const std::string& l : ls) out += l + "\n";
    }
    if (identical) {
        out += o.a + " and " + o.b + " hold the same " + count_of(d.same, "file", "files") + "\n";
    } else {
        // Only numbers and fixed words go through the 256-byte buffer; the archive names, which
        // can be of any length, are joined as strings below.
        std::snprintf(buf, sizeof buf,
                      "%zu only in A, %zu only in B, %zu with other content, %zu with other metadata, %s, %llu the same",
                      d.only_a.size(), d.only_b.size(), d.content.size(), d.metadata.size(),
                      (d.header.size() == 1 ? std::string("1 header field differs")
                                            : std::to_string(d.header.size()) + " header fields differ")
                          .c_str(),
                      static_cast<unsigned long long>(d.same));
        out += o.a + " and " + o.b + " differ: " + buf + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
}

// Serves both run_diff and diff_json, so the command and the API give the same document. The lists
// are written even when empty, and ids appear as plain numbers rather than in hexadecimal.
std::string json_text(std::string_view a_name, std::string_view b_name, const Differences& d, bool identical) {
    JsonWriter json;
    json.begin_object();
    json.key("a").string(a_name);
    json.key("b").string(b_name);
    json.key("identical").boolean(identical);
    json.key("same").uint(d.same);
    for (auto [name, list] : {std::pair{"only_in_a", &d.only_a}, std::pair{"only_in_b", &d.only_b}}) {
        json.key(name).begin_array();
        for (const OnlyIn& x : *list) {
            json.begin_object(JsonWriter::Layout::Compact).key("id").uint(x.id).key("length").uint(x.length).end_object();
        }
        json.end_array();
    }
    json.key("content").begin_array();
    for (const ContentChange& x : d.content) {
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("id").uint(x.id).key("length_a").uint(x.length_a).key("length_b").uint(x.length_b);
        json.end_object();
    }
    json.end_array();
    json.key("metadata").begin_array();
    for (const MetadataChange& x : d.metadata) {
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("id").uint(x.id);
        // Both sides are written with all three fields, changed or not, so a reader of the JSON
        // must compare them to see which one differs.
        for (auto [name, e] : {std::pair{"a", &x.a}, std::pair{"b", &x.b}}) {
            json.key(name).begin_object(JsonWriter::Layout::Compact);
            json.key("bit_flags").uint(e->bit_flags).key("timestamp").uint(e->timestamp).key("version").uint(e->version);
            json.end_object();
        }
        json.end_object();
    }
    json.end_array();
    json.key("header").begin_array();
    for (const HeaderChange& h : d.header) {
        json.begin_object(JsonWriter::Layout::Compact).key("field").string(h.field);
        // The version bytes exist only as hexadecimal text, while the other fields are written as
        // numbers from a_value and b_value. Another non-numeric field would need its own case
        // here, or it would come out as 0.
        if (h.field == "version_string") {
            json.key("a").string(h.a).key("b").string(h.b);
        } else {
            json.key("a").uint(h.a_value).key("b").uint(h.b_value);
        }
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

// Every difference between the two archives; each file that cannot be read is counted in
// `errors`, its line handed to `error_line` (or to the progress bar's, when it shows).
Differences compare_archives(const DatDatabase& a, const DatDatabase& b, std::string_view a_name,
                             std::string_view b_name, bool content_only, bool show_progress,
                             const std::function<void(const std::string&)>& error_line) {
    Differences d;
    // Header fields count as metadata: with content_only they are not compared and cannot make the
    // archives differ.
    if (!content_only) compare_headers(a.header(), b.header(), d);

    // Used only for the files found in B alone, after the bar is finished, so it can call
    // error_line directly.
    auto report = [&](const std::string& archive, std::uint32_t id, const DatError& error) {
        error_line(archive + ": file " + hex_id(id) + ": " + error.message());
        ++d.errors;
    };

    // The bar measures the stored bytes of A, the same unit that the callback passes to advance.
    // Files only in B are read after it ends and are not part of the total.
    std::uint64_t total_bytes = 0;
    for (const DatFileEntry& entry : a.entries()) total_bytes += entry.size;
    Progress progress(show_progress, a.entries().size(), total_bytes);
    // While the bar shows, the line goes to it and not to error_line, so a caller that must
    // receive every line itself passes show_progress as false, as diff_json does.
    auto failed = [&](const std::string& line) {
        if (show_progress) {
            progress.report_failure(line);  // clears the bar first
        } else {
            error_line(line);
        }
    };

    // A is read in the order of its layout, in large sequential reads; each file's partner in B
    // is read as it comes (in the same order when B is laid out alike, as a copy is).
    std::vector<std::uint8_t> stored_b;
    a.scan({}, [&](unsigned, const DatFileEntry& ea, const StoredBytes& stored_a, const ChainCheck&) {
        progress.advance(ea.size);
        const DatFileEntry* partner = b.find(ea.id);  // the entries are paired by id
        // Tested before the partner, so an unreadable file of A is an error whether or not B has
        // it. The callback still returns true, as it does on every path.
        if (!stored_a) {
            failed(std::string(a_name) + ": file " + hex_id(ea.id) + ": " + stored_a.error().message());
            ++d.errors;
            return true;
        }
        if (!partner) {
            // The length reported is that of the content, so a compressed file is decompressed
            // here just to be measured.
            d.only_a.push_back({ea.id, ea.is_compressed() ? decompress_lrs(*stored_a).size() : stored_a->size()});
            return true;
        }
        const DatFileEntry& eb = *partner;
        // False whenever content_only is set, so such a run counts a file as the same on its
        // content alone.
        const bool meta = !content_only && metadata_differs(ea, eb);
        // Recorded before B's file is read. If that read fails the row stays, but the error count
        // makes the callers discard the whole result.
        if (meta) d.metadata.push_back({ea.id, ea, eb});
        bool content_same;
        // Read even when the sizes already tell the contents apart: a file of B that cannot be
        // read is an error to report, not a change.
        if (auto r = b.read_file_data_into(eb.offset, eb.size, stored_b); !r) {
            failed(std::string(b_name) + ": file " + hex_id(eb.id) + ": " + r.error().message());
            ++d.errors;
            return true;
        }
        const bool alike = ea.is_compressed() == eb.is_compressed();
        // Equal stored bytes under the same compression state mean equal contents, which spares
        // decompressing both. The sizes are compared first because this form of std::equal reads
        // as many bytes from stored_b as stored_a holds.
        if (alike && ea.size == eb.size && std::equal(stored_a->begin(), stored_a->end(), stored_b.begin())) {
            content_same = true;
        } else {
            // Stored differently (or compressed differently): the contents decide.
            const std::vector<std::uint8_t> ca = content_of(ea, *stored_a);
            const std::vector<std::uint8_t> cb = content_of(eb, stored_b);
            content_same = ca == cb;
            if (!content_same) d.content.push_back({ea.id, ca.size(), cb.size()});
        }
        // A file with either kind of change is left out: of 10 shared files, one with other
        // content and another with other metadata leave 8.
        if (content_same && !meta) ++d.same;
        return true;
    });
    progress.finish();

    for (const DatFileEntry& entry : b.entries()) {  // ascending id: only_b is in order
        // Files that A also lists were dealt with in the scan, including those whose read failed
        // there, so none is reported twice.
        if (a.find(entry.id) != nullptr) continue;
        auto content = b.get_file(entry.id);
        if (!content) {
            report(std::string(b_name), entry.id, content.error());
            continue;
        }
        d.only_b.push_back({entry.id, content->size()});
    }

    // What the scan of A found comes in A's layout order.
    auto by_id = [](const auto& x, const auto& y) { return x.id < y.id; };
    // Ids within a list are what the printers rely on for order; json_text writes the lists as
    // they stand, without the map that print_text uses.
    std::sort(d.only_a.begin(), d.only_a.end(), by_id);
    std::sort(d.content.begin(), d.content.end(), by_id);
    std::sort(d.metadata.begin(), d.metadata.end(), by_id);

    return d;
}

}  // namespace

std::optional<DiffJson> diff_json(const DatDatabase& a, const DatDatabase& b, std::string_view a_name,
                                  std::string_view b_name, bool content_only,
                                  const std::function<void(const std::string&)>& error_line) {
    // No bar is asked for, so each failure line reaches the caller through error_line.
    const Differences d = compare_archives(a, b, a_name, b_name, content_only, false, error_line);
    // Checked before any(): a partial comparison could look identical just because the differing
    // file was not read.
    if (d.errors > 0) {
        error_line("cannot compare " + std::string(a_name) + " and " + std::string(b_name) + ": " +
                   count_of(d.errors, "file", "files") + " could not be read");
        return std::nullopt;
    }
    const bool identical = !d.any();
    return DiffJson{json_text(a_name, b_name, d, identical), identical};
}

// The exit status separates three outcomes: kExitOk for identical, kExitDataProblem for a
// difference, and kExitUsage when an archive cannot be opened, a file cannot be read or the output
// cannot be written.
int run_diff(const DiffOptions& options) {
    auto a = open_archive(options.a);
    if (!a) return kExitUsage;
    auto b = open_archive(options.b);
    if (!b) return kExitUsage;

    Differences d = compare_archives(*a, *b, options.a, options.b, options.content_only, Progress::wanted(),
                                     [](const std::string& line) { print_error(line); });
    if (d.errors > 0) {
        print_error("cannot compare " + options.a + " and " + options.b + ": " + count_of(d.errors, "file", "files") +
                    " could not be read");
        return kExitUsage;
    }
    const bool identical = !d.any();
    if (options.json) {
        const std::string text = json_text(options.a, options.b, d, identical);
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        print_text(options, d, identical);
    }
    // fwrite may only fill a buffer, so a full disk can show up first at the flush; ferror also
    // catches a write that failed earlier. Without this the status would report a result that
    // never reached the reader.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        print_error("cannot write to standard output");
        return kExitUsage;
    }
    return identical ? kExitOk : kExitDataProblem;
}

}  // namespace brenvold_dat::cli
