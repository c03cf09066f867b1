// quor/arch/neon.h - the NEON kernels (every aarch64 processor has NEON) where
// they clearly beat plain code: byte copies in 16-byte moves and the 4-lane
// float kernels of the math module (sums, differences, scaling, the divisions
// of Normalize, the 4×4 matrix product and point transform). The other jobs
// take the portable kernels under the same names. Each gives the same bytes
// and the same floats, bit for bit, as its portable twin in
// quor/arch/portable.h.
#pragma once

#include <arm_neon.h>

#include <cstring>

#include "quor/arch/portable.h"
#include "quor/base.h"
#include "quor/scalar.h"

namespace quor::detail::neon {

// ---------------------------------------------------------------------------
// Bytes

// Copies `length` bytes; the ranges do not overlap. 64-byte blocks as four
// 16-byte moves (all loads before the stores), then 16-byte moves, then the
// last 0 to 15 bytes as the portable copy does them.
inline void CopyBytes(u8* dst, const u8* src, u64 length) {
    u64 i = 0;
    for (; length - i >= 64; i += 64) {
        const uint8x16_t a = vld1q_u8(src + i), b = vld1q_u8(src + i + 16);
        const uint8x16_t c = vld1q_u8(src + i + 32), d = vld1q_u8(src + i + 48);
        vst1q_u8(dst + i, a);
        vst1q_u8(dst + i + 16, b);
        vst1q_u8(dst + i + 32, c);
        vst1q_u8(dst + i + 48, d);
    }
    for (; length - i >= 16; i += 16) vst1q_u8(dst + i, vld1q_u8(src + i));
    portable::CopyBytes(dst + i, src + i, length - i);
}

using portable::ClearRecord;
using portable::ReadShortBytes;
using portable::ShortBytes;
using portable::WriteShortBytes;
using portable::ZeroBytes16;

// ---------------------------------------------------------------------------
// Float lanes

using portable::Fence;
using portable::InverseInDouble;
using portable::InverseOfDoubles;
using portable::InverseSqrtPair;
using portable::KeepRounded;
using portable::NarrowFour;
using portable::NarrowFourNumbers;
using portable::Sqrt;
using portable::SquaredLengthInDouble;

// Four lanes materialised as computed: the operation producing them cannot be
// fused with the next one (GCC turns a multiply feeding an add into a fused
// multiply-add even for intrinsics). Emits no code.
inline float32x4_t Kept(float32x4_t x) {
    asm("" : "+w"(x));
    return x;
}

// The four lanes with every NaN replaced by the one NaN (FLOAT_NAN_BITS).
inline float32x4_t CanonicalNans(float32x4_t x) {
    const uint32x4_t is_number = vceqq_f32(x, x);
    return vbslq_f32(is_number, x, vreinterpretq_f32_u32(vdupq_n_u32(FLOAT_NAN_BITS)));
}

// out[i] = a[i] + b[i] for four floats.
inline void Add4(const float* a, const float* b, float* out) {
    vst1q_f32(out, CanonicalNans(vaddq_f32(vld1q_f32(a), vld1q_f32(b))));
}

// out[i] = a[i] - b[i] for four floats.
inline void Sub4(const float* a, const float* b, float* out) {
    vst1q_f32(out, CanonicalNans(vsubq_f32(vld1q_f32(a), vld1q_f32(b))));
}

// out[i] = x[i] × scale for four floats: two 2-lane double multiplications,
// each lane rounded once back to float.
inline void ScaleInDouble4(double scale, const float* x, float* out) {
    const float32x4_t f = vld1q_f32(x);
    const float64x2_t s = vdupq_n_f64(scale);
    const float32x2_t low = vcvt_f32_f64(vmulq_f64(vcvt_f64_f32(vget_low_f32(f)), s));
    const float32x4_t both = vcvt_high_f32_f64(low, vmulq_f64(vcvt_high_f64_f32(f), s));
    vst1q_f32(out, CanonicalNans(both));
}

// The N (2 to 4) floats at `x` in the low lanes, the others zero, and back:
// whole 8-byte and 4-byte moves, nothing read or written past the N floats.
template <u32 N>
[[gnu::always_inline]] inline float32x4_t LoadLanes(const float* x) {
    if constexpr (N == 4) {
        return vld1q_f32(x);
    } else if constexpr (N == 3) {
        return vcombine_f32(vld1_f32(x), vld1_lane_f32(x + 2, vdup_n_f32(0.0f), 0));
    } else {
        return vcombine_f32(vld1_f32(x), vdup_n_f32(0.0f));
    }
}

template <u32 N>
[[gnu::always_inline]] inline void StoreLanes(float32x4_t lanes, float* x) {
    if constexpr (N == 4) {
        vst1q_f32(x, lanes);
    } else {
        vst1_f32(x, vget_low_f32(lanes));
        if constexpr (N == 3) vst1q_lane_f32(x + 2, lanes, 2);
    }
}

// The lanes of `x` in the order I0, I1, I2, I3.
template <int I0, int I1, int I2, int I3>
[[gnu::always_inline]] inline float32x4_t Swizzle(float32x4_t x) {
    return __builtin_shufflevector(x, x, I0, I1, I2, I3);
}

// a × b per lane, kept from fusing with what follows.
[[gnu::always_inline]] inline float32x4_t RoundedProduct(float32x4_t a, float32x4_t b) { return Kept(vmulq_f32(a, b)); }

// `x` with the sign of lane 3 flipped (exact).
[[gnu::always_inline]] inline float32x4_t NegatedW(float32x4_t x) {
    const uint32x4_t sign = {0, 0, 0, 0x80000000u};
    return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(x), sign));
}

