// quor/math.h - scalar helpers, small vectors, matrices and quaternions.
//
// Scalar helpers are generic free functions with no state: absolute value,
// floor and ceiling computed on the IEEE 754 bit pattern, minimum and maximum
// over any number of arguments (in the first argument's type), a checked clamp
// and power-of-two alignment. Only `Clamp` (scalar or per component) can fail:
// a range whose minimum is above its maximum (or a NaN bound) raises AssertError.
//
// `Vector`, `Matrix` and `Quat` are plain values holding nothing but their
// element array `v`. Named components and the other views are member functions
// over that array (`x()`, `xyz()`, `vec(i)`, `rows(i)`), not unions or
// reinterpreting casts, so every access is well-defined C++: `x()` and `rows(i)`
// refer into `v` and write through; `vec(i)` of a matrix and `vec()` of a
// quaternion are `VectorRef` views that write through (copies on a const
// record); `xyz()` returns a copy. Lifetimes: those references, views and
// spans stay valid as long as their record.
//
// Beside the operations every caller relied on first (construction, `==`,
// `+`, `-`, `s * v`, `Clamp`, `Mix`, `Mat4MulVec4`, `Transform`) the module has
// what a renderer needs for its cameras and transforms: dot and cross products,
// lengths and normalization, component-wise arithmetic, matrix products,
// inverses, projections and view matrices, and quaternion rotations. The
// conventions (column vectors, right-handed, both clip depth ranges) are stated
// once, above `Matrix`.
//
// Rounding: float arithmetic keeps the written operation order. The library is
// built with -ffp-contract=off, and the matrix products (`Mat4MulVec4`, both
// `Transform` forms and 4×4 float `*`) also fence every product and partial sum
// so that no flag of an including program (FMA contraction, reassociation) can
// change their result. Integer vector arithmetic wraps.
//
// Threading: everything here is re-entrant.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <span>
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
inline constexpr u64 DOUBLE_EXPONENT_BITS = 0x7FF0000000000000ull;
inline constexpr u64 DOUBLE_MANTISSA_BITS = 0x000FFFFFFFFFFFFFull;
inline constexpr u64 DOUBLE_ONE_BITS = 0x3FF0000000000000ull;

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

inline constexpr std::string_view CLAMP_RANGE_MSG = "Clamp assertion failed: min is higher than max";

// `value` limited to [min, max]; a NaN value passes through. Raises AssertError
// unless min <= max.
template <typename T>
constexpr T Clamp(T value, T min, T max) {
    detail::HeaderAssert(min <= max, CLAMP_RANGE_MSG);
    const T x = value < min ? min : value;
    return x > max ? max : x;
}

// `v` rounded up to a multiple of the power of two `a` (wraps modulo 2^64; `a` 0 gives 0).
constexpr u64 AlignPow2(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// ---------------------------------------------------------------------------
// Vectors

// A numeric type a vector or matrix element can be converted from.
template <typename S>
concept Numeric = std::is_arithmetic_v<S>;

// The element types vectors are declared for.
template <typename T>
concept VectorElement = std::is_same_v<T, float> || std::is_same_v<T, double> ||
                        std::is_same_v<T, i8> || std::is_same_v<T, i16> ||
                        std::is_same_v<T, i32> || std::is_same_v<T, i64> ||
                        std::is_same_v<T, u8> || std::is_same_v<T, u16> ||
                        std::is_same_v<T, u32> || std::is_same_v<T, u64>;

// Largest difference per component at which floating-point vectors still compare equal.
inline constexpr double VECTOR_EQUAL_TOLERANCE = 9e-07;

// N components of type T, stored in `v` and nothing else; zero when default-constructed.
// Every conversion into a component is the ordinary numeric conversion (a double
// rounds to the nearest float, an unsigned value keeps its low bits in a narrower one).
template <VectorElement T, u32 N>
    requires(N >= 2 && N <= 4)
struct Vector {
    T v[N] = {};

    constexpr Vector() = default;

    // Component i from argument i.
    template <Numeric... A>
        requires(sizeof...(A) == N)
    constexpr Vector(A... values) : v{static_cast<T>(values)...} {}

    // Every component set to `value` (a broadcast).
    template <Numeric S>
    explicit constexpr Vector(S value) {
        *this = value;
    }

    // Component i from u[i]. (The array forms deduce their element type so that a
    // braced list of values goes to the constructor above, not through u32.)
    template <std::same_as<u32> U>
    explicit constexpr Vector(const U (&u)[4])
        requires(N == 4)
    {
        *this = u;
    }

    // x, y, z from `head`, w from `w`.
    template <Numeric S>
    constexpr Vector(const Vector<T, 3>& head, S w)
        requires(N == 4)
        : v{head.v[0], head.v[1], head.v[2], static_cast<T>(w)} {}

    // Converts `value` once and stores it into every component; returns this vector.
    template <Numeric S>
    constexpr Vector& operator=(S value) {
        const T converted = static_cast<T>(value);
        for (T& component : v) component = converted;
        return *this;
    }

    // Stores u[i] into component i; returns this vector.
    template <std::same_as<u32> U>
    constexpr Vector& operator=(const U (&u)[4])
        requires(N == 4)
    {
        for (u32 i = 0; i < 4; ++i) v[i] = static_cast<T>(u[i]);
        return *this;
    }

    // The named components, read and written in place: v[0], v[1], v[2], v[3].
    constexpr T& x() { return v[0]; }
    constexpr const T& x() const { return v[0]; }
    constexpr T& y() { return v[1]; }
    constexpr const T& y() const { return v[1]; }
    constexpr T& z()
        requires(N >= 3)
    {
        return v[2];
    }
    constexpr const T& z() const
        requires(N >= 3)
    {
        return v[2];
    }
    constexpr T& w()
        requires(N == 4)
    {
        return v[3];
    }
    constexpr const T& w() const
        requires(N == 4)
    {
        return v[3];
    }

    // A new vector of x, y and z; w is dropped.
    constexpr Vector<T, 3> xyz() const
        requires(N == 4)
    {
        return {v[0], v[1], v[2]};
    }
};

// True unless some component of `a` and `b` differs by more than
// VECTOR_EQUAL_TOLERANCE (difference taken in T, its magnitude widened to
// double), checked x first. Only a difference strictly above the tolerance
// counts, so a NaN component never makes vectors unequal. Integer vectors,
// whose differences are whole numbers, compare exactly.
template <VectorElement T, u32 N>
constexpr bool operator==(Vector<T, N> a, Vector<T, N> b) {
    for (u32 i = 0; i < N; ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            const T difference = a.v[i] - b.v[i];
            if (static_cast<double>(Abs(difference)) > VECTOR_EQUAL_TOLERANCE) return false;
        } else if (a.v[i] != b.v[i]) {
            return false;
        }
    }
    return true;
}

namespace detail {

// Integer vector arithmetic goes through 64-bit unsigned values, so that it wraps
// modulo 2^bits of T instead of overflowing; floating-point arithmetic is plain.
template <typename T>
constexpr T Plus(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a + b;
    } else {
        return static_cast<T>(static_cast<u64>(a) + static_cast<u64>(b));
    }
}

template <typename T>
constexpr T Minus(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a - b;
    } else {
        return static_cast<T>(static_cast<u64>(a) - static_cast<u64>(b));
    }
}

template <typename T>
constexpr T Times(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a * b;
    } else {
        return static_cast<T>(static_cast<u64>(a) * static_cast<u64>(b));
    }
}

template <typename T>
constexpr T Negated(T a) {
    if constexpr (std::is_floating_point_v<T>) {
        return -a;
    } else {
        return static_cast<T>(u64{0} - static_cast<u64>(a));
    }
}

}  // namespace detail

inline constexpr std::string_view VECTOR_DIVISION_MSG = "Vector division failed: integer division by zero";

namespace detail {

// a / b; for integers raises AssertError when b is 0, and the most negative value
// divided by -1 wraps to itself.
template <typename T>
constexpr T Quotient(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a / b;
    } else {
        detail::HeaderAssert(b != 0, VECTOR_DIVISION_MSG);
        if constexpr (std::is_signed_v<T>) {
            if (b == -1) return Negated(a);
        }
        return static_cast<T>(a / b);
    }
}

// The correctly rounded square root, without the errno branch of std::sqrt.
inline float Sqrt(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline double Sqrt(double x) { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x))); }

// F applied to every component pair of a and b.
template <typename T, u32 N, typename F>
constexpr Vector<T, N> Zip(const Vector<T, N>& a, const Vector<T, N>& b, F f) {
    Vector<T, N> result;
    for (u32 i = 0; i < N; ++i) result.v[i] = f(a.v[i], b.v[i]);
    return result;
}

// F applied to every component of x.
template <typename T, u32 N, typename F>
constexpr Vector<T, N> MapComponents(const Vector<T, N>& x, F f) {
    Vector<T, N> result;
    for (u32 i = 0; i < N; ++i) result.v[i] = f(x.v[i]);
    return result;
}

