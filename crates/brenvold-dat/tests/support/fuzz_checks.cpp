// The fuzz targets' properties. No GoogleTest here: the libFuzzer executables compile this file too.
#include "support/fuzz_checks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "brenvold_dat/cursor.hpp"
#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/lib.hpp"
#include "brenvold_dat/record_writer.hpp"
#include "brenvold_dat/text.hpp"
#include "brenvold_dat/utils.hpp"
#include "brenvold_dat/writer.hpp"

namespace test_support {

using namespace brenvold_dat;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::uint32_t v) { return brenvold_dat::hex_id(v); }

using brenvold_dat::load_le32;

}  // namespace

// Reads a four-byte little-endian output size, then tokens steered by control bytes taken from the
// top bit down: a clear bit is one literal byte, a set bit a two-byte reference. Input shorter
// than the size field comes back unchanged. For 05 00 00 00 20 61 62 02 01 the control byte 0x20
// gives the literals a and b, then a reference with offset 2 and length 3, so the result is
// "ababa".
Bytes reference_decompress(FuzzInput input) {
    if (input.size() < 4) return Bytes(input.begin(), input.end());
    const std::uint32_t output_size = load_le32(input.data());
    const FuzzInput data = input.subspan(4);
    Bytes out;
    std::uint8_t control_byte = 0;
    std::uint8_t control_bit = 0;
    std::size_t idx = 0;
    while (out.size() < output_size && idx < data.size()) {
        // The mask starts at 0, so the first pass loads a control byte; after the eighth token the
        // shift below brings it back to 0 and the next one is loaded.
        if (control_bit == 0) {
            control_byte = data[idx++];
            control_bit = 0x80;
        }
        if ((control_byte & control_bit) != 0) {
            // A reference needs two bytes. When only one is left it is dropped and what was
            // decoded so far is the result.
            if (idx + 1 >= data.size()) break;
            const std::uint32_t b1 = data[idx];
            const std::uint32_t b2 = data[idx + 1];
            idx += 2;
            // The offset has 12 bits, its upper four taken from the high half of the second byte;
            // the low half holds the length less 2. Bytes 01 1F give offset 0x101 = 257 and length
            // 15 + 2 = 17.
            const std::size_t offset = b1 | ((b2 & 0xF0u) << 4);
            const std::size_t length = (b2 & 0x0Fu) + 2;
            // Offset 0 acts as an end marker. The test for empty output also keeps the copy below
            // from indexing into an empty vector.
            if (offset == 0 || out.empty()) break;
            for (std::size_t k = 0; k < length && out.size() < output_size; ++k) {
                // The source index is worked out again for each byte because the output grows, so
                // a reference longer than its offset repeats bytes it has just written. An offset
                // reaching before the start reads byte 0: with "a" decoded, offset 9 and length 2
                // give "aaa".
                const std::size_t copy_idx = offset > out.size() ? 0 : out.size() - offset;
                out.push_back(out[copy_idx]);
            }
        } else {
            // The control byte just loaded may have been the last byte of the input, leaving no
            // literal to read.
            if (idx == data.size()) break;
            out.push_back(data[idx++]);
        }
        control_bit = static_cast<std::uint8_t>(control_bit >> 1);
    }
    return out;
}

