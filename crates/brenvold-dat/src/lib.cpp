// The archive handle: header, directory walk, block chains and retrieval by id.
#include "brenvold_dat/lib.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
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

// ---- directory ----

Result<void, DatError> DatDatabase::read_directory() {
    try {
        return read_node(header.root_offset);
    } catch (const std::bad_alloc&) {
        return unexpected(out_of_memory(files.size() * sizeof(DatFileEntry)));
    }
}

// Walks the subtree at `offset` depth first, pre-order: a node's entries enter the map before its
// children are read, children in branch order, so the last occurrence of an id wins. The walk is
// iterative (no recursion depth to exhaust) and refuses a node reached twice, so a directory whose
// branches loop ends with an error.
Result<void, DatError> DatDatabase::read_node(std::uint32_t offset) {
    if (offset == 0) return {};
    std::vector<std::uint32_t> pending{offset};
    std::unordered_set<std::uint32_t> visited;
    std::vector<std::uint8_t> node;
    while (!pending.empty()) {
        const std::uint32_t at = pending.back();
        pending.pop_back();
        if (!visited.insert(at).second) {
            return unexpected(DatError(DatError::Corruption{
                "directory node at offset " + hex32(at) + " is reached twice: the directory tree loops"}));
        }
        BRENVOLD_TRY_VOID(read_file_data_into(at, kNodeSize, node));
        RecordCursor cursor(node);
        std::array<std::uint32_t, kNodeBranches> branches{};
        for (auto& b : branches) {
            BRENVOLD_TRY(b, cursor.read_u32());
        }
        BRENVOLD_TRY(const std::uint32_t entry_count, cursor.read_u32());
        for (std::uint32_t i = 0; i < entry_count; ++i) {
            BRENVOLD_TRY(const DatFileEntry entry, DatFileEntry::unpack(cursor));
            files.insert_or_assign(entry.id, entry);
        }
        if (branches[0] == 0) continue;  // a leaf: its other branches are never looked at
        const std::uint32_t last = std::min<std::uint32_t>(entry_count, kNodeBranches - 1);
        for (std::uint32_t i = last + 1; i-- > 0;) {
            if (branches[i] != 0) pending.push_back(branches[i]);
        }
    }
    return {};
}

// ---- block chains ----

namespace {

// Reads are gathered through a per-thread window: when a chain's blocks follow one another in the
// file, one positional read covers many blocks (their links and payloads), instead of two reads
// per block.
constexpr std::size_t kWindowSize = 256 * 1024;

// The window lives for one call (nothing is cached between calls); only its buffer is kept per thread.
struct Window {
    std::vector<std::uint8_t>& bytes;
    std::uint64_t start = 0;
    std::size_t length = 0;

    const std::uint8_t* find(std::uint64_t at, std::size_t n) const {
        if (length == 0 || at < start || at - start > length || n > length - (at - start)) return nullptr;
        return bytes.data() + (at - start);
    }
};

thread_local std::vector<std::uint8_t> tls_window_bytes;

}  // namespace

Result<void, DatError> DatDatabase::read_exact(std::span<std::uint8_t> buf, std::uint64_t offset) const {
    auto r = read_exact_at_compat(file, buf, offset);
    if (!r) return unexpected(DatError(std::move(r).error()));
    return {};
}

Result<std::vector<std::uint8_t>, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
    std::vector<std::uint8_t> out;
    BRENVOLD_TRY_VOID(read_file_data_into(offset, size, out));
    return out;
}

Result<void, DatError> DatDatabase::read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                                        std::vector<std::uint8_t>& out) const {
    out.clear();
    if (size == 0) return {};
    // A chain can supply more bytes than the file holds only by visiting a block again. Such a
    // size is never allocated: the chain is followed without storing, which ends either with the
    // read error of a block past the end or, once it loops, with Corruption.
    if (size > file.length()) {
        BRENVOLD_TRY_VOID(walk_chain(offset, size, nullptr));
        return unexpected(DatError(DatError::Corruption{"stored size " + std::to_string(size) + " at offset " +
                                                        hex32(offset) + " exceeds the archive's length " +
                                                        std::to_string(file.length())}));
    }
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return unexpected(out_of_memory(size));
    }
    return walk_chain(offset, size, out.data());
}

Result<void, DatError> DatDatabase::walk_chain(std::uint32_t offset, std::uint32_t size, std::uint8_t* out) const {
    const std::uint32_t block_size = header.block_size;
    const std::span<const std::uint8_t> mapped = file.mapped();
    Window window{tls_window_bytes};

    // Pointer to n archive bytes at `at` (n <= kWindowSize unless mapped), through the mapping or
    // the window; a window refill reads up to `want` bytes ahead.
    auto view = [&](std::uint64_t at, std::size_t n, std::uint64_t want) -> Result<const std::uint8_t*, DatError> {
        if (!mapped.empty()) {
            if (at > mapped.size() || n > mapped.size() - at) return unexpected(DatError(IoError::fill_whole_buffer()));
            return mapped.data() + at;
        }
        if (const std::uint8_t* p = window.find(at, n)) return p;
        std::size_t len = static_cast<std::size_t>(std::clamp<std::uint64_t>(want, n, kWindowSize));
        if (at < file.length()) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, file.length() - at));
        len = std::max(len, n);
        if (window.bytes.size() < kWindowSize) window.bytes.resize(kWindowSize);
        window.length = 0;
        auto r = read_exact_at_compat(file, std::span<std::uint8_t>(window.bytes.data(), len), at);
        if (!r) return unexpected(DatError(std::move(r).error()));
        window.start = at;
        window.length = len;
        return window.bytes.data();
    };
    // Copies n archive bytes at `at` to the output; a piece larger than the window is read in
    // place. Without an output (a dry walk) it only checks that the bytes are there.
    std::size_t filled = 0;
    auto take = [&](std::uint64_t at, std::size_t n, std::uint64_t want) -> Result<void, DatError> {
        if (!out) {
            if (at > file.length() || n > file.length() - at) return unexpected(DatError(IoError::fill_whole_buffer()));
        } else if (mapped.empty() && n > kWindowSize && !window.find(at, n)) {
            BRENVOLD_TRY_VOID(read_exact(std::span<std::uint8_t>(out + filled, n), at));
        } else {
            BRENVOLD_TRY(const std::uint8_t* p, view(at, n, want));
            std::memcpy(out + filled, p, n);
        }
        filled += n;
        return {};
    };

    std::unordered_set<std::uint64_t> visited;  // dry walks only: a block seen twice means a loop
    std::uint64_t current = offset;  // 64-bit: an address near 4 GiB plus 4 does not wrap
    std::size_t remaining = size;
    const std::size_t payload = block_size > 4 ? block_size - 4 : 0;
    while (remaining > 0) {
        if (!out && !visited.insert(current).second) {
            return unexpected(DatError(DatError::Corruption{"the block chain at " + hex32(offset) +
                                                            " loops back to the block at " + hex32(current)}));
        }
        // Bytes the rest of the chain spans if its blocks are consecutive.
        const std::uint64_t span_estimate =
            payload ? (remaining + payload - 1) / payload * std::uint64_t{block_size} + 4 : remaining + 4;
        BRENVOLD_TRY(const std::uint8_t* link_bytes, view(current, 4, span_estimate));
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
