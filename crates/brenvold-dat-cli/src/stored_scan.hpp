// Reading many files of an archive in one whole-archive scan, with the work on their bytes
// (checking, decompressing, decoding, writing) spread over several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "brenvold_dat/lib.hpp"

namespace brenvold_dat::cli {

using StoredBytes = Result<std::span<const std::uint8_t>, DatError>;

// Calls work(entry, stored) once for every file of `db` that `wanted` accepts, with what
// DatDatabase::for_each_stored reads for it (the stored bytes or the error), on up to `jobs`
// threads. The scan reads the archive in layout order and hands the bytes over in batches of
// about a mebibyte (a larger file is worked on by the scanning thread, uncopied), at most a few
// batches waiting: memory stays at a few batches whatever the archive. The order of the calls is
// unspecified. `wanted` runs on the calling thread only; `work` must be safe to run
// concurrently and must not throw. Without threads to be had, the calling thread does it all.
void scan_stored(const DatDatabase& db, unsigned jobs, const std::function<bool(const DatFileEntry&)>& wanted,
                 const std::function<void(const DatFileEntry&, const StoredBytes&)>& work);

}  // namespace brenvold_dat::cli
