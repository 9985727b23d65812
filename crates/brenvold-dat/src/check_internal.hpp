// The checks behind verify_archive, one by one: the archive-wide checks and every file's check,
// each on its own, and ArchiveChecker, which reads every block's link word once and serves both.
// The library's and its tests'; not installed.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brenvold_dat/check.hpp"

namespace brenvold_dat {

// The archive-wide checks over one open archive, and the per-file check with the chain walks
// served from memory. Construction reads the archive once, in large sequential reads, for the
// link word of every block (4 bytes per block; past a cap of 64 Mi blocks, links are read where
// they are needed instead). Thread safety: after construction, every member function may be
// called from any number of threads at once.
class ArchiveChecker {
public:
    explicit ArchiveChecker(const DatDatabase& db);
    ~ArchiveChecker();
    ArchiveChecker(const ArchiveChecker&) = delete;
    ArchiveChecker& operator=(const ArchiveChecker&) = delete;

    const DatDatabase& database() const noexcept { return db_; }

    // Findings about the archive as a whole, one per line of a report, in a fixed order:
    // header against the file (a file that is no archive at all gives only that one finding),
    // directory order and shape, chains that share blocks with one another, with the directory
    // or with the header, blocks in use past the declared end, the free list. Bounded in time
    // and memory by the archive's length and its number of entries. A read the system refuses
    // ends the check with that IoError (with the offset it was refused at); memory that cannot be
    // had, with an IoError of kind OutOfMemory. Never throws.
    Result<std::vector<ArchiveFinding>, DatError> check_archive() const;

    // check_stored, walking chains through the links read at construction.
    std::optional<FileFault> check_stored(const DatFileEntry& entry,
                                          const Result<std::span<const std::uint8_t>, DatError>& stored,
                                          std::vector<std::uint8_t>* content = nullptr) const;

    // Every file checked in one whole-archive scan (DatDatabase::scan over workers, whose
    // own chain reads tell a chain past the end or looping: no chain is walked again),
    // decompression and decoding spread over `jobs` threads: the faults in ascending id. Holds the
    // faults and a few batches of stored bytes, never all contents. A read the system refuses is
    // the ReadError fault of the file it belongs to; memory that cannot be had for the faults is
    // an error (an IoError of kind OutOfMemory), not a shorter report. Never throws.
    Result<std::vector<FileFault>, DatError> check_files(unsigned jobs) const;

    struct Links;  // the link words (private to the library)

private:
    const DatDatabase& db_;
    std::unique_ptr<Links> links_;
};

// ArchiveChecker(db).check_archive().
Result<std::vector<ArchiveFinding>, DatError> check_archive(const DatDatabase& db);

// ArchiveChecker(db).check_files(jobs), without reading the link words first: the scan's own
// reads judge every chain. Runs alongside check_archive(db) on another thread as well.
Result<std::vector<FileFault>, DatError> check_files(const DatDatabase& db, unsigned jobs);

}  // namespace brenvold_dat
