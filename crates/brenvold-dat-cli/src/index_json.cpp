// Writing and reading DIR/index.json.
#include "index_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "json_writer.hpp"
#include "output_file.hpp"
#include "sha256.hpp"

namespace brenvold_dat::cli {

namespace {

using nlohmann::json;

// A 32-bit unsigned member of `object`, or the message saying what is wrong with it.
Result<std::uint32_t, std::string> u32_member(const json& object, const char* name) {
    // The message carries no position of its own; the callers put "header: " or the row's place in
    // front of it.
    const auto it = object.find(name);
    if (it == object.end()) return unexpected(std::string("'") + name + "' is missing");
    // The parser keeps a number as unsigned only when it has no sign, fraction or exponent, so -1
    // and 1.0 fail the first test. The range is compared in 64 bits: 4294967296 narrowed first
    // would pass as 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
        return unexpected(std::string("'") + name + "' must be an integer from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Driven by the kHeaderFields table, whose entries hold a pointer to the member they fill. The
// entry without such a pointer is the byte array, which is read separately after the loop.
Result<DatHeader, std::string> header_from(const json& h) {
    if (!h.is_object()) return unexpected(std::string("'header' must be an object"));
    DatHeader header;
    for (const HeaderField& f : kHeaderFields) {
        if (!f.u32) continue;  // version_string, below
        auto v = u32_member(h, f.name);
        if (!v) return unexpected("header: " + v.error());
        header.*f.u32 = *v;
    }
    const auto vs = h.find("version_string");
    // The size must match exactly, since the loop below indexes the JSON array by the positions of
    // the header's own array.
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

// Requires the four numbers, takes 'compressed' if present, and ignores any other member, 'length'
// and 'sha256' included. The error text leaves out which row it was; read_index_document() adds
// that.
Result<IndexRow, std::string> row_from(const json& e) {
    if (!e.is_object()) return unexpected(std::string("must be an object"));
    IndexRow row;
    for (auto [name, field] : {std::pair{"id", &IndexRow::id}, std::pair{"bit_flags", &IndexRow::bit_flags},
                               std::pair{"timestamp", &IndexRow::timestamp}, std::pair{"version", &IndexRow::version}}) {
        auto v = u32_member(e, name);
        if (!v) return unexpected(v.error());
        row.*field = *v;
    }
    // When given, 'compressed' decides bit 0 and the other bits stay: bit_flags 2 with true
    // becomes 3, and 3 with false becomes 2. Without it bit_flags stands as read.
    if (const auto c = e.find("compressed"); c != e.end()) {
        if (!c->is_boolean()) return unexpected(std::string("'compressed' must be true or false"));
        row.bit_flags = (row.bit_flags & ~1u) | (c->get<bool>() ? 1u : 0u);
    }
    return row;
}

}  // namespace

namespace {

// Rows held before a sorted run goes to the temporary file. This also bounds the last run, which
// is merged straight from memory.
constexpr std::size_t kRowsInMemory = std::size_t{1} << 16;
constexpr std::size_t kRowsPerRead = 1024;  // rows read back at a time from each spilled run

// Creates an unnamed file in `dir` (or, where the file system has no unnamed files, a named one
// removed at once). -1 with errno set on failure.
int unnamed_file(const std::filesystem::path& dir) {
    // The file is written by spill() and read back in the merge, hence O_RDWR.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only the errors that mean unnamed files are not supported lead to the named fallback.
    // Others, such as a directory without write permission, go back to the caller with errno
    // intact.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = (dir / ".index-rows-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    // mkostemp has replaced the X's in `name`, so this removes the file just made. The open
    // descriptor keeps its data alive until it is closed.
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// Reads at an explicit offset with pread, which leaves the descriptor's own position alone;
// spill() relies on that position to append.
bool read_all_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // An early end of file sets no errno, and the callers print strerror(errno), so a
            // value is supplied here.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

// The full capacity is taken up front so that push_back() in add(), which is noexcept, has room up
// to the spill threshold. The clear() in spill() keeps that capacity.
IndexRows::IndexRows(std::filesystem::path spill_dir) : spill_dir_(std::move(spill_dir)) {
    rows_.reserve(kRowsInMemory);
}

IndexRows::~IndexRows() {
    // The temporary file has no name left by now, so closing its last descriptor also frees its
    // space.
    if (spill_fd_ >= 0) ::close(spill_fd_);
}

// May be called from several threads. The digest is computed before the lock is taken, so that
// hashing runs in parallel and only the bookkeeping is serialized. An error cannot be returned
// from here; it is kept in failure_ and for_each() reports it.
void IndexRows::add(const DatFileEntry& entry, std::span<const std::uint8_t> content) noexcept {
    const Row row{entry, content.size(), sha256(content)};
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) return;
    // Spilling happens before the push, so row 65,537 is the one that sends the first 65,536 to
    // the file. A failed spill leaves the vector full, which is why failure_ is tested again
    // before pushing.
    if (rows_.size() == kRowsInMemory) spill();
    if (!failure_) rows_.push_back(row);
}

// Needs mutex_ held by the caller. Rows go out as their raw bytes and come back the same way
// within this process, so Row must stay trivially copyable.
void IndexRows::spill() {
    if (spill_fd_ < 0) {
        spill_fd_ = unnamed_file(spill_dir_);
        if (spill_fd_ < 0) {
            failure_ = "cannot create a temporary file in " + spill_dir_.string() + ": " + std::strerror(errno);
            return;
        }
    }
    // The merge in for_each() works only if each run is in order of id by itself.
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.entry.id < b.entry.id; });
    if (!write_all(spill_fd_, {reinterpret_cast<const std::uint8_t*>(rows_.data()), rows_.size() * sizeof(Row)})) {
        failure_ = "cannot write a temporary file in " + spill_dir_.string() + ": " + std::strerror(errno);
        return;
    }
    // Runs are recorded in rows, not bytes: the first is {0, 65536}, the second {65536, 65536}. A
    // run is noted only after its write succeeded.
    runs_.push_back({spilled_, rows_.size()});
    spilled_ += rows_.size();
    rows_.clear();
}

// Calls `visit` in ascending order of id, whatever order the rows were added in. A visit that
// returns false ends the walk without an error, so the caller must remember why it stopped. The
// mutex stays locked throughout, so `visit` must not call add(). A merge takes the rows out of
// memory and therefore serves for one pass.
std::optional<std::string> IndexRows::for_each(const std::function<bool(const Row&)>& visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) return failure_;
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.entry.id < b.entry.id; });
    if (runs_.empty()) {
        for (const Row& row : rows_) {
            if (!visit(row)) break;
        }
        return std::nullopt;
    }
    // A merge of the spilled runs and the rows still in memory (the last run), a few rows of
    // each at a time.
    struct Cursor {
        std::vector<Row> rows;
        std::size_t at = 0;
        std::uint64_t next = 0, end = 0;  // rows of the run still in the file
    };
    // One cursor per spilled run and one for the rows in memory. For 200,000 rows that is three
    // runs in the file (196,608 rows) and 3,392 rows in memory, so four cursors.
    std::vector<Cursor> cursors(runs_.size() + 1);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        cursors[i].next = runs_[i].first;
        cursors[i].end = runs_[i].first + runs_[i].count;
    }
    // This last cursor keeps next == end == 0, so refill() never reads from the file for it.
    cursors.back().rows = std::move(rows_);
    rows_.clear();
    // Makes sure the cursor has a current row if its run has any left. False means a read error
    // only; an exhausted run returns true with `at` equal to rows.size(), which the callers test.
    // A full run of 65,536 rows takes 64 reads.
    auto refill = [&](Cursor& c) {
        if (c.at < c.rows.size() || c.next == c.end) return true;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRowsPerRead, c.end - c.next));
        c.rows.resize(n);
        c.at = 0;
        if (!read_all_at(spill_fd_, c.rows.data(), n * sizeof(Row), c.next * sizeof(Row))) return false;
        c.next += n;
        return true;
    };
    // The standard heap functions keep the largest element in front, so the comparison is reversed
    // to bring up the smallest id. It looks at the current row of both cursors, so an exhausted
    // cursor must not be in the heap.
    auto later = [&](std::size_t a, std::size_t b) {
        return cursors[a].rows[cursors[a].at].entry.id > cursors[b].rows[cursors[b].at].entry.id;
    };
    std::vector<std::size_t> heap;
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (!refill(cursors[i])) return "cannot read a temporary file in " + spill_dir_.string() + ": " + std::strerror(errno);
        if (cursors[i].at < cursors[i].rows.size()) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        // Moves the cursor with the smallest id to the back, outside the heap order, where it can
        // be advanced. It is then pushed in again under its new id, or dropped when its run is
        // used up.
        std::pop_heap(heap.begin(), heap.end(), later);
        Cursor& c = cursors[heap.back()];
        // The refill comes after the visit because it overwrites the buffer that the visited row
        // lies in.
        if (!visit(c.rows[c.at++])) break;
        if (!refill(c)) return "cannot read a temporary file in " + spill_dir_.string() + ": " + std::strerror(errno);
        if (c.at < c.rows.size()) {
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            heap.pop_back();
        }
    }
    return std::nullopt;
}

