// Writing and reading DIR/index.json.
#include "index_json.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "json_writer.hpp"
#include "sha256.hpp"

namespace brenvold_dat::cli {

namespace {

struct HeaderField {
    const char* name;
    std::uint32_t DatHeader::*field;
};

// Every field in stored order; version_string (16 raw bytes) sits between game_version and
// version_minor and is handled on its own.
constexpr HeaderField kHeaderFields[] = {
    {"magic", &DatHeader::magic},
    {"block_size", &DatHeader::block_size},
    {"file_size", &DatHeader::file_size},
    {"dataset", &DatHeader::dataset},
    {"subset", &DatHeader::subset},
    {"free_head", &DatHeader::free_head},
    {"free_tail", &DatHeader::free_tail},
    {"free_count", &DatHeader::free_count},
    {"root_offset", &DatHeader::root_offset},
    {"new_lru", &DatHeader::new_lru},
    {"old_lru", &DatHeader::old_lru},
    {"use_lru", &DatHeader::use_lru},
    {"master_map_id", &DatHeader::master_map_id},
    {"engine_version", &DatHeader::engine_version},
    {"game_version", &DatHeader::game_version},
};

using nlohmann::json;

// A 32-bit unsigned member of `object`, or the message saying what is wrong with it.
Result<std::uint32_t, std::string> u32_member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return unexpected(std::string("'") + name + "' is missing");
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
        return unexpected(std::string("'") + name + "' must be an integer from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

Result<DatHeader, std::string> header_from(const json& h) {
    if (!h.is_object()) return unexpected(std::string("'header' must be an object"));
    DatHeader header;
    for (const HeaderField& f : kHeaderFields) {
        auto v = u32_member(h, f.name);
        if (!v) return unexpected("header: " + v.error());
        header.*f.field = *v;
    }
    auto minor = u32_member(h, "version_minor");
    if (!minor) return unexpected("header: " + minor.error());
    header.version_minor = *minor;
    const auto vs = h.find("version_string");
    if (vs == h.end() || !vs->is_array() || vs->size() != header.version_string.size()) {
        return unexpected(std::string("header: 'version_string' must be an array of 16 byte values"));
    }
    for (std::size_t i = 0; i < header.version_string.size(); ++i) {
        const json& b = (*vs)[i];
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 0xFF) {
            return unexpected(std::string("header: 'version_string' must be an array of 16 byte values"));
        }
        header.version_string[i] = static_cast<std::uint8_t>(b.get<std::uint64_t>());
    }
    return header;
}

Result<IndexRow, std::string> row_from(const json& e) {
    if (!e.is_object()) return unexpected(std::string("must be an object"));
    IndexRow row;
    for (auto [name, field] : {std::pair{"id", &IndexRow::id}, std::pair{"bit_flags", &IndexRow::bit_flags},
                               std::pair{"timestamp", &IndexRow::timestamp}, std::pair{"version", &IndexRow::version}}) {
        auto v = u32_member(e, name);
        if (!v) return unexpected(v.error());
        row.*field = *v;
    }
    row.compressed = (row.bit_flags & 1u) != 0;
    if (const auto c = e.find("compressed"); c != e.end()) {
        if (!c->is_boolean()) return unexpected(std::string("'compressed' must be true or false"));
        row.compressed = c->get<bool>();
        row.bit_flags = (row.bit_flags & ~1u) | (row.compressed ? 1u : 0u);
    }
    if (const auto l = e.find("length"); l != e.end() && l->is_number_unsigned()) row.length = l->get<std::uint64_t>();
    if (const auto s = e.find("sha256"); s != e.end() && s->is_string()) row.sha256 = s->get<std::string>();
    return row;
}

}  // namespace

std::string index_json_text(const Index& index) {
    JsonWriter json;
    json.begin_object();
    json.key("header").begin_object();
    for (const HeaderField& f : kHeaderFields) json.key(f.name).uint(index.header.*f.field);
    json.key("version_string").begin_array(JsonWriter::Layout::Compact);
    for (std::uint8_t b : index.header.version_string) json.uint(b);
    json.end_array();
    json.key("version_minor").uint(index.header.version_minor);
    json.end_object();
    json.key("entries").begin_array();
    for (const IndexRow& row : index.rows) {
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("id").uint(row.id);
        json.key("bit_flags").uint(row.bit_flags);
        json.key("timestamp").uint(row.timestamp);
        json.key("version").uint(row.version);
        json.key("compressed").boolean(row.compressed);
        json.key("length").uint(row.length);
        json.key("sha256").string(row.sha256);
        json.end_object();
    }
    json.end_array();
    json.end_object();
    return std::move(json).take();
}

std::optional<std::string> write_index(const DatDatabase& db, const std::vector<DatFileEntry>& entries,
                                       const std::filesystem::path& dir, unsigned jobs) {
    Index index;
    index.header = db.header;
    std::vector<IndexRow> rows(entries.size());
    std::vector<char> readable(entries.size(), 0);
    parallel_for(entries.size(), jobs ? jobs : default_jobs(), [&](std::size_t i) {
        const DatFileEntry& e = entries[i];
        auto content = db.get_file(e.id);
        if (!content) return;
        rows[i] = {e.id, e.bit_flags, e.timestamp, e.version, e.is_compressed(), content->size(), sha256_hex(*content)};
        readable[i] = 1;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (readable[i]) index.rows.push_back(std::move(rows[i]));
    }
    std::sort(index.rows.begin(), index.rows.end(), [](const IndexRow& a, const IndexRow& b) { return a.id < b.id; });
    const std::string text = index_json_text(index);
    // An archive with no files (or none of the type asked for) still gets its index.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
    return write_file_into_place(dir / kIndexFileName,
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                 Overwrite::Replace);
}

Result<Index, std::string> read_index(const std::filesystem::path& file) {
    const std::string where = file.string() + ": ";
    std::ifstream in(file, std::ios::binary);
    if (!in) return unexpected(where + "cannot be read");
    json doc = json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
    if (in.bad()) return unexpected(where + "cannot be read");
    if (doc.is_discarded()) return unexpected(where + "is not valid JSON");
    if (!doc.is_object()) return unexpected(where + "must hold an object with 'header' and 'entries'");
    const auto h = doc.find("header");
    if (h == doc.end()) return unexpected(where + "'header' is missing");
    auto header = header_from(*h);
    if (!header) return unexpected(where + header.error());

    Index index;
    index.header = *header;
    const auto entries = doc.find("entries");
    if (entries == doc.end() || !entries->is_array()) return unexpected(where + "'entries' must be an array");
    index.rows.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto row = row_from((*entries)[i]);
        if (!row) return unexpected(where + "entries[" + std::to_string(i) + "]: " + row.error());
        index.rows.push_back(std::move(*row));
    }
    std::sort(index.rows.begin(), index.rows.end(), [](const IndexRow& a, const IndexRow& b) { return a.id < b.id; });
    const auto dup = std::adjacent_find(index.rows.begin(), index.rows.end(),
                                        [](const IndexRow& a, const IndexRow& b) { return a.id == b.id; });
    if (dup != index.rows.end()) return unexpected(where + "the id " + hex_id(dup->id) + " is listed twice");
    return index;
}

}  // namespace brenvold_dat::cli
