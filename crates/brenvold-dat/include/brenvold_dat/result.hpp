// Result<T, E>: a value or an error, shaped after std::expected so that moving to it is mechanical.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brenvold_dat {

template <class E>
struct Unexpected {
    E error;
};

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G>>>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // User-provided, so that `return {};` builds an empty optional rather than zeroing the room of
    // an error first (value-initialisation of a defaulted constructor zero-fills the object).
    Result() noexcept {}
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G>>>
    Result(Unexpected<G> u) : error_(std::in_place, std::move(u.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const {}
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    // Empty on success: no error value is built, copied or destroyed on the path that succeeds.
    std::optional<E> error_;
};

}  // namespace brenvold_dat

// Evaluates a Result expression; on error returns the error from the enclosing function.
#define BRENVOLD_TRY_VOID(expr)                                              \
    do {                                                                    \
        auto brenvold_try_r_ = (expr);                                      \
        if (!brenvold_try_r_) return ::brenvold_dat::unexpected(std::move(brenvold_try_r_).error()); \
    } while (0)

#define BRENVOLD_CONCAT_INNER_(a, b) a##b
#define BRENVOLD_CONCAT_(a, b) BRENVOLD_CONCAT_INNER_(a, b)
// Declares `lhs` from the value of a Result expression; on error returns the error.
#define BRENVOLD_TRY(lhs, expr) BRENVOLD_TRY_IMPL_(lhs, expr, BRENVOLD_CONCAT_(brenvold_try_, __LINE__))
#define BRENVOLD_TRY_IMPL_(lhs, expr, tmp)                                   \
    auto tmp = (expr);                                                      \
    if (!tmp) return ::brenvold_dat::unexpected(std::move(tmp).error());    \
    lhs = std::move(tmp).value()
