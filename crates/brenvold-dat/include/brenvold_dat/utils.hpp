// Positional reads, decompression of stored contents, and discovery of the portal archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "brenvold_dat/error.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat {

// An archive file open read-only, optionally memory-mapped. Closed when destroyed.
class DatFile {
public:
    DatFile() = default;
    // Opens `path` read-only; IoError from the operating system on failure (a directory is
    // refused with IsADirectory).
    static Result<DatFile, IoError> open_read_only(const std::filesystem::path& path, bool map = false);
    DatFile(DatFile&& other) noexcept;
    DatFile& operator=(DatFile&& other) noexcept;
    DatFile(const DatFile&) = delete;
    DatFile& operator=(const DatFile&) = delete;
    ~DatFile();

    int fd() const noexcept { return fd_; }
    std::uint64_t length() const noexcept { return length_; }
    // The mapped bytes, or an empty span when the file is not mapped.
    std::span<const std::uint8_t> mapped() const noexcept {
        return {static_cast<const std::uint8_t*>(map_), map_ ? static_cast<std::size_t>(length_) : 0};
    }

private:
    void close() noexcept;

    int fd_ = -1;
    std::uint64_t length_ = 0;
    void* map_ = nullptr;
};

// Fills all of `buf` with the file's bytes from `offset`, with positional reads that neither use
// nor move the file position. A read interrupted by a signal is repeated; the end of the file
// before `buf` is full is UnexpectedEof, "failed to fill whole buffer". A mapped file is read
// from its mapping.
Result<void, IoError> read_exact_at_compat(const DatFile& file, std::span<std::uint8_t> buf, std::uint64_t offset);

// Expands a compressed payload (u32 output size, then the token stream). Never fails: malformed
// input ends decoding and the output so far is returned; input shorter than 4 bytes is returned
// unchanged. It never reads outside `input`, never writes past the declared size, and reserves at
// most what `input` can expand to (about 9 bytes of output per input byte), whatever size it declares.
// Memory that cannot be had throws std::bad_alloc, as the vector it returns would.
std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input);
// The output size a compressed stream declares in its first four bytes (little-endian); nothing
// when `input` is shorter than that.
std::optional<std::uint32_t> declared_output_size(std::span<const std::uint8_t> input) noexcept;
// As decompress_lrs, into `out` (cleared first), so a caller can reuse one buffer.
void decompress_lrs_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);
// The most bytes decompress_lrs gives for `input`: its declared size, capped at what the stream
// can expand to; `input`'s own length when it is shorter than 4 bytes.
std::size_t decompressed_bound(std::span<const std::uint8_t> input) noexcept;
// Bytes past decompressed_bound(input) that decompress_lrs_to may write (and then leave unspecified):
// the decoder copies in fixed pieces and may overshoot what it means to write.
inline constexpr std::size_t kDecompressSlack = 32;
// As decompress_lrs, into memory the caller provides: `out` must hold at least
// decompressed_bound(input) + kDecompressSlack bytes. Returns the length of the output, which
// begins `out`; the bytes after it are unspecified.
std::size_t decompress_lrs_to(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept;
// The length of what decompress_lrs gives for `input`, found without producing it: the stream's
// tokens are walked and counted, nothing is copied.
std::size_t decompressed_length(std::span<const std::uint8_t> input) noexcept;

// The portal archive on this machine: $BRENVOLD_PORTAL_DAT when that path exists, else
// "<library directory>/../../dats/portal.dat" when it exists (not normalised), else nothing.
std::optional<std::filesystem::path> get_portal_dat_path();
// As get_portal_dat_path, with `library_dir` in place of the library's own directory.
std::optional<std::filesystem::path> get_portal_dat_path(const std::filesystem::path& library_dir);

// `v` as "0x" and upper-case hexadecimal digits, no padding ("0x1C4"): offsets and sizes.
std::string hex_text(std::uint64_t v);
// A file id as "0x" and eight upper-case hexadecimal digits ("0x13000001").
std::string hex_id(std::uint32_t id);

}  // namespace brenvold_dat
