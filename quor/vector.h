// quor/vector.h - small vectors: `Vector` of 2 to 4 components, plain values
// holding nothing but their element array `v`, with their views, arithmetic,
// dot and cross products, lengths and normalization. Named components and the
// other views are member functions over that array (`x()`, `xyz()`, `vec(i)`),
// so every access is well-defined C++. An integer division by zero raises
// AssertError with VECTOR_DIVISION_MSG; integer arithmetic wraps. math.h
// includes this header and adds the checked `Clamp`.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "quor/arch/kernels.h"
#include "quor/base.h"
#include "quor/scalar.h"

namespace quor {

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

// The arithmetic every operation of the math module is written in. Integer
// arithmetic goes through 64-bit unsigned values, so that it wraps modulo
// 2^bits of T instead of overflowing. Floating-point results give the same bits
// whatever flags the including program is compiled with and on every
// processor: each product is fenced (arch::Fence), so that it cannot be
// contracted with the sum it feeds into one fused multiply-add (GCC contracts
// by default, Clang under -ffp-contract=fast), and every NaN result is the one
// NaN (CanonicalNan). Header code is compiled with the caller's flags, so the
// fence has to be in the code, not in the library's build options.
template <typename T>
constexpr T Plus(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return CanonicalNan(a + b);
    } else {
        return static_cast<T>(static_cast<u64>(a) + static_cast<u64>(b));
    }
}

template <typename T>
constexpr T Minus(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return CanonicalNan(a - b);
    } else {
        return static_cast<T>(static_cast<u64>(a) - static_cast<u64>(b));
    }
}

// a × b for floats and doubles, fenced so that no sum can fuse with it.
template <typename T>
constexpr T FencedProduct(T a, T b) {
    T product = a * b;
    if (!std::is_constant_evaluated()) product = arch::Fence(product);
    return product;
}

template <typename T>
constexpr T Times(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return CanonicalNan(FencedProduct(a, b));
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
        return CanonicalNan(a / b);
    } else {
        detail::HeaderAssert(b != 0, VECTOR_DIVISION_MSG);
        if constexpr (std::is_signed_v<T>) {
            if (b == -1) return Negated(a);
        }
        return static_cast<T>(a / b);
    }
}

// A number whose arithmetic is Plus, Minus, Times and Quotient: it wraps for
// integers, and for floats and doubles makes the one NaN at every step. The
// integer forms of the formulas written with Fenced use it (see Unchecked).
// Values of T convert to it implicitly; `value` is the result.
template <typename T>
struct Strict {
    T value;

    constexpr Strict(T x) : value(x) {}

    friend constexpr Strict operator+(Strict a, Strict b) { return Plus(a.value, b.value); }
    friend constexpr Strict operator-(Strict a, Strict b) { return Minus(a.value, b.value); }
    friend constexpr Strict operator*(Strict a, Strict b) { return Times(a.value, b.value); }
    friend constexpr Strict operator/(Strict a, Strict b) { return Quotient(a.value, b.value); }
    // Negation flips the sign bit only, as on every processor.
    friend constexpr Strict operator-(Strict a) { return -a.value; }
};

// Strict arithmetic without the NaN step, for every operation of more than one
// step: products fenced as in Times, NaNs left as the processor makes them. An
// operation written with it passes each result through CanonicalNan once, which
// gives the bits of Strict: IEEE arithmetic (and conversion between float and
// double) makes a NaN of every step with a NaN operand, so a result is NaN
// exactly when some step was, and every number is the same either way. A value
// that only feeds a comparison needs no step either (a NaN fails it whatever
// its bits); one that a select, a minimum or a conversion to an integer could
// drop before the result would need its own.
template <typename T>
struct Fenced {
    T value;

    constexpr Fenced(T x) : value(x) {}

    friend constexpr Fenced operator+(Fenced a, Fenced b) { return a.value + b.value; }
    friend constexpr Fenced operator-(Fenced a, Fenced b) { return a.value - b.value; }
    friend constexpr Fenced operator*(Fenced a, Fenced b) { return FencedProduct(a.value, b.value); }
    friend constexpr Fenced operator/(Fenced a, Fenced b) { return a.value / b.value; }
    friend constexpr Fenced operator-(Fenced a) { return -a.value; }
};

// A fenced result with the NaN step: the one NaN in place of any other.
template <typename T>
constexpr T CanonicalNan(Fenced<T> x) {
    return CanonicalNan(x.value);
}

