// The archive handle: header, directory walk, block chains and retrieval by id.
#include "brenvold_dat/lib.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

namespace brenvold_dat {

namespace {

constexpr const char* kHeaderFields[] = {
    "magic", "block_size", "file_size", "dataset", "subset", "free_head", "free_tail", "free_count",
    "root_offset", "new_lru", "old_lru", "use_lru", "master_map_id", "engine_version", "game_version",
};

std::string hex32(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Reads up to buf.size() bytes at `offset`, fewer when the file ends first.
Result<std::size_t, IoError> read_at_most(const DatFile& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
    if (auto m = file.mapped(); !m.empty()) {
        const std::size_t n = offset < m.size() ? std::min<std::uint64_t>(buf.size(), m.size() - offset) : 0;
        std::memcpy(buf.data(), m.data() + offset, n);
        return n;
    }
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::pread(file.fd(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(IoError::from_errno(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

DatError out_of_memory(std::uint64_t bytes) {
    return IoError::custom(IoErrorKind::OutOfMemory, "cannot allocate " + std::to_string(bytes) + " bytes");
}

}  // namespace

// ---- header ----

Result<DatHeader, ReadError> DatHeader::unpack(RecordCursor& reader) {
    DatHeader h;
    std::uint32_t* fields[] = {
        &h.magic, &h.block_size, &h.file_size, &h.dataset, &h.subset, &h.free_head, &h.free_tail,
        &h.free_count, &h.root_offset, &h.new_lru, &h.old_lru, &h.use_lru, &h.master_map_id,
        &h.engine_version, &h.game_version,
    };
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        BRENVOLD_TRY(*fields[i], read_field_u32(reader, kHeaderFields[i], "DatHeader"));
    }
    BRENVOLD_TRY(auto version, read_field_bytes(reader, 16, "version_string", "DatHeader"));
    std::copy(version.begin(), version.end(), h.version_string.begin());
    BRENVOLD_TRY(h.version_minor, read_field_u32(reader, "version_minor", "DatHeader"));
    return h;
}

std::array<std::uint8_t, kHeaderSize> DatHeader::pack() const {
    std::array<std::uint8_t, kHeaderSize> out{};
    const std::uint32_t fields[] = {
        magic, block_size, file_size, dataset, subset, free_head, free_tail, free_count,
        root_offset, new_lru, old_lru, use_lru, master_map_id, engine_version, game_version,
    };
    std::memcpy(out.data(), fields, sizeof fields);
    std::memcpy(out.data() + 60, version_string.data(), 16);
    std::memcpy(out.data() + 76, &version_minor, 4);
    return out;
}

Result<DatFileEntry, ReadError> DatFileEntry::unpack(RecordCursor& reader) {
    DatFileEntry e;
    BRENVOLD_TRY(e.bit_flags, read_field_u32(reader, "bit_flags", "DatFileEntry"));
    BRENVOLD_TRY(e.id, read_field_u32(reader, "id", "DatFileEntry"));
    BRENVOLD_TRY(e.offset, read_field_u32(reader, "offset", "DatFileEntry"));
    BRENVOLD_TRY(e.size, read_field_u32(reader, "size", "DatFileEntry"));
    BRENVOLD_TRY(e.timestamp, read_field_u32(reader, "timestamp", "DatFileEntry"));
    BRENVOLD_TRY(e.version, read_field_u32(reader, "version", "DatFileEntry"));
    return e;
}

// ---- open ----

Result<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path, OpenOptions options) {
    auto file = DatFile::open_read_only(path, options.io_mode == IoMode::Mmap);
    if (!file) return unexpected(DatError(DatError::PathError{path, std::move(file).error()}));

    // The header is read as far as the file goes; a short file then fails at the first field
    // that lies beyond its end, with that field's context.
    std::array<std::uint8_t, kHeaderSize> raw{};
    auto got = read_at_most(*file, raw, kHeaderOffset);
    if (!got) {
        // An operating-system error (a directory, an I/O failure) fails the first field.
        return unexpected(DatError(
            ReadError::with_field_context(ReadError{std::move(got).error(), std::nullopt}, "magic", "DatHeader")));
    }
    RecordCursor cursor(std::span<const std::uint8_t>(raw.data(), *got));
    auto header = DatHeader::unpack(cursor);
    if (!header) return unexpected(DatError(std::move(header).error()));

    DatDatabase db(*header, std::move(file).value());
    BRENVOLD_TRY_VOID(db.read_directory());
    return db;
}

// ---- block chains ----

namespace {

// Per-call reads go through a window of this size: when a chain's blocks follow one another in
// the file, one positional read covers many blocks (their links and payloads) instead of two
// reads per block.
constexpr std::size_t kWindowSize = 256 * 1024;
// The directory walk reads a node's children through one window when they lie this close.
constexpr std::size_t kWalkWindowSize = 1024 * 1024;
// A scan over every file reads ahead this far, and keeps this much behind the block it needs:
// the blocks of a chain that is not consecutive usually lie near its first block.
constexpr std::size_t kScanWindowSize = 4 * 1024 * 1024;
constexpr std::size_t kScanLookBehind = 128 * 1024;
// A scan sorts files by their first block at this granularity (64 KiB).
constexpr unsigned kScanBucketShift = 16;

// A copy of `length` archive bytes from `start`, in a buffer of `capacity` bytes.
struct Window {
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
    std::uint64_t start = 0;
    std::size_t length = 0;

    const std::uint8_t* find(std::uint64_t at, std::size_t n) const noexcept {
        if (at < start) return nullptr;
        const std::uint64_t rel = at - start;
        if (rel > length || n > length - rel) return nullptr;
        return bytes + rel;
    }
};

thread_local std::unique_ptr<std::uint8_t[]> tls_window_bytes;

// Where the bytes of chains come from: the mapping, or positional reads through a main window
// and, during a scan, a side window for blocks that lie away from the main one. Nothing is
// cached beyond the reader's own life.
class ChainReader {
public:
    ChainReader(const DatFile& file, Window main, Window side = {}, std::uint64_t look_behind = 0) noexcept
        : file_(file),
          mapped_(file.mapped()),
          main_(main),
          side_(side),
          look_behind_(look_behind),
          direct_above_((side.capacity ? std::min(main.capacity, side.capacity) : main.capacity) / 2) {}

    std::uint64_t file_length() const noexcept { return file_.length(); }
    // Window refills so far: a chain that keeps missing reads ahead less and less.
    std::uint64_t refills() const noexcept { return refills_; }

    // n bytes at `at` without any read, or nullptr.
    const std::uint8_t* peek(std::uint64_t at, std::size_t n) const noexcept {
        if (!mapped_.empty()) {
            return at <= mapped_.size() && n <= mapped_.size() - at ? mapped_.data() + at : nullptr;
        }
        if (const std::uint8_t* p = main_.find(at, n)) return p;
        return side_.find(at, n);
    }

    // n bytes (at most half of the smaller window) at `at`, reading ahead up to `want` bytes when they are
    // not at hand. `chain_start`: the first block of a chain, which may move a scan's main window.
    Result<const std::uint8_t*, DatError> view(std::uint64_t at, std::size_t n, std::uint64_t want, bool chain_start) {
        if (const std::uint8_t* p = peek(at, n)) return p;
        if (!mapped_.empty()) return unexpected(DatError(IoError::fill_whole_buffer()));
        if (side_.capacity == 0 || chain_start) {
            const std::uint64_t back = std::min<std::uint64_t>(look_behind_, at);
            return refill(main_, at - back, back + n, back + want, back);
        }
        return refill(side_, at, n, want, 0);
    }

    // Copies n bytes at `at` to `out`; a piece too large for a window is read straight into it.
    Result<void, DatError> copy(std::uint64_t at, std::size_t n, std::uint64_t want, std::uint8_t* out) {
        if (const std::uint8_t* p = peek(at, n)) {
            std::memcpy(out, p, n);
            return {};
        }
        if (!mapped_.empty() || n > direct_above_) {
            auto r = read_exact_at_compat(file_, std::span<std::uint8_t>(out, n), at);
            if (!r) return unexpected(DatError(std::move(r).error()));
            return {};
        }
        BRENVOLD_TRY(const std::uint8_t* p, view(at, n, want, false));
        std::memcpy(out, p, n);
        return {};
    }

    // Reads [from, to) into the main window ahead of need; a failure is left for the reads that
    // need the bytes to report.
    void prefetch(std::uint64_t from, std::uint64_t to) {
        if (!mapped_.empty() || from >= to || to - from > main_.capacity || main_.find(from, to - from)) return;
        if (from >= file_.length()) return;
        const std::size_t len = static_cast<std::size_t>(std::min(to, file_.length()) - from);
        main_.length = 0;
        if (read_exact_at_compat(file_, std::span<std::uint8_t>(main_.bytes, len), from)) {
            main_.start = from;
            main_.length = len;
        }
    }

private:
    // Refills `w` from `from`: at least `need` bytes, up to `want` within the file and the buffer.
    Result<const std::uint8_t*, DatError> refill(Window& w, std::uint64_t from, std::size_t need, std::uint64_t want,
                                                 std::size_t skip) {
        std::size_t len = static_cast<std::size_t>(std::clamp<std::uint64_t>(want, need, w.capacity));
        if (from < file_.length()) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, file_.length() - from));
        len = std::max(len, need);
        w.length = 0;
        ++refills_;
        auto r = read_exact_at_compat(file_, std::span<std::uint8_t>(w.bytes, len), from);
        if (!r) return unexpected(DatError(std::move(r).error()));
        w.start = from;
        w.length = len;
        return w.bytes + skip;
    }

    const DatFile& file_;
    std::span<const std::uint8_t> mapped_;
    Window main_;
    Window side_;
    std::uint64_t look_behind_;
    std::size_t direct_above_;  // larger pieces are read straight into the caller's buffer
    std::uint64_t refills_ = 0;
};

// Follows the chain at `offset` for `size` bytes into `out`, or, with no `out` (a dry walk),
// only checks that it can be followed, and fails with Corruption when it loops.
Result<void, DatError> walk_chain(ChainReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                  std::uint32_t size, std::uint8_t* out) {
    const std::size_t payload = block_size > 4 ? block_size - 4 : 0;
    const std::uint64_t length = reader.file_length();
    std::size_t filled = 0;
    // Copies n archive bytes at `at` to the output; a dry walk only checks that they are there.
    auto take = [&](std::uint64_t at, std::size_t n, std::uint64_t want) -> Result<void, DatError> {
        if (!out) {
            if (at > length || n > length - at) return unexpected(DatError(IoError::fill_whole_buffer()));
        } else {
            BRENVOLD_TRY_VOID(reader.copy(at, n, want, out + filled));
        }
        filled += n;
        return {};
    };

    std::unordered_set<std::uint64_t> visited;  // dry walks only: a block seen twice means a loop
    std::uint64_t current = offset;  // 64-bit: an address near 4 GiB plus 4 does not wrap
    std::size_t remaining = size;
    bool first = true;
    const std::uint64_t refills_at_start = reader.refills();
    while (remaining > 0) {
        if (!out && !visited.insert(current).second) {
            return unexpected(DatError(DatError::Corruption{"the block chain at " + hex32(offset) +
                                                            " loops back to the block at " + hex32(current)}));
        }
        // Bytes the rest of the chain spans if its blocks are consecutive. Each refill after the
        // chain's first cuts the read-ahead by four, down to one block: a chain that hops across
        // the file then reads a bounded multiple of its own blocks, not a window per block.
        const std::uint64_t chain_refills = reader.refills() - refills_at_start;
        const std::uint64_t consecutive =
            payload ? (remaining + payload - 1) / payload * std::uint64_t{block_size} + 4 : remaining + 4;
        const unsigned shift = chain_refills > 1 ? static_cast<unsigned>(std::min<std::uint64_t>(2 * (chain_refills - 1), 62)) : 0;
        const std::uint64_t span_estimate = std::min(consecutive, std::max<std::uint64_t>(
                                                                      (consecutive >> shift), std::uint64_t{block_size} + 4));
        const std::uint8_t* link_bytes = reader.peek(current, 4);
        if (!link_bytes) {
            BRENVOLD_TRY(link_bytes, reader.view(current, 4, span_estimate, first));
        }
        first = false;
        std::uint32_t next;
        std::memcpy(&next, link_bytes, 4);
        if (next == 0) {
            // The last block: everything still missing follows its link word in one piece.
            return take(current + 4, remaining, remaining);
        }
        if (payload == 0) {
            return unexpected(DatError(DatError::Corruption{
                "block size " + std::to_string(block_size) + " leaves no room for payload, yet the block at " +
                hex32(current) + " links to " + hex32(next)}));
        }
        const std::size_t to_read = std::min(remaining, payload);
        BRENVOLD_TRY_VOID(take(current + 4, to_read, span_estimate - 4));
        remaining -= to_read;
        current = next;
    }
    return {};
}

// The stored bytes of one chain into `out` (size bytes). A chain can supply more bytes than the
// file holds only by visiting a block again: such a size is never allocated, the chain is
// followed without storing, which ends either with the read error of a block past the end or,
// once it loops, with Corruption.
Result<void, DatError> read_chain(ChainReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                  std::uint32_t size, std::uint8_t* out) {
    if (size > reader.file_length()) {
        BRENVOLD_TRY_VOID(walk_chain(reader, block_size, offset, size, nullptr));
        return unexpected(DatError(DatError::Corruption{"stored size " + std::to_string(size) + " at offset " +
                                                        hex32(offset) + " exceeds the archive's length " +
                                                        std::to_string(reader.file_length())}));
    }
    return walk_chain(reader, block_size, offset, size, out);
}

// Resizes without clearing first, so that a reused buffer is not zero-filled again.
Result<void, DatError> size_buffer(std::vector<std::uint8_t>& out, std::uint32_t size) {
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        out.clear();
        return unexpected(out_of_memory(size));
    }
    return {};
}

// Node offsets met by the directory walk, open-addressed with the per-process seed (0 is never a
// node, so it marks a free slot).
class OffsetSet {
public:
    bool insert(std::uint32_t v) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = detail::SeededIdHash{}(v) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == v) return false;
            if (slots_[i] == 0) {
                slots_[i] = v;
                ++count_;
                return true;
            }
        }
    }

private:
    void grow() {
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : 2 * old.size(), 0);
        count_ = 0;
        for (std::uint32_t v : old) {
            if (v != 0) insert(v);
        }
    }
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
};

