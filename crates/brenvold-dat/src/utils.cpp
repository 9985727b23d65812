// The archive file, the LZ decompressor, small texts and discovery of the portal archive.
#include "brenvold_dat/utils.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "archive/byte_source.hpp"
#include "brenvold_dat/endian.hpp"
#include "brenvold_dat/entry.hpp"
#include "brenvold_dat/text.hpp"

#ifndef BRENVOLD_LIBRARY_DIR
#error "the build must define BRENVOLD_LIBRARY_DIR, the library's source directory"
#endif

namespace brenvold_dat {

// ---- the archive file ----

Result<DatFile, IoError> DatFile::open_read_only(const std::filesystem::path& path, bool map) {
    DatFile f;
    do {
        f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (f.fd_ < 0 && errno == EINTR);
    if (f.fd_ < 0) return unexpected(IoError::from_errno(errno));
    struct stat st {};
    if (::fstat(f.fd_, &st) != 0) return unexpected(IoError::from_errno(errno));
    f.length_ = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (map && S_ISREG(st.st_mode) && f.length_ > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(f.length_), PROT_READ, MAP_SHARED, f.fd_, 0);
        if (p == MAP_FAILED) return unexpected(IoError::from_errno(errno));
        f.map_ = p;
    }
    return f;
}

DatFile::DatFile(DatFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      length_(std::exchange(other.length_, 0)),
      map_(std::exchange(other.map_, nullptr)) {}

DatFile& DatFile::operator=(DatFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        length_ = std::exchange(other.length_, 0);
        map_ = std::exchange(other.map_, nullptr);
    }
    return *this;
}

DatFile::~DatFile() { close(); }

void DatFile::close() noexcept {
    if (map_) ::munmap(map_, static_cast<std::size_t>(length_));
    if (fd_ >= 0) ::close(fd_);
    map_ = nullptr;
    fd_ = -1;
}

Result<void, IoError> read_exact_at_compat(const DatFile& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
    return detail::ByteSource(file).read_exact(buf, offset);
}

// ---- decompression ----

namespace {

static_assert(kDecompressSlack >= 24, "the fast path overshoots by a 16-byte reference and its 17th byte, an 8-byte literal run, or the 24 bytes of a reference repeating a short distance");
// A group (a control byte and its eight tokens) takes at most 16 input bytes after the control
// byte (and a run of literals reads 8 at once) and gives at most 8 * 17 output bytes: with this
// much room on both sides it needs no bounds checks.
constexpr std::size_t kGroupIn = 16 + 17;
constexpr std::size_t kGroupOut = 8 * 17;

// The shape of a group by its control byte: how many references it holds and how many
// literals come before each of them and after the last, so that a group is decoded as runs of
// literals and references without a branch per token.
struct GroupShape {
    std::uint8_t references;
    std::uint8_t literals_before[8];
    std::uint8_t literals_after;
};
struct GroupShapes {
    GroupShape of[256];
};
constexpr GroupShapes make_group_shapes() {
    GroupShapes t{};
    for (unsigned control = 0; control < 256; ++control) {
        GroupShape shape{};
        std::uint8_t run = 0;
        for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
            if (control & bit) {
                shape.literals_before[shape.references++] = run;
                run = 0;
            } else {
                ++run;
            }
        }
        shape.literals_after = run;
        t.of[control] = shape;
    }
    return t;
}
constexpr GroupShapes kGroupShapes = make_group_shapes();

// memmove: a reference 16 or fewer bytes back overlaps its own destination. A fixed 16-byte move
// compiles to the same single load and store; memcpy there is undefined behaviour.
inline void copy16(std::uint8_t* dst, const std::uint8_t* src) noexcept { std::memmove(dst, src, 16); }
inline void copy8(std::uint8_t* dst, const std::uint8_t* src) noexcept { std::memmove(dst, src, 8); }

// A reference whose distance is shorter than its length repeats the last `distance` bytes
// (1 <= distance <= 16, all of them written). Writes 24 bytes at `dst`: the longest reference
// (17) and the repetition carried on. From a distance of 8 up, each 8-byte step reads only bytes
// written before it. A shorter distance has its first 8 bytes built in a register from the
// `distance` bytes before `dst`; the output repeats with every multiple of the distance, so the
// rest is copied from the nearest multiple of at least 8 back, which lies within what is written.
inline void repeat_short_distance(std::uint8_t* dst, std::size_t distance) noexcept {
    static constexpr std::uint8_t kStepBack[8] = {0, 8, 8, 9, 8, 10, 12, 14};
    std::size_t back = distance;
    if (distance < 8) {
        const unsigned bits = 8 * static_cast<unsigned>(distance);
        std::uint64_t pattern = load_le<std::uint64_t>(dst - distance) & (~0ull >> (64 - bits));
        for (unsigned shift = bits; shift < 64; shift *= 2) pattern |= pattern << shift;
        store_le(dst, pattern);
        back = kStepBack[distance];
    } else {
        copy8(dst, dst - back);
    }
    copy8(dst + 8, dst + 8 - back);
    copy8(dst + 16, dst + 16 - back);
}

}  // namespace

