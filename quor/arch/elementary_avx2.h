// quor/arch/elementary_avx2.h - the span kernels of the float elementary
// functions in AVX2 with FMA: eight floats a block, as two vectors of four
// doubles (not installed; only quor/elementary_spans.cpp includes it, and calls
// them only where the processor has AVX2 and FMA). The lane primitives are
// here; the arithmetic and the loops are quor/internal/elementary_fma_lanes.h
// and elementary_span_loops.h, shared with AVX-512. Everything below the
// includes is compiled for AVX2 and FMA; the compiler fuses nothing by itself
// (-ffp-contract=off), only Fma, Fnma and Fms are fused.
#pragma once

#include <immintrin.h>

#include "quor/elementary.h"
#include "quor/internal/elementary_fast.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace quor::detail::elementary_avx2 {

// Four doubles; the operators are the single IEEE instructions.
struct D {
    __m256d v;
    D(__m256d value) : v(value) {}
    D(double value) : v(_mm256_set1_pd(value)) {}
    D() = default;
};
inline D operator+(D a, D b) { return _mm256_add_pd(a.v, b.v); }
inline D operator-(D a, D b) { return _mm256_sub_pd(a.v, b.v); }
inline D operator*(D a, D b) { return _mm256_mul_pd(a.v, b.v); }
inline D operator/(D a, D b) { return _mm256_div_pd(a.v, b.v); }
inline D Fma(D a, D b, D c) { return _mm256_fmadd_pd(a.v, b.v, c.v); }
inline D Fnma(D a, D b, D c) { return _mm256_fnmadd_pd(a.v, b.v, c.v); }
inline D Fms(D a, D b, D c) { return _mm256_fmsub_pd(a.v, b.v, c.v); }
inline D Xor(D a, D b) { return _mm256_xor_pd(a.v, b.v); }

using M = __m256d;  // all ones where true
using Floats = __m256;
constexpr u64 FLOATS = 8;

inline Floats LoadFloats(const float* p) { return _mm256_loadu_ps(p); }
inline void StoreFloats(float* p, Floats v) { _mm256_storeu_ps(p, v); }
// Each half converted from memory and stored apart: no lane moves between halves.
inline D LoadLowHalf(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
inline D LoadHighHalf(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p + 4)); }
inline void StoreNarrowed(float* p, D lo, D hi) {
    _mm_storeu_ps(p, _mm256_cvtpd_ps(lo.v));
    _mm_storeu_ps(p + 4, _mm256_cvtpd_ps(hi.v));
}

inline __m256i Magnitudes(Floats v) {
    return _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(0x7fffffff));
}

inline u32 ModerateLanes(Floats v) {
    // Unsigned a - LOW < RANGE, as a signed comparison with the sign bits flipped.
    const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i offset =
        _mm256_xor_si256(_mm256_sub_epi32(Magnitudes(v), _mm256_set1_epi32(elementary::FAST_LOW_BITS)), flip);
    const __m256i limit = _mm256_set1_epi32(static_cast<int>(elementary::FAST_BITS_RANGE ^ 0x80000000u));
    return static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, offset))));
}

inline u32 UnitLanes(Floats v) {
    const __m256i above = _mm256_cmpgt_epi32(Magnitudes(v), _mm256_set1_epi32(0x3f800000));
    return ~static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(above))) & 0xff;
}

inline u32 UndecidedLanes(D y, u64 places) {
    const __m256i below = _mm256_and_si256(
        _mm256_add_epi64(_mm256_castpd_si256(y.v),
                         _mm256_set1_epi64x(static_cast<long long>(places - elementary::FLOAT_MIDPOINT))),
        _mm256_set1_epi64x(elementary::BELOW_FLOAT_PLACE));
    const __m256i decided = _mm256_cmpgt_epi64(below, _mm256_set1_epi64x(static_cast<long long>(2 * places)));
    return ~static_cast<u32>(_mm256_movemask_pd(_mm256_castsi256_pd(decided))) & 0xf;
}

template <int BIT>
inline D SignOfBit(D t) {
    const __m256i moved = _mm256_slli_epi64(_mm256_castpd_si256(t.v), 63 - BIT);
    return _mm256_and_pd(_mm256_castsi256_pd(moved), _mm256_set1_pd(-0.0));
}
// A blend takes each lane's sign bit.
inline M OddLanes(D t) { return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(t.v), 63)); }

inline D Sqrt(D x) { return _mm256_sqrt_pd(x.v); }
inline D Abs(D x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x.v); }
inline M AtMostHalf(D a) { return _mm256_cmp_pd(a.v, _mm256_set1_pd(0.5), _CMP_LE_OQ); }
inline M IsNegative(D x) {
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_castpd_si256(x.v)));
}
inline D Select(M m, D a, D b) { return _mm256_blendv_pd(b.v, a.v, m); }
inline D CopySign(D magnitude, D sign) {
    return _mm256_or_pd(magnitude.v, _mm256_and_pd(sign.v, _mm256_set1_pd(-0.0)));
}

#include "quor/internal/elementary_fma_lanes.h"
#include "quor/internal/elementary_span_loops.h"

}  // namespace quor::detail::elementary_avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
