// JSON form of a decoded record, written by walking its layout table.
#include "record_json.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace brenvold_dat::cli {

namespace {

using Layout = JsonWriter::Layout;

using detail::field_member_t;
using detail::is_list_member;
using detail::is_section_member;

// A field that holds a record, or a list of them, directly or as a section.
template <class M>
constexpr bool holds_records() {
    if constexpr (LaidOutRecord<M>) {
        return true;
    } else if constexpr (is_list_member<M> || is_section_member<M>) {
        return holds_records<typename M::value_type>();
    } else {
        return false;
    }
}

// A record of at most five fields, none of which holds a record, is written on one line.
template <class T>
constexpr bool one_line() {
    constexpr auto& fields = RecordLayout<T>::fields;
    bool plain = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>> <= 5;
    for_each_field<T>([&](const auto& f) { plain = plain && !holds_records<field_member_t<decltype(f)>>(); });
    return plain;
}

template <class T>
void write_record(JsonWriter& json, const T& record);

// One value: numbers as their type prints, texts, lists (of numbers or texts on one line), null
// for an absent section, records as objects.
template <class M>
void write_value(JsonWriter& json, const M& value) {
    if constexpr (std::is_same_v<M, bool>) {
        json.boolean(value);
    } else if constexpr (std::is_same_v<M, float>) {
        json.f32(value);
    } else if constexpr (std::is_same_v<M, double>) {
        json.f64(value);
    } else if constexpr (std::is_signed_v<M> && std::is_integral_v<M>) {
        json.sint(value);
    } else if constexpr (std::is_unsigned_v<M>) {
        json.uint(value);
    } else if constexpr (std::is_same_v<M, std::string>) {
        json.string(value);
    } else if constexpr (is_section_member<M>) {
        if (value) {
            write_value(json, *value);
        } else {
            json.null();
        }
    } else if constexpr (LaidOutRecord<M>) {
        write_record(json, value);
    } else {  // a list or an array
        json.begin_array(holds_records<M>() ? Layout::Indented : Layout::Compact);
        for (const auto& item : value) write_value(json, item);
        json.end_array();
    }
}

template <class T>
void write_record(JsonWriter& json, const T& record) {
    json.begin_object(one_line<T>() ? Layout::Compact : Layout::Indented);
    for_each_field<T>([&](const auto& f) {
        json.key(f.name);
        write_value(json, record.*(f.member));
    });
    json.end_object();
}

}  // namespace

void write_record_json(JsonWriter& json, const DecodedRecord& record) {
    std::visit([&](const auto& r) { write_record(json, r); }, record);
}

bool has_record_decoder(std::uint8_t type) noexcept { return record_decoder(type) != nullptr; }

RecordJson record_json(const DatDatabase& db, const DatFileEntry& entry) {
    const RecordDecoder& decoder = *record_decoder(file_type_of(entry.id));
    // The same check as cat, extract and verify: a record read from a looping chain or a short
    // decompression is not printed even when its bytes happen to decode.
    CheckedRead file = read_checked(db, entry, false);
    if (file.fault) return {{}, std::move(file.fault)};
    auto record = decoder.decode(file.bytes);
    if (!record) {  // not expected: the check decoded the same bytes
        return {{}, FileFault{entry.id, FileFaultKind::DecodeError, std::string("not a ") + decoder.name}};
    }
    JsonWriter json;
    write_record_json(json, *record);
    return {std::move(json).take(), std::nullopt};
}

}  // namespace brenvold_dat::cli
