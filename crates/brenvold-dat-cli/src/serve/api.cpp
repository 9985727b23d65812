// serve's API: routes, parameters and the documents behind them.
#include "serve/api.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <new>
#include <numeric>

#include "api_json.hpp"
#include "brenvold_dat/check.hpp"
#include "brenvold_dat/utils.hpp"
#include "checked_file.hpp"
#include "common.hpp"
#include "json_writer.hpp"
#include "record_json.hpp"
#include "survey_chart.hpp"
#include "survey_parts.hpp"

namespace brenvold_dat::cli {

namespace {

// A query parameter given once; nothing when absent. Given twice is a bad request, said by `error`.
std::optional<std::string> param(const ServeApi::Params& params, const std::string& name, std::optional<ApiReply>& error) {
    // A multimap keeps repeated keys side by side, so the range tells the three cases apart: empty
    // is absent, one element is the value, and a second element is refused instead of one being
    // picked silently.
    const auto [first, last] = params.equal_range(name);
    if (first == last) return std::nullopt;
    if (std::next(first) != last) {
        error = api_error(400, name + " given more than once");
        return std::nullopt;
    }
    return first->second;
}

// A decimal number in [lo, hi]; nothing on anything else.
std::optional<std::uint64_t> decimal_in(std::string_view text, std::uint64_t lo, std::uint64_t hi) {
    std::uint64_t v = 0;
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so longer text is turned
    // away before parsing.
    if (text.empty() || text.size() > 20) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is no digit and still reports success, so "12x"
    // is caught by comparing `end` with the end of the text. A sign or a leading space fails as
    // well, since v is unsigned and from_chars skips no blanks.
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

// A number parameter: `fallback` when absent, else a decimal in [lo, hi] (else `error` is set).
std::uint64_t number_param(const ServeApi::Params& params, const std::string& name, std::uint64_t fallback,
                           std::uint64_t lo, std::uint64_t hi, std::optional<ApiReply>& error) {
    const auto text = param(params, name, error);
    // An error already set by an earlier parameter also ends here, so a caller can read several
    // parameters in a row and test `error` once afterwards. The fallback returned with an error is
    // a placeholder and must not be used.
    if (error || !text) return fallback;
    const auto v = decimal_in(*text, lo, hi);
    if (!v) {
        error = api_error(400, name + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return fallback;
    }
    return *v;
}

// A flag parameter: absent or 0 is false, 1 is true.
bool flag_param(const ServeApi::Params& params, const std::string& name, std::optional<ApiReply>& error) {
    // Text such as "true" or "2" is an error, not false: the range 0 to 1 is checked by
    // number_param, which then returns the fallback 0.
    return number_param(params, name, 0, 0, 1, error) == 1;
}

ApiReply json_reply(std::string body) {
    ApiReply r;
    r.body = std::move(body);
    return r;
}

// The id of a path's last part (hexadecimal, as the tool reads ids), and its entry.
const DatFileEntry* find_entry(const ServedArchive& a, std::string_view id_text, ApiReply& error) {
    // Text that is no id gives 400, a well-formed id the archive lacks gives 404. `error` is
    // written just when the result is null, so callers return it as it stands. The quoted text is
    // cut to 32 characters to keep a long path out of the reply.
    const auto id = parse_id(id_text, false);
    if (!id) {
        error = api_error(400, "not a file id: '" + std::string(id_text.substr(0, 32)) + "' (hexadecimal, as 0x13000001)");
        return nullptr;
    }
    const DatFileEntry* e = a.db.find(*id);
    if (!e) error = api_error(404, about(a.name, DatError(DatError::NotFound{*id}).message()));
    return e;
}

}  // namespace

ApiReply api_error(int status, std::string_view message) {
    JsonWriter json;
    json.begin_object(JsonWriter::Layout::Compact).key("error").string(message).end_object();
    ApiReply r;
    r.status = status;
    r.body = std::move(json).take();  // ends with its line feed
    return r;
}

// What the const request methods share between threads. `mutex` guards by_size, `work` guards
// surveys and diffs, and sliced_mutex guards sliced. The verify counters are atomics, so that
// progress can be read while verify_mutex is held. Results are handed out as shared pointers or
// copies, so a reply does not depend on a lock once it has them.
struct ServeApi::Cache {
    std::mutex mutex;
    std::vector<std::shared_ptr<const VertexModulationSurvey>> surveys;  // per archive
    std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> by_size;  // entry indexes by (size, id)
    // Keyed by the ordered pair of archive indexes, so (0, 1) and (1, 0) are separate diffs. The
    // value is the status and the body; an empty body means not worked out yet.
    std::map<std::pair<std::size_t, std::size_t>, std::pair<int, std::string>> diffs;
    std::mutex work;          // the survey and the diff, each worked out once
    std::mutex verify_mutex;  // one verify at a time: it reads the whole archive on every core
    // The verify running, if any: its archive and the files checked so far.
    std::atomic<bool> verifying{false};
    // This and the count below describe the current verify just while `verifying` is true;
    // afterwards they keep their last values.
    std::atomic<std::size_t> verifying_archive{0};
    std::atomic<std::uint64_t> verified_files{0};

    // The files last read for slices (the page's hex view asks for one page at a time), so that
    // paging through a file does not read and decompress it whole for every page: the newest
    // first, at most kSlicedFiles of them and kSlicedBytes together.
    struct SlicedFile {
        // Compared by address, which works because archives_ is not changed after the constructor.
        const ServedArchive* archive;
        std::uint32_t id;
        // Part of the key: the stored form and the other form of one file are kept as separate
        // items.
        bool stored;
        // Shared, so a reply still copying from the bytes keeps them alive when another thread
        // pushes the item out.
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    };
    static constexpr std::size_t kSlicedFiles = 4;
    static constexpr std::size_t kSlicedBytes = 256u << 20;
    std::mutex sliced_mutex;
    std::vector<SlicedFile> sliced;

    // A hit moves to the front, which makes the vector's order the order of last use: with A, B, C
    // kept, a hit on C leaves C, A, B. Null means the caller must read the file itself and offer
    // it to keep_sliced_file.
    std::shared_ptr<const std::vector<std::uint8_t>> sliced_file(const ServedArchive* a, std::uint32_t id, bool stored) {
        std::lock_guard<std::mutex> lock(sliced_mutex);
        for (auto it = sliced.begin(); it != sliced.end(); ++it) {
            if (it->archive == a && it->id == id && it->stored == stored) {
                std::rotate(sliced.begin(), it, it + 1);
                return sliced.front().bytes;
            }
        }
        return nullptr;
    }
    void keep_sliced_file(const ServedArchive* a, std::uint32_t id, bool stored,
                          std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
        // A file over the whole budget would go to the front and make the loop below stop at zero,
        // emptying the cache for nothing.
        if (bytes->size() > kSlicedBytes) return;
        std::lock_guard<std::mutex> lock(sliced_mutex);
        // Two requests can miss on the same file at once and both read it, as no lock is held
        // during the read. Removing the earlier copy keeps one item per key.
        std::erase_if(sliced, [&](const SlicedFile& f) { return f.archive == a && f.id == id && f.stored == stored; });
        sliced.insert(sliced.begin(), SlicedFile{a, id, stored, std::move(bytes)});
        std::size_t total = 0, kept = 0;
        // Counts how many items from the front fit both limits, stopping at the first that does
        // not; that one and all older ones go. Three files of 100 MiB leave two, since 300 exceeds
        // 256.
        while (kept < sliced.size() && kept < kSlicedFiles && total + sliced[kept].bytes->size() <= kSlicedBytes) {
            total += sliced[kept++].bytes->size();
        }
        sliced.resize(kept);
    }
};

// Both vectors get one empty slot per archive here, so later code can index them by archive number
// and take a null pointer as "not worked out yet".
ServeApi::ServeApi(std::vector<ServedArchive> archives) : archives_(std::move(archives)), cache_(std::make_unique<Cache>()) {
    cache_->surveys.resize(archives_.size());
    cache_->by_size.resize(archives_.size());
}

// Defined here and not in the header because unique_ptr needs the complete Cache to delete it.
ServeApi::~ServeApi() = default;

// Without the parameter the first archive is meant. The upper bound is size() - 1, so there must
// be at least one archive. Callers get the index back by subtracting archives_.data() from the
// pointer.
const ServedArchive* ServeApi::archive_of(const Params& params, ApiReply& error) const {
    std::optional<ApiReply> bad;
    const std::uint64_t n = number_param(params, "archive", 0, 0, archives_.size() - 1, bad);
    if (bad) {
        error = *bad;
        return nullptr;
    }
    return &archives_[n];
}

ApiReply ServeApi::get(std::string_view path, const Params& params) const {
    try {
        // The prefixes end in a slash, so what follows them is the id text alone, and a bare
        // "/api/files" falls through to the 404.
        constexpr std::string_view files = "/api/files/", records = "/api/records/", entry_path = "/api/entry/";
        if (path == "/api/archives") return archives();
        if (path == "/api/info") return info(params);
        if (path == "/api/entries") return entries(params);
        if (path.starts_with(entry_path)) return entry(path.substr(entry_path.size()), params);
        if (path.starts_with(files)) return file(path.substr(files.size()), params);
        if (path.starts_with(records)) return record(path.substr(records.size()), params);
        if (path == "/api/survey") return survey(params, SurveyForm::Json);
        if (path == "/api/survey.svg") return survey(params, SurveyForm::Svg);
        if (path == "/api/survey.txt") return survey(params, SurveyForm::Text);
        if (path == "/api/verify") return verify(params);
        if (path == "/api/verify/progress") return verify_progress(params);
        if (path == "/api/diff") return diff(params);
        return api_error(404, "no such API path: " + std::string(path.substr(0, 64)));
    } catch (const std::bad_alloc&) {
        // Running out of memory fails this one request and leaves the server to answer others.
        // Other exceptions pass on to the caller.
        return api_error(503, "out of memory");
    }
}

ApiReply ServeApi::archives() const {
    JsonWriter json;
    json.begin_object().key("archives").begin_array();
    for (const ServedArchive& a : archives_) json.string(a.name);
    json.end_array().end_object();
    return json_reply(std::move(json).take());
}

ApiReply ServeApi::info(const Params& params) const {
    ApiReply error;
    const ServedArchive* a = archive_of(params, error);
    if (!a) return error;
    return json_reply(info_json(a->name, a->db));
}

ApiReply ServeApi::entries(const Params& params) const {
    ApiReply error;
    const ServedArchive* a = archive_of(params, error);
    if (!a) return error;
    std::optional<ApiReply> bad;
    const std::uint64_t offset = number_param(params, "offset", 0, 0, UINT32_MAX, bad);
    const std::uint64_t limit = number_param(params, "limit", kDefaultPageRows, 1, kMaxPageRows, bad);
    const auto type_text = param(params, "type", bad);
    const auto prefix = param(params, "prefix", bad);
    const auto sort = param(params, "sort", bad);
    const auto order = param(params, "order", bad);
    // One test covers the six reads above. It has to come before any of their values is used,
    // since a failed read leaves a fallback or nothing behind.
    if (bad) return *bad;
    if (sort && *sort != "id" && *sort != "size") return api_error(400, "sort must be id or size");
    if (order && *order != "asc" && *order != "desc") return api_error(400, "order must be asc or desc");
    std::optional<std::uint8_t> type;
    // An empty type, as in "type=", means no filter, and so does an empty prefix below. An empty
    // sort or order is refused above.
    if (type_text && !type_text->empty()) {
        type = parse_type(*type_text);
        if (!type) return api_error(400, "type must be a file type in hexadecimal, as 13 or 0x13");
    }

    // The ids the filters leave are one stretch of the id order: a type is the top byte, and a
    // prefix of k hexadecimal digits fixes the top 4k bits.
    std::uint64_t lo = 0, hi = 0xFFFFFFFFull;
    if (type) {
        // Type 13 gives the ids 0x13000000 to 0x13FFFFFF.
        lo = std::uint64_t{*type} << 24;
        hi = lo | 0xFFFFFF;
    }
    if (prefix && !prefix->empty()) {
        std::string digits = *prefix;
        if (digits.starts_with("0x") || digits.starts_with("0X")) digits.erase(0, 2);
        // The length is tested first, so that more than 8 digits never reach hex_digits; a bare
        // "0x" is refused on the next line.
        const auto p = digits.size() <= 8 ? hex_digits(digits, digits.size()) : std::nullopt;
        if (!p || digits.empty()) return api_error(400, "prefix must be 1 to 8 hexadecimal digits");
        // The bits left free below the prefix. For "130" the shift is 20, so the ids run from
        // 0x13000000 to 0x130FFFFF; all 8 digits give shift 0 and a single id.
        const unsigned shift = 4 * static_cast<unsigned>(8 - digits.size());
        // Type and prefix are intersected. Type 13 with prefix 14 gives lo 0x14000000 above hi
        // 0x13FFFFFF, which is an empty stretch and not an error.
        lo = std::max<std::uint64_t>(lo, std::uint64_t{*p} << shift);
        hi = std::min<std::uint64_t>(hi, (std::uint64_t{*p} << shift) | ((std::uint64_t{1} << shift) - 1));
    }
    const std::span<const DatFileEntry> all = a->db.entries();
    // Both binary searches rely on entries() being sorted by id.
    const auto first = std::lower_bound(all.begin(), all.end(), lo, [](const DatFileEntry& e, std::uint64_t v) { return e.id < v; });
    const auto last = lo > hi ? first : std::upper_bound(first, all.end(), hi, [](std::uint64_t v, const DatFileEntry& e) { return v < e.id; });
    const std::size_t begin = static_cast<std::size_t>(first - all.begin());
    const std::size_t end = static_cast<std::size_t>(last - all.begin());
    const std::size_t total = end - begin;
    const bool descending = order && *order == "desc";

    // The page's entries, by index into `all`.
    std::vector<std::size_t> page;
    // Clamping to total keeps the subtraction on the next line from wrapping. An offset past the
    // end thus gives an empty page that still reports the total.
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset, total));
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, total - skip));
    page.reserve(count);
    if (!sort || *sort == "id") {
        // For the stretch 10 to 15 (end excluded), skip 1 and count 3, ascending yields 11, 12, 13
        // and descending 13, 12, 11.
        for (std::size_t i = 0; i < count; ++i) page.push_back(descending ? end - 1 - skip - i : begin + skip + i);
    } else {
        std::shared_ptr<const std::vector<std::uint32_t>> by_size;
        {
            const std::size_t index = static_cast<std::size_t>(a - archives_.data());
            // Held while the order is built, so a second request for it waits and then finds it
            // ready.
            std::lock_guard lock(cache_->mutex);
            if (!cache_->by_size[index]) {
                auto v = std::make_shared<std::vector<std::uint32_t>>(all.size());
                std::iota(v->begin(), v->end(), 0u);
                // The indexes start in id order and the sort is stable, so entries of equal size
                // stay ordered by id.
                std::stable_sort(v->begin(), v->end(), [&](std::uint32_t x, std::uint32_t y) { return all[x].size < all[y].size; });
                cache_->by_size[index] = std::move(v);
            }
            // Copying the pointer lets the walk below run without the lock.
            by_size = cache_->by_size[index];
        }
        // Walk the size order from the chosen end, keeping the stretch's entries.
        std::size_t seen = 0;
        // Returns whether to go on. The size order covers the whole archive, so entries outside
        // the stretch are passed over without counting towards skip, and the walk ends as soon as
        // the page is full.
        auto visit = [&](std::uint32_t i) {
            if (i < begin || i >= end) return true;
            if (seen++ >= skip) page.push_back(i);
            return page.size() < count;
        };
        // A count of zero means nothing is left after skip, so there is no need to walk.
        if (count > 0) {
            if (descending) {
                // Walking backwards reverses ties too: among equal sizes the highest id comes
                // first.
                for (auto it = by_size->rbegin(); it != by_size->rend() && visit(*it); ++it) {}
            } else {
                for (auto it = by_size->begin(); it != by_size->end() && visit(*it); ++it) {}
            }
        }
    }

    JsonWriter json;
    json.begin_object();
    // The number of entries the filters leave, not the rows on this page, so that a client can
    // work out further pages.
    json.key("total").uint(total);
    json.key("offset").uint(offset);
    json.key("limit").uint(limit);
    json.key("entries").begin_array();
    for (std::size_t i : page) {
        const DatFileEntry& e = all[i];
        write_entry_json(json, e, true, listed_length(a->db, e));
    }
    json.end_array();
    json.end_object();
    return json_reply(std::move(json).take());
}

