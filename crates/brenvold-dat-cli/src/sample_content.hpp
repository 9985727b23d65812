// Content generators of the sample archives: text, fixed-size records, noise, landblocks and
// Region records, each from a random generator so that a seed fixes every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sample_rng.hpp"

namespace brenvold_dat::cli {

// What kind of bytes a sample file holds.
enum class Content { Text, Records, Noise, RegionRecord, LandBlock };

// Word-like text with numbers and line breaks, `n` bytes.
std::vector<std::uint8_t> text_content(std::size_t n, Rng& rng);
// Fixed-size records of ids, counters and coordinates, `n` bytes.
std::vector<std::uint8_t> record_content(std::size_t n, Rng& rng);
// Incompressible bytes, `n` of them.
std::vector<std::uint8_t> noise_content(std::size_t n, Rng& rng);
// A landblock as a cell archive stores one.
std::vector<std::uint8_t> landblock_content(Rng& rng);
// A packed Region record with id `id` and between `min_descs` and `max_descs` terrain descriptors.
std::vector<std::uint8_t> region_content(std::uint32_t id, Rng& rng, std::uint32_t min_descs, std::uint32_t max_descs);

}  // namespace brenvold_dat::cli