// Decides whether a checked file gets a row: nothing stored means none, while a file with some
// other fault is still listed by its content. Empty content alone does not exclude a file.
void IndexRows::add_checked(const DatFileEntry& entry, const StoredBytes& stored, const std::optional<FileFault>& fault,
                            std::span<const std::uint8_t> content) noexcept {
    // The check empties the content when it runs out of memory for it; that file gets no row.
    if (stored && !(fault && fault->kind == FileFaultKind::ReadError && content.empty())) add(entry, content);
}

// Streams the document, so the text in memory stays near one piece however many rows there are.
// The result is set both when the rows cannot be read back and when the sink refused a piece; in
// the second case the sink's owner has to hold the reason.
std::optional<std::string> write_index_text(const DatHeader& header, IndexRows& rows,
                                            const std::function<bool(std::string_view)>& sink) {
    // Handed over in pieces of about a mebibyte.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    bool failed = false;
    JsonWriter json;
    auto flush = [&] {
        const std::string piece = json.drain();
        failed = !sink(piece);
    };
    json.begin_object();
    json.key("header").begin_object();
    write_header_fields(json, header);
    json.end_object();
    json.key("entries").begin_array();
    // for_each() reports only its own read errors. A refused piece stops it through the visit's
    // result and shows up in `failed`, which is why that is tested separately below.
    if (auto read = rows.for_each([&](const IndexRows::Row& row) {
            json.begin_object(JsonWriter::Layout::Compact);
            const DatFileEntry& e = row.entry;
            // PlainIndexReader::read_row() expects these members in exactly this order. An index
            // with a changed order would still be read, but through the general reader, with the
            // whole document in memory.
            json.key("id").uint(e.id);
            json.key("bit_flags").uint(e.bit_flags);
            json.key("timestamp").uint(e.timestamp);
            json.key("version").uint(e.version);
            json.key("compressed").boolean(e.is_compressed());
            json.key("length").uint(row.length);
            json.key("sha256").string(hex_digest(row.digest));
            json.end_object();
            // Tested after a complete row, so a piece passes the limit by less than one row.
            if (json.text().size() >= kPiece) flush();
            return !failed;
        })) {
        return read;
    }
    // After a refusal the sink must not be called again, so the closing brackets and the last
    // piece are left out.
    if (!failed) {
        json.end_array();
        json.end_object();
        flush();
    }
    return failed ? std::optional<std::string>("") : std::nullopt;
}

