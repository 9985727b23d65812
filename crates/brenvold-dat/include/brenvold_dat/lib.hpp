// The archive handle: opening a DAT archive, its header, its directory and reading files by id.
//
// Thread safety: after DatDatabase::open returns, a handle is never changed. Every member function
// (header, entries, find, get_file, read_file_data, the scans) may be called from any number of
// threads at once on one handle: reads are positional and share no file position or buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "brenvold_dat/error.hpp"
#include "brenvold_dat/entry.hpp"
#include "brenvold_dat/header.hpp"
#include "brenvold_dat/result.hpp"
#include "brenvold_dat/utils.hpp"

namespace brenvold_dat {

namespace detail {
struct ScanHooks;
struct ScanAccess;
// Frees the directory's entries, whose memory comes from the kernel in large pages.
struct EntriesFree {
    std::size_t bytes = 0;
    void operator()(DatFileEntry* p) const noexcept;
};
}  // namespace detail

// A directory node: 62 branches, an entry count and room for 61 entries of 24 bytes.
inline constexpr std::uint32_t kNodeSize = 1716;
inline constexpr std::uint32_t kNodeBranches = 62;
inline constexpr std::uint32_t kNodeMaxEntries = 61;
inline constexpr std::uint32_t kEntrySize = 24;

// How the handle reads the archive file.
enum class IoMode {
    // Positional reads (pread). An I/O error is always returned as a DatError. The default.
    Pread,
    // A read-only memory mapping. Faster for whole-archive scans, but an I/O error or a file
    // truncated under the mapping kills the process with SIGBUS: use only on files you trust.
    Mmap,
};

struct OpenOptions {
    IoMode io_mode = IoMode::Pread;
};

// How a file's block chain held up when it was followed for the file's stored size, as the
// whole-archive scan finds it with its own reads. The first fault along the chain is reported.
struct ChainCheck {
    enum class Outcome {
        Whole,             // every block needed was there, and no link led back
        BlockPastEnd,      // `block`'s link word lies (partly) past the end of the archive
        LastBlockPastEnd,  // `block` is the last (link 0) and its `needed` bytes run past the end
        PayloadPastEnd,    // `block` links on, but its payload runs past the end of the archive
        Loops,             // `block` links back to `next`, a block this chain went through already
        NoRoomForPayload,  // `block` links to `next`, yet block_size leaves no payload
        ReadFailed,        // reading `block` failed (`error`)
    };
    Outcome outcome = Outcome::Whole;
    std::uint64_t block = 0;
    std::uint32_t next = 0;
    std::uint64_t needed = 0;
    IoError error;

    bool whole() const noexcept { return outcome == Outcome::Whole; }
    bool operator==(const ChainCheck&) const = default;
};

// What a read of one file's stored bytes gives: the bytes, or why they could not be read.
using StoredBytes = Result<std::span<const std::uint8_t>, DatError>;

class DatDatabase {
public:
    // Opens the archive at `path` read-only, reads its header and loads the whole directory.
    // Errors: PathError (cannot open), Io (seek or read failure), BinRead (short header or
    // node), Corruption (a directory that loops back on itself, or has more nodes than the
    // archive has room for).
    static Result<DatDatabase, DatError> open(const std::filesystem::path& path, OpenOptions options = {});

    // The file's content: its chain's bytes, decompressed when the entry is flagged compressed.
    // NotFound when `id` is not in the directory; Io/Corruption when the chain cannot be read.
    Result<std::vector<std::uint8_t>, DatError> get_file(std::uint32_t id) const;

    // The length of an entry's content without decompressing it: its size, or for a compressed
    // entry the output size its stream declares in its first four stored bytes. Io/Corruption as
    // read_file_data; Corruption when a compressed entry is too short to hold that size word.
    Result<std::uint32_t, DatError> content_length(const DatFileEntry& entry) const;

    // The `size` bytes stored in the block chain that starts at `offset`.
    // Io when a read fails (a chain past the end: "failed to fill whole buffer"); Corruption
    // when a chain must follow a link but block_size leaves no payload, or `size` exceeds the
    // archive's length (no chain could supply it without looping).
    Result<std::vector<std::uint8_t>, DatError> read_file_data(std::uint32_t offset, std::uint32_t size) const;
    // As read_file_data, into `out` (resized to `size`), so a caller can reuse one buffer. With
    // `chain`, also how the chain held up, as scan() tells it.
    Result<void, DatError> read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                               std::vector<std::uint8_t>& out, ChainCheck* chain = nullptr) const;
    // As read_file_data_into, into memory the caller provides: `out` holds at least `size` bytes
    // (a size beyond the archive's length fails as read_file_data does, before `out` is touched).
    // On failure the bytes of `out` are unspecified.
    Result<void, DatError> read_file_data_into(std::uint32_t offset, std::uint32_t size, std::span<std::uint8_t> out,
                                               ChainCheck* chain = nullptr) const;

