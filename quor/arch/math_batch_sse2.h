// quor/arch/math_batch_sse2.h - the moves of the SSE2 batch kernels: four
// vectors of three or four floats between their records and the registers that
// hold one component each (quor/arch/math_batch.h has the formulas and the
// generic moves, which GCC compiles poorly for four lanes).
#pragma once

#include <emmintrin.h>

#include "quor/arch/math_batch.h"
#include "quor/arch/sse2.h"
#include "quor/base.h"

namespace quor::detail::batch {

[[gnu::always_inline]] inline __m128 Register(const Lanes<4>& x) { return (__m128)x.v; }
[[gnu::always_inline]] inline Lanes<4> FromRegister(__m128 x) { return {(Lanes<4>::Floats)x}; }

// Four records of three floats (x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3) as their
// x, y and z.
template <>
[[gnu::always_inline]] inline Vec3Lanes<4> LoadVec3s<4>(const float* p) {
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8);
    const __m128 x23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));  // x2 x2 x3 x3
    const __m128 y01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));  // y0 y0 y1 y1
    const __m128 y23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));  // y2 y2 y3 y3
    const __m128 z01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));  // z0 z0 z1 z1
    const __m128 z23 = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));  // z2 z2 z3 z3
    return {FromRegister(_mm_shuffle_ps(a, x23, _MM_SHUFFLE(2, 0, 3, 0))),
            FromRegister(_mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0))),
            FromRegister(_mm_shuffle_ps(z01, z23, _MM_SHUFFLE(2, 0, 2, 0)))};
}

template <>
[[gnu::always_inline]] inline void StoreVec3s<4>(const Vec3Lanes<4>& v, float* p) {
    const __m128 x = Register(v.x), y = Register(v.y), z = Register(v.z);
    const __m128 xy01 = _mm_unpacklo_ps(x, y);                           // x0 y0 x1 y1
    const __m128 xy23 = _mm_unpackhi_ps(x, y);                           // x2 y2 x3 y3
    const __m128 zx01 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));     // z0 z0 x1 x1
    const __m128 yz1 = _mm_shuffle_ps(xy01, z, _MM_SHUFFLE(1, 1, 3, 3));   // y1 y1 z1 z1
    const __m128 zx23 = _mm_shuffle_ps(z, xy23, _MM_SHUFFLE(2, 2, 2, 2));  // z2 z2 x3 x3
    const __m128 yz3 = _mm_shuffle_ps(xy23, z, _MM_SHUFFLE(3, 3, 3, 3));   // y3 y3 z3 z3
    _mm_storeu_ps(p, _mm_shuffle_ps(xy01, zx01, _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(p + 4, _mm_shuffle_ps(yz1, xy23, _MM_SHUFFLE(1, 0, 2, 0)));
    _mm_storeu_ps(p + 8, _mm_shuffle_ps(zx23, yz3, _MM_SHUFFLE(2, 0, 2, 0)));
}

// Four records of four floats as their four components: a 4×4 transpose.
template <>
[[gnu::always_inline]] inline Vec4Lanes<4> LoadVec4s<4>(const float* p) {
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8), d = _mm_loadu_ps(p + 12);
    const __m128 ab_lo = _mm_unpacklo_ps(a, b), ab_hi = _mm_unpackhi_ps(a, b);  // x0 x1 y0 y1 | z0 z1 w0 w1
    const __m128 cd_lo = _mm_unpacklo_ps(c, d), cd_hi = _mm_unpackhi_ps(c, d);
    return {FromRegister(_mm_movelh_ps(ab_lo, cd_lo)), FromRegister(_mm_movehl_ps(cd_lo, ab_lo)),
            FromRegister(_mm_movelh_ps(ab_hi, cd_hi)), FromRegister(_mm_movehl_ps(cd_hi, ab_hi))};
}

template <>
[[gnu::always_inline]] inline void StoreVec4s<4>(const Vec4Lanes<4>& v, float* p) {
    const __m128 x = Register(v.x), y = Register(v.y), z = Register(v.z), w = Register(v.w);
    const __m128 xy_lo = _mm_unpacklo_ps(x, y), xy_hi = _mm_unpackhi_ps(x, y);  // x0 y0 x1 y1 | x2 y2 x3 y3
    const __m128 zw_lo = _mm_unpacklo_ps(z, w), zw_hi = _mm_unpackhi_ps(z, w);
    _mm_storeu_ps(p, _mm_movelh_ps(xy_lo, zw_lo));
    _mm_storeu_ps(p + 4, _mm_movehl_ps(zw_lo, xy_lo));
    _mm_storeu_ps(p + 8, _mm_movelh_ps(xy_hi, zw_hi));
    _mm_storeu_ps(p + 12, _mm_movehl_ps(zw_hi, xy_hi));
}

// The NaN step of the per-element kernels: one compare and a test of its
// mask, the select only where a lane is NaN (SSE2 has no blend, and its three
// operations cost more than the test).
template <>
[[gnu::always_inline]] inline Lanes<4> CanonicalNans<4>(const Lanes<4>& x) {
    return FromRegister(sse2::CanonicalNans(Register(x)));
}

// True when every lane is a positive normal float.
template <>
[[gnu::always_inline]] inline bool ArePositiveNormal<4>(const Lanes<4>& x) {
    const __m128i shifted = _mm_sub_epi32(_mm_castps_si128(Register(x)), _mm_set1_epi32(0x00800000));
    // Unsigned below 0x7F000000: signed, after flipping the sign bits of both sides.
    const __m128i flipped = _mm_xor_si128(shifted, _mm_set1_epi32(static_cast<int>(0x80000000u)));
    const __m128i inside = _mm_cmplt_epi32(flipped, _mm_set1_epi32(static_cast<int>(0x7F000000u ^ 0x80000000u)));
    return _mm_movemask_ps(_mm_castsi128_ps(inside)) == 0xF;
}

template <>
[[gnu::always_inline]] inline Lanes<4> Sqrt<4>(const Lanes<4>& x) {
    return FromRegister(_mm_sqrt_ps(Register(x)));
}

}  // namespace quor::detail::batch