// The output is committed only once the whole text has been written; the failures before that
// return without reaching commit().
std::optional<std::string> write_index(const DatDatabase& db, IndexRows& rows, const std::filesystem::path& dir) {
    // An archive with no files (or none of the type asked for) still gets its index.
    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
    const std::filesystem::path target = dir / kIndexFileName;
    auto out = OutputFile::create(target);
    if (!out) return out.error();
    std::optional<std::string> failure;
    auto written = write_index_text(db.header(), rows, [&](std::string_view piece) {
        if (write_all(out->fd(), {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()})) return true;
        failure = "cannot write " + target.string() + ": " + std::strerror(errno);
        return false;
    });
    // Tested before `written`, because a failed write sets both and only `failure` holds its
    // cause.
    if (failure) return failure;
    if (written) return written;
    return out->commit(Overwrite::Replace);
}

namespace {

// The whole of a file, in one read where its size allows.
bool read_text(const std::filesystem::path& file, std::string& text) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The size is only a hint. If it is unknown or zero, the buffer starts at one byte and doubles
    // as data arrives.
    const std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    bool ok = true;
    try {
        // One byte more than fstat says, so that the usual file ends in one read.
        text.resize(expected + 1);
        std::size_t size = 0;
        for (;;) {
            // There must be room before each read: a read of zero bytes returns 0 and would pass
            // for the end of the file. With a 100-byte file the buffer is 101 bytes, so the read
            // that finds the end still has one byte to offer and nothing grows.
            if (size == text.size()) text.resize(text.size() * 2);
            const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            size += static_cast<std::size_t>(n);
        }
        text.resize(size);
    } catch (const std::bad_alloc&) {
        // Caught here so that the descriptor is still closed; the caller sees an unreadable file.
        ok = false;
    }
    ::close(fd);
    return ok;
}

