// What the same bits everywhere cost on x86-64: a few representative math
// operations in three forms on the same data. `quor` is the library's
// operation (products fenced against contraction, every NaN result the one
// NaN); `fenced` is the same arithmetic with the fences and without the NaN
// step; `plain` is the same arithmetic as plain expressions, which this build's
// flags compile as they like (without -mfma nothing here contracts, so `plain`
// gives the same numbers). quor / fenced is then the cost of the NaN step,
// fenced / plain that of the fences. The formulas are written once, over an
// arithmetic type that is either plain or fenced.
#include <benchmark/benchmark.h>

#include <cmath>

#include "quor/math.h"
#include "vector_shared.h"

namespace {

using quor::u32;
using quor::u64;
using quor::Vec3;
using quor::Vec4;
using vector_bench::OverArray;
using vector_bench::RandomValues;

// A float whose arithmetic is the plain operators.
struct Plain {
    float value;

    Plain(float x) : value(x) {}

    friend Plain operator+(Plain a, Plain b) { return a.value + b.value; }
    friend Plain operator-(Plain a, Plain b) { return a.value - b.value; }
    friend Plain operator*(Plain a, Plain b) { return a.value * b.value; }
};

using Fenced = quor::detail::Fenced<float>;

// The formulas of Cross, Length (of three components) and the quaternion
// product, in the library's order, in the arithmetic S.
template <typename S>
Vec3 CrossIn(const Vec3& a, const Vec3& b) {
    const S a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], b0 = b.v[0], b1 = b.v[1], b2 = b.v[2];
    return {(a1 * b2 - b1 * a2).value, (a2 * b0 - b2 * a0).value, (a0 * b1 - b0 * a1).value};
}

template <typename S>
float LengthIn(const Vec3& a) {
    const S x = a.v[0], y = a.v[1], z = a.v[2];
    return quor::detail::arch::Sqrt(((x * x + y * y) + z * z).value);
}

template <typename S>
quor::Quat QuatMulIn(const quor::Quat& a, const quor::Quat& b) {
    const S ax = a.v[0], ay = a.v[1], az = a.v[2], aw = a.v[3];
    const S bx = b.v[0], by = b.v[1], bz = b.v[2], bw = b.v[3];
    return quor::Quat((aw * bw - ax * bx - ay * by - az * bz).value, (aw * bx + ax * bw + ay * bz - az * by).value,
                      (aw * by + ay * bw + az * bx - ax * bz).value, (aw * bz + az * bw + ax * by - ay * bx).value);
}

// Mat4 * Mat4 as the plain sums of the library's order, column by column.
quor::Mat4 Mat4MulPlain(const quor::Mat4& a, const quor::Mat4& b) {
    quor::Mat4 m;
    for (u32 j = 0; j < 4; ++j) {
        for (u32 r = 0; r < 4; ++r) {
            m.v[4 * j + r] = ((a.v[r] * b.v[4 * j] + a.v[4 + r] * b.v[4 * j + 1]) + a.v[8 + r] * b.v[4 * j + 2]) +
                             a.v[12 + r] * b.v[4 * j + 3];
        }
    }
    return m;
}

// Mat4 * Mat4 by the library's SSE2 lanes, products and sums fenced, without the NaN step.
quor::Mat4 Mat4MulFenced(const quor::Mat4& a, const quor::Mat4& b) {
    namespace sse2 = quor::detail::sse2;
    quor::Mat4 m;
    for (u32 j = 0; j < 4; ++j) {
        const __m128 x = _mm_loadu_ps(b.v + 4 * j);
        const __m128 sum01 = sse2::RoundedSum(sse2::ScaledColumn<0>(a.v, x), sse2::ScaledColumn<1>(a.v + 4, x));
        const __m128 sum012 = sse2::RoundedSum(sum01, sse2::ScaledColumn<2>(a.v + 8, x));
        _mm_storeu_ps(m.v + 4 * j, sse2::RoundedSum(sum012, sse2::ScaledColumn<3>(a.v + 12, x)));
    }
    return m;
}