// The N floats of x in the low lanes of a register (the others zero), and
// back. Built from the components rather than loaded as a block, so that a
// vector just written in pieces is not read back at once as a whole (which the
// processor cannot forward from its store buffer).
template <u32 N>
inline __m128 LoadLanes(const Vector<float, N>& x) {
    if constexpr (N == 2) {
        return _mm_setr_ps(x.v[0], x.v[1], 0.0f, 0.0f);
    } else if constexpr (N == 3) {
        return _mm_setr_ps(x.v[0], x.v[1], x.v[2], 0.0f);
    } else {
        return _mm_setr_ps(x.v[0], x.v[1], x.v[2], x.v[3]);
    }
}

template <u32 N>
inline Vector<float, N> StoreLanes(__m128 lanes) {
    Vector<float, N> x;
    x.v[0] = _mm_cvtss_f32(lanes);
    x.v[1] = _mm_cvtss_f32(_mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(1, 1, 1, 1)));
    if constexpr (N >= 3) x.v[2] = _mm_cvtss_f32(_mm_movehl_ps(lanes, lanes));
    if constexpr (N == 4) x.v[3] = _mm_cvtss_f32(_mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(3, 3, 3, 3)));
    return x;
}

}  // namespace detail

// Component-wise a + b in T (integers wrap).
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator+(Vector<T, N> a, Vector<T, N> b) {
    return detail::Zip(a, b, detail::Plus<T>);
}

// Component-wise a - b in T (integers wrap).
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator-(Vector<T, N> a, Vector<T, N> b) {
    return detail::Zip(a, b, detail::Minus<T>);
}

// a + b for four floats: one 4-lane SSE addition, loads and store unaligned.
inline Vector<float, 4> operator+(Vector<float, 4> a, Vector<float, 4> b) {
    Vector<float, 4> result;
    _mm_storeu_ps(result.v, _mm_add_ps(_mm_loadu_ps(a.v), _mm_loadu_ps(b.v)));
    return result;
}

// a - b for four floats: one 4-lane SSE subtraction, loads and store unaligned.
inline Vector<float, 4> operator-(Vector<float, 4> a, Vector<float, 4> b) {
    Vector<float, 4> result;
    _mm_storeu_ps(result.v, _mm_sub_ps(_mm_loadu_ps(a.v), _mm_loadu_ps(b.v)));
    return result;
}

// `x` scaled by `operand`: each component widened to double, multiplied there and
// rounded once back to T. Floating-point vectors only.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
constexpr Vector<T, N> operator*(double operand, Vector<T, N> x) {
    Vector<T, N> result;
    for (u32 i = 0; i < N; ++i) result.v[i] = static_cast<T>(static_cast<double>(x.v[i]) * operand);
    return result;
}

// `x` scaled by `operand` for four floats: two 2-lane double multiplications,
// each lane rounded once back to float.
inline Vector<float, 4> operator*(double operand, Vector<float, 4> x) {
    const __m128 f = _mm_loadu_ps(x.v);
    const __m128d scale = _mm_set1_pd(operand);
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(f), scale));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), scale));
    Vector<float, 4> result;
    _mm_storeu_ps(result.v, _mm_movelh_ps(low, high));
    return result;
}

// Each component negated (integers wrap: the most negative value stays).
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator-(Vector<T, N> x) {
    return detail::MapComponents(x, detail::Negated<T>);
}

// Each component times `s` in T, the scalar converted to T first (integers wrap).
// This is the scaling GLM and shaders do; `s * x` scales in double instead.
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator*(Vector<T, N> x, std::type_identity_t<T> s) {
    return detail::MapComponents(x, [s](T c) { return detail::Times(c, s); });
}

// Each component divided by `s` in T; an integer division by 0 raises AssertError
// with VECTOR_DIVISION_MSG.
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator/(Vector<T, N> x, std::type_identity_t<T> s) {
    return detail::MapComponents(x, [s](T c) { return detail::Quotient(c, s); });
}

// Component-wise a × b in T (integers wrap).
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator*(Vector<T, N> a, Vector<T, N> b) {
    return detail::Zip(a, b, detail::Times<T>);
}

// Component-wise a / b in T; an integer division by 0 raises AssertError.
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator/(Vector<T, N> a, Vector<T, N> b) {
    return detail::Zip(a, b, detail::Quotient<T>);
}

// a = a + b; returns a.
template <VectorElement T, u32 N>
constexpr Vector<T, N>& operator+=(Vector<T, N>& a, Vector<T, N> b) {
    return a = a + b;
}

// a = a - b; returns a.
template <VectorElement T, u32 N>
constexpr Vector<T, N>& operator-=(Vector<T, N>& a, Vector<T, N> b) {
    return a = a - b;
}

// a = a × b component-wise; returns a.
template <VectorElement T, u32 N>
constexpr Vector<T, N>& operator*=(Vector<T, N>& a, Vector<T, N> b) {
    return a = a * b;
}

// a = a / b component-wise; returns a.
template <VectorElement T, u32 N>
constexpr Vector<T, N>& operator/=(Vector<T, N>& a, Vector<T, N> b) {
    return a = a / b;
}

// a = a × s, the scalar on the right; returns a.
template <VectorElement T, u32 N>
constexpr Vector<T, N>& operator*=(Vector<T, N>& a, std::type_identity_t<T> s) {
    return a = a * s;
}

// a = a / s; returns a.
template <VectorElement T, u32 N>
constexpr Vector<T, N>& operator/=(Vector<T, N>& a, std::type_identity_t<T> s) {
    return a = a / s;
}

// Each component of `value` clamped by the scalar Clamp between the same
// components of `min` and `max`, x first; raises AssertError at the first
// component whose minimum is above its maximum (or is a NaN bound).
template <VectorElement T, u32 N>
constexpr Vector<T, N> Clamp(Vector<T, N> value, Vector<T, N> min, Vector<T, N> max) {
    Vector<T, N> result;
    for (u32 i = 0; i < N; ++i) result.v[i] = Clamp(value.v[i], min.v[i], max.v[i]);
    return result;
}

// a + t·(b - a), t not clamped: the difference and the sum in float, the
// scaling in double rounded to float. Float vectors only: the float rounding
// between the product and the sum is what keeps them from being fused into
// one multiply-add whatever the including program's flags.
template <u32 N>
Vector<float, N> Mix(Vector<float, N> a, Vector<float, N> b, double t) {
    return a + t * (b - a);
}

// a·(1 - t) + b·t in T, t not clamped: exactly a at t = 0 and exactly b at t = 1.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
constexpr Vector<T, N> Lerp(Vector<T, N> a, Vector<T, N> b, std::type_identity_t<T> t) {
    return a * (T{1} - t) + b * t;
}

// The sum of the component products in T (integers wrap), paired as
// x + y, (x + y) + z and (x + y) + (z + w) for two, three and four components.
template <VectorElement T, u32 N>
constexpr T Dot(Vector<T, N> a, Vector<T, N> b) {
    const Vector<T, N> p = a * b;
    if constexpr (N == 2) {
        return detail::Plus(p.v[0], p.v[1]);
    } else if constexpr (N == 3) {
        return detail::Plus(detail::Plus(p.v[0], p.v[1]), p.v[2]);
    } else {
        return detail::Plus(detail::Plus(p.v[0], p.v[1]), detail::Plus(p.v[2], p.v[3]));
    }
}

// The cross product a × b (right-handed: x × y = z), component i being
// a[i+1]·b[i+2] - b[i+1]·a[i+2] with indices modulo 3 (integers wrap).
template <VectorElement T>
constexpr Vector<T, 3> Cross(Vector<T, 3> a, Vector<T, 3> b) {
    using detail::Minus, detail::Times;
    return {Minus(Times(a.v[1], b.v[2]), Times(b.v[1], a.v[2])),
            Minus(Times(a.v[2], b.v[0]), Times(b.v[2], a.v[0])),
            Minus(Times(a.v[0], b.v[1]), Times(b.v[0], a.v[1]))};
}

// Dot(x, x).
template <VectorElement T, u32 N>
constexpr T LengthSquared(Vector<T, N> x) {
    return Dot(x, x);
}

// The square root of Dot(x, x), correctly rounded from it. A vector whose
// squared length overflows or underflows gives infinity or zero (see Normalize).
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
T Length(Vector<T, N> x) {
    return detail::Sqrt(Dot(x, x));
}

// Length(b - a).
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
T Distance(Vector<T, N> a, Vector<T, N> b) {
    return Length(b - a);
}

namespace detail {

// Each component divided by `length`: one rounding per component, where
// multiplying by a reciprocal would round twice.
template <typename T, u32 N>
Vector<T, N> DividedByLength(Vector<T, N> x, T length) {
    return x / length;
}

// The squared length of the four lanes in double: exact products of floats,
// summed with an error far below float precision, and no overflow or underflow
// for any floats.
inline double SquaredLengthInDouble(__m128 lanes) {
    const __m128d low = _mm_cvtps_pd(lanes);
    const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(lanes, lanes));
    const __m128d sums = _mm_add_pd(_mm_mul_pd(low, low), _mm_mul_pd(high, high));
    return _mm_cvtsd_f64(_mm_add_sd(sums, _mm_unpackhi_pd(sums, sums)));
}

