// Little-endian loads and stores: every multi-byte value of the archive and its records is
// stored least significant byte first, and this is the one place that turns bytes into values
// and back.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace brenvold_dat {

// The loads below copy the stored bytes as they are: on a big-endian host they would give
// byte-swapped values. Porting means swapping here and nowhere else.
static_assert(std::endian::native == std::endian::little, "brenvold_dat assumes a little-endian host");

// The value of type T (an integer or a float, taken bit for bit) stored at `p`.
template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
    static_assert(std::is_trivially_copyable_v<T> && std::is_arithmetic_v<T>);
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Stores `value` at `p` in the archive's byte order.
template <class T>
inline void store_le(std::uint8_t* p, T value) noexcept {
    static_assert(std::is_trivially_copyable_v<T> && std::is_arithmetic_v<T>);
    std::memcpy(p, &value, sizeof(T));
}

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept { return load_le<std::uint32_t>(p); }
inline void store_le32(std::uint8_t* p, std::uint32_t value) noexcept { store_le(p, value); }

}  // namespace brenvold_dat