// out[i] = a[i] + t·(b[i] - a[i]) for the N floats, as the portable Mix: one
// 4-lane subtraction, two 2-lane double multiplications rounded to float (and
// fenced, as there), one 4-lane addition and the NaN step.
// When t is a float, the product is exact in double and one 4-lane float
// multiplication rounds it as the double path would (see sse2::Mix).
template <u32 N>
[[gnu::always_inline]] inline void Mix(const float* a, const float* b, double t, float* out) {
    const float32x4_t lanes_a = LoadLanes<N>(a);
    const float32x4_t difference = vsubq_f32(LoadLanes<N>(b), lanes_a);
    const float64x2_t s = vdupq_n_f64(t);
    float32x4_t scaled;
    if (IsFloat(t)) {
        scaled = vmulq_n_f32(difference, static_cast<float>(t));
    } else {
        const float32x2_t low = vcvt_f32_f64(vmulq_f64(vcvt_f64_f32(vget_low_f32(difference)), s));
        scaled = vcvt_high_f32_f64(low, vmulq_f64(vcvt_high_f64_f32(difference), s));
    }
    StoreLanes<N>(CanonicalNans(vaddq_f32(lanes_a, Kept(scaled))), out);
}

// out[i] = a[i]·(1 - t) + b[i]·t for the N floats, as the portable Lerp.
template <u32 N>
[[gnu::always_inline]] inline void Lerp(const float* a, const float* b, float t, float* out) {
    const float32x4_t weight_b = vdupq_n_f32(t);
    const float32x4_t weight_a = vsubq_f32(vdupq_n_f32(1.0f), weight_b);
    const float32x4_t sum =
        vaddq_f32(RoundedProduct(LoadLanes<N>(a), weight_a), RoundedProduct(LoadLanes<N>(b), weight_b));
    StoreLanes<N>(CanonicalNans(sum), out);
}

// Dot of the N floats at `a` and `b`, paired as the portable Dot.
template <u32 N>
[[gnu::always_inline]] inline float Dot(const float* a, const float* b) {
    const float32x4_t p = RoundedProduct(LoadLanes<N>(a), LoadLanes<N>(b));
    float sum;
    if constexpr (N == 2) sum = vgetq_lane_f32(p, 0) + vgetq_lane_f32(p, 1);
    if constexpr (N == 3) sum = (vgetq_lane_f32(p, 0) + vgetq_lane_f32(p, 1)) + vgetq_lane_f32(p, 2);
    if constexpr (N == 4) {
        const float32x2_t pairs = vpadd_f32(vget_low_f32(p), vget_high_f32(p));  // x + y, z + w
        sum = vget_lane_f32(pairs, 0) + vget_lane_f32(pairs, 1);
    }
    return CanonicalNan(sum);
}

