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
// refer into `v` and write through; `xyz()` and `vec(i)` return copies.
// Lifetimes: those references and spans stay valid as long as their record.
//
// Rounding: float arithmetic keeps the written operation order. The library is
// built with -ffp-contract=off, and the matrix product also fences every
// product and partial sum so that no flag of an including program (FMA
// contraction, reassociation) can change its result.
//
// Threading: everything here is re-entrant.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <concepts>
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

inline constexpr u64 DOUBLE_SIGN_BIT = 0x8000000000000000ull;
inline constexpr u64 DOUBLE_EXPONENT_BITS = 0x7FF0000000000000ull;
inline constexpr u64 DOUBLE_MANTISSA_BITS = 0x000FFFFFFFFFFFFFull;

// Absolute value; integers wrap (the most negative value maps to itself),
// floats only lose their sign bit (-0.0 gives +0.0, NaN keeps its payload).
template <typename T>
constexpr T Abs(T x) {
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<float>(std::bit_cast<u32>(x) & 0x7FFFFFFFu);
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<double>(std::bit_cast<u64>(x) & ~DOUBLE_SIGN_BIT);
    } else if constexpr (std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        return x < 0 ? static_cast<T>(static_cast<U>(0) - static_cast<U>(x)) : x;
    } else {
        return x;
    }
}

inline constexpr u64 DOUBLE_ONE_BITS = 0x3FF0000000000000ull;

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

// The floor kernel; NaN, infinities and zeros come back unchanged.
constexpr double _Floor(double x) { return RoundToInteger<false>(x); }

// The largest integer not above `x`; NaN, infinities and zeros come back unchanged.
constexpr double Floor(double x) { return _Floor(x); }

// The least integer not below `x`; NaN, infinities and zeros come back unchanged,
// and values in (-1, 0) give +0.0.
constexpr double Ceil(double x) { return RoundToInteger<true>(x); }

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
    Assert(min <= max, CLAMP_RANGE_MSG);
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

// Component-wise a + b in T.
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator+(Vector<T, N> a, Vector<T, N> b) {
    Vector<T, N> result;
    for (u32 i = 0; i < N; ++i) result.v[i] = static_cast<T>(a.v[i] + b.v[i]);
    return result;
}

// Component-wise a - b in T.
template <VectorElement T, u32 N>
constexpr Vector<T, N> operator-(Vector<T, N> a, Vector<T, N> b) {
    Vector<T, N> result;
    for (u32 i = 0; i < N; ++i) result.v[i] = static_cast<T>(a.v[i] - b.v[i]);
    return result;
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

// True when the vectors of every element type T are exactly their components.
template <typename... T>
constexpr bool VectorsArePacked() {
    return ((sizeof(Vector<T, 2>) == 2 * sizeof(T) && sizeof(Vector<T, 3>) == 3 * sizeof(T) &&
             sizeof(Vector<T, 4>) == 4 * sizeof(T)) &&
            ...);
}
static_assert(VectorsArePacked<float, double, i8, i16, i32, i64, u8, u16, u32, u64>(),
              "a vector is exactly its components");

// ---------------------------------------------------------------------------
// Matrices, quaternions and transforms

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

    // A copy of element group i (i < N) as a vector.
    constexpr Vector<T, N> vec(u32 i) const {
        Vector<T, N> group;
        for (u32 j = 0; j < N; ++j) group.v[j] = v[N * i + j];
        return group;
    }

    // Storage row i (i < N), read and written in place.
    constexpr std::span<T, 4> rows(u32 i) { return std::span<T, 4>(v + 4 * i, 4); }
    constexpr std::span<const T, 4> rows(u32 i) const { return std::span<const T, 4>(v + 4 * i, 4); }
};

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

// Writes dst[j] = ((m.v[j]·v[0] + m.v[4+j]·v[1]) + m.v[8+j]·v[2]) + m.v[12+j]·v[3]
// for j = 0 to 3, every product and partial sum rounded to float in that order:
// the sum of m.vec(i) scaled by v[i]. All of `v` is read before `dst` is written,
// so the two may be the same vector.
inline void Mat4MulVec4(const Matrix<float, 4>& m, const Vector<float, 4>& v, Vector<float, 4>* dst) {
    _mm_storeu_ps(dst->v, _Mat4MulLanes(m.v, _mm_loadu_ps(v.v)));
}

// m × x by Mat4MulVec4, into a new vector.
inline Vector<float, 4> operator*(const Matrix<float, 4>& m, Vector<float, 4> x) {
    Vector<float, 4> result;
    Mat4MulVec4(m, x, &result);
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
    const __m128 product = _Mat4MulLanes(mat.v, _mm_movelh_ps(xy, z_last));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(vec->v), _mm_castps_si128(product));
    _mm_store_ss(vec->v + 2, _mm_movehl_ps(product, product));
}

// A quaternion of floats stored x, y, z, w in `v`; zero when default-constructed.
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

    // A copy of the four components, in storage order, as a vector.
    constexpr Vector<float, 4> vec() const { return {v[0], v[1], v[2], v[3]}; }
};
static_assert(sizeof(Quat) == 4 * sizeof(float), "a quaternion is exactly its components");

}  // namespace quor