std::uint32_t load_u32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// ---- directory ----

Result<void, DatError> DatDatabase::read_directory() {
    try {
        BRENVOLD_TRY_VOID(read_node(header.root_offset));
        files.index_appended();
        return {};
    } catch (const std::bad_alloc&) {
        return unexpected(out_of_memory(files.size() * sizeof(FileMap::value_type)));
    }
}

// Walks the subtree at `offset` depth first, pre-order: a node's entries enter the map before its
// children are read, children in branch order, so the last occurrence of an id wins. The walk is
// iterative (no recursion depth to exhaust) and refuses a node reached twice, so a directory whose
// branches loop ends with an error. Entries are appended unindexed and indexed once at the end.
Result<void, DatError> DatDatabase::read_node(std::uint32_t offset) {
    if (offset == 0) return {};
    std::unique_ptr<std::uint8_t[]> window_bytes;
    if (file.mapped().empty()) window_bytes.reset(new std::uint8_t[kWalkWindowSize]);
    ChainReader reader(file, Window{window_bytes.get(), window_bytes ? kWalkWindowSize : 0});
    const std::uint32_t block_size = header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    // Bytes a node's chain spans when its blocks are consecutive.
    const std::uint64_t node_span =
        payload ? (kNodeSize + payload - 1) / payload * std::uint64_t{block_size} + 4 : kNodeSize + 4;

    std::vector<std::uint32_t> pending{offset};
    OffsetSet visited;
    std::uint64_t nodes_read = 0;
    std::array<std::uint8_t, kNodeSize> node;
    std::array<DatFileEntry, kNodeMaxEntries> entries;
    while (!pending.empty()) {
        const std::uint32_t at = pending.back();
        pending.pop_back();
        if (!visited.insert(at)) {
            return unexpected(DatError(DatError::Corruption{
                "directory node at offset " + hex32(at) + " is reached twice: the directory tree loops"}));
        }
        BRENVOLD_TRY_VOID(read_chain(reader, block_size, at, kNodeSize, node.data()));
        // Nodes of a sound directory hold 1716 bytes each of blocks of their own; more nodes than
        // that leaves room for share blocks, and the walk could go on for a very long time.
        if (++nodes_read * kNodeSize > file.length()) {
            return unexpected(DatError(DatError::Corruption{
                "the directory has more nodes (" + std::to_string(nodes_read) +
                ") than an archive of " + std::to_string(file.length()) + " bytes has room for"}));
        }
        std::array<std::uint32_t, kNodeBranches> branches;
        std::memcpy(branches.data(), node.data(), sizeof branches);
        const std::uint32_t entry_count = load_u32(node.data() + 4 * kNodeBranches);
        if (entry_count <= kNodeMaxEntries) {
            // All counted entries lie within the node: no field can run short.
            const std::uint8_t* p = node.data() + 4 * kNodeBranches + 4;
            static_assert(sizeof(DatFileEntry) == kEntrySize);
            std::memcpy(entries.data(), p, std::size_t{entry_count} * kEntrySize);
            files.append_unindexed(entries.data(), entry_count);
        } else {
            // The entry after the 61st runs past the node: read field by field for its error.
            RecordCursor cursor(node);
            cursor.skip(4 * kNodeBranches + 4);
            for (std::uint32_t i = 0; i < entry_count; ++i) {
                BRENVOLD_TRY(const DatFileEntry entry, DatFileEntry::unpack(cursor));
                files.append_unindexed(&entry, 1);
            }
        }
        if (branches[0] == 0) continue;  // a leaf: its other branches are never looked at
        const std::uint32_t last = std::min<std::uint32_t>(entry_count, kNodeBranches - 1);
        std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
        for (std::uint32_t i = last + 1; i-- > 0;) {
            if (branches[i] == 0) continue;
            pending.push_back(branches[i]);
            lo = std::min(lo, branches[i]);
            hi = std::max(hi, branches[i]);
        }
        // Children stored near one another are read with one read.
        reader.prefetch(lo, std::uint64_t{hi} + node_span);
    }
    return {};
}

