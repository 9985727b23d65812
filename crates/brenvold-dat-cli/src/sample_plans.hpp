// The sample archives' plans: which files, of which content and size, stored how, in which
// order, for the small, portal and dense profiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sample_content.hpp"

namespace brenvold_dat::cli {

struct PlannedFile {
    std::uint32_t id = 0;
    Content content = Content::Noise;
    std::uint32_t size = 0;  // bytes; for a Region the most terrain descriptors
    bool compressed = false;
    bool scattered = false;  // blocks spread over the archive instead of consecutive
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
};

struct Plan {
    std::uint32_t block_size = 1024;
    std::uint32_t dataset = 1;
    const char* version_string = "";
    std::vector<PlannedFile> files;  // in the order they are stored
};

// The content of a planned file: the same bytes for the same seed and id.
std::vector<std::uint8_t> make_content(const PlannedFile& f, std::uint64_t seed);

// The plan of a profile, "small", "portal" or "dense".
Plan sample_plan(const std::string& profile, std::uint64_t seed);

}  // namespace brenvold_dat::cli
