// The page's files, compiled into the tool (from serve/assets/, by embed_assets.cmake).
#pragma once

#include <string_view>

namespace brenvold_dat::cli {

struct Asset {
    std::string_view path;  // "/index.html"
    std::string_view content_type;
    std::string_view bytes;
};

// The asset served at `path`, or nothing.
const Asset* find_asset(std::string_view path);

}  // namespace brenvold_dat::cli