// The index in the form extract writes it: the header object, then an array of rows, each with
// the members id, bit_flags, timestamp, version, compressed, length and sha256 in that order, any
// whitespace between the tokens. It is read here a window at a time, without building a document
// (an index of a million rows is 150 MB of text); anything else (other orders, other members,
// escapes, a row longer than the window's lookahead, errors) is left to the general reader,
// which makes the same Index of what this one accepts.
class PlainIndexReader {
public:
    // The descriptor is borrowed: read_plain_index() opens and closes it.
    explicit PlainIndexReader(int fd) : fd_(fd) {}

    // False means either another form or a failure, without saying which, and `index` may then be
    // partly filled. The descriptor is consumed on the way, so a reader serves for one call.
    bool read(Index& index) {
        if (!fill(kHeaderRoom)) return false;
        if (!punct('{') || !key("header")) return false;
        // The header's members are numbers and one array of numbers: its text runs to the first
        // '}', and the general reader takes that small object.
        skip_space();
        // This pointer goes into the window, so fill() must not run before the parse below: it
        // moves the bytes.
        const char* header_start = p_;
        if (!punct('{')) return false;
        // A nested object or an escape ends the attempt. A '}' inside a string would cut the text
        // short, and the parse then fails, which leads to the general reader as well.
        while (p_ < end_ && *p_ != '}') {
            if (*p_ == '{' || *p_ == '\\') return false;
            ++p_;
        }
        if (p_ == end_) return false;
        ++p_;
        const json h = json::parse(header_start, p_, nullptr, false);
        if (h.is_discarded()) return false;
        auto header = header_from(h);
        if (!header) return false;
        index.header = *header;

        if (!punct(',') || !key("entries") || !punct('[')) return false;
        skip_space();
        // The empty array is taken apart from the loop, which demands a row first. That also makes
        // a comma before ']' fail.
        if (p_ < end_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                IndexRow row;
                // Refilling before each row lets read_row() run without checking for the window's
                // edge: what it misses is then really absent or longer than kRowRoom.
                if (!fill(kRowRoom) || !read_row(row)) return false;
                index.rows.push_back(std::move(row));
                skip_space();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                if (!punct(']')) return false;
                break;
            }
        }
        if (!fill(kRowRoom) || !punct('}')) return false;
        // Only whitespace may follow the closing brace, even across several windows. Success needs
        // both an empty window and the end of the file.
        for (;;) {
            skip_space();
            if (p_ != end_) return false;
            if (eof_) return true;
            if (!fill(kRowRoom)) return false;
        }
    }