ApiReply ServeApi::entry(std::string_view id_text, const Params& params) const {
    ApiReply error;
    const ServedArchive* a = archive_of(params, error);
    if (!a) return error;
    const DatFileEntry* e = find_entry(*a, id_text, error);
    if (!e) return error;
    // A fault is part of a normal 200 answer here, as the entry can still be described; file and
    // record answer 422 for one.
    const auto fault = check_file(a->db, *e);
    JsonWriter json;
    json.begin_object();
    json.key("entry");
    write_entry_json(json, *e, true, listed_length(a->db, *e));
    json.key("type").uint(file_type_of(e->id));
    json.key("decodes").boolean(has_record_decoder(file_type_of(e->id)));
    json.key("fault");
    if (fault) {
        json.begin_object(JsonWriter::Layout::Compact);
        json.key("kind").string(fault_kind_name(fault->kind));
        json.key("message").string(fault_message(a->name, *fault));
        json.end_object();
    } else {
        json.null();
    }
    json.end_object();
    return json_reply(std::move(json).take());
}

ApiReply ServeApi::file(std::string_view id_text, const Params& params) const {
    ApiReply error;
    const ServedArchive* a = archive_of(params, error);
    if (!a) return error;
    std::optional<ApiReply> bad;
    const bool stored = flag_param(params, "stored", bad);
    const bool download = flag_param(params, "download", bad);
    const std::uint64_t offset = number_param(params, "offset", 0, 0, UINT32_MAX, bad);
    // The presence of either parameter makes it a slice, whatever its value: "offset=0" alone
    // returns at most kMaxSliceBytes, while neither returns the whole file.
    const bool sliced = params.count("length") > 0 || params.count("offset") > 0;
    const std::uint64_t length = number_param(params, "length", kMaxSliceBytes, 0, kMaxSliceBytes, bad);
    if (bad) return *bad;
    const DatFileEntry* e = find_entry(*a, id_text, error);
    if (!e) return error;
    // A slice comes from a file read whole and checked, kept for the next slices of it.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes = sliced ? cache_->sliced_file(a, e->id, stored) : nullptr;
    if (!bytes) {
        CheckedRead read = read_checked(a->db, *e, stored);
        if (read.fault) return api_error(422, fault_message(a->name, *read.fault));
        bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(read.bytes));
        if (sliced) cache_->keep_sliced_file(a, e->id, stored, bytes);
    }
    ApiReply r;
    r.content_type = "application/octet-stream";
    // The full size of the file, also for a slice, where the body's own length does not tell it.
    r.headers.emplace_back("X-Content-Length", std::to_string(bytes->size()));
    if (download) {
        // Built from the entry's id and not from the request's text, so nothing the client sent
        // gets into the header.
        const std::string name = hex_id(e->id).substr(2) + (stored ? ".stored" : "") + ".bin";
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    // Offset and length are cut to the file: of 1000 bytes, offset 900 and length 200 give the
    // last 100, and offset 5000 gives an empty body with status 200.
    const std::size_t from = sliced ? static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes->size())) : 0;
    const std::size_t n = sliced ? static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes->size() - from)) : bytes->size();
    r.body.assign(reinterpret_cast<const char*>(bytes->data()) + from, n);
    return r;
}

