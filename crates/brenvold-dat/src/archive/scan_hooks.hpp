// What the library's own checks ask of a whole-archive scan besides its files: to see the bytes
// it reads, and to leave light work on the scanning thread.
#pragma once

#include "brenvold_dat/lib.hpp"

namespace brenvold_dat::detail {

class StretchTap;

struct ScanHooks {
    // Sees every stretch of the archive the scan reads (scan_stream.hpp).
    StretchTap* tap = nullptr;
    // Files whose work is known to be slight: worked on by the scanning thread where their bytes
    // lie, instead of being copied into a batch for a worker (the copy would cost more).
    bool (*light)(const DatFileEntry& entry) noexcept = nullptr;
    // Files whose work looks only at their chain's verdict when the chain holds: a chain of
    // several blocks all at hand is walked without gathering its bytes, and the work gets an
    // empty span for them (a chain that does not hold, or lies elsewhere, is read as ever).
    bool (*chain_only)(const DatFileEntry& entry) noexcept = nullptr;
};

// The scan with hooks, and the archive file, for the checks.
struct ScanAccess {
    static const DatFile& file(const DatDatabase& db) noexcept { return db.file_; }
    static void scan_parallel(const DatDatabase& db, unsigned jobs, const DatDatabase::EntryFilter& wanted,
                              const DatDatabase::ScanVisitor& visit, const ScanHooks& hooks) {
        db.scan_parallel(jobs, wanted, visit, hooks);
    }
};

}  // namespace brenvold_dat::detail
