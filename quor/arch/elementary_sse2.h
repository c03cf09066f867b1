// quor/arch/elementary_sse2.h - the span kernels of the float elementary
// functions in SSE2: four floats a block, as two vectors of two doubles (not
// installed; only quor/elementary_spans.cpp includes it). The lane primitives
// are here; the arithmetic, the lanes and the loops are
// quor/internal/elementary_steps.h, elementary_table_lanes.h and
// elementary_span_loops.h, shared with the other lane set without FMA.
#pragma once

#include <emmintrin.h>

#include "quor/elementary.h"
#include "quor/internal/elementary_fast.h"

namespace quor::detail::elementary_sse2 {

// Two doubles; the operators are the single IEEE instructions.
struct D {
    __m128d v;
    D(__m128d value) : v(value) {}
    D(double value) : v(_mm_set1_pd(value)) {}
    D() = default;
};
inline D operator+(D a, D b) { return _mm_add_pd(a.v, b.v); }
inline D operator-(D a, D b) { return _mm_sub_pd(a.v, b.v); }
inline D operator*(D a, D b) { return _mm_mul_pd(a.v, b.v); }
inline D operator/(D a, D b) { return _mm_div_pd(a.v, b.v); }

using M = __m128d;  // all ones where true
using Floats = __m128;
constexpr u64 FLOATS = 4;

inline Floats LoadFloats(const float* p) { return _mm_loadu_ps(p); }
inline void StoreFloats(float* p, Floats v) { _mm_storeu_ps(p, v); }
// The loop's LoadFloats at p is the same load: the compiler keeps one.
inline D LoadLowHalf(const float* p) { return _mm_cvtps_pd(LoadFloats(p)); }
inline D LoadHighHalf(const float* p) {
    const Floats v = LoadFloats(p);
    return _mm_cvtps_pd(_mm_movehl_ps(v, v));
}
inline void StoreNarrowed(float* p, D lo, D hi) { StoreFloats(p, _mm_movelh_ps(_mm_cvtpd_ps(lo.v), _mm_cvtpd_ps(hi.v))); }

inline __m128i Magnitudes(Floats v) {
    return _mm_and_si128(_mm_castps_si128(v), _mm_set1_epi32(0x7fffffff));
}

inline u32 ModerateLanes(Floats v) {
    // Unsigned a - LOW < RANGE, as a signed comparison with the sign bits flipped.
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i offset = _mm_xor_si128(_mm_sub_epi32(Magnitudes(v), _mm_set1_epi32(elementary::FAST_LOW_BITS)), flip);
    const __m128i limit = _mm_set1_epi32(static_cast<int>(elementary::FAST_BITS_RANGE ^ 0x80000000u));
    return static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(offset, limit))));
}

inline u32 UnitLanes(Floats v) {
    const __m128i above = _mm_cmpgt_epi32(Magnitudes(v), _mm_set1_epi32(0x3f800000));
    return ~static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(above))) & 0xf;
}

inline u32 UndecidedLanes(D y, u64 places) {
    // The masked bits are below 2^29: the low 32-bit word of each lane holds them.
    const __m128i below = _mm_and_si128(
        _mm_add_epi64(_mm_castpd_si128(y.v), _mm_set1_epi64x(static_cast<long long>(places - elementary::FLOAT_MIDPOINT))),
        _mm_set1_epi64x(elementary::BELOW_FLOAT_PLACE));
    const __m128i decided = _mm_cmpgt_epi32(below, _mm_set1_epi32(static_cast<int>(2 * places)));
    const int words = _mm_movemask_ps(_mm_castsi128_ps(decided));
    return ~static_cast<u32>((words & 1) | ((words >> 1) & 2)) & 3;
}

inline void TableRows(D t, D* sin_j, D* cos_j) {
    const __m128i bits = _mm_castpd_si128(t.v);
    const u64 j0 = static_cast<u64>(_mm_cvtsi128_si64(bits)) & 63;
    const u64 j1 = static_cast<u64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(bits, bits))) & 63;
    const auto& table = elementary::FAST_SINCOS_TABLE;
    *sin_j = _mm_loadh_pd(_mm_load_sd(&table[0][j0]), &table[0][j1]);
    *cos_j = _mm_loadh_pd(_mm_load_sd(&table[1][j0]), &table[1][j1]);
}

inline D Sqrt(D x) { return _mm_sqrt_pd(x.v); }
inline D Abs(D x) { return _mm_andnot_pd(_mm_set1_pd(-0.0), x.v); }
inline M AtMostHalf(D a) { return _mm_cmple_pd(a.v, _mm_set1_pd(0.5)); }
inline M IsNegative(D x) {
    return _mm_castsi128_pd(_mm_shuffle_epi32(_mm_srai_epi32(_mm_castpd_si128(x.v), 31), 0xf5));
}
inline D Select(M m, D a, D b) { return _mm_or_pd(_mm_and_pd(m, a.v), _mm_andnot_pd(m, b.v)); }
inline D CopySign(D magnitude, D sign) {
    return _mm_or_pd(magnitude.v, _mm_and_pd(sign.v, _mm_set1_pd(-0.0)));
}

#include "quor/internal/elementary_steps.h"
#include "quor/internal/elementary_table_lanes.h"
#include "quor/internal/elementary_span_loops.h"

}  // namespace quor::detail::elementary_sse2
