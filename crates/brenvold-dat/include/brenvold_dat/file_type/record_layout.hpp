// The layout table of a record type: its fields, named, in the order they are shown (the JSON
// of `dump`, the Python attributes and to_dict()) and, unless the table says otherwise, stored.
// The codec, the JSON and the Python classes all walk this one table, so a record's layout is
// written once.
//
// A table is a specialization of RecordLayout<T> with
//   name     the record's name, as errors and the Python class name it;
//   fields   a tuple of field("name", &T::member), each member one of: u32, i32, f32, f64, bool
//            (stored as a u32, any value but 0 true), std::string (stored with a u16 length),
//            std::array of numbers, a record with a table, a std::vector of u32, texts or
//            records (stored after a u32 count), or a std::optional record, which is a section
//            stored when its bit of the record's `parts_mask` member is set;
// and, when the stored order is not the shown one, `stored_order`: the fields' indices in the
// order they are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brenvold_dat {

template <class R, class M>
struct RecordField {
    const char* name;
    M R::*member;
    std::uint32_t section_bit = 0;  // an optional section: its bit of the record's parts mask
    bool align_after = false;       // the stored form steps to a multiple of 4 after this field

    // The same field, followed in the stored form by a step to a multiple of 4.
    constexpr RecordField aligned() const { return {name, member, section_bit, true}; }
    // The same field, a section stored when `bit` of the record's parts mask is set.
    constexpr RecordField section(std::uint32_t bit) const { return {name, member, bit, align_after}; }
};

template <class R, class M>
constexpr RecordField<R, M> field(const char* name, M R::*member) {
    return {name, member};
}

// The table of T; only the record types the library decodes have one.
template <class T>
struct RecordLayout;

template <class T>
concept LaidOutRecord = requires { RecordLayout<T>::fields; };

namespace detail {
// What a field's member is, for the code that walks a table.
template <class M>
inline constexpr bool is_list_member = false;
template <class E>
inline constexpr bool is_list_member<std::vector<E>> = true;
template <class M>
inline constexpr bool is_section_member = false;
template <class E>
inline constexpr bool is_section_member<std::optional<E>> = true;

template <class Field>
struct field_member;
template <class R, class M>
struct field_member<RecordField<R, M>> {
    using type = M;
};
// The type of a field's member.
template <class Field>
using field_member_t = typename field_member<std::remove_cvref_t<Field>>::type;
}  // namespace detail

// Calls `visit(field)` for each field of T, in shown order.
template <class T, class Visit>
constexpr void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... f) { (visit(f), ...); }, RecordLayout<T>::fields);
}

}  // namespace brenvold_dat
