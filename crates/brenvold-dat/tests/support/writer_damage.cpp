/*
 * Damages an archive while ArchiveWriter is still building it. Bytes are overwritten through
 * WriterDamage, while a directory node is encoded by hand and stored like other data, without
 * checking its branches or count.
 */
#include "support/writer_damage.hpp"

#include <algorithm>

#include "brenvold_dat/endian.hpp"

namespace test_support {

using namespace brenvold_dat;

void patch(ArchiveWriter& writer, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    WriterDamage::patch(writer, offset, bytes);
}

void patch_u32(ArchiveWriter& writer, std::uint64_t offset, std::uint32_t value) {
    std::uint8_t bytes[4];
    store_le32(bytes, value);
    WriterDamage::patch(writer, offset, bytes);
}

std::uint32_t store_node(ArchiveWriter& writer, const DirectoryNode& node) {
    std::vector<std::uint8_t> bytes(kNodeSize, 0);
    for (std::size_t i = 0; i < kNodeBranches; ++i) store_le32(bytes.data() + 4 * i, node.branches[i]);
    // The count can disagree with the entries stored: 70 entries without an override write a count
    // of 70 but only the first 61 entries.
    const std::uint32_t count = node.entry_count_override != 0xFFFFFFFFu
                                    ? node.entry_count_override
                                    : static_cast<std::uint32_t>(node.entries.size());
    store_le32(bytes.data() + 4 * kNodeBranches, count);
    const std::size_t stored = std::min<std::size_t>(node.entries.size(), kNodeMaxEntries);
    for (std::size_t i = 0; i < stored; ++i) {
        node.entries[i].encode(bytes.data() + 4 * kNodeBranches + 4 + kEntrySize * i);
    }
    return writer.store(bytes);
}

}  // namespace test_support