    // Which files a scan hands over.
    using EntryFilter = std::function<bool(const DatFileEntry& entry)>;
    // How scan() goes through the archive.
    struct ScanOptions {
        // 0: every file on the calling thread, in an order that follows the archive's layout (by
        // first block; otherwise unspecified), until the visitor returns false.
        // N: the visits spread over N worker threads, in no fixed order (see StoredResults for
        // results in ascending id); every file wanted is handed over and what the visitor returns
        // is not asked.
        //   Where the files wanted fill at least an eighth of the archive (their blocks weighed
        //   with the cost of a system call each), they are read in one whole-archive scan on the
        //   calling thread, whose bytes go to the workers in batches of about a mebibyte, at most
        //   N waiting and reused (a file larger than a batch is visited by the scanning thread,
        //   uncopied): memory stays at a few batches whatever the archive. Where they fill less
        //   (the Regions of an archive, a few ids), they are read by the threads that visit them,
        //   in groups whose reads go to the kernel together where it takes them so (io_uring),
        //   else each on its own. Without threads to be had, the calling thread does it all.
        unsigned jobs = 0;
        // With each file, how its chain held up (ChainCheck), from the same reads: a looping
        // chain, which still reads without error when its size fits the archive, is told apart
        // from a whole one without walking the chain again. Without, `chain` is always Whole
        // (with jobs, chains are always checked).
        bool check_chains = false;
        // The files handed over; empty: every file. Runs on the calling thread only.
        EntryFilter wanted;
    };
    // What scan() hands over for one file: exactly what read_file_data(entry.offset, entry.size)
    // returns (the stored bytes, valid only during the call, or the error), and how its chain held
    // up. `lane` is below stored_lanes(jobs), and no other visit runs on the same lane at the same
    // time. With jobs the visitor must be safe to run on several lanes at once; it must not throw.
    using ScanVisitor = std::function<bool(unsigned lane, const DatFileEntry& entry, const StoredBytes& stored,
                                           const ChainCheck& chain)>;
    // Reads the stored bytes of every file wanted, each once, through a few large sequential
    // reads instead of one or more per file: the way to read a whole archive.
    void scan(const ScanOptions& options, const ScanVisitor& visit) const;
    // The lanes scan() with `jobs` may visit on: one a worker and one for the scanning thread.
    static constexpr unsigned stored_lanes(unsigned jobs) noexcept { return (jobs ? jobs : 1) + 1; }

    // The header as read at open time.
    const DatHeader& header() const noexcept { return header_; }
    // Every directory entry, in ascending id, each id once (where a damaged directory holds an
    // id more than once, the occurrence its walk meets last: nodes depth first, a node's entries
    // before its children).
    std::span<const DatFileEntry> entries() const noexcept { return {entries_.get(), entry_count_}; }
    // The entries of one file type (the top byte of the id), in ascending id: a part of entries().
    std::span<const DatFileEntry> entries_of_type(std::uint8_t type) const noexcept;
    // The entry of `id`, or nullptr when the directory has none. Never fails otherwise.
    const DatFileEntry* find(std::uint32_t id) const noexcept;
    // Length of the archive file in bytes, as seen when it was opened.
    std::uint64_t file_length() const noexcept { return file_.length(); }

private:
    DatDatabase(DatHeader h, DatFile f) : header_(h), file_(std::move(f)) {}
    Result<void, DatError> read_directory();

    DatHeader header_;
    std::unique_ptr<DatFileEntry[], detail::EntriesFree> entries_;  // ascending id
    std::size_t entry_count_ = 0;
    DatFile file_;                       // the archive, open read-only
    // The scan in layout order and the scan spread over workers, behind scan(), with what the
    // library's own checks ask of them besides (detail::ScanHooks).
    using InOrderVisitor =
        std::function<bool(const DatFileEntry& entry, const StoredBytes& stored, const ChainCheck& chain)>;
    void scan_in_order(const InOrderVisitor& visit, bool check_chains, const EntryFilter* wanted,
                       const detail::ScanHooks* hooks) const;
    void scan_parallel(unsigned jobs, const EntryFilter& wanted, const ScanVisitor& visit,
                       const detail::ScanHooks& hooks) const;
    friend struct detail::ScanAccess;
};

// Results of a scan's visits over threads gathered without a lock, a list for each lane, then
// handed back as one list in ascending id (each file is handed over once, so the order is fixed).
template <class T>
class StoredResults {
public:
    explicit StoredResults(unsigned jobs) : lanes_(DatDatabase::stored_lanes(jobs)) {}

    // Keeps `value` for file `id`; only from the work running on `lane`.
    void add(unsigned lane, std::uint32_t id, T value) { lanes_[lane].items.emplace_back(id, std::move(value)); }

    // Every value kept, in ascending id.
    std::vector<std::pair<std::uint32_t, T>> take() {
        std::vector<std::pair<std::uint32_t, T>> all;
        std::size_t n = 0;
        for (const Lane& lane : lanes_) n += lane.items.size();
        all.reserve(n);
        for (Lane& lane : lanes_) {
            std::move(lane.items.begin(), lane.items.end(), std::back_inserter(all));
            lane.items = {};
        }
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return all;
    }

private:
    struct alignas(64) Lane {  // a cache line of its own: lanes are written from different threads
        std::vector<std::pair<std::uint32_t, T>> items;
    };
    std::vector<Lane> lanes_;
};

}  // namespace brenvold_dat
