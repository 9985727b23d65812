// The link words of an archive's blocks, for the checks: read once into a table, or one block at
// a time through a small window when the table would be too large.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "brenvold_dat/check.hpp"

namespace brenvold_dat {

struct ArchiveChecker::Links {
    // Blocks lie at origin + k * block_size (the directory root's block fixes the grid).
    std::uint64_t origin = 0;
    std::uint32_t block_size = 0;
    // The link word of block k, for every block whose link word lies within the file; empty
    // when the table was not read (too large, or a read failed).
    std::vector<std::uint32_t> words;

    // Reads the table. Never fails: on any trouble the table stays empty.
    static Links read(const DatDatabase& db);

    // The link word of the block at `offset`, when the table holds it.
    bool lookup(std::uint64_t offset, std::uint32_t& link) const noexcept {
        if (words.empty() || offset < origin || (offset - origin) % block_size != 0) return false;
        const std::uint64_t k = (offset - origin) / block_size;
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

// "0x1F400": block and file offsets in the checks' texts.
inline std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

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

}  // namespace detail
}  // namespace brenvold_dat