// The cross product of the three low lanes of `a` and `b` without the NaN
// step, as sse2::CrossLanes: c = a·b.yzx - a.yzx·b, returned as c.yzx.
[[gnu::always_inline]] inline float32x4_t CrossLanes(float32x4_t a, float32x4_t b) {
    const float32x4_t c =
        vsubq_f32(RoundedProduct(a, Swizzle<1, 2, 0, 3>(b)), RoundedProduct(Swizzle<1, 2, 0, 3>(a), b));
    return Swizzle<1, 2, 0, 3>(c);
}

// out = the cross product of the three floats at `a` and `b`, as the portable Cross.
[[gnu::always_inline]] inline void Cross(const float* a, const float* b, float* out) {
    StoreLanes<3>(CanonicalNans(CrossLanes(LoadLanes<3>(a), LoadLanes<3>(b))), out);
}

// The Hamilton product of the quaternions at `a` and `b` into `out`, as
// sse2::QuatProduct (the portable one's products and sums, lane by lane).
[[gnu::always_inline]] inline void QuatProduct(const float* a, const float* b, float* out) {
    const float32x4_t qa = vld1q_f32(a), qb = vld1q_f32(b);
    const float32x4_t p0 = RoundedProduct(vdupq_laneq_f32(qa, 3), qb);
    const float32x4_t p1 = RoundedProduct(NegatedW(Swizzle<0, 1, 2, 0>(qa)), Swizzle<3, 3, 3, 0>(qb));
    const float32x4_t p2 = RoundedProduct(NegatedW(Swizzle<1, 2, 0, 1>(qa)), Swizzle<2, 0, 1, 1>(qb));
    const float32x4_t p3 = RoundedProduct(Swizzle<2, 0, 1, 2>(qa), Swizzle<1, 2, 0, 2>(qb));
    vst1q_f32(out, CanonicalNans(vsubq_f32(Kept(vaddq_f32(Kept(vaddq_f32(p0, p1)), p2)), p3)));
}

// The three floats at `v` rotated by the quaternion at `q` into `out`, as the
// portable QuatRotate.
[[gnu::always_inline]] inline void QuatRotate(const float* q, const float* v, float* out) {
    const float32x4_t lanes_q = vld1q_f32(q), lanes_v = LoadLanes<3>(v);
    const float32x4_t uv = CrossLanes(lanes_q, lanes_v);
    const float32x4_t uuv = CrossLanes(lanes_q, uv);
    const float32x4_t sum = Kept(vaddq_f32(RoundedProduct(uv, vdupq_laneq_f32(lanes_q, 3)), uuv));
    StoreLanes<3>(CanonicalNans(vaddq_f32(lanes_v, RoundedProduct(sum, vdupq_n_f32(2.0f)))), out);
}

// The rotation matrix of the quaternion at `q` into the 16 floats at `m`, as
// sse2::QuatToMat4: per column c, offset + scale·(p + q) with the terms p and q
// of the portable QuatToMat4's elements.
[[gnu::always_inline]] inline void QuatToMat4(const float* q, float* m) {
    const float32x4_t lanes = vld1q_f32(q);
    const float32x4_t squares = RoundedProduct(lanes, lanes);                     // xx, yy, zz, ww
    const float32x4_t mixed = RoundedProduct(lanes, Swizzle<1, 2, 0, 3>(lanes));  // xy, yz, zx, ww
    const float32x4_t with_w = RoundedProduct(vdupq_laneq_f32(lanes, 3), lanes);  // wx, wy, wz, ww
    const auto column = [](float32x4_t first, float32x4_t second, float32x4_t scale, float32x4_t offset) {
        const float32x4_t element = CanonicalNans(vaddq_f32(offset, RoundedProduct(scale, vaddq_f32(first, second))));
        return vsetq_lane_f32(0.0f, element, 3);
    };
    const float32x4_t negate_z = vreinterpretq_f32_u32(uint32x4_t{0, 0, 0x80000000u, 0});
    const float32x4_t negate_x = vreinterpretq_f32_u32(uint32x4_t{0x80000000u, 0, 0, 0});
    const float32x4_t negate_y = vreinterpretq_f32_u32(uint32x4_t{0, 0x80000000u, 0, 0});
    const auto flip = [](float32x4_t x, float32x4_t signs) {
        return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(x), vreinterpretq_u32_f32(signs)));
    };
    // yy + zz, xy + wz, xz - wy
    vst1q_f32(m, column(__builtin_shufflevector(squares, mixed, 1, 4, 6, 6),
                        flip(__builtin_shufflevector(squares, with_w, 2, 6, 5, 5), negate_z),
                        float32x4_t{-2.0f, 2.0f, 2.0f, 0.0f}, float32x4_t{1.0f, -0.0f, -0.0f, 0.0f}));
    // xy - wz, xx + zz, yz + wx
    vst1q_f32(m + 4, column(__builtin_shufflevector(mixed, squares, 0, 4, 1, 1),
                            flip(__builtin_shufflevector(with_w, squares, 2, 6, 0, 0), negate_x),
                            float32x4_t{2.0f, -2.0f, 2.0f, 0.0f}, float32x4_t{-0.0f, 1.0f, -0.0f, 0.0f}));
    // xz + wy, yz - wx, xx + yy
    vst1q_f32(m + 8, column(__builtin_shufflevector(mixed, squares, 2, 1, 4, 4),
                            flip(__builtin_shufflevector(with_w, squares, 1, 0, 5, 5), negate_y),
                            float32x4_t{2.0f, 2.0f, -2.0f, 0.0f}, float32x4_t{-0.0f, -0.0f, 1.0f, 0.0f}));
    vst1q_f32(m + 12, float32x4_t{0.0f, 0.0f, 0.0f, 1.0f});
}