std::optional<std::uint32_t> declared_output_size(std::span<const std::uint8_t> input) noexcept {
    if (input.size() < 4) return std::nullopt;
    return load_le<std::uint32_t>(input.data());
}

std::size_t decompressed_bound(std::span<const std::uint8_t> input) noexcept {
    if (input.size() < 4) return input.size();
    // A back-reference turns 2 input bytes into at most 17 output bytes, so no stream of n bytes
    // expands past 9n: a declared size beyond that is never reached and is not reserved.
    const std::size_t n = input.size() - 4;
    return static_cast<std::size_t>(std::min<std::uint64_t>(load_le32(input.data()), 9ull * n));
}

void decompress_lrs_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
    // Sized without clearing first, so that a reused buffer is not zero-filled again.
    out.resize(decompressed_bound(input) + kDecompressSlack);
    out.resize(decompress_lrs_to(input, out));
}

namespace {

// Near the end of a short stream, where a group's worst case (8 references of 17 bytes) no
// longer fits: whether this group's own output fits in `room`, and its input, with the 8 bytes a
// run of literals reads at once, in `available`. Then the writes' overshoot stays within
// kDecompressSlack of the end as it does on the worst-case path.
bool group_fits_exactly(const std::uint8_t* group, std::size_t available, const GroupShape& shape,
                        std::size_t room) noexcept {
    if (available < 16u + shape.references) return false;
    std::size_t out = 8u - shape.references;
    std::size_t at = 0;
    for (unsigned r = 0; r < shape.references; ++r) {
        at += shape.literals_before[r];
        out += (group[at + 1] & 0x0Fu) + 2u;
        at += 2;
    }
    return out <= room;
}

// The token stream of n bytes at `src`, expanded up to `limit` bytes: into `dst` (which has room
// for limit + kDecompressSlack) when kWrite, otherwise only counted. Returns the output length,
// the same either way: where the stream ends depends only on its tokens, never on the bytes
// they produce.
template <bool kWrite>
std::size_t expand(const std::uint8_t* src, std::size_t n, std::size_t limit, std::uint8_t* dst) noexcept {
    std::size_t o = 0;
    std::size_t i = 0;

    while (o < limit && i < n) {
        unsigned control = src[i++];
        const GroupShape& shape = kGroupShapes.of[control];
        // Writing, the whole group must fit on both sides. Counting reads only the group's own
        // 8 + references bytes and writes nothing, so it goes ahead whenever those are there,
        // and a group that took the count past `limit` is counted again token by token below
        // (which stops at `limit` exactly): most of a short stream's groups lie within a group's
        // worst-case output of its end.
        if (kWrite ? (n - i >= kGroupIn && limit - o >= kGroupOut) || group_fits_exactly(src + i, n - i, shape, limit - o)
                   : n - i >= 8u + shape.references) {
            // No bound is checked. The control byte's shape gives the runs of literals between
            // its references; a run is copied 8 bytes at a time and a reference 16 (and a 17th),
            // each keeping what it needs. Only a reference that ends the stream, reaches before
            // the start or overlaps itself is decoded byte by byte.
            [[maybe_unused]] const std::size_t group_i = i, group_o = o;
            [[maybe_unused]] bool ended = false;
            for (unsigned r = 0; r < shape.references; ++r) {
                const unsigned run = shape.literals_before[r];
                if constexpr (kWrite) std::memcpy(dst + o, src + i, 8);
                o += run;
                i += run;
                const std::size_t b1 = src[i];
                const std::size_t b2 = src[i + 1];
                i += 2;
                const std::size_t offset = b1 | ((b2 & 0xF0u) << 4);
                const std::size_t length = (b2 & 0x0Fu) + 2;
                if constexpr (!kWrite) {
                    // Counting, a reference adds its length wherever it points; only the end of
                    // the stream (an offset of 0, or a reference into an empty output) stops it.
                    if ((offset == 0) | (o == 0)) {
                        ended = true;
                        break;
                    }
                    o += length;
                    continue;
                }
                if ((offset - 1 >= o) | (offset < length)) {
                    // An offset of 0 ends the stream; a reference into an empty output has
                    // nothing to copy.
                    if (offset == 0 || o == 0) return o;
                    if (offset > o) {
                        // Reaching before the start: the index stays at 0 until the output has
                        // grown past `offset`, each byte computed after the previous one.
                        for (std::size_t c = 0; c < length; ++c, ++o) dst[o] = dst[o >= offset ? o - offset : 0];
                    } else {
                        repeat_short_distance(dst + o, offset);
                        o += length;
                    }
                    continue;
                }
                if constexpr (kWrite) {
                    copy16(dst + o, dst + o - offset);
                    dst[o + 16] = dst[o - offset + 16];
                }
                o += length;
            }
            if constexpr (kWrite) {
                std::memcpy(dst + o, src + i, 8);
                o += shape.literals_after;
                i += shape.literals_after;
                continue;
            } else {
                if (!ended) {
                    o += shape.literals_after;
                    i += shape.literals_after;
                }
                if (o <= limit) {
                    if (ended) return o;
                    continue;
                }
                i = group_i;  // counted past the limit: again, token by token, stopping at it
                o = group_o;
            }
        }
        // Near either end: token by token, checking every bound.
        for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
            if (o >= limit || i >= n) return o;
            if ((control & bit) == 0) {
                if constexpr (kWrite) dst[o] = src[i];
                ++o;
                ++i;
                continue;
            }
            if (i + 1 >= n) return o;  // the two bytes of the reference are not both there
            const std::size_t b1 = src[i];
            const std::size_t b2 = src[i + 1];
            i += 2;
            const std::size_t offset = b1 | ((b2 & 0xF0u) << 4);
            // An offset of 0 ends the stream; a reference into an empty output has nothing to copy.
            if (offset == 0 || o == 0) return o;
            const std::size_t length = std::min<std::size_t>((b2 & 0x0Fu) + 2, limit - o);
            if constexpr (kWrite) {
                for (std::size_t k = 0; k < length; ++k, ++o) dst[o] = dst[o >= offset ? o - offset : 0];
            } else {
                o += length;
            }
        }
    }
    return o;
}

}  // namespace

