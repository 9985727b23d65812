// Helpers for tests that build archives on disk: a temporary directory, writing an archive into
// it, and deterministic byte generators for contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "brenvold_dat/writer.hpp"

namespace test_support {

// A fresh directory under /tmp, removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes the writer's archive to `dir/name` and returns that path; a failed write is reported
// as a test failure (the path is returned all the same).
std::filesystem::path write_archive(const TempDir& dir, brenvold_dat::ArchiveWriter& writer, std::string_view name);

// The bytes of a text, unchanged.
std::vector<std::uint8_t> bytes_of(std::string_view text);

// `n` pseudo-random bytes, the same for the same seed: content that does not compress.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed = 1);

// `n` bytes of word-like text drawn from a small vocabulary (words, blanks, line feeds, some
// digits), the same for the same seed: content with many short repeats, as LZ coders meet it.
std::vector<std::uint8_t> text_like_bytes(std::size_t n, std::uint64_t seed = 1);

}  // namespace test_support