// ---- reading chains ----

Result<std::vector<std::uint8_t>, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
    std::vector<std::uint8_t> out;
    BRENVOLD_TRY_VOID(read_file_data_into(offset, size, out));
    return out;
}

Result<void, DatError> DatDatabase::read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                                        std::vector<std::uint8_t>& out) const {
    if (size == 0) {
        out.clear();
        return {};
    }
    if (size <= file.length()) BRENVOLD_TRY_VOID(size_buffer(out, size));
    if (file.mapped().empty() && !tls_window_bytes) tls_window_bytes.reset(new std::uint8_t[kWindowSize]);
    ChainReader reader(file, Window{tls_window_bytes.get(), kWindowSize});
    auto r = read_chain(reader, header.block_size, offset, size, out.data());
    if (!r) out.clear();
    return r;
}

void DatDatabase::for_each_stored(const StoredVisitor& visit) const {
    const std::size_t n = files.size();
    if (n == 0) return;
    const FileMap::value_type* items = files.items_;

    // Files by their first block, to 64 KiB: a counting sort, two passes over the entries.
    const std::uint64_t last_bucket = (file.length() >> kScanBucketShift) + 1;
    auto bucket_of = [&](std::uint32_t offset) {
        return std::min<std::uint64_t>(offset >> kScanBucketShift, last_bucket);
    };
    std::vector<std::uint32_t> starts(static_cast<std::size_t>(last_bucket) + 2, 0);
    for (std::size_t i = 0; i < n; ++i) ++starts[bucket_of(items[i].second.offset) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[starts[bucket_of(items[i].second.offset)]++] = static_cast<std::uint32_t>(i);
    std::vector<std::uint32_t>().swap(starts);

    std::unique_ptr<std::uint8_t[]> main_bytes, side_bytes;
    if (file.mapped().empty()) {
        main_bytes.reset(new std::uint8_t[kScanWindowSize]);
        side_bytes.reset(new std::uint8_t[kWindowSize]);
    }
    ChainReader reader(file, Window{main_bytes.get(), main_bytes ? kScanWindowSize : 0},
                       Window{side_bytes.get(), side_bytes ? kWindowSize : 0}, kScanLookBehind);
    const std::uint32_t block_size = header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    std::vector<std::uint8_t> buffer;
    for (const std::uint32_t i : order) {
        const DatFileEntry& e = items[i].second;
        if (e.size == 0) {
            if (!visit(e, std::span<const std::uint8_t>())) return;
            continue;
        }
        // A chain whose first block is its last holds its bytes in one piece: they are handed
        // over where they lie, without a copy.
        if (e.size <= file.length()) {
            const std::uint64_t span = payload ? (e.size + payload - 1) / payload * std::uint64_t{block_size} + 4 : e.size + 4;
            const std::uint8_t* link = reader.peek(e.offset, 4);
            if (!link) {
                auto got = reader.view(e.offset, 4, span, true);
                link = got ? *got : nullptr;
            }
            if (link && load_u32(link) == 0) {
                if (const std::uint8_t* p = reader.peek(std::uint64_t{e.offset} + 4, e.size)) {
                    if (!visit(e, std::span<const std::uint8_t>(p, e.size))) return;
                    continue;
                }
            }
        }
        Result<void, DatError> r;
        try {
            if (e.size <= file.length()) r = size_buffer(buffer, e.size);
            if (r) r = read_chain(reader, block_size, e.offset, e.size, buffer.data());
        } catch (const std::bad_alloc&) {
            r = unexpected(out_of_memory(e.size));
        }
        const bool go_on = r ? visit(e, std::span<const std::uint8_t>(buffer.data(), e.size))
                             : visit(e, unexpected(std::move(r).error()));
        if (!go_on) return;
    }
}

// ---- retrieval ----

Result<std::vector<std::uint8_t>, DatError> DatDatabase::get_file(std::uint32_t id) const {
    const auto it = files.find(id);
    if (it == files.end()) return unexpected(DatError(DatError::NotFound{id}));
    const DatFileEntry& entry = it->second;
    BRENVOLD_TRY(std::vector<std::uint8_t> stored, read_file_data(entry.offset, entry.size));
    if (!entry.is_compressed()) return stored;
    try {
        return decompress_lrs(stored);
    } catch (const std::bad_alloc&) {
        return unexpected(out_of_memory(stored.size()));
    }
}

}  // namespace brenvold_dat
