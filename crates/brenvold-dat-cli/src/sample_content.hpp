// Content generators of the sample archives: text, fixed-size records, noise and Region records,
// each from a random generator so that a seed fixes every byte. Every name in them is made up
// by the generator from syllables; every id a record holds is drawn by reference_id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sample_rng.hpp"

namespace brenvold_dat::cli {

// What kind of bytes a sample file holds.
enum class Content { Text, Records, Noise, RegionRecord };

// A pronounceable made-up name of `min_syllables` to `max_syllables` syllables, capitalised;
// now and then with an accented letter, so that names exercise the text decoder beyond ASCII.
std::string made_up_name(Rng& rng, std::uint32_t min_syllables, std::uint32_t max_syllables);

// An id that a record refers to: a type byte from 0x40 to 0x7F and a serial below 0x4000.
// The samples give these types no meaning; only the Region type (0x13) has one.
std::uint32_t reference_id(Rng& rng);

// Made-up words with numbers and line breaks, `n` bytes.
std::vector<std::uint8_t> text_content(std::size_t n, Rng& rng);
// Fixed-size records of serials, coordinates, references and flags, `n` bytes.
std::vector<std::uint8_t> record_content(std::size_t n, Rng& rng);
// Incompressible bytes, `n` of them.
std::vector<std::uint8_t> noise_content(std::size_t n, Rng& rng);
// A packed Region record with id `id` and between `min_descs` and `max_descs` terrain descriptors.
std::vector<std::uint8_t> region_content(std::uint32_t id, Rng& rng, std::uint32_t min_descs, std::uint32_t max_descs);

}  // namespace brenvold_dat::cli