namespace {

// Region decoding: a failure must be the bare end-of-data error; a success must re-encode to
// bytes that decode, in full, to a record that encodes to the same bytes.
std::string region_properties(FuzzInput data) {
    // The first packing is compared with the second, not with the input, and input left over after
    // the record is not looked at. The steps are unpack, pack, unpack again to the very last byte,
    // pack again.
    RecordCursor reader(data);
    auto region = Region::unpack(reader);
    if (!region) {
        const ReadError& e = region.error();
        // The error must carry no context either, so any added wrapping counts as a failure.
        if (!e.is_end_of_data() || e.context) return "Region::unpack failed with " + e.debug_text();
        return {};
    }
    RecordWriter first;
    region->pack(first);
    const Bytes packed = std::move(first).take();
    RecordCursor again(packed);
    auto decoded = Region::unpack(again);
    if (!decoded) return "the re-packed Region does not decode: " + decoded.error().debug_text();
    if (again.position() != packed.size()) {
        return "decoding the re-packed Region stops at " + std::to_string(again.position()) + " of " +
               std::to_string(packed.size()) + " bytes";
    }
    RecordWriter second;
    decoded->pack(second);
    if (second.bytes() != packed) return "pack(unpack(pack(r))) differs from pack(r)";
    return {};
}

// An anonymous in-memory file holding the input, reachable by a path.
class MemFile {
public:
    // Copies the whole input into the file, carrying on after short writes and retrying when a
    // signal interrupts. Any failure leaves the descriptor at -1, so callers must ask ok() before
    // they use path().
    explicit MemFile(FuzzInput data) {
        fd_ = ::memfd_create("fuzz_archive", MFD_CLOEXEC);
        if (fd_ < 0) return;
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd_);
                // Resetting the descriptor keeps the destructor from closing the same number a
                // second time.
                fd_ = -1;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor; a copy would close it twice.
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Opening this path gives a new file description with its own offset, so it does not matter
    // that the writes left theirs at the end. It works only in this process and while this object
    // lives.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

// Gives the empty text when both results agree. The first test settles that both succeeded or both
// failed, so the later ones need to look only at `a`. Errors are compared by their debug text, so
// the wording must match as well as the kind.
std::string same_outcome(const Result<Bytes, DatError>& a, const Result<Bytes, DatError>& b) {
    if (a.has_value() != b.has_value()) {
        return std::string("pread ") + (a ? "succeeds" : "fails with " + a.error().debug_text()) + ", mmap " +
               (b ? "succeeds" : "fails with " + b.error().debug_text());
    }
    if (a && *a != *b) return "pread and mmap return different bytes";
    if (!a && a.error().debug_text() != b.error().debug_text()) {
        return "pread fails with " + a.error().debug_text() + ", mmap with " + b.error().debug_text();
    }
    return {};
}

// The whole-archive scan must hand over, once for every file, exactly what read_file_data gives.
std::string scan_properties(const DatDatabase& db, std::uint64_t budget) {
    std::vector<std::uint32_t> seen;
    std::string failure;
    std::uint64_t spent = 0;
    bool stopped = false;
    // The callback returns false to end the scan. `stopped` records that the budget was the
    // reason, because the checks after the scan need a complete list of ids.
    db.scan({}, [&](unsigned, const DatFileEntry& entry, const StoredBytes& stored, const ChainCheck&) {
        seen.push_back(entry.id);
        // The fixed 64 makes empty files cost something too: a budget of 64 MiB allows at most
        // 1048576 of them.
        spent += (entry.size <= db.file_length() ? entry.size : db.file_length()) + 64;
        if (spent > budget) {
            stopped = true;
            return false;
        }
        const auto direct = db.read_file_data(entry.offset, entry.size);
        if (stored.has_value() != direct.has_value() ||
            (stored && !std::equal(stored->begin(), stored->end(), direct->begin(), direct->end())) ||
            (!stored && stored.error().debug_text() != direct.error().debug_text())) {
            failure = "scan differs from read_file_data for " + hex(entry.id);
            return false;
        }
        return true;
    });
    // After an early stop the list of ids is partial, so the duplicate and count checks would
    // report failures that are not there.
    if (!failure.empty() || stopped) return failure;
    std::sort(seen.begin(), seen.end());
    // Sorting puts repeated ids side by side, where adjacent_find sees them; the count below then
    // catches files that were left out.
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return "scan visits a file twice";
    if (seen.size() != db.entries().size()) {
        return "scan visits " + std::to_string(seen.size()) + " of " + std::to_string(db.entries().size()) +
               " files";
    }
    // Checking the chains as it goes changes nothing that is handed over, and a chain that does
    // not read is never called whole.
    spent = 0;
    db.scan({.check_chains = true, .wanted = {}}, [&](unsigned, const DatFileEntry& entry, const StoredBytes& stored,
                                   const ChainCheck& chain) {
        spent += (entry.size <= db.file_length() ? entry.size : db.file_length()) + 64;
        if (spent > budget) return false;
        const auto direct = db.read_file_data(entry.offset, entry.size);
        if (stored.has_value() != direct.has_value() ||
            (stored && !std::equal(stored->begin(), stored->end(), direct->begin(), direct->end())) ||
            (!stored && stored.error().debug_text() != direct.error().debug_text())) {
            failure = "scan (chains checked) differs from read_file_data for " + hex(entry.id);
            return false;
        }
        // A failed allocation says nothing about the chain, so running out of memory is the one
        // failure allowed together with a whole chain.
        const auto* io = stored ? nullptr : stored.error().get_if<DatError::Io>();
        const bool out_of_memory = io && io->error.kind == IoErrorKind::OutOfMemory;
        if (!stored && chain.whole() && !out_of_memory) {
            failure = "scan (chains checked) calls the chain of " + hex(entry.id) + " whole, yet it fails with " +
                      stored.error().debug_text();
            return false;
        }
        return true;
    });
    return failure;
}

// The work the archive check spends on fetching, in bytes charged per file: a file costs its
// stored size, or the archive's length when it claims more (a dry walk of its chain). One call
// of get_file is bounded by the archive's length; a directory that names the same long chain
// under thousands of ids multiplies that, which is the caller's choice, not a fault, so the
// check stops fetching past this budget.
constexpr std::uint64_t kFetchBudget = 64ull << 20;

}  // namespace

// Works from the outside in: both opens must agree, then the directories, then a lookup that must
// miss, then each file's content, and last the scans. Later steps rely on earlier ones, such as
// the ascending ids that the search for an absent id needs.
std::string check_archive(FuzzInput data) {
    MemFile mem(data);
    if (!mem.ok()) return {};  // no file to test with: not the library's fault
    auto by_pread = DatDatabase::open(mem.path(), {IoMode::Pread});
    auto by_mmap = DatDatabase::open(mem.path(), {IoMode::Mmap});
    // The first comparison guarantees that if one open failed the other did too, so both error()
    // calls in the second half have an error to read.
    if (by_pread.has_value() != by_mmap.has_value() ||
        (!by_pread && by_pread.error().debug_text() != by_mmap.error().debug_text())) {
        return std::string("open: pread ") + (by_pread ? "succeeds" : by_pread.error().debug_text()) + ", mmap " +
               (by_mmap ? "succeeds" : by_mmap.error().debug_text());
    }
    if (!by_pread) {
        switch (by_pread.error().kind()) {
            case DatError::Kind::Io:
            case DatError::Kind::BinRead:
            case DatError::Kind::Corruption:
                return {};
            default:
                return "open fails with an unexpected kind: " + by_pread.error().debug_text();
        }
    }
    const DatDatabase& db = *by_pread;
    const DatDatabase& mapped = *by_mmap;
    const std::span<const DatFileEntry> a = db.entries(), b = mapped.entries();
    const bool same = db.header() == mapped.header() && std::equal(a.begin(), a.end(), b.begin(), b.end());
    if (!same) return "pread and mmap load different directories";

    std::vector<std::uint32_t> ids;
    ids.reserve(db.entries().size());
    for (const DatFileEntry& entry : db.entries()) {
        // Equal neighbours are rejected as well, so an id repeated in the archive may appear only
        // once in the loaded entries.
        if (!ids.empty() && entry.id <= ids.back()) return "the entries are not in ascending id at " + hex(entry.id);
        ids.push_back(entry.id);
    }

    // An id absent from the directory is NotFound.
    std::uint32_t absent = 0;
    // Finds the smallest unused id by walking the ascending list: for ids 0, 1 and 3 the count
    // reaches 2, meets 3 and stops, so 2 is absent. A list that does not begin with 0 gives 0.
    for (std::uint32_t id : ids) {
        if (id != absent) break;
        ++absent;
    }
    if (auto r = db.get_file(absent); r || r.error().kind() != DatError::Kind::NotFound) {
        return "get_file of the absent id " + hex(absent) + " is not NotFound";
    }

    std::uint64_t spent = 0;
    for (std::uint32_t id : ids) {
        const DatFileEntry& entry = *db.find(id);
        spent += (entry.size <= db.file_length() ? entry.size : db.file_length()) + 64;
        // This ends only the fetching; the scans below still run, each pass with a budget of its
        // own.
        if (spent > kFetchBudget) break;

        auto content = db.get_file(id);
        if (auto diff = same_outcome(content, mapped.get_file(id)); !diff.empty()) {
            return "get_file(" + hex(id) + "): " + diff;
        }
        // same_outcome has already shown that the mapped handle fails in the same way, so only one
        // error needs its kind checked.
        if (!content) {
            const DatError::Kind kind = content.error().kind();
            if (kind != DatError::Kind::Io && kind != DatError::Kind::Corruption) {
                return "get_file(" + hex(id) + ") fails with an unexpected kind: " + content.error().debug_text();
            }
            continue;
        }
        if (!entry.is_compressed()) {
            if (content->size() != entry.size) return "get_file(" + hex(id) + ") is not the stored size";
        } else {
            // Rebuilds the content from the stored bytes by a second route, so get_file must
            // amount to reading the chain and then decompressing it.
            auto stored = db.read_file_data(entry.offset, entry.size);
            if (!stored) return "read_file_data fails where get_file succeeded for " + hex(id);
            if (*content != decompress_lrs(*stored)) return "get_file(" + hex(id) + ") is not the decompressed content";
        }
        if (file_type_of(id) == kRegionFileType) {
            if (auto why = region_properties(*content); !why.empty()) return "Region " + hex(id) + ": " + why;
        }
    }
    for (const DatDatabase* handle : {&db, &mapped}) {
        if (auto why = scan_properties(*handle, kFetchBudget); !why.empty()) {
            return std::string(handle == &db ? "pread: " : "mmap: ") + why;
        }
    }
    return {};
}

std::string check_decompress(FuzzInput data) {
    const Bytes out = decompress_lrs(data);
    if (out != reference_decompress(data)) return "decompress_lrs differs from the plain decoder";
    // Input under four bytes declares no size and is passed through, so there is no limit to
    // compare with.
    if (data.size() >= 4 && out.size() > load_le32(data.data())) return "the output exceeds the declared size";

    // The reuse form must not depend on what the buffer held before.
    Bytes reused(37, 0xAB);
    decompress_lrs_into(data, reused);
    if (reused != out) return "decompress_lrs_into differs from decompress_lrs";

    // The round trip starts from the decoded output, not the input, since many streams can decode
    // to the same bytes.
    const Bytes recompressed = compress_lrs(out);
    if (decompress_lrs(recompressed) != out) return "decompress_lrs(compress_lrs(x)) != x";
    return {};
}

std::string check_region(FuzzInput data) { return region_properties(data); }

std::string check_text(FuzzInput data) {
    if (data.empty()) return {};
    // The remainder gives a start of 0 to 3, so strings are also read from positions that are not
    // a multiple of four: a first byte of 6 starts at 2.
    const std::uint64_t start = data[0] % 4;
    const FuzzInput bytes = data.subspan(1);

    const std::string text = decode_text(bytes);
    if (!is_valid_utf8(text)) return "decode_text gives invalid UTF-8";
    const std::string encoded = encode_text(text);
    if (decode_text(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                                  encoded.size())) != text) {
        return "decode_text(encode_text(t)) != t";
    }

