// quor/scalar.h - the scalar helpers that cannot fail: absolute value, floor
// and ceiling computed on the IEEE 754 bit pattern, minimum and maximum over
// any number of arguments (in the first argument's type) and power-of-two
// alignment. All are generic free functions with no state. math.h offers them
// with the checked `Clamp`; alloc.h needs only these.
#pragma once

#include <bit>
#include <type_traits>

#include "quor/base.h"

namespace quor {

// ---------------------------------------------------------------------------
// Scalar helpers

// Bit view of a float.
union Union32 {
    float f;
    u32 u;
};

// Bit view of a double.
union Union64 {
    double f;
    u64 u;
};

namespace detail {

inline constexpr u64 DOUBLE_SIGN_BIT = 0x8000000000000000ull;
inline constexpr u64 DOUBLE_MANTISSA_BITS = 0x000FFFFFFFFFFFFFull;
inline constexpr u64 DOUBLE_ONE_BITS = 0x3FF0000000000000ull;

// The one NaN of the math module: every NaN an arithmetic operation of the
// module returns is this positive quiet NaN with an empty payload, on every
// processor. x86-64 makes 0xFFC00000 (sign set) from numbers and aarch64
// 0x7FC00000, and both pass on the payload of whichever NaN operand the
// compiler happened to put first, so the result is replaced rather than trusted.
inline constexpr u32 FLOAT_NAN_BITS = 0x7FC00000u;
inline constexpr u64 DOUBLE_NAN_BITS = 0x7FF8000000000000ull;

// The one NaN of T (float or double), made from its bit pattern.
template <typename T>
constexpr T OneNan() {
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<float>(FLOAT_NAN_BITS);
    } else {
        return std::bit_cast<double>(DOUBLE_NAN_BITS);
    }
}

// OneNan out of line, for the rare path of CanonicalNan: inline, the compilers
// turn the replacement into a conditional move through the integer registers
// or put a jump on the usual path.
template <typename T>
[[gnu::noinline, gnu::cold]] T OneNanOutOfLine() {
    return OneNan<T>();
}

// `x`, or the one NaN when `x` is any NaN; the numbers pass through unchanged.
// The test is `x` compared with itself, one unordered compare in the float
// registers (a test of the bit pattern would move `x` to an integer register
// and back).
template <typename T>
constexpr T CanonicalNan(T x) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        if (x != x) [[unlikely]] return std::is_constant_evaluated() ? OneNan<T>() : OneNanOutOfLine<T>();
    }
    return x;
}

// True when the double `t` is a float: inside the float range (so that the
// conversion is defined) and unchanged by it. Folds away for a constant `t`.
constexpr bool IsFloat(double t) {
    constexpr double LARGEST_FLOAT = 3.4028234663852886e38;
    return t >= -LARGEST_FLOAT && t <= LARGEST_FLOAT && static_cast<double>(static_cast<float>(t)) == t;
}

// True when the float `d` is a positive normal number (one unsigned comparison).
constexpr bool IsPositiveNormal(float d) {
    constexpr u32 MIN_NORMAL_BITS = 0x00800000u, INFINITY_BITS = 0x7F800000u;
    return std::bit_cast<u32>(d) - MIN_NORMAL_BITS < INFINITY_BITS - MIN_NORMAL_BITS;
}

}  // namespace detail

// Absolute value; integers wrap (the most negative value maps to itself),
// floats only lose their sign bit (-0.0 gives +0.0, NaN keeps its payload).
template <typename T>
constexpr T Abs(T x) {
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<float>(std::bit_cast<u32>(x) & 0x7FFFFFFFu);
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<double>(std::bit_cast<u64>(x) & ~detail::DOUBLE_SIGN_BIT);
    } else if constexpr (std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        return x < 0 ? static_cast<T>(static_cast<U>(0) - static_cast<U>(x)) : x;
    } else {
        return x;
    }
}

namespace detail {

// `x` rounded to an integer down (UP false) or up (UP true), with integer
// operations on the bit pattern and no branch on the sign. For exponents 0 to 51
// the mask covers the fraction bits: clearing them rounds toward zero, and adding
// the mask first carries into the integer part, which rounds away from zero (for
// negative values when rounding down, positive ones when rounding up). From
// exponent 52 on (large integers, infinities, NaN) the mask is empty and `x`
// stays as it is. Magnitudes below 1 give 1.0 with their sign away from zero and
// +0.0 toward it; the zeros stay as they are.
template <bool UP>
constexpr double RoundToInteger(double x) {
    const u64 bits = std::bit_cast<u64>(x);
    const u64 biased_exp = (bits >> 52) & 0x7FF;
    const u64 exp = biased_exp - 1023;  // wraps for magnitudes below 1, failing `exp < 52`
    const u64 negative = static_cast<u64>(static_cast<i64>(bits) >> 63);
    const u64 away = UP ? ~negative : negative;  // all ones where rounding goes away from zero
    const u64 fraction_mask = exp < 52 ? DOUBLE_MANTISSA_BITS >> exp : 0;
    const u64 rounded = (bits + (fraction_mask & away)) & ~fraction_mask;
    const bool is_zero = (bits << 1) == 0;
    const u64 below_one = is_zero ? bits : away & ((bits & DOUBLE_SIGN_BIT) | DOUBLE_ONE_BITS);
    return std::bit_cast<double>(biased_exp < 1023 ? below_one : rounded);
}

}  // namespace detail

// The floor kernel; NaN, infinities and zeros come back unchanged.
constexpr double _Floor(double x) { return detail::RoundToInteger<false>(x); }

// The largest integer not above `x`; NaN, infinities and zeros come back unchanged.
constexpr double Floor(double x) { return _Floor(x); }

// The least integer not below `x`; NaN, infinities and zeros come back unchanged,
// and values in (-1, 0) give +0.0.
constexpr double Ceil(double x) { return detail::RoundToInteger<true>(x); }

// Minimum (MAX false) or maximum (MAX true) in the type of `first`: each further
// argument is converted first, and only a strictly smaller/greater one replaces
// the value, so ties keep the earlier argument.
template <bool MAX, typename T, typename... Rest>
constexpr T _MinOrMaxInner(T first, Rest... rest) {
    T value = first;
    auto take = [&value](T candidate) {
        if (MAX ? candidate > value : candidate < value) value = candidate;
    };
    (take(static_cast<T>(rest)), ...);
    return value;
}

// The smallest argument, in the type of the first.
template <typename T, typename... Rest>
    requires(sizeof...(Rest) > 0)
constexpr T Min(T first, Rest... rest) {
    return _MinOrMaxInner<false>(first, rest...);
}

// The largest argument, in the type of the first.
template <typename T, typename... Rest>
    requires(sizeof...(Rest) > 0)
constexpr T Max(T first, Rest... rest) {
    return _MinOrMaxInner<true>(first, rest...);
}

// `v` rounded up to a multiple of the power of two `a` (wraps modulo 2^64; `a` 0 gives 0).
constexpr u64 AlignPow2(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

}  // namespace quor
