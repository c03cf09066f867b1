// tests/move_only.h - the shape of every record that owns pools or descriptors
// through plain fields: an aggregate that moves but does not copy.
#pragma once

#include <type_traits>

template <typename T>
inline constexpr bool IS_MOVE_ONLY_AGGREGATE =
    std::is_aggregate_v<T> && !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
    std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>;