// portable::NormalizeLanes with one 4-lane division of the N components (and
// zeros); as there, no lane can become NaN, so none is checked.
template <u32 N>
inline bool NormalizeLanes(const float* x, float* out) {
    const float d = static_cast<float>(SquaredLengthInDouble<N>(x));
    if (!IsPositiveNormal(d)) return false;
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(lanes, x, N * sizeof(float));
    float quotient[4];
    vst1q_f32(quotient, vdivq_f32(vld1q_f32(lanes), vdupq_n_f32(Sqrt(d))));
    std::memcpy(out, quotient, N * sizeof(float));
    return true;
}

// The product of the matrix at `m` and the four lanes of `x`, lane j being
// ((m[j]·x0 + m[4+j]·x1) + m[8+j]·x2) + m[12+j]·x3, every product and partial
// sum rounded to float in that order.
inline float32x4_t Mat4MulLanes(const float* m, float32x4_t x) {
    const float32x4_t p0 = Kept(vmulq_laneq_f32(vld1q_f32(m), x, 0));
    const float32x4_t p1 = Kept(vmulq_laneq_f32(vld1q_f32(m + 4), x, 1));
    const float32x4_t p2 = Kept(vmulq_laneq_f32(vld1q_f32(m + 8), x, 2));
    const float32x4_t p3 = Kept(vmulq_laneq_f32(vld1q_f32(m + 12), x, 3));
    return CanonicalNans(vaddq_f32(Kept(vaddq_f32(Kept(vaddq_f32(p0, p1)), p2)), p3));
}

// dst = m × v by Mat4MulLanes; `v` is read whole before `dst` is written.
inline void Mat4MulVec4(const float* m, const float* v, float* dst) {
    vst1q_f32(dst, Mat4MulLanes(m, vld1q_f32(v)));
}

// dst = a × b for the 4×4 matrices at `a` and `b`, column by column by
// Mat4MulLanes; every column is computed before any is stored.
[[gnu::always_inline]] inline void Mat4MulMat4(const float* a, const float* b, float* dst) {
    const float32x4_t c0 = Mat4MulLanes(a, vld1q_f32(b)), c1 = Mat4MulLanes(a, vld1q_f32(b + 4));
    const float32x4_t c2 = Mat4MulLanes(a, vld1q_f32(b + 8)), c3 = Mat4MulLanes(a, vld1q_f32(b + 12));
    vst1q_f32(dst, c0);
    vst1q_f32(dst + 4, c1);
    vst1q_f32(dst + 8, c2);
    vst1q_f32(dst + 12, c3);
}

// The three floats at `p` replaced by x, y, z of m × (p, last).
inline void TransformPoint(float* p, const float* m, float last) {
    const float v[4] = {p[0], p[1], p[2], last};
    float product[4];
    vst1q_f32(product, Mat4MulLanes(m, vld1q_f32(v)));
    std::memcpy(p, product, 3 * sizeof(float));
}

}  // namespace quor::detail::neon
