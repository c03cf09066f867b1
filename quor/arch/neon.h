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
#include <span>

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

// out[i] = a[i] + t·(b[i] - a[i]) for four floats, as the portable Mix4: one
// 4-lane subtraction, two 2-lane double multiplications rounded to float (and
// fenced, as there), one 4-lane addition and the NaN step.
inline void Mix4(const float* a, const float* b, double t, float* out) {
    const float32x4_t lanes_a = vld1q_f32(a);
    const float32x4_t difference = vsubq_f32(vld1q_f32(b), lanes_a);
    const float64x2_t s = vdupq_n_f64(t);
    const float32x2_t low = vcvt_f32_f64(vmulq_f64(vcvt_f64_f32(vget_low_f32(difference)), s));
    const float32x4_t scaled = vcvt_high_f32_f64(low, vmulq_f64(vcvt_high_f64_f32(difference), s));
    vst1q_f32(out, CanonicalNans(vaddq_f32(lanes_a, Kept(scaled))));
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

// The three floats at `p` replaced by x, y, z of m × (p, last).
inline void TransformPoint(float* p, const float* m, float last) {
    const float v[4] = {p[0], p[1], p[2], last};
    float product[4];
    vst1q_f32(product, Mat4MulLanes(m, vld1q_f32(v)));
    std::memcpy(p, product, 3 * sizeof(float));
}

// TransformPoint of every point (a record whose `v` holds its three floats).
template <typename Point>
inline void TransformPoints(std::span<Point> points, const float* m, float last) {
    for (Point& point : points) TransformPoint(point.v, m, last);
}

}  // namespace quor::detail::neon