    // The stored form, parsed by hand: u16 length (0xFFFF escapes to a u32), the bytes, padding.
    std::uint64_t at = start;
    bool fits = bytes.size() >= at + 2;
    std::uint64_t length = 0;
    if (fits) {
        length = static_cast<std::uint64_t>(bytes[at]) | static_cast<std::uint64_t>(bytes[at + 1]) << 8;
        at += 2;
        if (length == 0xFFFF) {
            fits = bytes.size() >= at + 4;
            if (fits) {
                length = load_le32(bytes.data() + at);
                at += 4;
            }
        }
    }
    // `at` has only moved past bytes known to be there, so when `fits` still holds the subtraction
    // cannot wrap below zero.
    fits = fits && bytes.size() - at >= length;

    RecordCursor reader(bytes);
    // The start may lie past the end: a lone input byte of 3 leaves no bytes at all. The read must
    // then fail with the cursor still at 3.
    reader.skip(start);
    auto read = read_pstring_char(reader);
    if (!fits) {
        if (read) return "read_pstring_char succeeds on a string that runs past the end";
        if (!read.error().is_end_of_data() || read.error().context) {
            return "read_pstring_char fails with " + read.error().debug_text();
        }
        if (reader.position() != start) return "a failed read_pstring_char moved the cursor";
        return {};
    }
    if (!read) return "read_pstring_char fails on a complete string: " + read.error().debug_text();
    // Zero bytes at the end of the string are not part of the expected text, so a stored "ab"
    // followed by two zeros must read as "ab".
    FuzzInput raw = bytes.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
    while (!raw.empty() && raw.back() == 0) raw = raw.first(raw.size() - 1);
    if (*read != decode_text(raw)) return "read_pstring_char's text is not decode_text of the stripped bytes";
    // Rounds up to a multiple of four counted from the start of the buffer, not of the string. For
    // "abc" at position 0 the bytes end at 2 + 3 = 5 and the cursor must be at 8, even if the
    // input stops before the padding does.
    const std::uint64_t end = (at + length + 3) / 4 * 4;
    if (reader.position() != end) {
        return "read_pstring_char ends at " + std::to_string(reader.position()) + ", not " + std::to_string(end);
    }
    return {};
}

std::span<const FuzzTarget> fuzz_targets() {
    // The array is static so that the returned span stays valid after the call.
    static const FuzzTarget targets[] = {
        {"fuzz_archive", check_archive},
        {"fuzz_decompress", check_decompress},
        {"fuzz_region", check_region},
        {"fuzz_text", check_text},
    };
    return targets;
}

}  // namespace test_support
