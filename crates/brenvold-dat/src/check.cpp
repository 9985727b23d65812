// The per-file check: chain whole, decompression complete, Region decodable.
#include "brenvold_dat/check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "brenvold_dat/file_type/region.hpp"

namespace brenvold_dat {

namespace {

struct KindNames {
    const char* text;
    const char* json;
};

constexpr KindNames kKindNames[] = {
    {"chain past the end", "chain_past_end"},
    {"looping chain", "looping_chain"},
    {"read error", "read_error"},
    {"short decompression", "short_decompression"},
    {"decode error", "decode_error"},
};

const KindNames& names(FileFaultKind kind) noexcept { return kKindNames[static_cast<int>(kind)]; }


std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Follows a chain's links as the library's chain read does, without gathering the payload, to
// tell a chain that runs past the end of the archive or comes back to a block it already
// visited. Bounded: every followed link consumes at least one payload byte of `size`, and the
// set of visited blocks is kept only up to a cap, past which Brent's cycle check (constant
// memory) takes over.
std::optional<FileFault> walk_chain(const DatDatabase& db, const DatFileEntry& e) {
    constexpr std::size_t kVisitedCap = 1u << 20;
    const std::uint64_t length = db.file_length();
    const std::uint32_t block_size = db.header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    auto past_end = [&](std::string what) { return FileFault{e.id, FileFaultKind::ChainPastEnd, std::move(what)}; };

    std::unordered_set<std::uint32_t> visited;
    std::uint64_t current = e.offset;
    std::uint64_t remaining = e.size;
    std::uint64_t tortoise = 0, power = 1, steps = 0;
    while (remaining > 0) {
        if (current + 4 > length) {
            return past_end("block " + hex(current) + " lies past the end of the archive (" + std::to_string(length) +
                            " bytes)");
        }
        std::uint8_t link_bytes[4];
        if (auto r = read_exact_at_compat(db.file, link_bytes, current); !r) {
            return FileFault{e.id, FileFaultKind::ReadError, "block " + hex(current) + ": " + r.error().message};
        }
        std::uint32_t next;
        std::memcpy(&next, link_bytes, 4);
        if (next == 0) {
            // The last block: everything still missing follows its link word.
            if (current + 4 + remaining > length) {
                return past_end("last block " + hex(current) + " needs " + std::to_string(remaining) +
                                " bytes, past the end of the archive (" + std::to_string(length) + " bytes)");
            }
            return std::nullopt;
        }
        if (payload == 0) {
            return FileFault{e.id, FileFaultKind::ReadError,
                         "block size " + std::to_string(block_size) + " leaves no room for payload, yet block " +
                             hex(current) + " links to " + hex(next)};
        }
        const std::uint64_t take = std::min(remaining, payload);
        if (current + 4 + take > length) {
            return past_end("block " + hex(current) + " runs past the end of the archive (" + std::to_string(length) +
                            " bytes)");
        }
        remaining -= take;
        if (remaining == 0) return std::nullopt;  // the link of the block where the data ends is not followed
        if (visited.size() < kVisitedCap) {
            visited.insert(static_cast<std::uint32_t>(current));
            if (visited.count(next)) {
                return FileFault{e.id, FileFaultKind::LoopingChain,
                             "block " + hex(current) + " links back to block " + hex(next) + " of the same chain"};
            }
            if (visited.size() == kVisitedCap) tortoise = next;
        } else {
            if (next == tortoise) {
                return FileFault{e.id, FileFaultKind::LoopingChain, "the chain comes back to block " + hex(next)};
            }
            if (++steps == power) {
                tortoise = next;
                power *= 2;
                steps = 0;
            }
        }
        current = next;
    }
    return std::nullopt;
}

std::optional<FileFault> check_entry(const DatDatabase& db, const DatFileEntry& e, std::vector<std::uint8_t>& content) {
    const std::uint32_t block_size = db.header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    auto stored = db.read_file_data(e.offset, e.size);
    // What get_file would hand over, kept for a caller that salvages a faulty file.
    std::uint32_t declared = 0;
    if (stored) {
        if (e.is_compressed()) {
            if (stored->size() >= 4) std::memcpy(&declared, stored->data(), 4);
            content = decompress_lrs(*stored);
        } else {
            content = std::move(stored).value();
        }
    }
    // A chain of more than one block may loop yet read without error; a failed read is
    // classified by the walk, which names the block at fault.
    if (!stored || e.size > payload) {
        if (auto fault = walk_chain(db, e)) return fault;
    }
    if (!stored) return FileFault{e.id, FileFaultKind::ReadError, stored.error().message()};

    if (e.is_compressed()) {
        if (e.size < 4) {
            return FileFault{e.id, FileFaultKind::ShortDecompression,
                             "compressed content of " + std::to_string(e.size) +
                                 " bytes has no room for its 4-byte output size"};
        }
        if (content.size() < declared) {
            return FileFault{e.id, FileFaultKind::ShortDecompression,
                             "decompressed " + std::to_string(content.size()) + " of " + std::to_string(declared) +
                                 " declared bytes"};
        }
    }

    if (file_type_of(e.id) == kRegionFileType) {
        RecordCursor cursor(content);
        auto region = Region::unpack(cursor);
        if (!region) {
            return FileFault{e.id, FileFaultKind::DecodeError, "not a Region: " + region.error().debug_text()};
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view fault_kind_text(FileFaultKind kind) noexcept { return names(kind).text; }
std::string_view fault_kind_name(FileFaultKind kind) noexcept { return names(kind).json; }

std::optional<FileFault> check_file(const DatDatabase& db, const DatFileEntry& entry,
                                    std::vector<std::uint8_t>* content) {
    std::vector<std::uint8_t> local;
    std::vector<std::uint8_t>& out = content ? *content : local;
    out.clear();
    try {
        return check_entry(db, entry, out);
    } catch (const std::bad_alloc&) {
        out.clear();
        return FileFault{entry.id, FileFaultKind::ReadError, "out of memory"};
    }
}

}  // namespace brenvold_dat
