// The registry of decoded record types.
#include "brenvold_dat/records.hpp"

#include <array>

namespace brenvold_dat {
namespace {

// Erases the record type, so that every decoder fits the one function pointer kept in kDecoders;
// bytes left after the record are not checked here.
template <class T>
Result<DecodedRecord, ReadError> decode_as(std::span<const std::uint8_t> content) {
    RecordCursor cursor(content);
    BRENVOLD_TRY(T record, T::unpack(cursor));
    return DecodedRecord{std::move(record)};
}

constexpr std::array kDecoders = {
    RecordDecoder{kRegionFileType, RecordLayout<Region>::name, &decode_as<Region>},
};

}  // namespace

// A linear search where the first match wins; the pointer refers to the static table, so it stays
// valid and is never freed, and is null for an unlisted type.
const RecordDecoder* record_decoder(std::uint8_t file_type) noexcept {
    for (const RecordDecoder& d : kDecoders) {
        if (d.file_type == file_type) return &d;
    }
    return nullptr;
}

}  // namespace brenvold_dat
