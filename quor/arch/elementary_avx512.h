// quor/arch/elementary_avx512.h - the span kernels of the float elementary
// functions in AVX-512: sixteen floats a block, as two vectors of eight
// doubles, the table rows gathered (not installed; only
// quor/elementary_spans.cpp includes it, and calls them only where the
// processor has AVX-512 F, DQ, BW and VL). The lane primitives are here; the
// arithmetic and the loops are quor/internal/elementary_steps.h and
// elementary_span_loops.h, the same for every lane set. Everything below the
// includes is compiled for AVX-512, whose separate multiplies and additions are
// the same IEEE operations as SSE2's (no step is fused).
#pragma once

#include <immintrin.h>

#include "quor/elementary.h"
#include "quor/internal/elementary_fast.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")
#endif

namespace quor::detail::elementary_avx512 {

// Eight doubles; the operators are the single IEEE instructions.
struct D {
    __m512d v;
    D(__m512d value) : v(value) {}
    D(double value) : v(_mm512_set1_pd(value)) {}
    D() = default;
};
inline D operator+(D a, D b) { return _mm512_add_pd(a.v, b.v); }
inline D operator-(D a, D b) { return _mm512_sub_pd(a.v, b.v); }
inline D operator*(D a, D b) { return _mm512_mul_pd(a.v, b.v); }
inline D operator/(D a, D b) { return _mm512_div_pd(a.v, b.v); }

using M = __mmask8;
using Floats = __m512;
constexpr u64 FLOATS = 16;

inline Floats LoadFloats(const float* p) { return _mm512_loadu_ps(p); }
inline void StoreFloats(float* p, Floats v) { _mm512_storeu_ps(p, v); }
inline D LowHalf(Floats v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
inline D HighHalf(Floats v) { return _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)); }
inline Floats Narrow(D lo, D hi) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo.v)), _mm512_cvtpd_ps(hi.v), 1);
}

inline __m512i Magnitudes(Floats v) {
    return _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff));
}

inline u32 ModerateLanes(Floats v) {
    const __m512i offset = _mm512_sub_epi32(Magnitudes(v), _mm512_set1_epi32(elementary::FAST_LOW_BITS));
    return _mm512_cmplt_epu32_mask(offset, _mm512_set1_epi32(elementary::FAST_BITS_RANGE));
}

inline u32 UnitLanes(Floats v) { return _mm512_cmple_epu32_mask(Magnitudes(v), _mm512_set1_epi32(0x3f800000)); }

inline u32 UndecidedLanes(D y, u64 places) {
    const __m512i below = _mm512_and_si512(
        _mm512_add_epi64(_mm512_castpd_si512(y.v),
                         _mm512_set1_epi64(static_cast<long long>(places - elementary::FLOAT_MIDPOINT))),
        _mm512_set1_epi64(elementary::BELOW_FLOAT_PLACE));
    return _mm512_cmple_epu64_mask(below, _mm512_set1_epi64(static_cast<long long>(2 * places)));
}

// The rows at j = 16q + i from the first quarter's row i: sin(j*pi/32) is
// sin_i, cos_i, -sin_i, -cos_i for q = 0..3 and cos(j*pi/32) is cos_i, -sin_i,
// -cos_i, sin_i (the table's rows are these, correctly rounded). Faster than
// two gathers from the whole table. A permutation over two registers picks one
// of their sixteen entries per lane, by the low four bits of j.
inline void TableRows(D t, D* sin_j, D* cos_j) {
    const auto& table = elementary::FAST_SINCOS_TABLE;
    const __m512i j = _mm512_castpd_si512(t.v);
    const __m512d sin_i = _mm512_permutex2var_pd(_mm512_loadu_pd(&table[0][0]), j, _mm512_loadu_pd(&table[0][8]));
    const __m512d cos_i = _mm512_permutex2var_pd(_mm512_loadu_pd(&table[1][0]), j, _mm512_loadu_pd(&table[1][8]));
    const __mmask8 odd_quadrant = _mm512_test_epi64_mask(j, _mm512_set1_epi64(16));
    const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000));
    // Bit 5 of j (q = 2, 3) negates the sine, bit 4 xor bit 5 (q = 1, 2) the cosine.
    const __m512i sin_sign = _mm512_and_si512(_mm512_slli_epi64(j, 58), sign);
    const __m512i cos_sign = _mm512_and_si512(_mm512_xor_si512(_mm512_slli_epi64(j, 58), _mm512_slli_epi64(j, 59)), sign);
    *sin_j = _mm512_xor_pd(_mm512_mask_blend_pd(odd_quadrant, sin_i, cos_i), _mm512_castsi512_pd(sin_sign));
    *cos_j = _mm512_xor_pd(_mm512_mask_blend_pd(odd_quadrant, cos_i, sin_i), _mm512_castsi512_pd(cos_sign));
}

inline D Sqrt(D x) { return _mm512_sqrt_pd(x.v); }
inline D Abs(D x) { return _mm512_abs_pd(x.v); }
inline M AtMostHalf(D a) { return _mm512_cmp_pd_mask(a.v, _mm512_set1_pd(0.5), _CMP_LE_OQ); }
inline M IsNegative(D x) { return _mm512_movepi64_mask(_mm512_castpd_si512(x.v)); }
inline D Select(M m, D a, D b) { return _mm512_mask_blend_pd(m, b.v, a.v); }
inline D CopySign(D magnitude, D sign) {
    return _mm512_or_pd(magnitude.v, _mm512_and_pd(sign.v, _mm512_set1_pd(-0.0)));
}

#include "quor/internal/elementary_steps.h"
#include "quor/internal/elementary_span_loops.h"

}  // namespace quor::detail::elementary_avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
