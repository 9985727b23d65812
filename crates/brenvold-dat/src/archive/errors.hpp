// Every error the archive side makes itself: one function per fault, so that each text is
// written once and all of them name the offset or block at fault the same way.
#pragma once

#include <cstdint>

#include "brenvold_dat/error.hpp"

namespace brenvold_dat::detail {

// A chain that must follow a link out of a block whose size leaves no room for payload.
DatError no_room_for_payload(std::uint32_t block_size, std::uint64_t block, std::uint32_t next);
// A chain that comes back to a block it went through already.
DatError chain_loops(std::uint64_t chain_start, std::uint64_t block);
// A stored size that no chain could supply without looping.
DatError size_exceeds_archive(std::uint32_t size, std::uint32_t offset, std::uint64_t archive_length);
// A directory node reached a second time.
DatError directory_loops(std::uint64_t node);
// A directory with more nodes than the archive has room for.
DatError too_many_nodes(std::uint64_t nodes, std::uint64_t archive_length);
// A compressed content too short to hold the 4-byte output size its stream starts with.
DatError no_output_size(std::uint32_t size, std::uint32_t offset);
// Memory for `bytes` could not be had.
DatError out_of_memory(std::uint64_t bytes);

}  // namespace brenvold_dat::detail
