// Laying damaged archives with the writer: bytes overwritten at any offset, and directory nodes
// stored exactly as given (a wrong entry count, more entries than a node holds). For tests and
// fuzz seeds only: the installed writer offers none of this.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "brenvold_dat/writer.hpp"

namespace test_support {

// A directory node as stored: 62 branch offsets and up to 61 entries (more can be given to lay
// a damaged node; entry_count is then written as given and the extra entries are dropped).
struct DirectoryNode {
    std::array<std::uint32_t, 62> branches{};
    std::vector<brenvold_dat::DatFileEntry> entries;
    std::uint32_t entry_count_override = 0xFFFFFFFF;  // when not 0xFFFFFFFF, stored instead of entries.size()
};

// The writer's private patching, opened to the functions below.
struct WriterDamage {
    static void patch(brenvold_dat::ArchiveWriter& writer, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        writer.patch(offset, bytes);
    }
};

// Overwrites bytes at an absolute offset of the archive being built; grows it with zeros when
// needed. Bytes within the header survive finish(), which writes the header first.
void patch(brenvold_dat::ArchiveWriter& writer, std::uint64_t offset, std::span<const std::uint8_t> bytes);
void patch_u32(brenvold_dat::ArchiveWriter& writer, std::uint64_t offset, std::uint32_t value);

// Stores one node as given and returns its address (to build a directory by hand).
std::uint32_t store_node(brenvold_dat::ArchiveWriter& writer, const DirectoryNode& node);

}  // namespace test_support