template <u32 N>
inline double SquaredLengthInDouble(const Vector<float, N>& x) {
    return SquaredLengthInDouble(LoadLanes(x));
}

// True when the squared length `d` is a normal number: its square root then
// carries the full precision of T.
template <typename T>
bool SquaredLengthIsNormal(T d) {
    return d >= std::numeric_limits<T>::min() && d <= std::numeric_limits<T>::max();
}

// True when the float `d` is a positive normal number (one unsigned comparison).
inline bool IsPositiveNormal(float d) {
    constexpr u32 MIN_NORMAL_BITS = 0x00800000u, INFINITY_BITS = 0x7F800000u;
    return std::bit_cast<u32>(d) - MIN_NORMAL_BITS < INFINITY_BITS - MIN_NORMAL_BITS;
}

// The vector of NaN that normalizing a zero, infinite or NaN vector gives.
template <typename T, u32 N>
Vector<T, N> NanVector() {
    return Vector<T, N>(std::numeric_limits<T>::quiet_NaN());
}

// Normalize for float vectors whose squared length `d` (in double) is not a
// normal float: the length and the divisions in double, each component rounded
// once, which neither overflows nor loses the digits of subnormal components.
template <u32 N>
Vector<float, N> NormalizeInDouble(Vector<float, N> x, double d) {
    if (!(d > 0.0 && d <= std::numeric_limits<double>::max())) return NanVector<float, N>();
    const double length = Sqrt(d);
    Vector<float, N> result;
    for (u32 i = 0; i < N; ++i) result.v[i] = static_cast<float>(static_cast<double>(x.v[i]) / length);
    return result;
}

// Normalize for double vectors whose squared length is not a normal number:
// each component is first scaled by the power of two that brings the largest
// near 1 (exactly, so the result is as accurate as for any other vector).
template <typename T, u32 N>
Vector<T, N> NormalizeScaled(Vector<T, N> x) {
    T largest = 0;
    for (T c : x.v) {
        if (!(Abs(c) <= std::numeric_limits<T>::max())) return NanVector<T, N>();  // infinite or NaN
        largest = Max(largest, Abs(c));
    }
    if (largest == 0) return NanVector<T, N>();
    const int exponent = std::ilogb(largest);
    Vector<T, N> scaled;
    for (u32 i = 0; i < N; ++i) scaled.v[i] = std::scalbn(x.v[i], -exponent);
    return DividedByLength(scaled, Sqrt(Dot(scaled, scaled)));
}

}  // namespace detail

// x scaled to unit length: each component divided by the length, within
// 2 ULP of the exact result for floats (1.94 measured; GLM's reciprocal reaches
// 2.9): the squared length is summed in double, so that only its conversion,
// the square root and the division round. Vectors of any length normalize as
// accurately, however short or long. The zero vector, and a vector with an
// infinite or NaN component, give a vector of NaN; NormalizeOr avoids that for
// the zero vector.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
Vector<T, N> Normalize(Vector<T, N> x) {
    if constexpr (std::is_same_v<T, float>) {
        const __m128 lanes = detail::LoadLanes(x);
        const double d = detail::SquaredLengthInDouble(lanes);
        const float d_float = static_cast<float>(d);
        if (detail::IsPositiveNormal(d_float)) [[likely]] {
            return detail::StoreLanes<N>(_mm_div_ps(lanes, _mm_set1_ps(detail::Sqrt(d_float))));
        }
        return detail::NormalizeInDouble(x, d);
    } else {
        const T d = Dot(x, x);
        if (detail::SquaredLengthIsNormal(d)) [[likely]] return detail::DividedByLength(x, detail::Sqrt(d));
        return detail::NormalizeScaled(x);
    }
}

// Normalize(x), or `fallback` when every component of x is zero.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
Vector<T, N> NormalizeOr(Vector<T, N> x, Vector<T, N> fallback) {
    if constexpr (std::is_same_v<T, float>) {
        if (detail::SquaredLengthInDouble(x) == 0) return fallback;  // exact: no float square underflows in double
        return Normalize(x);
    } else {
        for (T c : x.v) {
            if (c != 0) return Normalize(x);
        }
        return fallback;
    }
}

// Normalize(x), or the zero vector when x is zero.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
Vector<T, N> NormalizeOrZero(Vector<T, N> x) {
    return NormalizeOr(x, Vector<T, N>());
}

// The incident direction `i` reflected at the surface with the unit normal `n`:
// i - (n·Dot(n, i))·2.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
constexpr Vector<T, N> Reflect(Vector<T, N> i, Vector<T, N> n) {
    return i - n * Dot(n, i) * T{2};
}

// Component-wise minimum, b only where it is smaller (ties and NaN keep a).
template <VectorElement T, u32 N>
constexpr Vector<T, N> Min(Vector<T, N> a, Vector<T, N> b) {
    return detail::Zip(a, b, [](T x, T y) { return y < x ? y : x; });
}

// Component-wise maximum, b only where it is greater (ties and NaN keep a).
template <VectorElement T, u32 N>
constexpr Vector<T, N> Max(Vector<T, N> a, Vector<T, N> b) {
    return detail::Zip(a, b, [](T x, T y) { return x < y ? y : x; });
}

// The scalar Abs of every component.
template <VectorElement T, u32 N>
constexpr Vector<T, N> Abs(Vector<T, N> x) {
    return detail::MapComponents(x, [](T c) { return Abs(c); });
}

// The scalar Floor of every component (exact, computed in double).
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
constexpr Vector<T, N> Floor(Vector<T, N> x) {
    return detail::MapComponents(x, [](T c) { return static_cast<T>(Floor(static_cast<double>(c))); });
}

// The scalar Ceil of every component (exact, computed in double; (-1, 0) gives +0.0).
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
constexpr Vector<T, N> Ceil(Vector<T, N> x) {
    return detail::MapComponents(x, [](T c) { return static_cast<T>(Ceil(static_cast<double>(c))); });
}

// A view of N components stored elsewhere (a matrix column, a quaternion's
// four components): the components are read and written through the pointer
// `v`, with the accessors of Vector. Assigning a vector or another view writes
// the components; converting to Vector copies them. Valid as long as the
// storage it views.
template <VectorElement T, u32 N>
    requires(N >= 2 && N <= 4)
struct VectorRef {
    T* const v;

    // The view of the N components starting at `first`.
    explicit constexpr VectorRef(T* first) : v(first) {}
    constexpr VectorRef(const VectorRef&) = default;

    // Writes the components of `x`; returns this view.
    constexpr const VectorRef& operator=(const Vector<T, N>& x) const {
        for (u32 i = 0; i < N; ++i) v[i] = x.v[i];
        return *this;
    }

    // Writes the components `other` views (copied first, so views may overlap); returns this view.
    constexpr const VectorRef& operator=(const VectorRef& other) const { return *this = Vector<T, N>(other); }

    // A copy of the components.
    constexpr operator Vector<T, N>() const {
        Vector<T, N> copy;
        for (u32 i = 0; i < N; ++i) copy.v[i] = v[i];
        return copy;
    }

    // The named components, read and written in place: v[0], v[1], v[2], v[3].
    constexpr T& x() const { return v[0]; }
    constexpr T& y() const { return v[1]; }
    constexpr T& z() const
        requires(N >= 3)
    {
        return v[2];
    }
    constexpr T& w() const
        requires(N == 4)
    {
        return v[3];
    }

    // A new vector of x, y and z.
    constexpr Vector<T, 3> xyz() const
        requires(N == 4)
    {
        return {v[0], v[1], v[2]};
    }
};

using Vec2 = Vector<float, 2>;
using Vec3 = Vector<float, 3>;
using Vec4 = Vector<float, 4>;
using DVec2 = Vector<double, 2>;
using DVec3 = Vector<double, 3>;
using DVec4 = Vector<double, 4>;
using IVec2 = Vector<i32, 2>;
using IVec3 = Vector<i32, 3>;
using IVec4 = Vector<i32, 4>;
using UVec2 = Vector<u32, 2>;
using UVec3 = Vector<u32, 3>;
using UVec4 = Vector<u32, 4>;

namespace detail {

// True when the vectors of every element type T are exactly their components.
template <typename... T>
constexpr bool VectorsArePacked() {
    return ((sizeof(Vector<T, 2>) == 2 * sizeof(T) && sizeof(Vector<T, 3>) == 3 * sizeof(T) &&
             sizeof(Vector<T, 4>) == 4 * sizeof(T)) &&
            ...);
}
static_assert(VectorsArePacked<float, double, i8, i16, i32, i64, u8, u16, u32, u64>(),
              "a vector is exactly its components");

}  // namespace detail

