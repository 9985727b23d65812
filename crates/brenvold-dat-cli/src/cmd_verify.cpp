// verify: reads every file's block chain, decompresses compressed contents and decodes every
// Region, reporting each fault with its id and kind.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "brenvold_dat/file_type/region.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "json_writer.hpp"

namespace brenvold_dat::cli {

namespace {

enum class FaultKind { ChainPastEnd, LoopingChain, ReadError, ShortDecompression, DecodeError };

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

const KindNames& names(FaultKind kind) { return kKindNames[static_cast<int>(kind)]; }

struct Fault {
    std::uint32_t id;
    FaultKind kind;
    std::string detail;
};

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
std::optional<Fault> walk_chain(const DatDatabase& db, const DatFileEntry& e) {
    constexpr std::size_t kVisitedCap = 1u << 20;
    const std::uint64_t length = db.file_length();
    const std::uint32_t block_size = db.header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    auto past_end = [&](std::string what) { return Fault{e.id, FaultKind::ChainPastEnd, std::move(what)}; };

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
            return Fault{e.id, FaultKind::ReadError, "block " + hex(current) + ": " + r.error().message};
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
            return Fault{e.id, FaultKind::ReadError,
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
                return Fault{e.id, FaultKind::LoopingChain,
                             "block " + hex(current) + " links back to block " + hex(next) + " of the same chain"};
            }
            if (visited.size() == kVisitedCap) tortoise = next;
        } else {
            if (next == tortoise) {
                return Fault{e.id, FaultKind::LoopingChain, "the chain comes back to block " + hex(next)};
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

std::optional<Fault> check_file(const DatDatabase& db, const DatFileEntry& e) {
    const std::uint32_t block_size = db.header.block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    auto stored = db.read_file_data(e.offset, e.size);
    // A chain of more than one block may loop yet read without error; a failed read is
    // classified by the walk, which names the block at fault.
    if (!stored || e.size > payload) {
        if (auto fault = walk_chain(db, e)) return fault;
    }
    if (!stored) return Fault{e.id, FaultKind::ReadError, stored.error().message()};

    std::vector<std::uint8_t> content;
    if (e.is_compressed()) {
        if (stored->size() < 4) {
            return Fault{e.id, FaultKind::ShortDecompression,
                         "compressed content of " + std::to_string(stored->size()) +
                             " bytes has no room for its 4-byte output size"};
        }
        std::uint32_t declared;
        std::memcpy(&declared, stored->data(), 4);
        content = decompress_lrs(*stored);
        if (content.size() < declared) {
            return Fault{e.id, FaultKind::ShortDecompression,
                         "decompressed " + std::to_string(content.size()) + " of " + std::to_string(declared) +
                             " declared bytes"};
        }
    } else {
        content = std::move(stored).value();
    }

    if (file_type_of(e.id) == kRegionFileType) {
        RecordCursor cursor(content);
        auto region = Region::unpack(cursor);
        if (!region) {
            return Fault{e.id, FaultKind::DecodeError, "not a Region: " + region.error().debug_text()};
        }
    }
    return std::nullopt;
}

}  // namespace

int run_verify(const VerifyOptions& options) {
    auto db = open_archive(options.archive);
    if (!db) return kExitUsage;
    const std::vector<DatFileEntry> entries = sorted_entries(*db);

    std::mutex mutex;
    std::vector<Fault> faults;
    parallel_for(entries.size(), options.jobs ? options.jobs : default_jobs(), [&](std::size_t i) {
        if (auto fault = check_file(*db, entries[i])) {
            std::lock_guard<std::mutex> lock(mutex);
            faults.push_back(std::move(*fault));
        }
    });
    // Threads finish in any order; the report is in ascending id.
    std::sort(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) { return a.id < b.id; });

    if (options.json) {
        JsonWriter json;
        json.begin_object();
        json.key("files_checked").uint(entries.size());
        json.key("problems").begin_array();
        for (const Fault& f : faults) {
            json.begin_object(JsonWriter::Layout::Compact);
            json.key("id").uint(f.id);
            json.key("kind").string(names(f.kind).json);
            json.key("message").string(f.detail);
            json.end_object();
        }
        json.end_array();
        json.end_object();
        std::fwrite(json.text().data(), 1, json.text().size(), stdout);
    } else {
        std::string out;
        for (const Fault& f : faults) {
            out += hex_id(f.id) + ": " + names(f.kind).text + ": " + f.detail + "\n";
        }
        out += std::to_string(entries.size()) + " files checked, " + std::to_string(faults.size()) +
               " problems\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return faults.empty() ? kExitOk : kExitDataProblem;
}

}  // namespace brenvold_dat::cli
