// The texts of the archive side's own errors.
#include "archive/errors.hpp"

#include <string>

#include "brenvold_dat/utils.hpp"

namespace brenvold_dat::detail {

namespace {

// The six archive faults below all end up here as DatError::Corruption; out_of_memory does not, so
// a caller can tell a damaged archive from a machine short of memory by the kind of error.
DatError corruption(std::string text) { return DatError(DatError::Corruption{std::move(text)}); }

}  // namespace

// Sizes are written in decimal, block positions and links through hex_text; the functions below
// keep to the same split.
DatError no_room_for_payload(std::uint32_t block_size, std::uint64_t block, std::uint32_t next) {
    return corruption("block size " + std::to_string(block_size) + " leaves no room for payload, yet the block at " +
                      hex_text(block) + " links to " + hex_text(next));
}

DatError chain_loops(std::uint64_t chain_start, std::uint64_t block) {
    return corruption("the block chain at " + hex_text(chain_start) + " loops back to the block at " + hex_text(block));
}

DatError size_exceeds_archive(std::uint32_t size, std::uint32_t offset, std::uint64_t archive_length) {
    return corruption("stored size " + std::to_string(size) + " at offset " + hex_text(offset) +
                      " exceeds the archive's length " + std::to_string(archive_length));
}

DatError directory_loops(std::uint64_t node) {
    return corruption("directory node at offset " + hex_text(node) + " is reached twice: the directory tree loops");
}

DatError too_many_nodes(std::uint64_t nodes, std::uint64_t archive_length) {
    return corruption("the directory has more nodes (" + std::to_string(nodes) + ") than an archive of " +
                      std::to_string(archive_length) + " bytes has room for");
}

DatError no_output_size(std::uint32_t size, std::uint32_t offset) {
    return corruption("compressed content of " + std::to_string(size) + " bytes at offset " + hex_text(offset) +
                      " has no room for its 4-byte output size");
}

// This must stay an I/O error: scan_in_order takes the result's DatError::Io part and dereferences
// it without a null test. The count may be a sum over several buffers, as it is there, rather than
// one failed request.
DatError out_of_memory(std::uint64_t bytes) {
    return IoError::custom(IoErrorKind::OutOfMemory, "cannot allocate " + std::to_string(bytes) + " bytes");
}

}  // namespace brenvold_dat::detail
