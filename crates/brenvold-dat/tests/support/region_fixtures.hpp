// Builders of representative Region records and their stored bytes, shared by the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "brenvold_dat/file_type/region.hpp"

namespace brenvold_dat {

// A texture descriptor of terrain type `terrain_type` with the given modulation bounds; the
// texture ids and tilings are derived from the terrain type.
TMTerrainDesc make_desc(std::uint32_t terrain_type, std::uint32_t min_bright, std::uint32_t max_bright,
                        std::uint32_t min_saturate, std::uint32_t max_saturate, std::uint32_t min_hue,
                        std::uint32_t max_hue);

// A Region with every section that `parts_mask` selects filled with a few entries of each list
// (names of several lengths, two day groups, ambient sounds, scenes, alpha maps), the others
// absent, and `descs` as its terrain_desc list. Decoding pack_region() of it gives it back.
Region make_region(std::uint32_t id, std::vector<TMTerrainDesc> descs, std::uint32_t parts_mask = 0x213);

// The record's stored bytes, as a file's content holds them.
std::vector<std::uint8_t> pack_region(const Region& region);

}  // namespace brenvold_dat
