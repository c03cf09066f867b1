// quor/arch/elementary_neon.h - the span kernels of the float elementary
// functions in NEON: four floats a block, as two vectors of two doubles (not
// installed; only quor/elementary_spans.cpp includes it). The lane primitives
// are here; the arithmetic, the lanes and the loops are
// quor/internal/elementary_steps.h, elementary_table_lanes.h and
// elementary_span_loops.h, shared with the other lane set without FMA. The
// library builds with -ffp-contract=off, so no multiply and add become one
// fused instruction.
#pragma once

#include <arm_neon.h>

#include "quor/elementary.h"
#include "quor/internal/elementary_fast.h"

namespace quor::detail::elementary_neon {

// Two doubles; the operators are the single IEEE instructions.
struct D {
    float64x2_t v;
    D(float64x2_t value) : v(value) {}
    D(double value) : v(vdupq_n_f64(value)) {}
    D() = default;
};
inline D operator+(D a, D b) { return vaddq_f64(a.v, b.v); }
inline D operator-(D a, D b) { return vsubq_f64(a.v, b.v); }
inline D operator*(D a, D b) { return vmulq_f64(a.v, b.v); }
inline D operator/(D a, D b) { return vdivq_f64(a.v, b.v); }

using M = uint64x2_t;  // all ones where true
using Floats = float32x4_t;
constexpr u64 FLOATS = 4;

inline Floats LoadFloats(const float* p) { return vld1q_f32(p); }
inline void StoreFloats(float* p, Floats v) { vst1q_f32(p, v); }
inline D LoadLowHalf(const float* p) { return vcvt_f64_f32(vld1_f32(p)); }
inline D LoadHighHalf(const float* p) { return vcvt_f64_f32(vld1_f32(p + 2)); }
inline void StoreNarrowed(float* p, D lo, D hi) { StoreFloats(p, vcvt_high_f32_f64(vcvt_f32_f64(lo.v), hi.v)); }

// Bit i set where lane i of a 32-bit mask is all ones.
inline u32 LaneBits(uint32x4_t mask) {
    const uint32x4_t weights = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(mask, weights));
}

inline uint32x4_t Magnitudes(Floats v) { return vandq_u32(vreinterpretq_u32_f32(v), vdupq_n_u32(0x7fffffff)); }

inline u32 ModerateLanes(Floats v) {
    const uint32x4_t offset = vsubq_u32(Magnitudes(v), vdupq_n_u32(elementary::FAST_LOW_BITS));
    return LaneBits(vcltq_u32(offset, vdupq_n_u32(elementary::FAST_BITS_RANGE)));
}

inline u32 UnitLanes(Floats v) { return LaneBits(vcleq_u32(Magnitudes(v), vdupq_n_u32(0x3f800000))); }

inline u32 UndecidedLanes(D y, u64 places) {
    const uint64x2_t below = vandq_u64(vaddq_u64(vreinterpretq_u64_f64(y.v), vdupq_n_u64(places - elementary::FLOAT_MIDPOINT)),
                                       vdupq_n_u64(elementary::BELOW_FLOAT_PLACE));
    const uint64x2_t undecided = vcleq_u64(below, vdupq_n_u64(2 * places));
    return static_cast<u32>((vgetq_lane_u64(undecided, 0) & 1) | (vgetq_lane_u64(undecided, 1) & 2));
}

inline void TableRows(D t, D* sin_j, D* cos_j) {
    const uint64x2_t bits = vreinterpretq_u64_f64(t.v);
    const u64 j0 = vgetq_lane_u64(bits, 0) & 63, j1 = vgetq_lane_u64(bits, 1) & 63;
    const auto& table = elementary::FAST_SINCOS_TABLE;
    *sin_j = vld1q_lane_f64(&table[0][j1], vld1q_dup_f64(&table[0][j0]), 1);
    *cos_j = vld1q_lane_f64(&table[1][j1], vld1q_dup_f64(&table[1][j0]), 1);
}

inline D Sqrt(D x) { return vsqrtq_f64(x.v); }
inline D Abs(D x) { return vabsq_f64(x.v); }
inline M AtMostHalf(D a) { return vcleq_f64(a.v, vdupq_n_f64(0.5)); }
inline M IsNegative(D x) { return vcltzq_s64(vreinterpretq_s64_f64(x.v)); }
inline D Select(M m, D a, D b) { return vbslq_f64(m, a.v, b.v); }
inline D CopySign(D magnitude, D sign) {
    const uint64x2_t sign_bit = vdupq_n_u64(0x8000000000000000);
    return vreinterpretq_f64_u64(
        vorrq_u64(vreinterpretq_u64_f64(magnitude.v), vandq_u64(vreinterpretq_u64_f64(sign.v), sign_bit)));
}

#include "quor/internal/elementary_steps.h"
#include "quor/internal/elementary_table_lanes.h"
#include "quor/internal/elementary_span_loops.h"

}  // namespace quor::detail::elementary_neon