ApiReply ServeApi::record(std::string_view id_text, const Params& params) const {
    ApiReply error;
    const ServedArchive* a = archive_of(params, error);
    if (!a) return error;
    const DatFileEntry* e = find_entry(*a, id_text, error);
    if (!e) return error;
    const std::uint8_t type = file_type_of(e->id);
    // Asked before decoding, so a type without a decoder is a 404, while a file that fails to
    // decode is a 422.
    if (!has_record_decoder(type)) return api_error(404, about(a->name, e->id, "no decoder for file type " + hex_type(type)));
    RecordJson json = record_json(a->db, *e);
    if (json.fault) return api_error(422, fault_message(a->name, *json.fault));
    return json_reply(std::move(json.text));
}

ApiReply ServeApi::survey(const Params& params, SurveyForm form) const {
    ApiReply error;
    const ServedArchive* a = archive_of(params, error);
    if (!a) return error;
    const std::size_t index = static_cast<std::size_t>(a - archives_.data());
    std::shared_ptr<const VertexModulationSurvey> s;
    {
        // Worked out once: the archive does not change while it is served.
        std::lock_guard lock(cache_->work);
        if (!cache_->surveys[index]) {
            SurveyParts parts = survey_parts(a->db, a->name, default_jobs(), true);
            cache_->surveys[index] =
                std::make_shared<const VertexModulationSurvey>(merge_survey_parts(parts, [](const std::string&) {}));
        }
        // The three forms share this one result; the formatting below runs after the lock is
        // released, so it does not hold up others.
        s = cache_->surveys[index];
    }
    ApiReply r;
    switch (form) {
        case SurveyForm::Json: return json_reply(survey_json(*s));
        case SurveyForm::Svg:
            r.content_type = "image/svg+xml";
            r.body = survey_svg(*s, a->name);
            return r;
        case SurveyForm::Text:
            r.content_type = "text/plain; charset=utf-8";
            r.body = s->report();
            return r;
    }
    return r;
}

