// The link words of an archive's blocks, for the checks: read once into a table, or one block at
// a time through a small window when the table would be too large.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "check_internal.hpp"

namespace brenvold_dat {

namespace detail {

// Division by the block size, which runs for every block a check walks: a shift when the size is
// a power of two, as it nearly always is.
class BlockDivisor {
public:
    BlockDivisor() noexcept = default;
    explicit BlockDivisor(std::uint32_t size) noexcept
        : size_(size), shift_(std::has_single_bit(size) ? std::countr_zero(size) : -1) {}
    std::uint64_t quotient(std::uint64_t x) const noexcept { return shift_ >= 0 ? x >> shift_ : x / size_; }
    bool divides(std::uint64_t x) const noexcept {
        return shift_ >= 0 ? (x & (std::uint64_t{size_} - 1)) == 0 : x % size_ == 0;
    }

private:
    std::uint32_t size_ = 1;
    int shift_ = 0;  // -1 when the size is no power of two
};

}  // namespace detail

struct ArchiveChecker::Links {
    // Blocks lie at origin + k * block_size (the directory root's block fixes the grid).
    std::uint64_t origin = 0;
    std::uint32_t block_size = 0;
    detail::BlockDivisor per_block;  // by block_size
    // The link word of block k, for every block whose link word lies within the file; empty
    // when the table was not read (too large, or a read failed).
    std::vector<std::uint32_t> words;

    // Which words are filled in yet, a bit per block (only while the table is being filled).
    std::vector<std::uint64_t> known;

    // Reads the table. Never fails: on any trouble the table stays empty.
    static Links read(const DatDatabase& db);
    // The table sized for `db`, nothing filled in yet; empty when no table is to be had (too
    // large, or no memory). Then take() the stretches of the archive at hand and fill_gaps().
    static Links prepare(const DatDatabase& db);
    // The words of the blocks whose link word lies wholly in the `length` bytes at `start`. May
    // run on several threads at once.
    void take(std::uint64_t start, const std::uint8_t* bytes, std::size_t length) noexcept;
    // Reads the words not taken yet from the file (a read per run of missing blocks, in
    // stretches); on any trouble the table is emptied.
    void fill_gaps(const DatDatabase& db);

    // The link word of the block at `offset`, when the table holds it.
    bool lookup(std::uint64_t offset, std::uint32_t& link) const noexcept {
        if (words.empty() || offset < origin || !per_block.divides(offset - origin)) return false;
        const std::uint64_t k = per_block.quotient(offset - origin);
        if (k >= words.size()) return false;
        link = words[static_cast<std::size_t>(k)];
        return true;
    }
};

namespace detail {

// The two names of a kind of fault: words for people, an identifier for JSON.
struct KindNames {
    const char* text;
    const char* json;
};

// Link words for one walk: from the table, else from the file through a window of a few KiB,
// so that a chain whose blocks follow one another costs one read per window, not one per block.
// The caller makes sure that the 4 bytes at `offset` lie within the file's length.
class LinkReader {
public:
    LinkReader(const DatFile& file, const ArchiveChecker::Links* links) noexcept : file_(file), links_(links) {}

    Result<std::uint32_t, IoError> link_at(std::uint64_t offset);

private:
    const DatFile& file_;
    const ArchiveChecker::Links* links_;
    std::array<std::uint8_t, 4096> window_;  // filled before it is read: not cleared for each walk
    std::uint64_t window_start_ = 0;
    std::size_t window_length_ = 0;
};

// The archive-wide checks (ArchiveChecker::check_archive): those of the header and the
// directory first (whose reads fill in `filling`, a table being built, when given), then
// `table()` is asked for the link table (and may wait for it to be filled) for the walk of every
// chain.
// A link word the system failed to read ends them with that error; memory that cannot be had,
// with out_of_memory_error(). `table()` may give null (no table: links are read where needed).
Result<std::vector<ArchiveFinding>, DatError> check_archive_with(
    const DatDatabase& db, ArchiveChecker::Links* filling, const std::function<const ArchiveChecker::Links*()>& table);

// What the checks give when memory for their work cannot be had: "out of memory", as an error.
DatError out_of_memory_error();

}  // namespace detail
}  // namespace brenvold_dat
