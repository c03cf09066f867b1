// quor/matrix.h - N×N matrices of floats or doubles: construction and views,
// products with vectors and matrices (`Mat4MulVec4`, `Transform`), transposes,
// inverses, projections and view matrices. A projection or view matrix whose
// arguments describe no camera raises AssertError with its message. math.h
// includes this header.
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
#include "quor/elementary.h"
#include "quor/scalar.h"
#include "quor/vector.h"

namespace quor {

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

}  // namespace detail

// Writes dst[j] = ((m.v[j]·v[0] + m.v[4+j]·v[1]) + m.v[8+j]·v[2]) + m.v[12+j]·v[3]
// for j = 0 to 3, every product and partial sum rounded to float in that order:
// the sum of m.vec(i) scaled by v[i]. All of `v` is read before `dst` is written,
// so the two may be the same vector.
[[gnu::always_inline]] inline void Mat4MulVec4(const Matrix<float, 4>& m, const Vector<float, 4>& v,
                                               Vector<float, 4>* dst) {
    detail::arch::Mat4MulVec4(m.v, v.v, dst->v);
}

// m × x by Mat4MulVec4, into a new vector.
[[gnu::always_inline]] inline Vector<float, 4> operator*(const Matrix<float, 4>& m, Vector<float, 4> x) {
    Vector<float, 4> result;
    Mat4MulVec4(m, x, &result);
    return result;
}

// m × x for the other matrices: component j is the sum over i of column i's
// element j times x[i], left to right, products fenced and the NaN step on the sum.
template <MatrixElement T, u32 N>
constexpr Vector<T, N> operator*(const Matrix<T, N>& m, Vector<T, N> x) {
    using F = detail::Fenced<T>;
    Vector<T, N> result;
    for (u32 j = 0; j < N; ++j) {
        F sum = F(m.v[j]) * x.v[0];
        for (u32 i = 1; i < N; ++i) sum = sum + F(m.v[N * i + j]) * x.v[i];
        result.v[j] = detail::CanonicalNan(sum.value);
    }
    return result;
}

// Replaces *vec by x, y, z of mat × (vec, last), with the roundings and order
// of Mat4MulVec4; the fourth component of the product is dropped, nothing is
// divided by it.
[[gnu::always_inline]] inline void Transform(Vector<float, 3>* vec, const Matrix<float, 4>& mat, float last) {
    detail::arch::TransformPoint(vec->v, mat.v, last);
}

// Transform of every point in `points`, in place: each gets exactly the result
// of the single-point Transform, computed by the batch kernels of
// quor/math_batch.h (4, 8 or 16 points at a time); `mat` may lie anywhere.
QUOR_API void Transform(std::span<Vector<float, 3>> points, const Matrix<float, 4>& mat, float last);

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
// i times b's element i of column j, left to right as in Mat4MulVec4, products
// fenced and the NaN step on each sum.
template <MatrixElement T, u32 N>
constexpr Matrix<T, N> operator*(const Matrix<T, N>& a, const Matrix<T, N>& b) {
    using F = detail::Fenced<T>;
    Matrix<T, N> result;
    for (u32 j = 0; j < N; ++j) {
        for (u32 r = 0; r < N; ++r) {
            F sum = F(a.v[r]) * b.v[N * j];
            for (u32 i = 1; i < N; ++i) sum = sum + F(a.v[N * i + r]) * b.v[N * j + i];
            result.v[N * j + r] = detail::CanonicalNan(sum.value);
        }
    }
    return result;
}

// a × b for 4×4 float matrices: each column of the result is a × (column of b)
// by Mat4MulVec4, with its roundings and order whatever the including program's flags.
[[gnu::always_inline]] inline Matrix<float, 4> operator*(const Matrix<float, 4>& a, const Matrix<float, 4>& b) {
    Matrix<float, 4> result;
    detail::arch::Mat4MulMat4(a.v, b.v, result.v);
    return result;
}

namespace detail {

// Element (row r, column c) of a 4×4 matrix, for formulas in Fenced arithmetic.
template <typename T>
constexpr Fenced<T> At(const Matrix<T, 4>& m, u32 c, u32 r) {
    return m.v[4 * c + r];
}

// The 2×2 minor m[c0][r0]·m[c1][r1] - m[c1][r0]·m[c0][r1], NaN left as made.
template <typename T>
constexpr T Minor(const Matrix<T, 4>& m, u32 c0, u32 c1, u32 r0, u32 r1) {
    return (At(m, c0, r0) * At(m, c1, r1) - At(m, c1, r0) * At(m, c0, r1)).value;
}

}  // namespace detail

