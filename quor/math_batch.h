// quor/math_batch.h - the batch forms of the math operations: one operation
// over spans of vectors, matrices or quaternions, out of line, with the widest
// kernel the processor offers (SSE2, AVX2 or AVX-512 on x86-64, NEON on
// aarch64; QUOR_KERNELS caps the choice, as for every run-time choice).
// Every element's result is bit for bit the per-element operation's (the
// operator or function named with each form), whatever kernel runs: each lane
// does the same IEEE steps. math.h includes this header.
//
// Spans: `out` has as many elements as every input span and may be one of the
// inputs of its own type exactly (each element is read before its result is
// written); a span of another length raises AssertError with BATCH_LENGTH_MSG,
// an output that overlaps an input in any other way raises AssertError with
// BATCH_OVERLAP_MSG, and nothing is written then. A single matrix or
// quaternion operand is read before anything is written, wherever it lies.
//
// Threading: re-entrant; callers sharing the spans between threads
// synchronise themselves.
#pragma once

#include <span>
#include <string_view>

#include "quor/base.h"
#include "quor/matrix.h"
#include "quor/quat.h"
#include "quor/vector.h"

namespace quor {

inline constexpr std::string_view BATCH_LENGTH_MSG = "Batch failure: the spans differ in length";
inline constexpr std::string_view BATCH_OVERLAP_MSG =
    "Batch failure: the output overlaps an input without being that input";

// out[i] = xyz of m × (points[i], 1): Transform(&p, m, 1.0f) of every point.
QUOR_API void TransformPoints(const Matrix<float, 4>& m, std::span<const Vector<float, 3>> points,
                              std::span<Vector<float, 3>> out);

// out[i] = xyz of m × (vectors[i], 0): Transform(&v, m, 0.0f), directions
// moved without the translation.
QUOR_API void TransformVectors(const Matrix<float, 4>& m, std::span<const Vector<float, 3>> vectors,
                               std::span<Vector<float, 3>> out);

// out[i] = m × in[i], as Mat4MulVec4.
QUOR_API void Transform(const Matrix<float, 4>& m, std::span<const Vector<float, 4>> in,
                        std::span<Vector<float, 4>> out);

// out[i] = a[i] × b[i]; with one matrix, a × b[i] (a parent and its children)
// or a[i] × b; each the product `a * b` of two Mat4.
QUOR_API void Multiply(std::span<const Matrix<float, 4>> a, std::span<const Matrix<float, 4>> b,
                       std::span<Matrix<float, 4>> out);
QUOR_API void Multiply(const Matrix<float, 4>& a, std::span<const Matrix<float, 4>> b,
                       std::span<Matrix<float, 4>> out);
QUOR_API void Multiply(std::span<const Matrix<float, 4>> a, const Matrix<float, 4>& b,
                       std::span<Matrix<float, 4>> out);

// out[i] = Normalize(in[i]).
QUOR_API void Normalize(std::span<const Vector<float, 3>> in, std::span<Vector<float, 3>> out);
QUOR_API void Normalize(std::span<const Vector<float, 4>> in, std::span<Vector<float, 4>> out);

// out[i] = Cross(a[i], b[i]).
QUOR_API void Cross(std::span<const Vector<float, 3>> a, std::span<const Vector<float, 3>> b,
                    std::span<Vector<float, 3>> out);

// out[i] = Dot(a[i], b[i]).
QUOR_API void Dot(std::span<const Vector<float, 3>> a, std::span<const Vector<float, 3>> b, std::span<float> out);
QUOR_API void Dot(std::span<const Vector<float, 4>> a, std::span<const Vector<float, 4>> b, std::span<float> out);

// out[i] = a[i] * b[i], the Hamilton product.
QUOR_API void Multiply(std::span<const Quat> a, std::span<const Quat> b, std::span<Quat> out);

// out[i] = q[i] * v[i], or q * v[i] with one quaternion: the vectors rotated.
QUOR_API void Rotate(std::span<const Quat> q, std::span<const Vector<float, 3>> v, std::span<Vector<float, 3>> out);
QUOR_API void Rotate(const Quat& q, std::span<const Vector<float, 3>> v, std::span<Vector<float, 3>> out);

// out[i] = a[i] + b[i] and a[i] - b[i].
QUOR_API void Add(std::span<const Vector<float, 3>> a, std::span<const Vector<float, 3>> b,
                  std::span<Vector<float, 3>> out);
QUOR_API void Add(std::span<const Vector<float, 4>> a, std::span<const Vector<float, 4>> b,
                  std::span<Vector<float, 4>> out);
QUOR_API void Subtract(std::span<const Vector<float, 3>> a, std::span<const Vector<float, 3>> b,
                       std::span<Vector<float, 3>> out);
QUOR_API void Subtract(std::span<const Vector<float, 4>> a, std::span<const Vector<float, 4>> b,
                       std::span<Vector<float, 4>> out);

// out[i] = Mix(a[i], b[i], t) and Lerp(a[i], b[i], t).
QUOR_API void Mix(std::span<const Vector<float, 3>> a, std::span<const Vector<float, 3>> b, double t,
                  std::span<Vector<float, 3>> out);
QUOR_API void Mix(std::span<const Vector<float, 4>> a, std::span<const Vector<float, 4>> b, double t,
                  std::span<Vector<float, 4>> out);
QUOR_API void Lerp(std::span<const Vector<float, 3>> a, std::span<const Vector<float, 3>> b, float t,
                   std::span<Vector<float, 3>> out);
QUOR_API void Lerp(std::span<const Vector<float, 4>> a, std::span<const Vector<float, 4>> b, float t,
                   std::span<Vector<float, 4>> out);

// out[i] = Slerp(a[i], b[i], t).
QUOR_API void Slerp(std::span<const Quat> a, std::span<const Quat> b, float t, std::span<Quat> out);

}  // namespace quor