std::size_t decompress_lrs_to(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept {
    if (input.size() < 4) {
        if (!input.empty()) std::memcpy(out.data(), input.data(), input.size());
        return input.size();
    }
    return expand<true>(input.data() + 4, input.size() - 4, decompressed_bound(input), out.data());
}

std::size_t decompressed_length(std::span<const std::uint8_t> input) noexcept {
    if (input.size() < 4) return input.size();
    return expand<false>(input.data() + 4, input.size() - 4, decompressed_bound(input), nullptr);
}

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out;
    decompress_lrs_into(input, out);
    return out;
}

// ---- portal archive discovery ----

namespace {

bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}


}  // namespace

// The library's source directory, fixed when the library was built (the tests ask it too).
const char* library_directory() noexcept;
const char* library_directory() noexcept { return BRENVOLD_LIBRARY_DIR; }

std::optional<std::filesystem::path> get_portal_dat_path() { return get_portal_dat_path(library_directory()); }

std::optional<std::filesystem::path> get_portal_dat_path(const std::filesystem::path& library_dir) {
    if (const char* value = std::getenv("BRENVOLD_PORTAL_DAT"); value && is_valid_utf8(value)) {
        std::filesystem::path path(value);
        if (path_exists(path)) return path;
    }
    const std::filesystem::path workspace_root = library_dir / "../../";
    std::filesystem::path repo_dats = workspace_root / "dats/portal.dat";
    if (path_exists(repo_dats)) return repo_dats;
    return std::nullopt;
}

// ---- texts ----

std::string hex_text(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

std::string hex_id(std::uint32_t id) {
    // By hand, not printf: a mounted folder names a hundred thousand files a listing.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x00000000";
    for (std::size_t i = text.size(); i-- > 2; id >>= 4) text[i] = kDigits[id & 0xF];
    return text;
}

}  // namespace brenvold_dat