// ---------------------------------------------------------------------------
// Matrices, quaternions and transforms
//
// Conventions, shared by every operation below and by GLM: matrices act on
// column vectors, `vec(i)` is column i, and the element at row r of column c is
// v[N·c + r], so `v` is GLM's `value_ptr` and what OpenGL and Vulkan take
// unchanged. A product a * b applies b first. Spaces are right-handed: x to the
// right, y up, the camera looking down -z; positive angles (in radians) turn
// counter-clockwise looking down the axis toward the origin. Clip space depth
// runs from -1 to 1 in the *NO forms (OpenGL) and from 0 to 1 in the *ZO forms
// (Vulkan, Direct3D, Metal); in both, y points up and the near plane maps to the
// smaller end.

// The element types matrices are declared for.
template <typename T>
concept MatrixElement = std::is_same_v<T, float> || std::is_same_v<T, double>;

// An N×N matrix stored in `v`; zero when default-constructed. Its elements in
// storage order are v[0] to v[N·N - 1]; `vec(i)` is the group v[N·i] to
// v[N·i + N - 1], which the product below treats as column i. The storage spans
// 4·N elements so that each of the N `rows(i)` has four, v[4·i] to v[4·i + 3];
// for N < 4 the rows run past the N·N matrix elements.
template <MatrixElement T, u32 N>
    requires(N >= 2 && N <= 4)
struct Matrix {
    T v[4 * N] = {};

    constexpr Matrix() = default;

    // v[i] from argument i; the storage past the N·N elements stays zero.
    template <Numeric... A>
        requires(sizeof...(A) == N * N)
    constexpr Matrix(A... values) : v{static_cast<T>(values)...} {}

    // v[i] = x[i] for the N·N elements.
    explicit constexpr Matrix(const T (&x)[N * N]) {
        for (u32 i = 0; i < N * N; ++i) v[i] = x[i];
    }

    // Element group i (i < N), read and written in place through the view.
    constexpr VectorRef<T, N> vec(u32 i) & { return VectorRef<T, N>(v + N * i); }

    // A copy of element group i (i < N) as a vector: the group of a const or a
    // temporary matrix, which a view must not write or outlive.
    constexpr Vector<T, N> vec(u32 i) const& {
        Vector<T, N> group;
        for (u32 j = 0; j < N; ++j) group.v[j] = v[N * i + j];
        return group;
    }
    constexpr Vector<T, N> vec(u32 i) const&& { return vec(i); }

    // Storage row i (i < N), read and written in place.
    constexpr std::span<T, 4> rows(u32 i) { return std::span<T, 4>(v + 4 * i, 4); }
    constexpr std::span<const T, 4> rows(u32 i) const { return std::span<const T, 4>(v + 4 * i, 4); }
};

using Mat2 = Matrix<float, 2>;
using Mat3 = Matrix<float, 3>;
using Mat4 = Matrix<float, 4>;
using DMat2 = Matrix<double, 2>;
using DMat3 = Matrix<double, 3>;
using DMat4 = Matrix<double, 4>;

namespace detail {

// True when the matrices of every element type T are exactly 4·N elements.
template <typename... T>
constexpr bool MatricesSpanFourRows() {
    return ((sizeof(Matrix<T, 2>) == 8 * sizeof(T) && sizeof(Matrix<T, 3>) == 12 * sizeof(T) &&
             sizeof(Matrix<T, 4>) == 16 * sizeof(T)) &&
            ...);
}
static_assert(MatricesSpanFourRows<float, double>(), "a matrix is exactly 4*N elements");

// Forces `x` to be materialised as computed: the operation producing it can
// then neither be fused with the next one (FMA) nor regrouped with it. Emits no code.
inline void _KeepRounded(__m128* x) { __asm__("" : "+x"(*x)); }

// column[0..3] × lane LANE of `x`, each product rounded to float.
template <int LANE>
inline __m128 _ScaledColumn(const float* column, __m128 x) {
    const __m128 lane = _mm_shuffle_ps(x, x, _MM_SHUFFLE(LANE, LANE, LANE, LANE));
    __m128 product = _mm_mul_ps(_mm_loadu_ps(column), lane);
    _KeepRounded(&product);
    return product;
}

// a + b per lane, rounded to float.
inline __m128 _RoundedSum(__m128 a, __m128 b) {
    __m128 sum = _mm_add_ps(a, b);
    _KeepRounded(&sum);
    return sum;
}

// The product of the matrix at `m` and the four lanes of `x`, lane j being
// ((m[j]·x0 + m[4+j]·x1) + m[8+j]·x2) + m[12+j]·x3, every product and partial sum
// rounded to float in that order.
inline __m128 _Mat4MulLanes(const float* m, __m128 x) {
    const __m128 sum01 = _RoundedSum(_ScaledColumn<0>(m, x), _ScaledColumn<1>(m + 4, x));
    const __m128 sum012 = _RoundedSum(sum01, _ScaledColumn<2>(m + 8, x));
    return _RoundedSum(sum012, _ScaledColumn<3>(m + 12, x));
}

// a × b per lane, rounded to float and kept from fusing with what follows.
inline __m128 RoundedProduct(__m128 a, __m128 b) {
    __m128 product = _mm_mul_ps(a, b);
    _KeepRounded(&product);
    return product;
}

}  // namespace detail

// Writes dst[j] = ((m.v[j]·v[0] + m.v[4+j]·v[1]) + m.v[8+j]·v[2]) + m.v[12+j]·v[3]
// for j = 0 to 3, every product and partial sum rounded to float in that order:
// the sum of m.vec(i) scaled by v[i]. All of `v` is read before `dst` is written,
// so the two may be the same vector.
inline void Mat4MulVec4(const Matrix<float, 4>& m, const Vector<float, 4>& v, Vector<float, 4>* dst) {
    _mm_storeu_ps(dst->v, detail::_Mat4MulLanes(m.v, _mm_loadu_ps(v.v)));
}

// m × x by Mat4MulVec4, into a new vector.
inline Vector<float, 4> operator*(const Matrix<float, 4>& m, Vector<float, 4> x) {
    Vector<float, 4> result;
    Mat4MulVec4(m, x, &result);
    return result;
}

// m × x for the other matrices: component j is the sum over i of column i's
// element j times x[i], left to right.
template <MatrixElement T, u32 N>
constexpr Vector<T, N> operator*(const Matrix<T, N>& m, Vector<T, N> x) {
    Vector<T, N> result;
    for (u32 j = 0; j < N; ++j) {
        T sum = m.v[j] * x.v[0];
        for (u32 i = 1; i < N; ++i) sum = sum + m.v[N * i + j] * x.v[i];
        result.v[j] = sum;
    }
    return result;
}

// Replaces *vec by x, y, z of mat × (vec, last); the fourth component of the
// product is dropped, nothing is divided by it. The point goes into and out of
// a register as an 8-byte and a 4-byte move: a four-float copy through memory
// would read 16 bytes just written in pieces, which the processor cannot
// forward from its store buffer.
inline void Transform(Vector<float, 3>* vec, const Matrix<float, 4>& mat, float last) {
    const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(vec->v)));
    const __m128 z_last = _mm_unpacklo_ps(_mm_load_ss(vec->v + 2), _mm_set_ss(last));
    const __m128 product = detail::_Mat4MulLanes(mat.v, _mm_movelh_ps(xy, z_last));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(vec->v), _mm_castps_si128(product));
    _mm_store_ss(vec->v + 2, _mm_movehl_ps(product, product));
}

