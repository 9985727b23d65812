// Reading many files of an archive, in one whole-archive scan where they are much of it, with
// the work on their bytes (checking, decompressing, decoding, writing) spread over threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "brenvold_dat/lib.hpp"

namespace brenvold_dat::cli {

using StoredBytes = Result<std::span<const std::uint8_t>, DatError>;

// Calls work(entry, stored) once for every file of `db` that `wanted` accepts, with what
// DatDatabase::read_file_data reads for it (the stored bytes or the error), on up to `jobs`
// threads. The order of the calls is unspecified.
//
// Where the files wanted fill at least an eighth of the archive's length (their blocks counted
// with the cost of a system call each), they are read in one whole-archive scan
// (DatDatabase::for_each_stored, layout order) whose bytes are handed to the threads in batches
// of about a mebibyte, at most a few batches waiting (a larger file is worked on by the scanning
// thread, uncopied): memory stays at a few batches whatever the archive.
// Where they fill less (the Regions of an archive, a few ids), reading the whole archive would
// cost more than reading them: each is read on its own by the thread that works on it.
//
// `wanted` runs on the calling thread only; `work` must be safe to run concurrently and must
// not throw. Without threads to be had, the calling thread does it all.
void scan_stored(const DatDatabase& db, unsigned jobs, const std::function<bool(const DatFileEntry&)>& wanted,
                 const std::function<void(const DatFileEntry&, const StoredBytes&)>& work);

// Whether scan_stored reads the files `wanted` accepts in a whole-archive scan (else one by one).
bool reads_whole_archive(const DatDatabase& db, const std::function<bool(const DatFileEntry&)>& wanted);

}  // namespace brenvold_dat::cli