// The determinant of a 4×4 matrix, by cofactor expansion along column 0: each
// cofactor from 2×2 minors of the lower rows, the four terms summed left to
// right; the NaN step once, on the sum.
template <MatrixElement T>
constexpr T Determinant(const Matrix<T, 4>& m) {
    using detail::At, detail::Minor;
    using S = detail::Fenced<T>;
    const S s00 = Minor(m, 2, 3, 2, 3), s01 = Minor(m, 2, 3, 1, 3), s02 = Minor(m, 2, 3, 1, 2);
    const S s03 = Minor(m, 2, 3, 0, 3), s04 = Minor(m, 2, 3, 0, 2), s05 = Minor(m, 2, 3, 0, 1);
    const S cof0 = At(m, 1, 1) * s00 - At(m, 1, 2) * s01 + At(m, 1, 3) * s02;
    const S cof1 = -(At(m, 1, 0) * s00 - At(m, 1, 2) * s03 + At(m, 1, 3) * s04);
    const S cof2 = At(m, 1, 0) * s01 - At(m, 1, 1) * s03 + At(m, 1, 3) * s05;
    const S cof3 = -(At(m, 1, 0) * s02 - At(m, 1, 1) * s04 + At(m, 1, 2) * s05);
    const S sum = At(m, 0, 0) * cof0 + At(m, 0, 1) * cof1 + At(m, 0, 2) * cof2 + At(m, 0, 3) * cof3;
    return detail::CanonicalNan(sum.value);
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
[[gnu::always_inline]] inline Matrix<T, 4> Inverse(const Matrix<T, 4>& m) {
    Matrix<T, 4> inverse;
    if constexpr (std::is_same_v<T, float>) {
        detail::arch::InverseInDouble(m.v, inverse.v);
    } else {
        detail::arch::InverseOfDoubles(m.v, inverse.v);
        for (T& element : inverse.v) element = detail::CanonicalNan(element);
    }
    return inverse;
}

namespace detail {

// The inverse of the upper-left 3×3 block of m (columns 0 to 2, rows 0 to 2),
// as 3 columns, by cofactors divided by the determinant; NaN when it is singular.
template <typename T>
constexpr void InverseOfLinearPart(const Matrix<T, 4>& m, Vector<T, 3> (&columns)[3]) {
    const Vector<T, 3> a(m.v[0], m.v[1], m.v[2]);
    const Vector<T, 3> b(m.v[4], m.v[5], m.v[6]);
    const Vector<T, 3> c(m.v[8], m.v[9], m.v[10]);
    // The rows of the inverse are the cross products of the columns over the
    // determinant; the divisions make the one NaN of each element.
    const Vector<T, 3> r0 = CrossUnchecked(b, c), r1 = CrossUnchecked(c, a), r2 = CrossUnchecked(a, b);
    const T determinant = DotUnchecked(a, r0);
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
        using F = Fenced<T>;
        const F sum = (F(columns[0].v[r]) * t.v[0] + F(columns[1].v[r]) * t.v[1]) + F(columns[2].v[r]) * t.v[2];
        moved.v[r] = CanonicalNan(-sum.value);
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
// Computed in double and rounded once per element, the NaN step after the rounding.
template <MatrixElement T>
Matrix<T, 4> Rotate(Vector<T, 3> axis, std::type_identity_t<T> angle) {
    using S = detail::Fenced<double>;
    const Vector<double, 3> axis_unit = Normalize(detail::Widened(axis));
    const SinCosResult<double> sin_cos = SinCos(static_cast<double>(angle));
    const S c = sin_cos.cos, s = sin_cos.sin;
    const S a[3] = {axis_unit.v[0], axis_unit.v[1], axis_unit.v[2]};
    const S t[3] = {a[0] * (S(1.0) - c), a[1] * (S(1.0) - c), a[2] * (S(1.0) - c)};
    const S elements[9] = {c + t[0] * a[0],        t[0] * a[1] + s * a[2], t[0] * a[2] - s * a[1],
                           t[1] * a[0] - s * a[2], c + t[1] * a[1],        t[1] * a[2] + s * a[0],
                           t[2] * a[0] + s * a[1], t[2] * a[1] - s * a[0], c + t[2] * a[2]};
    Matrix<T, 4> m;
    for (u32 col = 0; col < 3; ++col) {
        for (u32 row = 0; row < 3; ++row) {
            m.v[4 * col + row] = detail::CanonicalNan(static_cast<T>(elements[3 * col + row].value));
        }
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
    const T tan_half = Tan(fovy / T{2});
    // A zero tangent, or one so small that its reciprocal overflows, gives infinite scales.
    detail::HeaderAssert(std::isfinite(tan_half) && std::isfinite(T{1} / tan_half), PERSPECTIVE_FOV_MSG);
    Matrix<T, 4> m;
    m.v[0] = CanonicalNan(T{1} / FencedProduct(aspect, tan_half));
    m.v[5] = Quotient(T{1}, tan_half);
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
    using F = detail::Fenced<T>;
    return detail::PerspectiveWithDepth(fovy, aspect, detail::CanonicalNan(-(F(far) + near) / (F(far) - near)),
                                        detail::CanonicalNan(-(F(T{2}) * far * near) / (F(far) - near)));
}

// PerspectiveNO with clip depth 0 at the near plane and 1 at the far plane, as
// Vulkan, Direct3D and Metal expect.
template <MatrixElement T>
Matrix<T, 4> PerspectiveZO(T fovy, std::type_identity_t<T> aspect, std::type_identity_t<T> near,
                           std::type_identity_t<T> far) {
    detail::HeaderAssert(aspect != T{0} && near != far, PERSPECTIVE_RANGE_MSG);
    using F = detail::Fenced<T>;
    return detail::PerspectiveWithDepth(fovy, aspect, detail::CanonicalNan(F(far) / (F(near) - far)),
                                        detail::CanonicalNan(-(F(far) * near) / (F(far) - near)));
}

namespace detail {

// The x and y rows an orthographic projection has for either depth range, after
// checking that no side of the box equals its opposite.
template <MatrixElement T>
constexpr Matrix<T, 4> OrthographicXY(T left, T right, T bottom, T top, T near, T far) {
    detail::HeaderAssert(left != right && bottom != top && near != far, ORTHOGRAPHIC_RANGE_MSG);
    using F = Fenced<T>;
    Matrix<T, 4> m = Identity<T, 4>();
    m.v[0] = CanonicalNan(F(T{2}) / (F(right) - left));
    m.v[5] = CanonicalNan(F(T{2}) / (F(top) - bottom));
    m.v[12] = CanonicalNan(-(F(right) + left) / (F(right) - left));
    m.v[13] = CanonicalNan(-(F(top) + bottom) / (F(top) - bottom));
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
    using F = detail::Fenced<T>;
    m.v[10] = detail::CanonicalNan(F(-T{2}) / (F(far) - near));
    m.v[14] = detail::CanonicalNan(-(F(far) + near) / (F(far) - near));
    return m;
}

// OrthographicNO with depth from 0 (near) to 1 (far), as Vulkan, Direct3D and Metal expect.
template <MatrixElement T>
constexpr Matrix<T, 4> OrthographicZO(T left, std::type_identity_t<T> right, std::type_identity_t<T> bottom,
                                      std::type_identity_t<T> top, std::type_identity_t<T> near,
                                      std::type_identity_t<T> far) {
    Matrix<T, 4> m = detail::OrthographicXY(left, right, bottom, top, near, far);
    using F = detail::Fenced<T>;
    m.v[10] = detail::CanonicalNan(F(-T{1}) / (F(far) - near));
    m.v[14] = detail::CanonicalNan(F(-near) / (F(far) - near));
    return m;
}

namespace detail {

// Three Fenced doubles: the vectors of LookAt.
using Fenced3 = Fenced<double>[3];

// The cross product a × b, component i being a[i+1]·b[i+2] - b[i+1]·a[i+2] as
// in Cross. The code of LookAt is written without loops over computed indices
// and always inlined, so that its vectors stay in registers at -O2 too.
[[gnu::always_inline]] inline void FencedCross(const Fenced3& a, const Fenced3& b, Fenced3& out) {
    out[0] = a[1] * b[2] - b[1] * a[2];
    out[1] = a[2] * b[0] - b[2] * a[0];
    out[2] = a[0] * b[1] - b[0] * a[1];
}

// (a0·b0 + a1·b1) + a2·b2, as Dot sums three components.
[[gnu::always_inline]] inline double FencedDot(const Fenced3& a, const Fenced3& b) {
    return ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]).value;
}

// Writes a, b, c and d rounded to T to column[0..3], every NaN the one NaN;
// NUMBERS says that none of them is NaN, which spares floats the NaN step.
template <bool NUMBERS, typename T>
[[gnu::always_inline]] inline void StoreColumn(double a, double b, double c, double d, T* column) {
    if constexpr (std::is_same_v<T, float> && NUMBERS) {
        arch::NarrowFourNumbers(a, b, c, d, column);
    } else if constexpr (std::is_same_v<T, float>) {
        arch::NarrowFour(a, b, c, d, column);
    } else {
        const double x[4] = {a, b, c, d};
        for (u32 i = 0; i < 4; ++i) column[i] = CanonicalNan(x[i]);
    }
}

// The view matrix's columns from its unit vectors s, u and f and the eye e.
template <bool NUMBERS, typename T>
[[gnu::always_inline]] inline void StoreViewColumns(const Fenced3& s, const Fenced3& u, const Fenced3& f,
                                                    const Fenced3& e, T* v) {
#pragma GCC unroll 3
    for (u32 c = 0; c < 3; ++c) StoreColumn<NUMBERS>(s[c].value, u[c].value, -f[c].value, 0.0, v + 4 * c);
    StoreColumn<NUMBERS>(-FencedDot(s, e), -FencedDot(u, e), FencedDot(f, e), 1.0, v + 12);
}

template <bool NUMBERS, typename T>
[[gnu::always_inline]] inline Matrix<T, 4> ViewMatrix(const Vector<T, 3>& eye, const Vector<T, 3>& target,
                                                      const Vector<T, 3>& up);

// ViewMatrix with the NaN step, out of line: only cameras with an infinite or
// NaN argument need it, and inline it would crowd the registers of the usual path.
template <typename T>
[[gnu::noinline, gnu::cold]] Matrix<T, 4> ViewMatrixWithNans(const Vector<T, 3>& eye, const Vector<T, 3>& target,
                                                             const Vector<T, 3>& up) {
    return ViewMatrix<false>(eye, target, up);
}

// The matrix of LookAt. NUMBERS (for float cameras) skips the NaN step where
// the squared lengths are finite, which leaves no NaN to replace: the differences are then finite, so are eye
// and target, f and s are unit vectors and u their cross product, and the dot
// products with a float eye stay far below the double range. Other cameras go
// to ViewMatrixWithNans. Always inline: as a call, its result would go
// through memory, which costs more than the work.
template <bool NUMBERS, typename T>
[[gnu::always_inline]] inline Matrix<T, 4> ViewMatrix(const Vector<T, 3>& eye, const Vector<T, 3>& target,
                                                      const Vector<T, 3>& up) {
    // The vectors are taken by reference: copies passed in registers would be
    // spilled and read back in pieces the store buffer cannot forward.
    // In double, rounded once per element: the view direction and the side are
    // differences of nearly equal values when the target is near the eye or up
    // is near the view direction, and float would lose the digits that remain.
    // Fenced arithmetic; the NaN step, where one is needed, once per element as
    // it is stored.
    using F = Fenced<double>;
    const Fenced3 e = {double{eye.v[0]}, double{eye.v[1]}, double{eye.v[2]}};
    const Fenced3 wide_up = {double{up.v[0]}, double{up.v[1]}, double{up.v[2]}};
    Fenced3 forward = {0.0, 0.0, 0.0}, side = {0.0, 0.0, 0.0};
#pragma GCC unroll 3
    for (u32 i = 0; i < 3; ++i) forward[i] = F(double{target.v[i]}) - e[i];
    FencedCross(forward, wide_up, side);
    const double forward_squared = FencedDot(forward, forward);
    const double side_squared = FencedDot(side, side);
    HeaderAssert(side_squared != 0.0 && forward_squared != 0.0, LOOK_AT_MSG);
    if constexpr (NUMBERS) {
        constexpr double LARGEST = std::numeric_limits<double>::max();
        if (!(forward_squared <= LARGEST && side_squared <= LARGEST)) [[unlikely]] {
            return ViewMatrixWithNans(eye, target, up);
        }
    }
    // Both reciprocal lengths from one 2-lane square root and division; the
    // extra rounding of the reciprocal is far below float precision.
    double reciprocals[2];
    arch::InverseSqrtPair(forward_squared, side_squared, reciprocals);
    Fenced3 f = {0.0, 0.0, 0.0}, s = {0.0, 0.0, 0.0}, u = {0.0, 0.0, 0.0};
#pragma GCC unroll 3
    for (u32 i = 0; i < 3; ++i) {
        f[i] = forward[i] * reciprocals[0];
        s[i] = side[i] * reciprocals[1];
    }
    FencedCross(s, f, u);
    Matrix<T, 4> m;
    StoreViewColumns<NUMBERS>(s, u, f, e, m.v);
    return m;
}

}  // namespace detail

// The right-handed view matrix of a camera at `eye` looking at `target` with
// `up` roughly up: it maps eye to the origin, the view direction to -z and up
// into the y-z plane (positive y); computed in double and rounded once per
// element. Raises AssertError with LOOK_AT_MSG when eye equals target or up is
// parallel to the view direction (or zero).
template <MatrixElement T>
[[gnu::always_inline]] inline Matrix<T, 4> LookAt(const Vector<T, 3>& eye, const Vector<T, 3>& target,
                                                  const Vector<T, 3>& up) {
    return detail::ViewMatrix<std::is_same_v<T, float>>(eye, target, up);
}

}  // namespace quor