// The arithmetic of an operation that replaces NaNs once per result: Fenced
// for floats and doubles, Strict (which wraps) for integers, whose results
// CanonicalNan leaves alone.
template <typename T>
using Unchecked = std::conditional_t<std::is_floating_point_v<T>, Fenced<T>, Strict<T>>;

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

// a + b for four floats, as one lane kernel.
[[gnu::always_inline]] inline Vector<float, 4> operator+(Vector<float, 4> a, Vector<float, 4> b) {
    Vector<float, 4> result;
    detail::arch::Add4(a.v, b.v, result.v);
    return result;
}

// a - b for four floats, as one lane kernel.
[[gnu::always_inline]] inline Vector<float, 4> operator-(Vector<float, 4> a, Vector<float, 4> b) {
    Vector<float, 4> result;
    detail::arch::Sub4(a.v, b.v, result.v);
    return result;
}

// `x` scaled by `operand`: each component widened to double, multiplied there and
// rounded once back to T. Floating-point vectors only.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
constexpr Vector<T, N> operator*(double operand, Vector<T, N> x) {
    Vector<T, N> result;
    for (u32 i = 0; i < N; ++i) result.v[i] = detail::CanonicalNan(static_cast<T>(static_cast<double>(x.v[i]) * operand));
    return result;
}

// `x` scaled by `operand` for four floats, as one lane kernel: each lane
// multiplied in double and rounded once back to float.
[[gnu::always_inline]] inline Vector<float, 4> operator*(double operand, Vector<float, 4> x) {
    Vector<float, 4> result;
    detail::arch::ScaleInDouble4(operand, x.v, result.v);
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

// a + t·(b - a), t not clamped: the difference and the sum in float, the
// scaling in double rounded to float and fenced, so that no compiler fuses it
// with the sum, the NaN step once, on the sum. Float vectors only; one lane kernel.
template <u32 N>
[[gnu::always_inline]] inline Vector<float, N> Mix(Vector<float, N> a, Vector<float, N> b, double t) {
    Vector<float, N> result;
    detail::arch::Mix<N>(a.v, b.v, t, result.v);
    return result;
}

// a·(1 - t) + b·t in T, t not clamped: exactly a at t = 0 and exactly b at t = 1.
// The complement in T, both products fenced, the NaN step on the sum; float
// vectors go through one lane kernel.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
[[gnu::always_inline]] constexpr Vector<T, N> Lerp(Vector<T, N> a, Vector<T, N> b, std::type_identity_t<T> t) {
    if constexpr (std::is_same_v<T, float>) {
        if (!std::is_constant_evaluated()) {
            Vector<float, N> result;
            detail::arch::Lerp<N>(a.v, b.v, t, result.v);
            return result;
        }
    }
    using F = detail::Fenced<T>;
    const F complement = F(T{1}) - t;
    return detail::Zip(a, b, [complement, t](T x, T y) {
        return detail::CanonicalNan(F(x) * complement + F(y) * t);
    });
}

namespace detail {

// Dot without the NaN step: a NaN result is left as the processor made it.
template <typename T, u32 N>
constexpr T DotUnchecked(const Vector<T, N>& a, const Vector<T, N>& b) {
    using U = Unchecked<T>;
    const auto p = [&a, &b](u32 i) { return U(a.v[i]) * b.v[i]; };
    if constexpr (N == 2) {
        return (p(0) + p(1)).value;
    } else if constexpr (N == 3) {
        return ((p(0) + p(1)) + p(2)).value;
    } else {
        return ((p(0) + p(1)) + (p(2) + p(3))).value;
    }
}

// Cross without the NaN step.
template <typename T>
constexpr Vector<T, 3> CrossUnchecked(const Vector<T, 3>& a, const Vector<T, 3>& b) {
    using U = Unchecked<T>;
    const U a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], b0 = b.v[0], b1 = b.v[1], b2 = b.v[2];
    return {(a1 * b2 - b1 * a2).value, (a2 * b0 - b2 * a0).value, (a0 * b1 - b0 * a1).value};
}

}  // namespace detail

// The sum of the component products in T (integers wrap), paired as
// x + y, (x + y) + z and (x + y) + (z + w) for two, three and four components.
// Products fenced and the NaN step once, on the sum (see Fenced).
// Float vectors go through one lane kernel.
template <VectorElement T, u32 N>
[[gnu::always_inline]] constexpr T Dot(Vector<T, N> a, Vector<T, N> b) {
    if constexpr (std::is_same_v<T, float>) {
        if (!std::is_constant_evaluated()) return detail::arch::Dot<N>(a.v, b.v);
    }
    return detail::CanonicalNan(detail::DotUnchecked(a, b));
}

