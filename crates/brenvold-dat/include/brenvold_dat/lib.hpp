// The archive handle: opening a DAT archive, its header, its directory and reading files by id.
//
// Thread safety: after DatDatabase::open returns, a handle is never changed. Every const member
// function (get_file, read_file_data, the fields) may be called from any number of threads at
// once on one handle: reads are positional and share no file position or buffer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "brenvold_dat/error.hpp"
#include "brenvold_dat/file_map.hpp"
#include "brenvold_dat/header.hpp"
#include "brenvold_dat/result.hpp"
#include "brenvold_dat/utils.hpp"

namespace brenvold_dat {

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

class DatDatabase {
public:
    // Opens the archive at `path` read-only, reads its header and loads the whole directory.
    // Errors: PathError (cannot open), Io (seek or read failure), BinRead (short header or
    // node), Corruption (a directory that loops back on itself, or has more nodes than the
    // archive has room for).
    static Result<DatDatabase, DatError> open(const std::filesystem::path& path, OpenOptions options = {});

    // The file's content: its chain's bytes, decompressed when the entry is flagged compressed.
    // NotFound when `id` is not in `files`; Io/Corruption when the chain cannot be read.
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
    // As read_file_data, into `out` (resized to `size`), so a caller can reuse one buffer.
    Result<void, DatError> read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                               std::vector<std::uint8_t>& out) const;

    // What for_each_stored hands over for one file: exactly what read_file_data(entry.offset,
    // entry.size) returns, the stored bytes or the error. The bytes are valid only during the
    // call. Returning false ends the scan.
    using StoredVisitor =
        std::function<bool(const DatFileEntry& entry, const Result<std::span<const std::uint8_t>, DatError>& stored)>;
    // Reads the stored bytes of every file in `files`, each once, in an order that follows the
    // archive's layout (by first block), through a few large sequential reads instead of one or
    // more per file: the way to read a whole archive. Order is otherwise unspecified.
    void for_each_stored(const StoredVisitor& visit) const;

    // As for_each_stored, and with each file how its chain held up (ChainCheck), from the same
    // reads: a looping chain, which still reads without error when its size fits the archive,
    // is told apart from a whole one without walking the chain again.
    using CheckedVisitor = std::function<bool(const DatFileEntry& entry,
                                              const Result<std::span<const std::uint8_t>, DatError>& stored,
                                              const ChainCheck& chain)>;
    void for_each_stored_checked(const CheckedVisitor& visit) const;

    // Length of the archive file in bytes, as seen when it was opened.
    std::uint64_t file_length() const noexcept { return file.length(); }

    DatHeader header;  // as read at open time
    FileMap files;     // every directory entry by id; read-only after open
    DatFile file;      // the archive, open read-only

private:
    DatDatabase(DatHeader h, DatFile f) : header(h), file(std::move(f)) {}
    Result<void, DatError> read_directory();
    Result<void, DatError> read_node(std::uint32_t offset);
    // The scan behind for_each_stored (chains not checked: `chain` is always Whole) and
    // for_each_stored_checked.
    void scan(const CheckedVisitor& visit, bool check_chains) const;
};

}  // namespace brenvold_dat
