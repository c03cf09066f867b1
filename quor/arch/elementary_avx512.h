// quor/arch/elementary_avx512.h - the span kernels of the float elementary
// functions in AVX-512: sixteen floats a block, as two vectors of eight
// doubles (not installed; only quor/elementary_spans.cpp includes it, and calls
// them only where the processor has AVX-512 F, DQ, BW and VL and FMA). The
// lane primitives are here; the arithmetic and the loops are
// quor/internal/elementary_fma_lanes.h and elementary_span_loops.h, shared with
// AVX2. Everything below the includes is compiled for AVX-512 (whose fused
// multiply-add is part of AVX-512 F); the compiler fuses nothing by itself
// (-ffp-contract=off), only Fma, Fnma and Fms are fused.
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
inline D Fma(D a, D b, D c) { return _mm512_fmadd_pd(a.v, b.v, c.v); }
inline D Fnma(D a, D b, D c) { return _mm512_fnmadd_pd(a.v, b.v, c.v); }
inline D Fms(D a, D b, D c) { return _mm512_fmsub_pd(a.v, b.v, c.v); }
inline D Xor(D a, D b) { return _mm512_xor_pd(a.v, b.v); }

using M = __mmask8;
using Floats = __m512;
constexpr u64 FLOATS = 16;

inline Floats LoadFloats(const float* p) { return _mm512_loadu_ps(p); }
inline void StoreFloats(float* p, Floats v) { _mm512_storeu_ps(p, v); }
// Each half converted from memory and stored apart: no lane moves between halves.
inline D LoadLowHalf(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
inline D LoadHighHalf(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p + 8)); }
inline void StoreNarrowed(float* p, D lo, D hi) {
    _mm256_storeu_ps(p, _mm512_cvtpd_ps(lo.v));
    _mm256_storeu_ps(p + 8, _mm512_cvtpd_ps(hi.v));
}

inline __m512i Magnitudes(Floats v) {
    return _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff));
}

inline u32 ModerateLanes(Floats v) {
    const __m512i offset = _mm512_sub_epi32(Magnitudes(v), _mm512_set1_epi32(elementary::FAST_LOW_BITS));
    return _mm512_cmplt_epu32_mask(offset, _mm512_set1_epi32(elementary::FAST_BITS_RANGE));
}

inline u32 UnitLanes(Floats v) { return _mm512_cmple_epu32_mask(Magnitudes(v), _mm512_set1_epi32(0x3f800000)); }

// NearFloatMidpoint widened, in one add and one test: with places = 2^p, y
// lies within [-2^(p+1), 2^(p+1)) places of a midpoint exactly when
// y + 2^(p+1) - FLOAT_MIDPOINT has none of bits p+2 to 28 set. That holds
// wherever NearFloatMidpoint does (within [-2^p, 2^p]), so every lane it
// leaves open stays open.
inline u32 UndecidedLanes(D y, u64 places) {
    const __m512i shifted = _mm512_add_epi64(
        _mm512_castpd_si512(y.v), _mm512_set1_epi64(static_cast<long long>(2 * places - elementary::FLOAT_MIDPOINT)));
    const u64 window = elementary::BELOW_FLOAT_PLACE & ~(4 * places - 1);
    return _mm512_testn_epi64_mask(shifted, _mm512_set1_epi64(static_cast<long long>(window)));
}

template <int BIT>
inline D SignOfBit(D t) {
    const __m512i moved = _mm512_slli_epi64(_mm512_castpd_si512(t.v), 63 - BIT);
    return _mm512_and_pd(_mm512_castsi512_pd(moved), _mm512_set1_pd(-0.0));
}
inline M OddLanes(D t) { return _mm512_test_epi64_mask(_mm512_castpd_si512(t.v), _mm512_set1_epi64(1)); }

inline D Sqrt(D x) { return _mm512_sqrt_pd(x.v); }
inline D Abs(D x) { return _mm512_abs_pd(x.v); }
inline M AtMostHalf(D a) { return _mm512_cmp_pd_mask(a.v, _mm512_set1_pd(0.5), _CMP_LE_OQ); }
inline M IsNegative(D x) { return _mm512_movepi64_mask(_mm512_castpd_si512(x.v)); }
inline D Select(M m, D a, D b) { return _mm512_mask_blend_pd(m, b.v, a.v); }
inline D CopySign(D magnitude, D sign) {
    return _mm512_or_pd(magnitude.v, _mm512_and_pd(sign.v, _mm512_set1_pd(-0.0)));
}

#include "quor/internal/elementary_fma_lanes.h"
#include "quor/internal/elementary_span_loops.h"

}  // namespace quor::detail::elementary_avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
