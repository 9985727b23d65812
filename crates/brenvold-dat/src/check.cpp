// The per-file check: chain whole, decompression complete, a record of a decoded type decodable.
#include "brenvold_dat/check.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "archive/scan_hooks.hpp"
#include "archive/scan_stream.hpp"
#include "check_links.hpp"

#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/records.hpp"

namespace brenvold_dat {

namespace {

constexpr detail::KindNames kKindNames[] = {
    {"chain past the end", "chain_past_end"},
    {"looping chain", "looping_chain"},
    {"read error", "read_error"},
    {"short decompression", "short_decompression"},
    {"decode error", "decode_error"},
};

const detail::KindNames& names(FileFaultKind kind) noexcept { return kKindNames[static_cast<int>(kind)]; }


// A decode failure for people: what was read, and where.
std::string decode_failure_text(const ReadError& error) { return error.message(); }

// Decompression goes into a buffer kept by the thread, so that a scan over many files does not
// allocate for each one; it is let go when one file made it large.
std::vector<std::uint8_t>& thread_scratch() {
    thread_local std::vector<std::uint8_t> scratch;
    return scratch;
}
void release_scratch_if_large() {
    std::vector<std::uint8_t>& scratch = thread_scratch();
    if (scratch.capacity() > (std::size_t{16} << 20)) std::vector<std::uint8_t>().swap(scratch);
}

// Follows a chain's links as the library's chain read does, without gathering the payload, to
// tell a chain that runs past the end of the archive or comes back to a block it already
// visited. Bounded: every followed link consumes at least one payload byte of `size`, and the
// set of visited blocks is kept only up to a cap, past which Brent's cycle check (constant
// memory) takes over. Short chains (the common case) are checked against a small array.
std::optional<FileFault> walk_chain(const DatDatabase& db, const DatFileEntry& e, detail::LinkReader& links) {
    constexpr std::size_t kVisitedCap = 1u << 20;
    constexpr std::size_t kSmallChain = 16;
    const std::uint64_t length = db.file_length();
    const std::uint32_t block_size = db.header().block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    auto past_end = [&](std::string what) { return FileFault{e.id, FileFaultKind::ChainPastEnd, std::move(what)}; };

    std::array<std::uint32_t, kSmallChain> recent{};
    std::size_t recent_count = 0;
    std::unordered_set<std::uint32_t> visited;
    auto seen = [&](std::uint32_t block) {
        if (std::find(recent.begin(), recent.begin() + recent_count, block) != recent.begin() + recent_count) return true;
        return visited.count(block) != 0;
    };
    auto remember = [&](std::uint32_t block) {
        if (recent_count < kSmallChain) {
            recent[recent_count++] = block;
        } else {
            visited.insert(block);
        }
    };
    std::uint64_t current = e.offset;
    std::uint64_t remaining = e.size;
    std::uint64_t tortoise = 0, power = 1, steps = 0;
    while (remaining > 0) {
        if (current + 4 > length) {
            return past_end("block " + hex_text(current) + " lies past the end of the archive (" + std::to_string(length) +
                            " bytes)");
        }
        auto link = links.link_at(current);
        if (!link) return FileFault{e.id, FileFaultKind::ReadError, "block " + hex_text(current) + ": " + link.error().text()};
        const std::uint32_t next = *link;
        if (next == 0) {
            // The last block: everything still missing follows its link word.
            if (current + 4 + remaining > length) {
                return past_end("last block " + hex_text(current) + " needs " + std::to_string(remaining) +
                                " bytes, past the end of the archive (" + std::to_string(length) + " bytes)");
            }
            return std::nullopt;
        }
        if (payload == 0) {
            return FileFault{e.id, FileFaultKind::ReadError,
                             "block size " + std::to_string(block_size) + " leaves no room for payload, yet block " +
                                 hex_text(current) + " links to " + hex_text(next)};
        }
        const std::uint64_t take = std::min(remaining, payload);
        if (current + 4 + take > length) {
            return past_end("block " + hex_text(current) + " runs past the end of the archive (" + std::to_string(length) +
                            " bytes)");
        }
        remaining -= take;
        if (remaining == 0) return std::nullopt;  // the link of the block where the data ends is not followed
        if (recent_count + visited.size() < kVisitedCap) {
            remember(static_cast<std::uint32_t>(current));
            if (seen(next)) {
                return FileFault{e.id, FileFaultKind::LoopingChain,
                                 "block " + hex_text(current) + " links back to block " + hex_text(next) + " of the same chain"};
            }
            if (recent_count + visited.size() == kVisitedCap) tortoise = next;
        } else {
            if (next == tortoise) {
                return FileFault{e.id, FileFaultKind::LoopingChain, "the chain comes back to block " + hex_text(next)};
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

// The fault a chain verdict of the whole-archive scan stands for, worded as walk_chain words it;
// nothing for a whole chain.
std::optional<FileFault> chain_fault(const DatDatabase& db, const DatFileEntry& e, const ChainCheck& chain) {
    using Outcome = ChainCheck::Outcome;
    if (chain.outcome == Outcome::Whole) return std::nullopt;
    const std::string length = std::to_string(db.file_length());
    switch (chain.outcome) {
        case Outcome::Whole:
            return std::nullopt;
        case Outcome::BlockPastEnd:
            return FileFault{e.id, FileFaultKind::ChainPastEnd,
                             "block " + hex_text(chain.block) + " lies past the end of the archive (" + length + " bytes)"};
        case Outcome::LastBlockPastEnd:
            return FileFault{e.id, FileFaultKind::ChainPastEnd,
                             "last block " + hex_text(chain.block) + " needs " + std::to_string(chain.needed) +
                                 " bytes, past the end of the archive (" + length + " bytes)"};
        case Outcome::PayloadPastEnd:
            return FileFault{e.id, FileFaultKind::ChainPastEnd,
                             "block " + hex_text(chain.block) + " runs past the end of the archive (" + length + " bytes)"};
        case Outcome::Loops:
            return FileFault{e.id, FileFaultKind::LoopingChain,
                             "block " + hex_text(chain.block) + " links back to block " + hex_text(chain.next) +
                                 " of the same chain"};
        case Outcome::NoRoomForPayload:
            return FileFault{e.id, FileFaultKind::ReadError,
                             "block size " + std::to_string(db.header().block_size) +
                                 " leaves no room for payload, yet block " + hex_text(chain.block) + " links to " +
                                 hex_text(chain.next)};
        case Outcome::ReadFailed:
            return FileFault{e.id, FileFaultKind::ReadError, "block " + hex_text(chain.block) + ": " + chain.error.text()};
    }
    return std::nullopt;
}

// The check from the stored bytes (or the error of reading them). `content` receives the file's
// content as get_file would return it when the chain could be read.
std::optional<FileFault> check_entry(const DatDatabase& db, const DatFileEntry& e,
                                     const Result<std::span<const std::uint8_t>, DatError>& stored,
                                     std::vector<std::uint8_t>* content, detail::LinkReader& links,
                                     const ChainCheck* chain) {
    const std::uint32_t block_size = db.header().block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    std::vector<std::uint8_t>& out = content ? *content : thread_scratch();
    const RecordDecoder* decoder = record_decoder(file_type_of(e.id));
    std::span<const std::uint8_t> bytes;
    std::uint32_t declared = 0;
    std::size_t expanded = 0;  // the length of a compressed file's content
    if (stored) {
        if (e.is_compressed()) {
            declared = declared_output_size(*stored).value_or(0);
            if (content || decoder) {
                decompress_lrs_into(*stored, out);
                bytes = out;
                expanded = out.size();
            } else {
                // Only whether it decompresses whole is asked: its length, without the bytes.
                expanded = decompressed_length(*stored);
            }
        } else if (content) {
            content->assign(stored->begin(), stored->end());
            bytes = *content;
        } else {
            bytes = *stored;
        }
    }
    // A chain of more than one block may loop yet read without error; a failed read is
    // classified by the walk, which names the block at fault. The whole-archive scan gives that
    // verdict from its own reads, so a file it handed over needs no walk.
    if (chain) {
        if (auto fault = chain_fault(db, e, *chain)) return fault;
    } else if (!stored || e.size > payload) {
        if (auto fault = walk_chain(db, e, links)) return fault;
    }
    if (!stored) return FileFault{e.id, FileFaultKind::ReadError, stored.error().message()};

    if (e.is_compressed()) {
        if (e.size < 4) {
            return FileFault{e.id, FileFaultKind::ShortDecompression,
                             "compressed content of " + std::to_string(e.size) +
                                 " bytes has no room for its 4-byte output size"};
        }
        if (expanded < declared) {
            return FileFault{e.id, FileFaultKind::ShortDecompression,
                             "decompressed " + std::to_string(expanded) + " of " + std::to_string(declared) +
                                 " declared bytes"};
        }
    }

    if (decoder) {
        auto record = decoder->decode(bytes);
        if (!record) {
            return FileFault{e.id, FileFaultKind::DecodeError,
                             std::string("not a ") + decoder->name + ": " + decode_failure_text(record.error())};
        }
    }
    return std::nullopt;
}

std::optional<FileFault> guarded_check(const DatDatabase& db, const DatFileEntry& e,
                                       const Result<std::span<const std::uint8_t>, DatError>& stored,
                                       std::vector<std::uint8_t>* content, const ArchiveChecker::Links* table,
                                       const ChainCheck* chain = nullptr) {
    if (content) content->clear();
    try {
        detail::LinkReader links(detail::ScanAccess::file(db), table);
        auto fault = check_entry(db, e, stored, content, links, chain);
        if (!content) release_scratch_if_large();
        return fault;
    } catch (const std::bad_alloc&) {
        if (content) content->clear();
        return FileFault{e.id, FileFaultKind::ReadError, "out of memory"};
    }
}

}  // namespace

bool is_chain_fault(FileFaultKind kind) noexcept {
    return kind == FileFaultKind::ChainPastEnd || kind == FileFaultKind::LoopingChain ||
           kind == FileFaultKind::ReadError;
}

std::vector<std::uint8_t> salvage_content(const DatDatabase& db, const DatFileEntry& e, bool raw) {
    const std::uint64_t length = db.file_length();
    const std::uint32_t block_size = db.header().block_size;
    const std::uint64_t payload = block_size > 4 ? block_size - 4 : 0;
    std::vector<std::uint8_t> stored;
    std::unordered_set<std::uint64_t> visited;
    std::vector<std::uint8_t> block;
    std::uint64_t current = e.offset;
    std::uint64_t remaining = e.size;
    // Each turn takes a block not taken before, so the loop ends within the archive's blocks.
    while (remaining > 0 && current + 4 <= length && visited.insert(current).second) {
        const std::uint64_t first_read = 4 + std::min(remaining, payload ? payload : remaining);
        block.resize(static_cast<std::size_t>(std::min(length - current, first_read)));
        if (!read_exact_at_compat(detail::ScanAccess::file(db), block, current)) break;
        const std::uint32_t next = load_le32(block.data());
        // The last block (link 0) holds everything still missing; another holds one payload.
        const std::uint64_t take = next == 0 ? remaining : std::min(remaining, payload);
        if (next == 0 && 4 + take > block.size()) {
            block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length - current, 4 + take)));
            if (!read_exact_at_compat(detail::ScanAccess::file(db), block, current)) break;
        }
        const std::uint64_t got = std::min<std::uint64_t>(take, block.size() - 4);
        stored.insert(stored.end(), block.begin() + 4, block.begin() + 4 + static_cast<std::ptrdiff_t>(got));
        remaining -= got;
        if (got < take || next == 0 || payload == 0) break;
        current = next;
    }
    if (raw || !e.is_compressed()) return stored;
    return decompress_lrs(stored);
}

CheckedRead read_checked(const DatDatabase& db, const DatFileEntry& entry, bool raw) {
    CheckedRead out;
    try {
        if (!raw) {
            out.fault = check_file(db, entry, &out.bytes);
            // A fault of the chain leaves the bytes up to it; a fault of the content leaves the
            // content as get_file reads it.
            if (out.fault && is_chain_fault(out.fault->kind)) out.bytes = salvage_content(db, entry, false);
            return out;
        }
        out.fault = check_file(db, entry);
        if (out.fault && !is_chain_fault(out.fault->kind)) out.fault.reset();
        if (out.fault) {
            out.bytes = salvage_content(db, entry, true);
            return out;
        }
        auto stored = db.read_file_data(entry.offset, entry.size);
        if (stored) {
            out.bytes = std::move(stored).value();
        } else {
            out.fault = FileFault{entry.id, FileFaultKind::ReadError, stored.error().message()};
        }
    } catch (const std::bad_alloc&) {
        out.bytes = {};
        out.fault = FileFault{entry.id, FileFaultKind::ReadError, "out of memory"};
    }
    return out;
}

std::string_view fault_kind_text(FileFaultKind kind) noexcept { return names(kind).text; }
std::string_view fault_kind_name(FileFaultKind kind) noexcept { return names(kind).json; }

std::optional<FileFault> check_file(const DatDatabase& db, const DatFileEntry& entry,
                                    std::vector<std::uint8_t>* content) {
    std::vector<std::uint8_t> stored_bytes;
    Result<void, DatError> read;
    try {
        read = db.read_file_data_into(entry.offset, entry.size, stored_bytes);
    } catch (const std::bad_alloc&) {
        if (content) content->clear();
        return FileFault{entry.id, FileFaultKind::ReadError, "out of memory"};
    }
    if (!read) return guarded_check(db, entry, unexpected(std::move(read).error()), content, nullptr);
    return guarded_check(db, entry, std::span<const std::uint8_t>(stored_bytes), content, nullptr);
}

std::optional<FileFault> check_stored(const DatDatabase& db, const DatFileEntry& entry,
                                      const Result<std::span<const std::uint8_t>, DatError>& stored,
                                      std::vector<std::uint8_t>* content) {
    return guarded_check(db, entry, stored, content, nullptr);
}

std::optional<FileFault> check_stored(const DatDatabase& db, const DatFileEntry& entry,
                                      const Result<std::span<const std::uint8_t>, DatError>& stored,
                                      const ChainCheck& chain, std::vector<std::uint8_t>* content) {
    return guarded_check(db, entry, stored, content, nullptr, &chain);
}

std::optional<FileFault> ArchiveChecker::check_stored(const DatFileEntry& entry,
                                                      const Result<std::span<const std::uint8_t>, DatError>& stored,
                                                      std::vector<std::uint8_t>* content) const {
    return guarded_check(db_, entry, stored, content, links_.get());
}

Result<std::vector<FileFault>, DatError> ArchiveChecker::check_files(unsigned jobs) const {
    return brenvold_dat::check_files(db_, jobs);
}

namespace {

// Whether a file's check is its chain's verdict alone: stored as it is, of no type that is decoded.
bool chain_alone(const DatFileEntry& e) noexcept {
    return !e.is_compressed() && record_decoder(file_type_of(e.id)) == nullptr;
}

// check_files, with every stretch the scan reads also shown to `tap` when given.
std::vector<FileFault> check_files_unguarded(const DatDatabase& db, unsigned jobs, detail::StretchTap* tap, bool& lost_any,
                                            const std::function<void(const DatFileEntry&)>& checked) {
    StoredResults<FileFault> faults(jobs);
    std::atomic<bool> lost{false};
    // A file stored as it is and of no type that is decoded needs nothing beyond its chain's
    // verdict: the scanning thread judges it where its bytes lie (without gathering the bytes of
    // a chain of several blocks), and one read whole with a whole chain has no fault.
    const detail::ScanHooks hooks{tap, chain_alone, chain_alone};
    auto work = [&](unsigned lane, const DatFileEntry& e, const Result<std::span<const std::uint8_t>, DatError>& stored,
                    const ChainCheck& chain) {
        if (checked) checked(e);
        if (stored && chain.whole() && chain_alone(e)) return true;
        if (auto fault = guarded_check(db, e, stored, nullptr, nullptr, &chain)) {
            try {
                faults.add(lane, e.id, std::move(*fault));
            } catch (const std::bad_alloc&) {
                // No room to keep one more fault: the scan goes on, but its report must not
                // pass for a whole one.
                lost.store(true, std::memory_order_relaxed);
            }
        }
        return true;
    };
    detail::ScanAccess::scan_parallel(db, jobs, {}, work, hooks);
    if (lost.load(std::memory_order_relaxed)) {
        lost_any = true;
        return {};
    }
    std::vector<FileFault> out;
    for (auto& [id, fault] : faults.take()) out.push_back(std::move(fault));
    return out;
}

// The same, with memory that cannot be had (for the faults, or for the scan's own work) the
// error of the whole check: a report that misses faults must not pass for a whole one.
Result<std::vector<FileFault>, DatError> check_files_seen_by(
    const DatDatabase& db, unsigned jobs, detail::StretchTap* tap,
    const std::function<void(const DatFileEntry&)>& checked = {}) {
    bool lost = false;
    try {
        std::vector<FileFault> faults = check_files_unguarded(db, jobs, tap, lost, checked);
        if (!lost) return faults;
    } catch (const std::bad_alloc&) {
    }
    return unexpected(detail::out_of_memory_error());
}

}  // namespace

Result<std::vector<FileFault>, DatError> check_files(const DatDatabase& db, unsigned jobs) {
    return check_files_seen_by(db, jobs, nullptr);
}

namespace {

// The link table of the archive-wide checks, filled from the stretches the file scan reads, so
// that the archive is read once: the checks wait for the scan to end, then read only what it
// did not cover (before its first file, jumps over unused space, a scan that never ran).
class TableFromScan final : public detail::StretchTap {
public:
    explicit TableFromScan(const DatDatabase& db) : db_(db), links_(ArchiveChecker::Links::prepare(db)) {}

