// The record types the library decodes, found by file type: `verify` checks that such a file
// decodes, `dump` and the Python module show it. A new record type is its header (its struct and
// layout table), its codec line, one line in the registry (records.cpp) and its alternative here.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "brenvold_dat/error.hpp"
#include "brenvold_dat/file_type/region.hpp"
#include "brenvold_dat/result.hpp"

namespace brenvold_dat {

// A decoded record of any type the library decodes.
using DecodedRecord = std::variant<Region>;

// How files of one type are decoded.
struct RecordDecoder {
    std::uint8_t file_type;
    const char* name;  // the record's name, as its layout table gives it ("Region")
    // Decodes a file's content from its first byte; a ReadError when it does not hold one
    // record of this type. Never throws.
    Result<DecodedRecord, ReadError> (*decode)(std::span<const std::uint8_t> content);
};

// The decoder of files of `file_type`, or nullptr when the library decodes none.
const RecordDecoder* record_decoder(std::uint8_t file_type) noexcept;

}  // namespace brenvold_dat