ApiReply ServeApi::verify(const Params& params) const {
    ApiReply error;
    const ServedArchive* a = archive_of(params, error);
    if (!a) return error;
    // A second verify waits here for the first and then runs in full, as results are not kept.
    std::lock_guard lock(cache_->verify_mutex);
    // Count and archive are set before the flag, so that a progress request that sees the flag
    // does not find the values of an earlier run.
    cache_->verified_files.store(0);
    cache_->verifying_archive.store(static_cast<std::size_t>(a - archives_.data()));
    cache_->verifying.store(true);
    auto v = verify_archive(a->db, default_jobs(), [&](const DatFileEntry&) {
        // Relaxed is enough: the count is for display and no other data depends on its order.
        cache_->verified_files.fetch_add(1, std::memory_order_relaxed);
    });
    cache_->verifying.store(false);
    // A verify that could not be carried out is a 500; faults it found in files belong to the
    // normal reply.
    if (!v) return api_error(500, about(a->name, v.error().message()));
    return json_reply(verify_json(a->db.entries().size(), v->findings, v->faults));
}

// How far the verify of an archive has come: {"running": …, "checked": files, "total": files}.
ApiReply ServeApi::verify_progress(const Params& params) const {
    ApiReply error;
    const ServedArchive* a = archive_of(params, error);
    if (!a) return error;
    // A verify of another archive counts as not running for this one. No lock is taken, since
    // verify holds its mutex until it is done and progress would have to wait for it.
    const bool running =
        cache_->verifying.load() && cache_->verifying_archive.load() == static_cast<std::size_t>(a - archives_.data());
    JsonWriter json;
    json.begin_object(JsonWriter::Layout::Compact);
    json.key("running").boolean(running);
    json.key("checked").uint(running ? cache_->verified_files.load(std::memory_order_relaxed) : 0);
    json.key("total").uint(a->db.entries().size());
    json.end_object();
    return json_reply(std::move(json).take());
}

