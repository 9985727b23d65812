// Checking an archive: the per-file check behind `brenvold-dat verify` (and behind every tool
// command that hands a file to a user), and the archive-wide checks of header, directory, block
// ownership and free list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenvold_dat/lib.hpp"

namespace brenvold_dat {

// What can be wrong with one file.
enum class FileFaultKind {
    ChainPastEnd,        // a block of the chain lies (partly) past the end of the archive
    LoopingChain,        // the chain comes back to a block it already went through
    ReadError,           // the chain cannot be read for another reason (I/O error, no room for payload)
    ShortDecompression,  // a compressed content decompresses to less than its declared size
    DecodeError,         // a record of a known type (a Region) does not decode
};

// "chain past the end", "looping chain", "read error", "short decompression", "decode error".
std::string_view fault_kind_text(FileFaultKind kind) noexcept;
// The same as an identifier: "chain_past_end", "looping_chain", "read_error", ...
std::string_view fault_kind_name(FileFaultKind kind) noexcept;

struct FileFault {
    std::uint32_t id = 0;
    FileFaultKind kind = FileFaultKind::ReadError;
    std::string detail;  // for people: which block, how many bytes, what failed to decode
    bool operator==(const FileFault&) const = default;
};

// Checks one directory entry of `db`: its chain neither runs past the end of the archive nor
// loops (naming the block at fault), a compressed content decompresses to its declared size, and
// a Region (file type 0x13) decodes. Returns the first fault found, or nothing when the file is
// whole. When `content` is given it receives the file's content as get_file returns it whenever
// the chain could be read, even when a fault is found (for salvage); it is left empty otherwise.
// Bounded in time and memory on any archive: memory by the entry's size (itself bounded by the
// archive's length), time by the number of distinct blocks.
std::optional<FileFault> check_file(const DatDatabase& db, const DatFileEntry& entry,
                                    std::vector<std::uint8_t>* content = nullptr);

// The same check for a file whose stored bytes were already read (by read_file_data or
// DatDatabase::scan): `stored` is what that read gave. The chain is walked again only
// when it spans more than one block (to tell a loop) or when the read failed (to name the fault).
// Gives exactly what check_file gives.
std::optional<FileFault> check_stored(const DatDatabase& db, const DatFileEntry& entry,
                                      const Result<std::span<const std::uint8_t>, DatError>& stored,
                                      std::vector<std::uint8_t>* content = nullptr);

// The same check for what DatDatabase::scan with chains checked handed over: `chain` is the
// scan's verdict on the chain from its own reads, so no chain is
// walked again. Gives exactly what check_file gives.
std::optional<FileFault> check_stored(const DatDatabase& db, const DatFileEntry& entry,
                                      const Result<std::span<const std::uint8_t>, DatError>& stored,
                                      const ChainCheck& chain, std::vector<std::uint8_t>* content = nullptr);

// A fault of the chain (past the end, looping, unreadable), not of the content it holds.
bool is_chain_fault(FileFaultKind kind) noexcept;

// A file as it may be handed to a user: read and checked as check_file checks it.
struct CheckedRead {
    // Whole: the content (with `raw`, the stored bytes). With a fault: every byte that could be
    // read up to it (see salvage_content), so that a caller may still hand them over knowingly.
    std::vector<std::uint8_t> bytes;
    std::optional<FileFault> fault;  // what is wrong with the file; nothing when it is whole
};

// Reads `entry` and checks it; the one read behind every door that hands a file's bytes to a
// user. With `raw` the stored bytes are read, and only a fault of the chain counts (decompression
// and decoding concern the content, not the stored bytes). Never throws; out of memory is a
// ReadError fault with no bytes.
CheckedRead read_checked(const DatDatabase& db, const DatFileEntry& entry, bool raw = false);

// Every byte of `entry` that can be read before its chain's first fault: the payload of each
// block up to the one at fault (a block cut off by the end of the archive gives what it holds; a
// looping chain stops before the block it comes back to), decompressed as far as it goes when the
// entry is compressed and not `raw`. For a whole chain, what get_file (or read_file_data) gives.
// Memory and time are bounded by the archive's length; memory that cannot be had throws
// std::bad_alloc, as the vector it returns would (read_checked reports it as a fault instead).
std::vector<std::uint8_t> salvage_content(const DatDatabase& db, const DatFileEntry& entry, bool raw = false);

// The one rule for a file that is plainly no DAT archive, which every command and the Python
// module refuse with this text instead of opening it (verify reports such a file as a finding):
// a directory, a file too short for its header, a header whose block size cannot hold a 4-byte
// link and payload, or one that places the directory past the end of the file. `db` is the
// handle when DatDatabase::open succeeded (a file of zeros opens as an empty archive), nothing
// when it failed. Returns the text for people, naming `path`; nothing when it may be an archive.
std::optional<std::string> not_an_archive(const std::filesystem::path& path, const DatDatabase* db = nullptr);

// What can be wrong with an archive as a whole.
enum class ArchiveFaultKind {
    NotAnArchive,      // no DAT archive at all: not a regular file, or a header that contradicts the file
    Directory,         // the directory cannot be read although the header fits the file
    FileSizeMismatch,  // the header's file_size is not the file's length
    BlockSize,         // block_size cannot hold a link word and payload
    DirectoryOrder,    // ids not ascending within a node or across the tree
    DirectoryShape,    // an inner node without all its children, leaves at different depths
    SharedBlocks,      // two chains (files, nodes, the free list, the header) use the same bytes
    PastDeclaredEnd,   // blocks in use past the end the header's file_size declares
    FreeList,          // the free list does not match its head, tail and count, or runs astray
};

// "not a DAT archive", "directory", "file size mismatch", "block size", "directory order",
// "directory shape", "shared blocks", "past the declared end", "free list".
std::string_view archive_fault_text(ArchiveFaultKind kind) noexcept;
// The same as an identifier: "not_an_archive", "directory", "file_size_mismatch", ...
std::string_view archive_fault_name(ArchiveFaultKind kind) noexcept;

struct ArchiveFinding {
    ArchiveFaultKind kind = ArchiveFaultKind::NotAnArchive;
    std::string detail;  // for people: which field, block, node or ids, and what was expected
    bool operator==(const ArchiveFinding&) const = default;
};

// When DatDatabase::open(path) failed with `error`: the finding that says why the file is no
// readable archive (too short for a header, a header that contradicts the file, a directory that
// cannot be read), or nothing when the file itself could not be opened or read (PathError, an
// operating-system I/O error): a data problem, not a problem of access.
std::optional<ArchiveFinding> check_open_failure(const std::filesystem::path& path, const DatError& error);

// What `brenvold-dat verify` finds: the archive-wide findings, then every file's fault in
// ascending id.
struct Verification {
    std::vector<ArchiveFinding> findings;
    std::vector<FileFault> faults;
};
// The archive-wide checks (header against the file, directory order and shape, chains that
// share blocks with one another, with the directory or with the header, blocks in use past the
// declared end, the free list) and every file's check, at once: the archive-wide checks on a
// thread of their own beside the scan of every file, which has `jobs` threads (one after the other when
// no thread can be had). The archive is read once: the link words the archive-wide checks walk
// are taken from the scan's reads and the directory check's, and only what neither covered is
// read afterwards. A read the system refuses ends it with that IoError (with the offset it was
// refused at), memory that cannot be had with an IoError of kind OutOfMemory, the file check's
// error first. Never throws. `checked`, when given, is called once for every file as its check
// ends, from the scan's threads (it must be safe to call from several at once and must not
// throw): a way to show progress.
Result<Verification, DatError> verify_archive(const DatDatabase& db, unsigned jobs,
                                              const std::function<void(const DatFileEntry&)>& checked = {});

}  // namespace brenvold_dat