// Normalize's fast path as plain code: the squared length summed in double,
// rounded to float, its square root and the divisions.
Vec3 NormalizePlain(const Vec3& a) {
    const double x = a.v[0], y = a.v[1], z = a.v[2];
    const float d = static_cast<float>((x * x + z * z) + y * y);
    if (!quor::detail::IsPositiveNormal(d)) return quor::Normalize(a);
    const float length = quor::detail::arch::Sqrt(d);
    return {a.v[0] / length, a.v[1] / length, a.v[2] / length};
}

// F over pairs of random `T`s of FLOATS floats each, drawn from SEED and SEED + 1.
template <typename T, u64 FLOATS, u64 SEED, T (*F)(const T&, const T&)>
void TimeBinary(benchmark::State& state) {
    const T* a = RandomValues<T, FLOATS>(SEED, 0);
    const T* b = RandomValues<T, FLOATS>(SEED + 1, 1);
    T* out = RandomValues<T, FLOATS>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = F(a[i], b[i]); });
}

template <float (*F)(const Vec3&)>
void TimeLength(benchmark::State& state) {
    const Vec3* a = RandomValues<Vec3, 3>(10, 0);
    float* out = RandomValues<float, 1>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = F(a[i]); });
}

template <Vec3 (*F)(const Vec3&)>
void TimeNormalize(benchmark::State& state) {
    const Vec3* a = RandomValues<Vec3, 3>(10, 0);
    Vec3* out = RandomValues<Vec3, 3>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = F(a[i]); });
}

Vec3 LibraryCross(const Vec3& a, const Vec3& b) { return quor::Cross(a, b); }
float LibraryLength(const Vec3& a) { return quor::Length(a); }
Vec3 LibraryNormalize(const Vec3& a) { return quor::Normalize(a); }
quor::Mat4 LibraryMat4Mul(const quor::Mat4& a, const quor::Mat4& b) { return a * b; }
quor::Quat LibraryQuatMul(const quor::Quat& a, const quor::Quat& b) { return a * b; }

BENCHMARK(TimeBinary<Vec3, 3, 11, LibraryCross>)->Name("same_bits_cross/quor");
BENCHMARK(TimeBinary<Vec3, 3, 11, CrossIn<Fenced>>)->Name("same_bits_cross/fenced");
BENCHMARK(TimeBinary<Vec3, 3, 11, CrossIn<Plain>>)->Name("same_bits_cross/plain");
BENCHMARK(TimeLength<LibraryLength>)->Name("same_bits_length/quor");
BENCHMARK(TimeLength<LengthIn<Fenced>>)->Name("same_bits_length/fenced");
BENCHMARK(TimeLength<LengthIn<Plain>>)->Name("same_bits_length/plain");
BENCHMARK(TimeNormalize<LibraryNormalize>)->Name("same_bits_normalize/quor");
BENCHMARK(TimeNormalize<NormalizePlain>)->Name("same_bits_normalize/plain");
BENCHMARK(TimeBinary<quor::Mat4, 16, 8, LibraryMat4Mul>)->Name("same_bits_mat4_mul_mat4/quor");
BENCHMARK(TimeBinary<quor::Mat4, 16, 8, Mat4MulFenced>)->Name("same_bits_mat4_mul_mat4/fenced");
BENCHMARK(TimeBinary<quor::Mat4, 16, 8, Mat4MulPlain>)->Name("same_bits_mat4_mul_mat4/plain");
BENCHMARK(TimeBinary<quor::Quat, 4, 13, LibraryQuatMul>)->Name("same_bits_quat_mul/quor");
BENCHMARK(TimeBinary<quor::Quat, 4, 13, QuatMulIn<Fenced>>)->Name("same_bits_quat_mul/fenced");
BENCHMARK(TimeBinary<quor::Quat, 4, 13, QuatMulIn<Plain>>)->Name("same_bits_quat_mul/plain");

}  // namespace
