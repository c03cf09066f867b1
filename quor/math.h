// quor/math.h - scalar helpers, small vectors, matrices and quaternions.
//
// Scalar helpers: absolute value, floor, ceiling, minimum, maximum and
// power-of-two alignment come from quor/scalar.h, which this header includes;
// the checked clamp is here. Only `Clamp` (scalar or per component) can fail: a
// range whose minimum is above its maximum (or a NaN bound) raises AssertError.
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
// once, above `Matrix`. quor/math_batch.h has the batch forms: one call over
// spans, with the widest kernels the processor has and each element's bits
// those of the per-element operation.
//
// Same bits everywhere: every result is the same, bit for bit, on x86-64 and
// aarch64 and whatever flags the including program is compiled with (GCC or
// Clang, -O0 to -O3, -ffp-contract=fast, -mfma, -march=native; not
// -ffast-math, which gives up IEEE arithmetic). It rests on three things:
//   - Header arithmetic keeps the written operation order: every float product
//     goes through a fence (an empty asm on the register) before any sum uses
//     it, so it cannot be contracted into a fused multiply-add, and the library's
//     own sources are built with -ffp-contract=off. Nothing is reassociated
//     without -ffast-math, and x86-64 and aarch64 both round every float and
//     double operation once, as IEEE 754 says.
//   - Tangent, arc cosine, sine and cosine are the library's own (quor/elementary.h,
//     out of line, basic operations only), not the C library's, whose results
//     differ between processors and between glibc's code paths.
//   - One NaN: every NaN an arithmetic operation returns is the positive quiet
//     NaN 0x7FC00000 (double 0x7FF8000000000000), whatever NaN the processor
//     made or passed on. Operations that only move bits (construction, Abs,
//     negation, Min, Max, Clamp, Floor, Ceil, Transpose) keep the bits they are
//     given. The elementary functions keep their own rule (an argument NaN comes
//     back quieted with its payload).
// Integer vector arithmetic wraps.
//
// Threading: everything here is re-entrant.
#pragma once

#include <string_view>

#include "quor/base.h"
#include "quor/math_batch.h"
#include "quor/matrix.h"
#include "quor/quat.h"
#include "quor/scalar.h"
#include "quor/vector.h"

namespace quor {

// ---------------------------------------------------------------------------
// Scalar helpers (the others are in quor/scalar.h)

inline constexpr std::string_view CLAMP_RANGE_MSG = "Clamp assertion failed: min is higher than max";

// `value` limited to [min, max]; a NaN value passes through. Raises AssertError
// unless min <= max.
template <typename T>
constexpr T Clamp(T value, T min, T max) {
    detail::HeaderAssert(min <= max, CLAMP_RANGE_MSG);
    const T x = value < min ? min : value;
    return x > max ? max : x;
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

}  // namespace quor