private:
    // Must be at least as large as the two amounts below, since fill() cannot provide more than
    // one window.
    static constexpr std::size_t kWindow = std::size_t{1} << 20;
    static constexpr std::size_t kHeaderRoom = std::size_t{64} << 10;  // the header object fits
    static constexpr std::size_t kRowRoom = 4096;                        // a row fits

    // At least `room` bytes ahead of p_ in the window, or all that is left of the file.
    bool fill(std::size_t room) {
        // When it does read, it fills the whole window, not just `room`. With 3,000 bytes left and
        // 4,096 wanted, the 3,000 move to the front and up to 1,045,576 follow. Pointers into the
        // window taken earlier are no longer valid.
        if (static_cast<std::size_t>(end_ - p_) >= room || eof_) return true;
        const std::size_t kept = static_cast<std::size_t>(end_ - p_);
        if (window_.size() < kWindow) window_.resize(kWindow);
        // On the first call p_ is null, which memmove may not be given even for zero bytes. The
        // resize above happens only on that call, so it cannot leave p_ dangling while bytes are
        // kept.
        if (kept > 0) std::memmove(window_.data(), p_, kept);
        std::size_t size = kept;
        // Loops because a read may return less than asked for before the end of the file.
        while (size < window_.size()) {
            const ssize_t n = ::read(fd_, window_.data() + size, window_.size() - size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                eof_ = true;
                break;
            }
            size += static_cast<std::size_t>(n);
        }
        p_ = window_.data();
        end_ = window_.data() + size;
        return true;
    }

    // Must yield the same row as row_from() for the text it accepts. The length and digest are
    // checked for form only and not stored.
    bool read_row(IndexRow& row) {
        std::uint64_t v = 0;
        if (!punct('{')) return false;
        if (!key("id") || !number(v, 0xFFFFFFFFu)) return false;
        row.id = static_cast<std::uint32_t>(v);
        if (!punct(',') || !key("bit_flags") || !number(v, 0xFFFFFFFFu)) return false;
        row.bit_flags = static_cast<std::uint32_t>(v);
        if (!punct(',') || !key("timestamp") || !number(v, 0xFFFFFFFFu)) return false;
        row.timestamp = static_cast<std::uint32_t>(v);
        if (!punct(',') || !key("version") || !number(v, 0xFFFFFFFFu)) return false;
        row.version = static_cast<std::uint32_t>(v);
        bool compressed = false;
        if (!punct(',') || !key("compressed") || !boolean(compressed)) return false;
        row.bit_flags = (row.bit_flags & ~1u) | (compressed ? 1u : 0u);
        // Up to 19 digits: always within 64 bits, as the general reader needs to call it unsigned.
        if (!punct(',') || !key("length") || !number(v, std::numeric_limits<std::uint64_t>::max(), 19)) return false;
        if (!punct(',') || !key("sha256") || !plain_string()) return false;
        return punct('}');
    }

    void skip_space() noexcept {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }
    bool punct(char c) noexcept {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // "name" followed by ':'.
    bool key(std::string_view name) noexcept {
        skip_space();
        // The two extra bytes are the quotes: "id" needs four. The name is compared byte for byte,
        // so one spelled with escapes does not match.
        if (static_cast<std::size_t>(end_ - p_) < name.size() + 2 || *p_ != '"' ||
            std::string_view(p_ + 1, name.size()) != name || p_[name.size() + 1] != '"') {
            return false;
        }
        p_ += name.size() + 2;
        return punct(':');
    }
    // A JSON integer without sign, fraction or exponent, of at most `max_digits` digits and no
    // more than `max`.
    bool number(std::uint64_t& out, std::uint64_t max, int max_digits = 10) noexcept {
        skip_space();
        const char* start = p_;
        std::uint64_t v = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            // The limit is applied before the digit is added, so the sum cannot overflow: the
            // largest 19-digit number is below 2^64. The default of 10 digits fits 4294967295, and
            // `max` rejects larger ones.
            if (p_ - start == max_digits) return false;
            v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
            ++p_;
        }
        // Refuses a missing number, which includes one with a minus sign, and leading zeros: "0"
        // passes, "007" does not.
        if (p_ == start || (*start == '0' && p_ - start > 1) || v > max) return false;
        // Without this test 1.5 or 1e3 would be taken as 1 up to that character.
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        out = v;
        return true;
    }
    bool boolean(bool& out) noexcept {
        skip_space();
        // substr() shortens itself near the end of the window, so no length check is needed. Text
        // such as "truex" passes here and fails at the comma expected next.
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        if (rest.substr(0, 4) == "true") {
            out = true;
            p_ += 4;
            return true;
        }
        if (rest.substr(0, 5) == "false") {
            out = false;
            p_ += 5;
            return true;
        }
        return false;
    }
    // A string of printable ASCII without escapes.
    bool plain_string() noexcept {
        // Bytes from 0x80 up are refused, so that checking UTF-8 is left to the general reader.
        skip_space();
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20 || static_cast<unsigned char>(*p_) >= 0x7F) {
                return false;
            }
            ++p_;
        }
        if (p_ == end_) return false;
        ++p_;
        return true;
    }

    int fd_;
    // p_ and end_ point into this buffer, and the unread text is what lies between them.
    std::string window_;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    bool eof_ = false;
};

