// quor/bit_set.h - `|` and `&` on the enumerations whose members combine as
// bits (watch kinds, event types, tree options, modifier keys).
#pragma once

#include <type_traits>

namespace quor {


namespace detail {
// True for the enumerations whose members combine with `|` and `&`.
template <typename E>
inline constexpr bool IS_BIT_SET = false;
}  // namespace detail

// Bitwise OR of two members of a bit-set enumeration.
template <typename E>
    requires detail::IS_BIT_SET<E>
constexpr E operator|(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}

// Bitwise AND of two members of a bit-set enumeration.
template <typename E>
    requires detail::IS_BIT_SET<E>
constexpr E operator&(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) & static_cast<U>(b));
}

}  // namespace quor