    void seen(std::uint64_t start, const std::uint8_t* bytes, std::size_t length) noexcept override {
        links_.take(start, bytes, length);
    }
    void finished() noexcept override {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        ended_.notify_all();
    }
    // The table while it is being filled.
    ArchiveChecker::Links* filling() noexcept { return &links_; }
    // The whole table, once no more stretches come.
    const ArchiveChecker::Links* complete() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ended_.wait(lock, [&] { return done_; });
        }
        links_.fill_gaps(db_);
        return &links_;
    }

private:
    const DatDatabase& db_;
    ArchiveChecker::Links links_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
};

}  // namespace

Result<Verification, DatError> verify_archive(const DatDatabase& db, unsigned jobs,
                                              const std::function<void(const DatFileEntry&)>& checked) {
    std::optional<TableFromScan> table;
    try {
        table.emplace(db);
    } catch (const std::bad_alloc&) {
        return unexpected(detail::out_of_memory_error());
    }
    std::optional<Result<std::vector<ArchiveFinding>, DatError>> findings;
    auto archive_wide = [&] {
        findings.emplace(detail::check_archive_with(db, table->filling(), [&] { return table->complete(); }));
    };
    std::thread beside;
    try {
        beside = std::thread(archive_wide);
    } catch (const std::system_error&) {
        // No thread to be had: one after the other, the table read on its own.
    }
    auto faults = check_files_seen_by(db, jobs, beside.joinable() ? &*table : nullptr, checked);
    table->finished();
    if (beside.joinable()) {
        beside.join();
    } else {
        archive_wide();
    }
    // A read the system refused ends the check as an error of its own (the scan's reads report
    // theirs as faults of the files they belong to).
    if (!faults) return unexpected(std::move(faults).error());
    if (!*findings) return unexpected(std::move(*findings).error());
    Verification v;
    v.findings = std::move(**findings);
    v.faults = std::move(*faults);
    return v;
}

namespace detail {

Result<std::uint32_t, IoError> LinkReader::link_at(std::uint64_t offset) {
    if (std::uint32_t link; links_ && links_->lookup(offset, link)) return link;
    if (offset < window_start_ || offset + 4 > window_start_ + window_length_) {
        const std::uint64_t length = file_.length();
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(window_.size(), length > offset ? length - offset : 4));
        window_length_ = 0;
        BRENVOLD_TRY_VOID(read_exact_at_compat(file_, std::span<std::uint8_t>(window_.data(), std::max<std::size_t>(n, 4)), offset));
        window_start_ = offset;
        window_length_ = std::max<std::size_t>(n, 4);
    }
    return load_le32(window_.data() + (offset - window_start_));
}

}  // namespace detail

}  // namespace brenvold_dat