bool read_plain_index(const std::filesystem::path& file, Index& index) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    try {
        ok = PlainIndexReader(fd).read(index);
    } catch (const std::bad_alloc&) {
    }
    ::close(fd);
    // Rows accepted before the attempt failed are dropped, so the caller does not see half an
    // index.
    if (!ok) index = {};
    return ok;
}

// The index as any JSON document, with a message for whatever is wrong in it (its rows not yet
// sorted or checked for repeats).
Result<Index, std::string> read_index_document(const std::string& text, const std::string& where) {
    // Parsed without exceptions: bad text gives a discarded value, which is tested next.
    json doc = json::parse(text, nullptr, false);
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
        // The position counts from 0, so the first row is entries[0].
        if (!row) return unexpected(where + "entries[" + std::to_string(i) + "]: " + row.error());
        index.rows.push_back(std::move(*row));
    }
    return index;
}

}  // namespace

// Tries the windowed reader first. If that declines for whatever reason, the file is opened again
// and read from the start by the general reader, which supplies the error message.
Result<Index, std::string> read_index(const std::filesystem::path& file) {
    const std::string where = file.string() + ": ";
    Index index;
    if (!read_plain_index(file, index)) {
        std::string text;
        if (!read_text(file, text)) return unexpected(where + "cannot be read");
        auto full = read_index_document(text, where);
        if (!full) return unexpected(full.error());
        index = std::move(*full);
    }
    // Sorting serves both readers: rows come out in ascending order of id, and repeats end up side
    // by side. Ids 5, 3, 5 become 3, 5, 5, where comparing neighbours is enough to find the second
    // 5.
    std::sort(index.rows.begin(), index.rows.end(), [](const IndexRow& a, const IndexRow& b) { return a.id < b.id; });
    const auto dup = std::adjacent_find(index.rows.begin(), index.rows.end(),
                                        [](const IndexRow& a, const IndexRow& b) { return a.id == b.id; });
    if (dup != index.rows.end()) return unexpected(where + "the id " + hex_id(dup->id) + " is listed twice");
    return index;
}

}  // namespace brenvold_dat::cli