ApiReply ServeApi::diff(const Params& params) const {
    if (archives_.size() < 2) return api_error(400, "diff needs two archives: serve A.dat B.dat");
    std::optional<ApiReply> bad;
    const std::uint64_t ia = number_param(params, "a", 0, 0, archives_.size() - 1, bad);
    const std::uint64_t ib = number_param(params, "b", 1, 0, archives_.size() - 1, bad);
    if (bad) return *bad;
    const ServedArchive& a = archives_[ia];
    const ServedArchive& b = archives_[ib];
    std::lock_guard lock(cache_->work);
    // Creates an empty pair on first use. The lock stays held to the end of the method, so `kept`
    // can be filled and copied without another thread touching it.
    auto& kept = cache_->diffs[{ia, ib}];
    if (kept.second.empty()) {
        std::string errors;
        // Each error line replaces the one before, so the last one becomes the message.
        auto result = diff_json(a.db, b.db, a.name, b.name, false, [&](const std::string& line) { errors = line; });
        // A failure is kept like a result, so asking again returns the same 422 without comparing
        // again.
        kept = result ? std::pair{200, std::move(result->text)} : std::pair{422, api_error(422, errors).body};
    }
    ApiReply r;
    r.status = kept.first;
    r.body = kept.second;
    return r;
}

}  // namespace brenvold_dat::cli