namespace detail {

// The broadcast elements m.v[0..11] and the rounded products m.v[12 + j]·last:
// what the four-point transform needs of the matrix.
struct TransformTerms {
    __m128 e[12];
    __m128 last[3];
};

inline TransformTerms MakeTransformTerms(const Matrix<float, 4>& mat, float last) {
    TransformTerms t;
    for (u32 k = 0; k < 12; ++k) t.e[k] = _mm_set1_ps(mat.v[k]);
    for (u32 j = 0; j < 3; ++j) {
        t.last[j] = _mm_set1_ps(mat.v[12 + j] * last);
        _KeepRounded(&t.last[j]);
    }
    return t;
}

// Row ROW (x, y or z) of the product for four points whose x, y and z are given
// lane by lane: ((m[ROW]·x + m[4+ROW]·y) + m[8+ROW]·z) + m[12+ROW]·last, the
// roundings and order of Mat4MulVec4.
template <int ROW>
inline __m128 TransformedRow(const TransformTerms& t, __m128 x, __m128 y, __m128 z) {
    const __m128 sum01 = _RoundedSum(RoundedProduct(t.e[ROW], x), RoundedProduct(t.e[4 + ROW], y));
    const __m128 sum012 = _RoundedSum(sum01, RoundedProduct(t.e[8 + ROW], z));
    return _RoundedSum(sum012, t.last[ROW]);
}

// Transform of the four points at `p`, in place. Vectors are exactly their
// components, so the points are 12 consecutive floats, moved as three blocks of
// four starting at floats 0, 4 and 8: p[0].x, p[1].y and p[2].z.
inline void TransformFour(Vector<float, 3>* p, const TransformTerms& t) {
    float* const block0 = p[0].v;
    float* const block1 = p[1].v + 1;
    float* const block2 = p[2].v + 2;
    // a = x0 y0 z0 x1, b = y1 z1 x2 y2, c = z2 x3 y3 z3: gather the x, y and z lanes.
    const __m128 a = _mm_loadu_ps(block0);
    const __m128 b = _mm_loadu_ps(block1);
    const __m128 c = _mm_loadu_ps(block2);
    const __m128 x23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));  // x2 x2 x3 x3
    const __m128 x = _mm_shuffle_ps(a, x23, _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 y01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));  // y0 y0 y1 y1
    const __m128 y23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));  // y2 y2 y3 y3
    const __m128 y = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 z01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));  // z0 z0 z1 z1
    const __m128 z23 = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));  // z2 z2 z3 z3
    const __m128 z = _mm_shuffle_ps(z01, z23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 tx = TransformedRow<0>(t, x, y, z);
    const __m128 ty = TransformedRow<1>(t, x, y, z);
    const __m128 tz = TransformedRow<2>(t, x, y, z);
    // Back to x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
    const __m128 xy01 = _mm_unpacklo_ps(tx, ty);                      // x0 y0 x1 y1
    const __m128 xy23 = _mm_unpackhi_ps(tx, ty);                      // x2 y2 x3 y3
    const __m128 zx01 = _mm_shuffle_ps(tz, tx, _MM_SHUFFLE(1, 1, 0, 0));  // z0 z0 x1 x1
    const __m128 yz1 = _mm_shuffle_ps(xy01, tz, _MM_SHUFFLE(1, 1, 3, 3));  // y1 y1 z1 z1
    const __m128 zx23 = _mm_shuffle_ps(tz, xy23, _MM_SHUFFLE(2, 2, 2, 2));  // z2 z2 x3 x3
    const __m128 yz3 = _mm_shuffle_ps(xy23, tz, _MM_SHUFFLE(3, 3, 3, 3));   // y3 y3 z3 z3
    _mm_storeu_ps(block0, _mm_shuffle_ps(xy01, zx01, _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(block1, _mm_shuffle_ps(yz1, xy23, _MM_SHUFFLE(1, 0, 2, 0)));
    _mm_storeu_ps(block2, _mm_shuffle_ps(zx23, yz3, _MM_SHUFFLE(2, 0, 2, 0)));
}

}  // namespace detail

// Transform of every point in `points`, in place: each gets exactly the result
// of the single-point Transform, computed four points at a time.
inline void Transform(std::span<Vector<float, 3>> points, const Matrix<float, 4>& mat, float last) {
    const detail::TransformTerms terms = detail::MakeTransformTerms(mat, last);
    const std::size_t whole = points.size() & ~std::size_t{3};
    for (std::size_t i = 0; i < whole; i += 4) detail::TransformFour(&points[i], terms);
    for (std::size_t i = whole; i < points.size(); ++i) Transform(&points[i], mat, last);
}

// The N×N identity matrix.
template <MatrixElement T = float, u32 N = 4>
constexpr Matrix<T, N> Identity() {
    Matrix<T, N> m;
    for (u32 i = 0; i < N; ++i) m.v[(N + 1) * i] = T{1};
    return m;
}

// m with rows and columns exchanged.
template <MatrixElement T, u32 N>
constexpr Matrix<T, N> Transpose(const Matrix<T, N>& m) {
    Matrix<T, N> t;
    for (u32 c = 0; c < N; ++c) {
        for (u32 r = 0; r < N; ++r) t.v[N * r + c] = m.v[N * c + r];
    }
    return t;
}

// The product a × b (b applied first): column j is the sum over i of a's column
// i times b's element i of column j, left to right as in Mat4MulVec4.
template <MatrixElement T, u32 N>
constexpr Matrix<T, N> operator*(const Matrix<T, N>& a, const Matrix<T, N>& b) {
    Matrix<T, N> result;
    for (u32 j = 0; j < N; ++j) {
        for (u32 r = 0; r < N; ++r) {
            T sum = a.v[r] * b.v[N * j];
            for (u32 i = 1; i < N; ++i) sum = sum + a.v[N * i + r] * b.v[N * j + i];
            result.v[N * j + r] = sum;
        }
    }
    return result;
}

// a × b for 4×4 float matrices: each column of the result is a × (column of b)
// by Mat4MulVec4, with its roundings and order whatever the including program's flags.
inline Matrix<float, 4> operator*(const Matrix<float, 4>& a, const Matrix<float, 4>& b) {
    Matrix<float, 4> result;
    for (u32 j = 0; j < 4; ++j) {
        _mm_storeu_ps(result.v + 4 * j, detail::_Mat4MulLanes(a.v, _mm_loadu_ps(b.v + 4 * j)));
    }
    return result;
}

namespace detail {

// Element (row r, column c) of a 4×4 matrix.
template <typename T>
constexpr T At(const Matrix<T, 4>& m, u32 c, u32 r) {
    return m.v[4 * c + r];
}

// The 2×2 minor m[c0][r0]·m[c1][r1] - m[c1][r0]·m[c0][r1].
template <typename T>
constexpr T Minor(const Matrix<T, 4>& m, u32 c0, u32 c1, u32 r0, u32 r1) {
    return At(m, c0, r0) * At(m, c1, r1) - At(m, c1, r0) * At(m, c0, r1);
}

// The transposed cofactors of m (its adjugate, the inverse times the
// determinant), from the 18 minors of the lower two rows' pairs of columns.
template <typename T>
constexpr Matrix<T, 4> Adjugate(const Matrix<T, 4>& m) {
    // minor[k][l]: rows (2,3), (1,3), (1,2) of columns paired as below.
    const T c00 = Minor(m, 2, 3, 2, 3), c02 = Minor(m, 1, 3, 2, 3), c03 = Minor(m, 1, 2, 2, 3);
    const T c04 = Minor(m, 2, 3, 1, 3), c06 = Minor(m, 1, 3, 1, 3), c07 = Minor(m, 1, 2, 1, 3);
    const T c08 = Minor(m, 2, 3, 1, 2), c10 = Minor(m, 1, 3, 1, 2), c11 = Minor(m, 1, 2, 1, 2);
    const T c12 = Minor(m, 2, 3, 0, 3), c14 = Minor(m, 1, 3, 0, 3), c15 = Minor(m, 1, 2, 0, 3);
    const T c16 = Minor(m, 2, 3, 0, 2), c18 = Minor(m, 1, 3, 0, 2), c19 = Minor(m, 1, 2, 0, 2);
    const T c20 = Minor(m, 2, 3, 0, 1), c22 = Minor(m, 1, 3, 0, 1), c23 = Minor(m, 1, 2, 0, 1);
    const Vector<T, 4> f0(c00, c00, c02, c03), f1(c04, c04, c06, c07), f2(c08, c08, c10, c11);
    const Vector<T, 4> f3(c12, c12, c14, c15), f4(c16, c16, c18, c19), f5(c20, c20, c22, c23);
    const Vector<T, 4> e0(At(m, 1, 0), At(m, 0, 0), At(m, 0, 0), At(m, 0, 0));
    const Vector<T, 4> e1(At(m, 1, 1), At(m, 0, 1), At(m, 0, 1), At(m, 0, 1));
    const Vector<T, 4> e2(At(m, 1, 2), At(m, 0, 2), At(m, 0, 2), At(m, 0, 2));
    const Vector<T, 4> e3(At(m, 1, 3), At(m, 0, 3), At(m, 0, 3), At(m, 0, 3));
    const Vector<T, 4> sign_a(1, -1, 1, -1), sign_b(-1, 1, -1, 1);
    const Vector<T, 4> columns[4] = {(e1 * f0 - e2 * f1 + e3 * f2) * sign_a, (e0 * f0 - e2 * f3 + e3 * f4) * sign_b,
                                     (e0 * f1 - e1 * f3 + e3 * f5) * sign_a, (e0 * f2 - e1 * f4 + e2 * f5) * sign_b};
    Matrix<T, 4> adjugate;
    for (u32 c = 0; c < 4; ++c) adjugate.vec(c) = columns[c];
    return adjugate;
}

// The determinant from the adjugate: row 0 of the adjugate against column 0 of
// m, summed in pairs.
template <typename T>
constexpr T DeterminantFromAdjugate(const Matrix<T, 4>& m, const Matrix<T, 4>& adjugate) {
    const Vector<T, 4> row0(adjugate.v[0], adjugate.v[4], adjugate.v[8], adjugate.v[12]);
    return Dot(Vector<T, 4>(m.v[0], m.v[1], m.v[2], m.v[3]), row0);
}

// A matrix of NaN: the inverse of a singular matrix.
template <typename T, u32 N>
constexpr Matrix<T, N> NanMatrix() {
    Matrix<T, N> m;
    for (u32 k = 0; k < N * N; ++k) m.v[k] = std::numeric_limits<T>::quiet_NaN();
    return m;
}

}  // namespace detail

// The determinant of a 4×4 matrix, by cofactor expansion along column 0: each
// cofactor from 2×2 minors of the lower rows, the four terms summed left to right.
template <MatrixElement T>
constexpr T Determinant(const Matrix<T, 4>& m) {
    using detail::At, detail::Minor;
    const T s00 = Minor(m, 2, 3, 2, 3), s01 = Minor(m, 2, 3, 1, 3), s02 = Minor(m, 2, 3, 1, 2);
    const T s03 = Minor(m, 2, 3, 0, 3), s04 = Minor(m, 2, 3, 0, 2), s05 = Minor(m, 2, 3, 0, 1);
    const T cof0 = +(At(m, 1, 1) * s00 - At(m, 1, 2) * s01 + At(m, 1, 3) * s02);
    const T cof1 = -(At(m, 1, 0) * s00 - At(m, 1, 2) * s03 + At(m, 1, 3) * s04);
    const T cof2 = +(At(m, 1, 0) * s01 - At(m, 1, 1) * s03 + At(m, 1, 3) * s05);
    const T cof3 = -(At(m, 1, 0) * s02 - At(m, 1, 1) * s04 + At(m, 1, 2) * s05);
    return At(m, 0, 0) * cof0 + At(m, 0, 1) * cof1 + At(m, 0, 2) * cof2 + At(m, 0, 3) * cof3;
}

// The inverse of a 4×4 matrix: its adjugate (from 2×2 minors of the lower
// rows, as GLM computes it) times the reciprocal of the determinant. A float
// matrix is inverted in double and each element rounded once: the minors
// cancel, and float would lose a digit for every factor of ten in the condition
// number, while this leaves the result within a few ULP of the exact inverse of
// the float matrix for condition numbers below about 10^8. A singular matrix
// (determinant exactly zero) gives a matrix of NaN; a nearly singular one gives
// very large elements.
template <MatrixElement T>
constexpr Matrix<T, 4> Inverse(const Matrix<T, 4>& m) {
    if constexpr (std::is_same_v<T, float>) {
        Matrix<double, 4> wide;
        for (u32 k = 0; k < 16; ++k) wide.v[k] = static_cast<double>(m.v[k]);
        const Matrix<double, 4> inverse_wide = Inverse(wide);
        Matrix<float, 4> inverse;
        for (u32 k = 0; k < 16; ++k) inverse.v[k] = static_cast<float>(inverse_wide.v[k]);
        return inverse;
    } else {
        const Matrix<T, 4> adjugate = detail::Adjugate(m);
        const T determinant = detail::DeterminantFromAdjugate(m, adjugate);
        if (determinant == T{0}) return detail::NanMatrix<T, 4>();
        const T reciprocal = T{1} / determinant;
        Matrix<T, 4> inverse;
        for (u32 k = 0; k < 16; ++k) inverse.v[k] = adjugate.v[k] * reciprocal;
        return inverse;
    }
}

namespace detail {

// The inverse of the upper-left 3×3 block of m (columns 0 to 2, rows 0 to 2),
// as 3 columns, by cofactors divided by the determinant; NaN when it is singular.
template <typename T>
constexpr void InverseOfLinearPart(const Matrix<T, 4>& m, Vector<T, 3> (&columns)[3]) {
    const Vector<T, 3> a(At(m, 0, 0), At(m, 0, 1), At(m, 0, 2));
    const Vector<T, 3> b(At(m, 1, 0), At(m, 1, 1), At(m, 1, 2));
    const Vector<T, 3> c(At(m, 2, 0), At(m, 2, 1), At(m, 2, 2));
    // The rows of the inverse are the cross products of the columns over the determinant.
    const Vector<T, 3> r0 = Cross(b, c), r1 = Cross(c, a), r2 = Cross(a, b);
    const T determinant = Dot(a, r0);
    if (determinant == T{0}) {
        for (Vector<T, 3>& column : columns) column = Vector<T, 3>(std::numeric_limits<T>::quiet_NaN());
        return;
    }
    const Vector<T, 3> rows[3] = {r0 / determinant, r1 / determinant, r2 / determinant};
    for (u32 j = 0; j < 3; ++j) columns[j] = Vector<T, 3>(rows[0].v[j], rows[1].v[j], rows[2].v[j]);
}

// The affine matrix whose linear part has the given columns and whose
// translation is -(linear part × t).
template <typename T>
constexpr Matrix<T, 4> AffineWithInverseTranslation(const Vector<T, 3> (&columns)[3], Vector<T, 3> t) {
    Matrix<T, 4> result;
    Vector<T, 3> moved;
    for (u32 j = 0; j < 3; ++j) {
        result.v[4 * j] = columns[j].v[0];
        result.v[4 * j + 1] = columns[j].v[1];
        result.v[4 * j + 2] = columns[j].v[2];
    }
    for (u32 r = 0; r < 3; ++r) {
        moved.v[r] = -((columns[0].v[r] * t.v[0] + columns[1].v[r] * t.v[1]) + columns[2].v[r] * t.v[2]);
    }
    result.v[12] = moved.v[0];
    result.v[13] = moved.v[1];
    result.v[14] = moved.v[2];
    result.v[15] = T{1};
    return result;
}

}  // namespace detail

// The inverse of an affine transform (row 3 taken as 0, 0, 0, 1 without being
// read): the inverse A⁻¹ of the upper-left 3×3 part A by cofactors, and the
// translation -(A⁻¹ × t). A singular A gives NaN in the linear part and translation.
template <MatrixElement T>
constexpr Matrix<T, 4> InverseAffine(const Matrix<T, 4>& m) {
    Vector<T, 3> columns[3];
    detail::InverseOfLinearPart(m, columns);
    return detail::AffineWithInverseTranslation(columns, Vector<T, 3>(m.v[12], m.v[13], m.v[14]));
}

// The inverse of a rigid transform, a rotation R followed by a translation t
// (row 3 taken as 0, 0, 0, 1): Rᵀ and -(Rᵀ × t). Only meaningful when the
// upper-left 3×3 part is orthonormal; nothing checks that it is.
template <MatrixElement T>
constexpr Matrix<T, 4> InverseRigid(const Matrix<T, 4>& m) {
    const Vector<T, 3> columns[3] = {{m.v[0], m.v[4], m.v[8]}, {m.v[1], m.v[5], m.v[9]}, {m.v[2], m.v[6], m.v[10]}};
    return detail::AffineWithInverseTranslation(columns, Vector<T, 3>(m.v[12], m.v[13], m.v[14]));
}

// The translation by t: the identity with t in column 3.
template <MatrixElement T>
constexpr Matrix<T, 4> Translate(Vector<T, 3> t) {
    Matrix<T, 4> m = Identity<T, 4>();
    m.v[12] = t.v[0];
    m.v[13] = t.v[1];
    m.v[14] = t.v[2];
    return m;
}

// The scaling by s along x, y and z.
template <MatrixElement T>
constexpr Matrix<T, 4> Scale(Vector<T, 3> s) {
    Matrix<T, 4> m;
    m.v[0] = s.v[0];
    m.v[5] = s.v[1];
    m.v[10] = s.v[2];
    m.v[15] = T{1};
    return m;
}

namespace detail {

// The vector x widened to double.
template <typename T, u32 N>
constexpr Vector<double, N> Widened(const Vector<T, N>& x) {
    Vector<double, N> wide;
    for (u32 i = 0; i < N; ++i) wide.v[i] = static_cast<double>(x.v[i]);
    return wide;
}

}  // namespace detail

// The rotation by `angle` radians about `axis` (any length but zero; it is
// normalized first), counter-clockwise looking down the axis toward the origin.
// Computed in double and rounded once per element.
template <MatrixElement T>
Matrix<T, 4> Rotate(Vector<T, 3> axis, std::type_identity_t<T> angle) {
    const Vector<double, 3> a = Normalize(detail::Widened(axis));
    const double c = std::cos(static_cast<double>(angle));
    const double s = std::sin(static_cast<double>(angle));
    const Vector<double, 3> t = a * (1.0 - c);
    const double elements[9] = {c + t.v[0] * a.v[0],        t.v[0] * a.v[1] + s * a.v[2], t.v[0] * a.v[2] - s * a.v[1],
                                t.v[1] * a.v[0] - s * a.v[2], c + t.v[1] * a.v[1],        t.v[1] * a.v[2] + s * a.v[0],
                                t.v[2] * a.v[0] + s * a.v[1], t.v[2] * a.v[1] - s * a.v[0], c + t.v[2] * a.v[2]};
    Matrix<T, 4> m;
    for (u32 col = 0; col < 3; ++col) {
        for (u32 row = 0; row < 3; ++row) m.v[4 * col + row] = static_cast<T>(elements[3 * col + row]);
    }
    m.v[15] = T{1};
    return m;
}

inline constexpr std::string_view PERSPECTIVE_RANGE_MSG =
    "Perspective failure: aspect ratio is zero or near plane equals far plane";
inline constexpr std::string_view PERSPECTIVE_FOV_MSG =
    "Perspective failure: the field of view is zero, too small to invert or not finite";
inline constexpr std::string_view ORTHOGRAPHIC_RANGE_MSG = "Orthographic failure: a side equals its opposite";
inline constexpr std::string_view LOOK_AT_MSG = "LookAt failure: eye equals target or up is along the view";

namespace detail {

// The perspective projection with the given depth elements (column 2 row 2,
// column 3 row 2), after checking that the field of view gives a usable scale.
template <typename T>
Matrix<T, 4> PerspectiveWithDepth(T fovy, T aspect, T z_scale, T z_offset) {
    const T tan_half = std::tan(fovy / T{2});
    // A zero tangent, or one so small that its reciprocal overflows, gives infinite scales.
    detail::HeaderAssert(std::isfinite(tan_half) && std::isfinite(T{1} / tan_half), PERSPECTIVE_FOV_MSG);
    Matrix<T, 4> m;
    m.v[0] = T{1} / (aspect * tan_half);
    m.v[5] = T{1} / tan_half;
    m.v[10] = z_scale;
    m.v[11] = -T{1};
    m.v[14] = z_offset;
    return m;
}

}  // namespace detail

// The right-handed perspective projection with the vertical field of view
// `fovy` (radians) and the width/height ratio `aspect`, mapping view-space depth
// -near to clip depth -1 and -far to 1 (after the division by w), as OpenGL
// expects. Raises AssertError with PERSPECTIVE_RANGE_MSG when aspect is 0 or near
// equals far, and with PERSPECTIVE_FOV_MSG when tan(fovy / 2) or its reciprocal
// is not finite (a zero, infinite or NaN field of view, or one near zero).
template <MatrixElement T>
Matrix<T, 4> PerspectiveNO(T fovy, std::type_identity_t<T> aspect, std::type_identity_t<T> near,
                           std::type_identity_t<T> far) {
    detail::HeaderAssert(aspect != T{0} && near != far, PERSPECTIVE_RANGE_MSG);
    return detail::PerspectiveWithDepth(fovy, aspect, -(far + near) / (far - near),
                                        -(T{2} * far * near) / (far - near));
}

// PerspectiveNO with clip depth 0 at the near plane and 1 at the far plane, as
// Vulkan, Direct3D and Metal expect.
template <MatrixElement T>
Matrix<T, 4> PerspectiveZO(T fovy, std::type_identity_t<T> aspect, std::type_identity_t<T> near,
                           std::type_identity_t<T> far) {
    detail::HeaderAssert(aspect != T{0} && near != far, PERSPECTIVE_RANGE_MSG);
    return detail::PerspectiveWithDepth(fovy, aspect, far / (near - far), -(far * near) / (far - near));
}

namespace detail {

// The x and y rows an orthographic projection has for either depth range, after
// checking that no side of the box equals its opposite.
template <MatrixElement T>
constexpr Matrix<T, 4> OrthographicXY(T left, T right, T bottom, T top, T near, T far) {
    detail::HeaderAssert(left != right && bottom != top && near != far, ORTHOGRAPHIC_RANGE_MSG);
    Matrix<T, 4> m = Identity<T, 4>();
    m.v[0] = T{2} / (right - left);
    m.v[5] = T{2} / (top - bottom);
    m.v[12] = -(right + left) / (right - left);
    m.v[13] = -(top + bottom) / (top - bottom);
    return m;
}

}  // namespace detail

// The right-handed orthographic projection of the box from (left, bottom,
// -near) to (right, top, -far) onto x and y from -1 to 1 and depth from -1 (near)
// to 1 (far), as OpenGL expects. Raises AssertError with ORTHOGRAPHIC_RANGE_MSG
// when a side equals its opposite.
template <MatrixElement T>
constexpr Matrix<T, 4> OrthographicNO(T left, std::type_identity_t<T> right, std::type_identity_t<T> bottom,
                                      std::type_identity_t<T> top, std::type_identity_t<T> near,
                                      std::type_identity_t<T> far) {
    Matrix<T, 4> m = detail::OrthographicXY(left, right, bottom, top, near, far);
    m.v[10] = -T{2} / (far - near);
    m.v[14] = -(far + near) / (far - near);
    return m;
}

// OrthographicNO with depth from 0 (near) to 1 (far), as Vulkan, Direct3D and Metal expect.
template <MatrixElement T>
constexpr Matrix<T, 4> OrthographicZO(T left, std::type_identity_t<T> right, std::type_identity_t<T> bottom,
                                      std::type_identity_t<T> top, std::type_identity_t<T> near,
                                      std::type_identity_t<T> far) {
    Matrix<T, 4> m = detail::OrthographicXY(left, right, bottom, top, near, far);
    m.v[10] = -T{1} / (far - near);
    m.v[14] = -near / (far - near);
    return m;
}

// The right-handed view matrix of a camera at `eye` looking at `target` with
// `up` roughly up: it maps eye to the origin, the view direction to -z and up
// into the y-z plane (positive y); computed in double and rounded once per
// element. Raises AssertError with LOOK_AT_MSG when eye equals target or up is
// parallel to the view direction (or zero).
template <MatrixElement T>
Matrix<T, 4> LookAt(const Vector<T, 3>& eye, const Vector<T, 3>& target, const Vector<T, 3>& up) {
    // The vectors are taken by reference: copies passed in registers would be
    // spilled and read back in pieces the store buffer cannot forward.
    // In double, rounded once per element: the view direction and the side are
    // differences of nearly equal values when the target is near the eye or up
    // is near the view direction, and float would lose the digits that remain.
    const Vector<double, 3> e = detail::Widened(eye);
    const Vector<double, 3> forward = detail::Widened(target) - e;
    const Vector<double, 3> side = Cross(forward, detail::Widened(up));
    const double forward_squared = LengthSquared(forward);
    const double side_squared = LengthSquared(side);
    detail::HeaderAssert(side_squared != 0.0 && forward_squared != 0.0, LOOK_AT_MSG);
    // Both reciprocal lengths from one 2-lane square root and division; the
    // extra rounding of the reciprocal is far below float precision.
    const __m128d reciprocals =
        _mm_div_pd(_mm_set1_pd(1.0), _mm_sqrt_pd(_mm_setr_pd(forward_squared, side_squared)));
    const Vector<double, 3> f = forward * _mm_cvtsd_f64(reciprocals);
    const Vector<double, 3> s = side * _mm_cvtsd_f64(_mm_unpackhi_pd(reciprocals, reciprocals));
    const Vector<double, 3> u = Cross(s, f);
    Matrix<T, 4> m;
    for (u32 c = 0; c < 3; ++c) {
        m.v[4 * c] = static_cast<T>(s.v[c]);
        m.v[4 * c + 1] = static_cast<T>(u.v[c]);
        m.v[4 * c + 2] = static_cast<T>(-f.v[c]);
    }
    m.v[12] = static_cast<T>(-Dot(s, e));
    m.v[13] = static_cast<T>(-Dot(u, e));
    m.v[14] = static_cast<T>(Dot(f, e));
    m.v[15] = T{1};
    return m;
}

// A quaternion of floats stored x, y, z, w in `v`; zero when default-constructed.
// A unit quaternion (x, y, z) = sin(θ/2)·axis, w = cos(θ/2) is the rotation by θ
// about the axis, with the handedness and sense of Rotate.
struct Quat {
    float v[4] = {};

    constexpr Quat() = default;

    // Takes the components in the order w, x, y, z.
    constexpr Quat(float w, float x, float y, float z) : v{x, y, z, w} {}

    // The named components, read and written in place: v[0], v[1], v[2], v[3].
    constexpr float& x() { return v[0]; }
    constexpr const float& x() const { return v[0]; }
    constexpr float& y() { return v[1]; }
    constexpr const float& y() const { return v[1]; }
    constexpr float& z() { return v[2]; }
    constexpr const float& z() const { return v[2]; }
    constexpr float& w() { return v[3]; }
    constexpr const float& w() const { return v[3]; }

    // The four components in storage order, read and written in place through the view.
    constexpr VectorRef<float, 4> vec() & { return VectorRef<float, 4>(v); }

    // A copy of the four components, in storage order, as a vector (for a const
    // or a temporary quaternion).
    constexpr Vector<float, 4> vec() const& { return {v[0], v[1], v[2], v[3]}; }
    constexpr Vector<float, 4> vec() const&& { return vec(); }
};
static_assert(sizeof(Quat) == 4 * sizeof(float), "a quaternion is exactly its components");

// The identity rotation (w = 1).
constexpr Quat QuatIdentity() { return Quat(1.0f, 0.0f, 0.0f, 0.0f); }

// (a.w·b.w + a.x·b.x) + (a.y·b.y + a.z·b.z).
constexpr float Dot(const Quat& a, const Quat& b) {
    return (a.v[3] * b.v[3] + a.v[0] * b.v[0]) + (a.v[1] * b.v[1] + a.v[2] * b.v[2]);
}

// The Hamilton product a × b: the rotation b followed by a. Each component
// sums its four products left to right, starting with the one by a.w:
//   x = ((aw·bx + ax·bw) + ay·bz) - az·by, and y, z alike,
//   w = ((aw·bw - ax·bx) - ay·by) - az·bz.
constexpr Quat operator*(const Quat& a, const Quat& b) {
    const float ax = a.v[0], ay = a.v[1], az = a.v[2], aw = a.v[3];
    const float bx = b.v[0], by = b.v[1], bz = b.v[2], bw = b.v[3];
    return Quat(aw * bw - ax * bx - ay * by - az * bz, aw * bx + ax * bw + ay * bz - az * by,
                aw * by + ay * bw + az * bx - ax * bz, aw * bz + az * bw + ax * by - ay * bx);
}

// The square root of Dot(q, q).
inline float Length(const Quat& q) { return detail::Sqrt(Dot(q, q)); }

// Every component negated: the same rotation.
constexpr Quat operator-(const Quat& q) { return Quat(-q.v[3], -q.v[0], -q.v[1], -q.v[2]); }

// (x, y, z) negated: the inverse rotation of a unit quaternion.
constexpr Quat Conjugate(const Quat& q) { return Quat(q.v[3], -q.v[0], -q.v[1], -q.v[2]); }

// Conjugate(q) with each component divided by Dot(q, q); the zero quaternion gives NaN.
constexpr Quat Inverse(const Quat& q) {
    const float d = Dot(q, q);
    const Quat c = Conjugate(q);
    return Quat(c.v[3] / d, c.v[0] / d, c.v[1] / d, c.v[2] / d);
}

// q scaled to unit length as Normalize does for vectors; the zero quaternion
// gives QuatIdentity().
inline Quat Normalize(const Quat& q) {
    Quat result;
    result.vec() = NormalizeOr(q.vec(), Vector<float, 4>(0.0f, 0.0f, 0.0f, 1.0f));
    return result;
}

// The rotation by `angle` radians about `axis` (any length but zero; it is
// normalized first), as Rotate: (sin(angle/2)·axis, cos(angle/2)), computed in
// double and rounded once per component.
inline Quat QuatFromAxisAngle(Vector<float, 3> axis, float angle) {
    const double half = static_cast<double>(angle) * 0.5;
    const Vector<double, 3> a = Normalize(detail::Widened(axis)) * std::sin(half);
    return Quat(static_cast<float>(std::cos(half)), static_cast<float>(a.v[0]), static_cast<float>(a.v[1]),
                static_cast<float>(a.v[2]));
}

// v rotated by the unit quaternion q: v + ((u × v)·w + u × (u × v))·2 with u the
// vector part (x, y, z) of q.
constexpr Vector<float, 3> operator*(const Quat& q, Vector<float, 3> v) {
    const Vector<float, 3> u(q.v[0], q.v[1], q.v[2]);
    const Vector<float, 3> uv = Cross(u, v);
    const Vector<float, 3> uuv = Cross(u, uv);
    return v + (uv * q.v[3] + uuv) * 2.0f;
}

// The rotation matrix of the unit quaternion q.
constexpr Matrix<float, 4> QuatToMat4(const Quat& q) {
    const float x = q.v[0], y = q.v[1], z = q.v[2], w = q.v[3];
    const float xx = x * x, yy = y * y, zz = z * z;
    const float xz = x * z, xy = x * y, yz = y * z;
    const float wx = w * x, wy = w * y, wz = w * z;
    Matrix<float, 4> m;
    m.v[0] = 1.0f - 2.0f * (yy + zz);
    m.v[1] = 2.0f * (xy + wz);
    m.v[2] = 2.0f * (xz - wy);
    m.v[4] = 2.0f * (xy - wz);
    m.v[5] = 1.0f - 2.0f * (xx + zz);
    m.v[6] = 2.0f * (yz + wx);
    m.v[8] = 2.0f * (xz + wy);
    m.v[9] = 2.0f * (yz - wx);
    m.v[10] = 1.0f - 2.0f * (xx + yy);
    m.v[15] = 1.0f;
    return m;
}

// The unit quaternion of the rotation in the upper-left 3×3 part of m (which
// must be a rotation), from the largest of 4w², 4x², 4y² and 4z² for accuracy;
// its w is never negative when the rotation's w is the largest component.
inline Quat QuatFromMat4(const Matrix<float, 4>& m) {
    const float m00 = m.v[0], m01 = m.v[1], m02 = m.v[2];
    const float m10 = m.v[4], m11 = m.v[5], m12 = m.v[6];
    const float m20 = m.v[8], m21 = m.v[9], m22 = m.v[10];
    const float four_w = m00 + m11 + m22;
    const float four_x = m00 - m11 - m22;
    const float four_y = m11 - m00 - m22;
    const float four_z = m22 - m00 - m11;
    int biggest = 0;
    float four_biggest = four_w;
    if (four_x > four_biggest) {
        four_biggest = four_x;
        biggest = 1;
    }
    if (four_y > four_biggest) {
        four_biggest = four_y;
        biggest = 2;
    }
    if (four_z > four_biggest) {
        four_biggest = four_z;
        biggest = 3;
    }
    const float value = detail::Sqrt(four_biggest + 1.0f) * 0.5f;
    const float mult = 0.25f / value;
    switch (biggest) {
        case 0:
            return Quat(value, (m12 - m21) * mult, (m20 - m02) * mult, (m01 - m10) * mult);
        case 1:
            return Quat((m12 - m21) * mult, value, (m01 + m10) * mult, (m20 + m02) * mult);
        case 2:
            return Quat((m20 - m02) * mult, (m01 + m10) * mult, value, (m12 + m21) * mult);
        default:
            return Quat((m01 - m10) * mult, (m20 + m02) * mult, (m12 + m21) * mult, value);
    }
}

namespace detail {

// a·wa + b·wb per component.
constexpr Quat Weighted(const Quat& a, float wa, const Quat& b, float wb) {
    return Quat(a.v[3] * wa + b.v[3] * wb, a.v[0] * wa + b.v[0] * wb, a.v[1] * wa + b.v[1] * wb,
                a.v[2] * wa + b.v[2] * wb);
}

// b, or -b when that is closer to a (the shorter way round), and the cosine of
// the angle between a and the chosen quaternion.
constexpr Quat NearerSign(const Quat& a, const Quat& b, float* cosine) {
    const float d = Dot(a, b);
    *cosine = d < 0.0f ? -d : d;
    return d < 0.0f ? -b : b;
}

// Nlerp of a and the already sign-corrected b.
inline Quat NormalizedMix(const Quat& a, const Quat& b, float t) { return Normalize(Weighted(a, 1.0f - t, b, t)); }

}  // namespace detail

// The unit quaternion along the straight line from a to b (or -b, whichever is
// nearer) at t, normalized: a cheaper stand-in for Slerp whose speed along the arc
// is not constant.
inline Quat Nlerp(const Quat& a, const Quat& b, float t) {
    float cosine;
    const Quat nearer = detail::NearerSign(a, b, &cosine);
    return detail::NormalizedMix(a, nearer, t);
}

namespace detail {

// Slerp from `from` toward `to` (already the nearer sign, `cosine` their Dot) for
// t at most 0.5: with θ the angle between them, the weights sin((1 - t)·θ)/sin θ
// and sin(t·θ)/sin θ, the first written as cos(t·θ) - cos θ·sin(t·θ)/sin θ so that
// one sine and cosine pair of t·θ does. Both weights stay away from cancellation
// because t·θ is at most a quarter turn.
inline Quat SlerpFromNearerEnd(const Quat& from, const Quat& to, float cosine, float t) {
    const float angle = std::acos(cosine);
    const float sine = Sqrt((1.0f - cosine) * (1.0f + cosine));
    const float to_weight = std::sin(t * angle) / sine;
    const float from_weight = std::cos(t * angle) - cosine * to_weight;
    return Weighted(from, from_weight, to, to_weight);
}

}  // namespace detail

// Spherical linear interpolation between the unit quaternions a and b at t, the
// shorter way round (b is negated when that is nearer): a at t = 0 and the
// chosen b at t = 1, constant angular speed in between, each half computed from
// its nearer end. Quaternions less than about 0.03° apart fall back to Nlerp,
// where the spherical weights lose precision (its ends are then a and b
// normalized); the result stays unit length either way.
inline Quat Slerp(const Quat& a, const Quat& b, float t) {
    float cosine;
    const Quat nearer = detail::NearerSign(a, b, &cosine);
    if (cosine > 1.0f - std::numeric_limits<float>::epsilon()) return detail::NormalizedMix(a, nearer, t);
    if (t <= 0.5f) return detail::SlerpFromNearerEnd(a, nearer, cosine, t);
    return detail::SlerpFromNearerEnd(nearer, a, cosine, 1.0f - t);
}

}  // namespace quor
