// The properties the fuzz targets hold the library to, one check per target, shared by the
// libFuzzer executables and the replay of their regression inputs in the unit tests.
//
// A check returns the empty text when every property held for the input, otherwise a text that
// names the first property that failed. A crash, a sanitizer report, a leak or a blown memory or
// time limit is a failure too; the fuzzer catches those itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace test_support {

using FuzzInput = std::span<const std::uint8_t>;

// The bytes are an archive: written to an anonymous in-memory file, opened with
// DatDatabase::open in both I/O modes (which must agree), then every id fetched with get_file and
// every Region (type 0x13) decoded, and scan compared with read_file_data file by
// file. Every failure must be an error value of an expected kind.
std::string check_archive(FuzzInput data);

// The bytes are a compressed payload: decompress_lrs must agree with a plain transcription of
// the format, never exceed the declared size, and its output must survive compress_lrs followed
// by decompress_lrs unchanged.
std::string check_decompress(FuzzInput data);

// The decompressor as the format describes it, one token and one byte at a time, with no fast
// paths: the library's decoder must give exactly this. A reference into an empty output ends
// decoding, as the library chooses.
std::vector<std::uint8_t> reference_decompress(FuzzInput input);

// The bytes are a Region record's content: Region::unpack either fails with the end-of-data error
// or succeeds, and then packing the record and decoding the result gives the same bytes again.
std::string check_region(FuzzInput data);

// The first byte picks a start position (0 to 3) for read_pstring_char; the rest are the bytes.
// decode_text must give valid UTF-8 that encode_text carries back unchanged; read_pstring_char
// must agree with the stored form and fail only with the end-of-data error, cursor untouched.
std::string check_text(FuzzInput data);

struct FuzzTarget {
    const char* name;  // also the directory of its regression inputs and seeds
    std::string (*check)(FuzzInput);
};

// The four targets: archive, decompress, region, text.
std::span<const FuzzTarget> fuzz_targets();

}  // namespace test_support