// The cross product a × b (right-handed: x × y = z), component i being
// a[i+1]·b[i+2] - b[i+1]·a[i+2] with indices modulo 3 (integers wrap). Float
// vectors go through one lane kernel.
template <VectorElement T>
[[gnu::always_inline]] constexpr Vector<T, 3> Cross(Vector<T, 3> a, Vector<T, 3> b) {
    if constexpr (std::is_same_v<T, float>) {
        if (!std::is_constant_evaluated()) {
            Vector<float, 3> result;
            detail::arch::Cross(a.v, b.v, result.v);
            return result;
        }
    }
    return detail::MapComponents(detail::CrossUnchecked(a, b), [](T x) { return detail::CanonicalNan(x); });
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
    return detail::CanonicalNan(detail::arch::Sqrt(detail::DotUnchecked(x, x)));
}

// Length(b - a), the NaN step once, on the length.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
T Distance(Vector<T, N> a, Vector<T, N> b) {
    const Vector<T, N> difference = detail::Zip(b, a, [](T x, T y) { return x - y; });
    return detail::CanonicalNan(detail::arch::Sqrt(detail::DotUnchecked(difference, difference)));
}

namespace detail {

// Each component divided by `length`: one rounding per component, where
// multiplying by a reciprocal would round twice.
template <typename T, u32 N>
Vector<T, N> DividedByLength(Vector<T, N> x, T length) {
    return x / length;
}

// The squared length of x in double: exact products of floats, summed with an
// error far below float precision, and no overflow or underflow for any floats.
template <u32 N>
inline double SquaredLengthInDouble(const Vector<float, N>& x) {
    return arch::SquaredLengthInDouble<N>(x.v);
}

// True when the squared length `d` is a normal number: its square root then
// carries the full precision of T.
template <typename T>
bool SquaredLengthIsNormal(T d) {
    return d >= std::numeric_limits<T>::min() && d <= std::numeric_limits<T>::max();
}

// The vector of NaN that normalizing a zero, infinite or NaN vector gives.
template <typename T, u32 N>
Vector<T, N> NanVector() {
    return Vector<T, N>(std::numeric_limits<T>::quiet_NaN());
}

// Normalize for float vectors whose squared length (in double) is not a
// normal float: the length and the divisions in double, each component rounded
// once, which neither overflows nor loses the digits of subnormal components.
// Out of line: inline, it would crowd the usual path.
template <u32 N>
[[gnu::noinline, gnu::cold]] Vector<float, N> NormalizeInDouble(Vector<float, N> x) {
    const double d = SquaredLengthInDouble(x);
    if (!(d > 0.0 && d <= std::numeric_limits<double>::max())) return NanVector<float, N>();
    const double length = arch::Sqrt(d);  // of a positive number: no NaN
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
    // Finite components, the largest near 1: the squared length is a positive number.
    return DividedByLength(scaled, arch::Sqrt(DotUnchecked(scaled, scaled)));
}

}  // namespace detail

// x scaled to unit length: each component divided by the length, within
// 2 ULP of the exact result for floats: the squared length is summed in double,
// so that only its conversion, the square root and the division round. Vectors of any length normalize as
// accurately, however short or long. The zero vector, and a vector with an
// infinite or NaN component, give a vector of NaN; NormalizeOr avoids that for
// the zero vector.
template <VectorElement T, u32 N>
    requires std::is_floating_point_v<T>
[[gnu::always_inline]] inline Vector<T, N> Normalize(Vector<T, N> x) {
    if constexpr (std::is_same_v<T, float>) {
        Vector<float, N> result;
        if (detail::arch::NormalizeLanes<N>(x.v, result.v)) [[likely]] return result;
        return detail::NormalizeInDouble(x);
    } else {
        // A NaN d fails the test whatever its bits, so it needs no NaN step.
        const T d = detail::DotUnchecked(x, x);
        if (detail::SquaredLengthIsNormal(d)) [[likely]] return detail::DividedByLength(x, detail::arch::Sqrt(d));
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
    using F = detail::Fenced<T>;
    const T d = detail::DotUnchecked(n, i);
    return detail::Zip(i, n, [d](T x, T y) { return detail::CanonicalNan(F(x) - F(y) * d * T{2}); });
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

}  // namespace quor
