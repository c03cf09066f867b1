// quor/quat.h - quaternions of floats: construction, products, rotations of
// vectors, conversions to and from matrices, and interpolation. math.h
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

#include "quor/base.h"
#include "quor/matrix.h"
#include "quor/scalar.h"
#include "quor/vector.h"

namespace quor {

// ---------------------------------------------------------------------------
// Quaternions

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

namespace detail {

// Dot of quaternions without the NaN step.
constexpr float DotUnchecked(const Quat& a, const Quat& b) {
    using F = Fenced<float>;
    return ((F(a.v[3]) * b.v[3] + F(a.v[0]) * b.v[0]) + (F(a.v[1]) * b.v[1] + F(a.v[2]) * b.v[2])).value;
}

}  // namespace detail

// (a.w·b.w + a.x·b.x) + (a.y·b.y + a.z·b.z), products fenced and the NaN step
// on the sum (see detail::Fenced).
constexpr float Dot(const Quat& a, const Quat& b) { return detail::CanonicalNan(detail::DotUnchecked(a, b)); }

// The Hamilton product a × b: the rotation b followed by a. Each component
// sums its four products left to right, starting with the one by a.w:
//   x = ((aw·bx + ax·bw) + ay·bz) - az·by, and y, z alike,
//   w = ((aw·bw - ax·bx) - ay·by) - az·bz.
// One lane kernel computes all four.
[[gnu::always_inline]] constexpr Quat operator*(const Quat& a, const Quat& b) {
    if (!std::is_constant_evaluated()) {
        Quat product;
        detail::arch::QuatProduct(a.v, b.v, product.v);
        return product;
    }
    using F = detail::Fenced<float>;
    const F ax = a.v[0], ay = a.v[1], az = a.v[2], aw = a.v[3];
    const F bx = b.v[0], by = b.v[1], bz = b.v[2], bw = b.v[3];
    const auto f = [](F x) { return detail::CanonicalNan(x.value); };
    return Quat(f(aw * bw - ax * bx - ay * by - az * bz), f(aw * bx + ax * bw + ay * bz - az * by),
                f(aw * by + ay * bw + az * bx - ax * bz), f(aw * bz + az * bw + ax * by - ay * bx));
}

// The square root of Dot(q, q).
inline float Length(const Quat& q) {
    return detail::CanonicalNan(detail::arch::Sqrt(detail::DotUnchecked(q, q)));
}

// Every component negated: the same rotation.
constexpr Quat operator-(const Quat& q) { return Quat(-q.v[3], -q.v[0], -q.v[1], -q.v[2]); }

// (x, y, z) negated: the inverse rotation of a unit quaternion.
constexpr Quat Conjugate(const Quat& q) { return Quat(q.v[3], -q.v[0], -q.v[1], -q.v[2]); }

// Conjugate(q) with each component divided by Dot(q, q); the zero quaternion gives NaN.
constexpr Quat Inverse(const Quat& q) {
    using detail::Quotient;
    const float d = detail::DotUnchecked(q, q);  // each quotient makes the one NaN
    const Quat c = Conjugate(q);
    return Quat(Quotient(c.v[3], d), Quotient(c.v[0], d), Quotient(c.v[1], d), Quotient(c.v[2], d));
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
    const double half = static_cast<double>(angle) * 0.5;  // exact
    const SinCosResult<double> sin_cos = SinCos(half);
    const Vector<double, 3> a = Normalize(detail::Widened(axis)) * sin_cos.sin;
    // The cosine of a NaN angle is that NaN, payload and all: narrowed, it needs the NaN step.
    return Quat(detail::CanonicalNan(static_cast<float>(sin_cos.cos)), static_cast<float>(a.v[0]),
                static_cast<float>(a.v[1]), static_cast<float>(a.v[2]));
}

// v rotated by the unit quaternion q: v + ((u × v)·w + u × (u × v))·2 with u the
// vector part (x, y, z) of q; the NaN step once per component, at the end.
// One lane kernel computes all three.
[[gnu::always_inline]] constexpr Vector<float, 3> operator*(const Quat& q, Vector<float, 3> v) {
    if (!std::is_constant_evaluated()) {
        Vector<float, 3> rotated;
        detail::arch::QuatRotate(q.v, v.v, rotated.v);
        return rotated;
    }
    using F = detail::Fenced<float>;
    const Vector<float, 3> u(q.v[0], q.v[1], q.v[2]);
    const Vector<float, 3> uv = detail::CrossUnchecked(u, v);
    const Vector<float, 3> uuv = detail::CrossUnchecked(u, uv);
    Vector<float, 3> result;
    for (u32 i = 0; i < 3; ++i) {
        result.v[i] = detail::CanonicalNan(F(v.v[i]) + (F(uv.v[i]) * q.v[3] + uuv.v[i]) * 2.0f);
    }
    return result;
}

// The rotation matrix of the unit quaternion q, element by element
//   1 - 2(yy + zz), 2(xy + wz), 2(xz - wy)   (column 0)
//   2(xy - wz), 1 - 2(xx + zz), 2(yz + wx)   (column 1)
//   2(xz + wy), 2(yz - wx), 1 - 2(xx + yy)   (column 2)
// with every product fenced and the NaN step once per element; a lane kernel
// computes and writes it column by column.
[[gnu::always_inline]] constexpr Matrix<float, 4> QuatToMat4(const Quat& q) {
    if (!std::is_constant_evaluated()) {
        Matrix<float, 4> m;
        detail::arch::QuatToMat4(q.v, m.v);
        return m;
    }
    using S = detail::Fenced<float>;
    const S x = q.v[0], y = q.v[1], z = q.v[2], w = q.v[3];
    const S xx = x * x, yy = y * y, zz = z * z;
    const S xz = x * z, xy = x * y, yz = y * z;
    const S wx = w * x, wy = w * y, wz = w * z;
    const S one = 1.0f, two = 2.0f;
    Matrix<float, 4> m;
    m.v[0] = detail::CanonicalNan(one - two * (yy + zz));
    m.v[1] = detail::CanonicalNan(two * (xy + wz));
    m.v[2] = detail::CanonicalNan(two * (xz - wy));
    m.v[4] = detail::CanonicalNan(two * (xy - wz));
    m.v[5] = detail::CanonicalNan(one - two * (xx + zz));
    m.v[6] = detail::CanonicalNan(two * (yz + wx));
    m.v[8] = detail::CanonicalNan(two * (xz + wy));
    m.v[9] = detail::CanonicalNan(two * (yz - wx));
    m.v[10] = detail::CanonicalNan(one - two * (xx + yy));
    m.v[15] = 1.0f;
    return m;
}

// The unit quaternion of the rotation in the upper-left 3×3 part of m (which
// must be a rotation), from the largest of 4w², 4x², 4y² and 4z² for accuracy;
// its w is never negative when the rotation's w is the largest component. The
// NaN step once per component: the comparisons choose the same way whatever NaN
// they meet.
inline Quat QuatFromMat4(const Matrix<float, 4>& m) {
    using S = detail::Fenced<float>;
    const S m00 = m.v[0], m01 = m.v[1], m02 = m.v[2];
    const S m10 = m.v[4], m11 = m.v[5], m12 = m.v[6];
    const S m20 = m.v[8], m21 = m.v[9], m22 = m.v[10];
    const float four_w = (m00 + m11 + m22).value;
    const float four_x = (m00 - m11 - m22).value;
    const float four_y = (m11 - m00 - m22).value;
    const float four_z = (m22 - m00 - m11).value;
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
    const S unchecked_value = S(detail::arch::Sqrt((S(four_biggest) + 1.0f).value)) * 0.5f;
    const S mult = S(0.25f) / unchecked_value;
    const float value = detail::CanonicalNan(unchecked_value);
    const auto f = [](S x) { return detail::CanonicalNan(x.value); };
    switch (biggest) {
        case 0:
            return Quat(value, f((m12 - m21) * mult), f((m20 - m02) * mult), f((m01 - m10) * mult));
        case 1:
            return Quat(f((m12 - m21) * mult), value, f((m01 + m10) * mult), f((m20 + m02) * mult));
        case 2:
            return Quat(f((m20 - m02) * mult), f((m01 + m10) * mult), value, f((m12 + m21) * mult));
        default:
            return Quat(f((m01 - m10) * mult), f((m20 + m02) * mult), f((m12 + m21) * mult), value);
    }
}

namespace detail {

// a·wa + b·wb per component.
constexpr Quat Weighted(const Quat& a, float wa, const Quat& b, float wb) {
    const auto weighted = [wa, wb](float x, float y) {
        return CanonicalNan(Fenced<float>(x) * wa + Fenced<float>(y) * wb);
    };
    return Quat(weighted(a.v[3], b.v[3]), weighted(a.v[0], b.v[0]), weighted(a.v[1], b.v[1]),
                weighted(a.v[2], b.v[2]));
}

// b, or -b when that is closer to a (the shorter way round), and the cosine of
// the angle between a and the chosen quaternion.
constexpr Quat NearerSign(const Quat& a, const Quat& b, float* cosine) {
    const float d = Dot(a, b);
    *cosine = d < 0.0f ? -d : d;
    return d < 0.0f ? -b : b;
}

// Nlerp of a and the already sign-corrected b.
inline Quat NormalizedMix(const Quat& a, const Quat& b, float t) {
    return Normalize(Weighted(a, Minus(1.0f, t), b, t));
}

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
// because t·θ is at most a quarter turn. The NaN step is Weighted's, once per
// component: Acos and SinCos, like the arithmetic, give a NaN for a NaN.
inline Quat SlerpFromNearerEnd(const Quat& from, const Quat& to, float cosine, float t) {
    using S = Fenced<float>;
    const float angle = Acos(cosine);
    const float sine = arch::Sqrt(((S(1.0f) - cosine) * (S(1.0f) + cosine)).value);
    const SinCosResult<float> sin_cos = SinCos(FencedProduct(t, angle));
    const S to_weight = S(sin_cos.sin) / sine;
    const S from_weight = S(sin_cos.cos) - S(cosine) * to_weight;
    return Weighted(from, from_weight.value, to, to_weight.value);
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
    return detail::SlerpFromNearerEnd(nearer, a, cosine, detail::Minus(1.0f, t));
}

}  // namespace quor
