// quor/arch/sse2.h - the SSE2 kernels (every x86-64 processor has SSE2): byte
// copies in 16-byte moves, record clearing in aligned 16-byte stores, the
// zero-byte scan of the record parser, and the float lanes of the math module
// with their rounding fence. Each has a portable twin of the same name in
// quor/arch/portable.h that gives the same bytes and the same floats.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "quor/arch/portable.h"
#include "quor/base.h"
#include "quor/scalar.h"

namespace quor::detail::sse2 {

// ---------------------------------------------------------------------------
// Bytes

// The 16 bytes at `p`, which need no alignment.
inline __m128i Load16(const u8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Writes `v` to the 16 bytes at `p`, which need no alignment.
inline void Store16(u8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// The 8 bytes at `p` in the low half.
inline __m128i Load8(const u8* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Writes the low 8 bytes of `v` to `p`.
inline void Store8(u8* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Copies 64 bytes as four 16-byte transfers, all loads before the stores.
inline void Copy64(u8* dst, const u8* src) {
    const __m128i a = Load16(src), b = Load16(src + 16), c = Load16(src + 32), d = Load16(src + 48);
    Store16(dst, a);
    Store16(dst + 16, b);
    Store16(dst + 32, c);
    Store16(dst + 48, d);
}

// Copies 32 bytes as two 16-byte transfers, both loads before the stores.
inline void Copy32(u8* dst, const u8* src) {
    const __m128i a = Load16(src), b = Load16(src + 16);
    Store16(dst, a);
    Store16(dst + 16, b);
}

// Copies `length` (at most 32) bytes as two possibly overlapping pieces of the
// widest size that fits (three single bytes below 4), all loaded before any is stored.
inline void CopyUpTo32(u8* dst, const u8* src, u64 length) {
    if (length >= 16) {
        const __m128i head = Load16(src), tail = Load16(src + length - 16);
        Store16(dst, head);
        Store16(dst + length - 16, tail);
    } else if (length >= 8) {
        const __m128i head = Load8(src), tail = Load8(src + length - 8);
        Store8(dst, head);
        Store8(dst + length - 8, tail);
    } else if (length >= 4) {
        const __m128i head = _mm_loadu_si32(src);
        const __m128i tail = _mm_loadu_si32(src + length - 4);
        _mm_storeu_si32(dst, head);
        _mm_storeu_si32(dst + length - 4, tail);
    } else if (length > 0) {
        // The first, middle and last byte cover 1 to 3 bytes.
        const u8 first = src[0], middle = src[length / 2], last = src[length - 1];
        dst[0] = first;
        dst[length / 2] = middle;
        dst[length - 1] = last;
    }
}

// Copies `length` bytes with 16-byte moves only: 64-byte blocks, then one
// 32-byte block, each only while at least one byte follows it, then the last 1
// to 32 bytes. After the 64-byte blocks at most 64 bytes remain, so there is at
// most one 32-byte block. When the range is longer than 32 bytes the last bytes
// move as the 32-byte window ending at `length`, rewriting bytes already copied
// with the same values; nothing outside the range is touched.
[[gnu::always_inline]] inline void CopyBytes(u8* dst, const u8* src, u64 length) {
    if (length <= 32) {
        CopyUpTo32(dst, src, length);
        return;
    }
    u64 i = 0;
    for (; i + 64 < length; i += 64) Copy64(dst + i, src + i);
    if (i + 32 < length) Copy32(dst + i, src + i);
    Copy32(dst + length - 32, src + length - 32);
}

// Two pieces that together cover `length` (at most 32) bytes, read before anything is
// stored: `head` at offset 0 and `tail` ending at `length`, both `width` bytes
// wide (16, 8 or 4), or below 4 bytes the first, middle and last byte.
struct ShortBytes {
    __m128i head;
    __m128i tail;
    u8 first, middle, last;
    u64 width;
};

[[gnu::always_inline]] inline ShortBytes ReadShortBytes(const u8* src, u64 length) {
    ShortBytes in = {};
    in.width = length >= 16 ? 16 : length >= 8 ? 8 : length >= 4 ? 4 : 0;
    if (in.width == 16) {
        in.head = Load16(src);
        in.tail = Load16(src + length - 16);
    } else if (in.width == 8) {
        in.head = Load8(src);
        in.tail = Load8(src + length - 8);
    } else if (in.width == 4) {
        in.head = _mm_loadu_si32(src);
        in.tail = _mm_loadu_si32(src + length - 4);
    } else if (length > 0) {
        in.first = src[0];
        in.middle = src[length / 2];
        in.last = src[length - 1];
    }
    return in;
}

// Writes the `length` bytes ReadShortBytes read to `dst`.
[[gnu::always_inline]] inline void WriteShortBytes(u8* dst, const ShortBytes& in, u64 length) {
    if (in.width == 16) {
        Store16(dst, in.head);
        Store16(dst + length - 16, in.tail);
    } else if (in.width == 8) {
        Store8(dst, in.head);
        Store8(dst + length - 8, in.tail);
    } else if (in.width == 4) {
        _mm_storeu_si32(dst, in.head);
        _mm_storeu_si32(dst + length - 4, in.tail);
    } else if (length > 0) {
        dst[0] = in.first;
        dst[length / 2] = in.middle;
        dst[length - 1] = in.last;
    }
}

// Records up to this size are cleared by a row of 16-byte stores, larger ones by
// a loop of 64-byte rows.
inline constexpr u64 RECORD_STORES_LIMIT = 256;
// Records from this size on are cleared through ClearLargeRows, whose wider
// stores win back the call and its indirect jump; below it they cost more.
inline constexpr u64 RECORD_WIDE_STORES_MIN = 1024;

// Clears the `length` (a multiple of 64) bytes at `p`, 16-byte aligned, 64 bytes
// per step. The empty asm hides the pointer from the optimiser at every step, so GCC
// cannot turn the loop back into memset or `rep stos`, whose start-up costs more
// than clearing a few KiB takes.
inline void ClearRows(u8* p, u64 length) {
    const __m128i zero = _mm_setzero_si128();
    for (u8* const end = p + length; p != end; p += 64) {
        asm("" : "+r"(p));
        _mm_store_si128(reinterpret_cast<__m128i*>(p), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(p + 16), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(p + 32), zero);
        _mm_store_si128(reinterpret_cast<__m128i*>(p + 48), zero);
    }
}

// Clears the SIZE (at most RECORD_STORES_LIMIT) bytes at `p`, 16-byte aligned, as
// a row of aligned 16-byte stores and the last SIZE % 16 bytes.
template <u64 SIZE>
inline void ClearRow(u8* p) {
    [p]<u64... I>(std::integer_sequence<u64, I...>) {
        (_mm_store_si128(reinterpret_cast<__m128i*>(p + 16 * I), _mm_setzero_si128()), ...);
    }(std::make_integer_sequence<u64, SIZE / 16>{});
    std::memset(p + SIZE / 16 * 16, 0, SIZE % 16);
}

// The kernel that clears records of RECORD_WIDE_STORES_MIN bytes and more: at
// first a function that makes the run-time choice (quor/bytes.cpp), stores the
// chosen kernel here and runs it.
extern QUOR_API std::atomic<void (*)(u8*, u64)> g_large_clear;

// Clears `length` bytes (a multiple of 64, at least 64) at `p`, 16-byte
// aligned, with the kernel chosen for the processor: the widest stores it has,
// or `rep stosb` for ranges larger than its L2 cache where it reports ERMS.
inline void ClearLargeRows(u8* p, u64 length) { g_large_clear.load(std::memory_order_relaxed)(p, length); }

// Clears the SIZE bytes at `p`, which is 16-byte aligned: up to
// RECORD_STORES_LIMIT bytes as one row of stores (no loop), above it in 64-byte
// rows (from RECORD_WIDE_STORES_MIN on through ClearLargeRows) and then the rest
// as a row. GCC clears fixed sizes
// from 96 bytes on with `rep stos`, whose start-up takes longer than the stores.
template <u64 SIZE>
inline void ClearRecord(u8* p) {
    if constexpr (SIZE >= RECORD_WIDE_STORES_MIN) {
        ClearLargeRows(p, SIZE / 64 * 64);
        ClearRow<SIZE % 64>(p + SIZE / 64 * 64);
    } else if constexpr (SIZE > RECORD_STORES_LIMIT) {
        ClearRows(p, SIZE / 64 * 64);
        ClearRow<SIZE % 64>(p + SIZE / 64 * 64);
    } else {
        ClearRow<SIZE>(p);
    }
}

// One bit per zero byte among the 16 bytes at `p`, bit i for byte i.
inline u32 ZeroBytes16(const u8* p) {
    return static_cast<u32>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(p), _mm_setzero_si128())));
}

// ---------------------------------------------------------------------------
// Float lanes
//
// Every kernel here is small enough to inline into its caller's loop, and is
// always inlined: called, its operands and results would go through memory.

// Forces `x` to be materialised as computed: the operation producing it can
// then neither be fused with the next one (FMA) nor regrouped with it. Emits no code.
inline void KeepRounded(__m128* x) { asm("" : "+x"(*x)); }

// `x` as computed, kept from fusing with the operation that consumes it; the
// value stays in its register (see portable::Fence).
template <typename T>
[[gnu::always_inline]] inline T Fence(T x) {
    asm("" : "+x"(x));
    return x;
}

// `x` with the lanes set in `nan` replaced by the one NaN (FLOAT_NAN_BITS).
// Out of line: only lanes that are NaN come here.
[[gnu::noinline, gnu::cold]] inline __m128 WithOneNan(__m128 x, __m128 nan) {
    const __m128 one_nan = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(FLOAT_NAN_BITS)));
    return _mm_or_ps(_mm_andnot_ps(nan, x), _mm_and_ps(nan, one_nan));
}

// The four lanes with every NaN replaced by the one NaN: x86 makes 0xFFC00000
// and keeps the payload of the first NaN operand, other processors differ.
// One compare in the float domain and a test of its mask; the select only when
// some lane is NaN (in a loop over vectors its three operations cost more than
// the compare and a well-predicted branch).
[[gnu::always_inline]] inline __m128 CanonicalNans(__m128 x) {
    const __m128 nan = _mm_cmpunord_ps(x, x);
    if (_mm_movemask_ps(nan) != 0) [[unlikely]] return WithOneNan(x, nan);
    return x;
}

// CanonicalNans of K columns with one test of their combined masks. ZERO_W
// asks for lane 3 set to +0.0 where some lane is NaN (the callers' lanes 3
// are +0.0 otherwise).
template <u32 K, bool ZERO_W = false>
[[gnu::always_inline]] inline void CanonicalNans(__m128 (&x)[K]) {
    __m128 nan = _mm_cmpunord_ps(x[0], x[0]);
#pragma GCC unroll 4
    for (u32 k = 1; k < K; ++k) nan = _mm_or_ps(nan, _mm_cmpunord_ps(x[k], x[k]));
    if (_mm_movemask_ps(nan) != 0) [[unlikely]] {
        // Column by column, by value: an address taken here would keep the
        // columns in memory on the usual path too.
#pragma GCC unroll 4
        for (u32 k = 0; k < K; ++k) {
            x[k] = WithOneNan(x[k], _mm_cmpunord_ps(x[k], x[k]));
            if constexpr (ZERO_W) x[k] = _mm_and_ps(x[k], _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)));
        }
    }
}

// The correctly rounded square root, without the errno branch of std::sqrt.
[[gnu::always_inline]] inline float Sqrt(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
[[gnu::always_inline]] inline double Sqrt(double x) {
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
}

// The lanes of `x` in the order I0, I1, I2, I3 (one `pshufd`, which unlike
// `shufps` needs no copy of its source).
template <int I0, int I1, int I2, int I3>
[[gnu::always_inline]] inline __m128 Swizzle(__m128 x) {
    return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(x), _MM_SHUFFLE(I3, I2, I1, I0)));
}

// The N (2 to 4) floats at `x` in the low lanes of a register, the others
// zero: four as one 16-byte load, three as an 8-byte and a 4-byte one (a
// 16-byte load could reach past the end of a page), two as one 8-byte load.
template <u32 N>
[[gnu::always_inline]] inline __m128 LoadLanes(const float* x) {
    if constexpr (N == 4) {
        return _mm_loadu_ps(x);
    } else {
        const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
        if constexpr (N == 2) return xy;
        if constexpr (N == 3) return _mm_movelh_ps(xy, _mm_load_ss(x + 2));
    }
}

// Writes the N low lanes of `lanes` to `x`, and nothing past them.
template <u32 N>
[[gnu::always_inline]] inline void StoreLanes(__m128 lanes, float* x) {
    if constexpr (N == 4) {
        _mm_storeu_ps(x, lanes);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(x), _mm_castps_si128(lanes));
        if constexpr (N == 3) _mm_store_ss(x + 2, Swizzle<2, 2, 2, 2>(lanes));
    }
}

// a + b per lane, rounded to float and kept from regrouping with what follows.
[[gnu::always_inline]] inline __m128 RoundedSum(__m128 a, __m128 b) {
    __m128 sum = _mm_add_ps(a, b);
    KeepRounded(&sum);
    return sum;
}

// a × b per lane, rounded to float and kept from fusing with what follows.
[[gnu::always_inline]] inline __m128 RoundedProduct(__m128 a, __m128 b) {
    __m128 product = _mm_mul_ps(a, b);
    KeepRounded(&product);
    return product;
}

// `x` with the sign of lane 3 flipped (exact).
[[gnu::always_inline]] inline __m128 NegatedW(__m128 x) { return _mm_xor_ps(x, _mm_setr_ps(0.0f, 0.0f, 0.0f, -0.0f)); }

// out[i] = a[i] + b[i] for four floats: one 4-lane addition, loads and store unaligned.
[[gnu::always_inline]] inline void Add4(const float* a, const float* b, float* out) {
    _mm_storeu_ps(out, CanonicalNans(_mm_add_ps(_mm_loadu_ps(a), _mm_loadu_ps(b))));
}

// out[i] = a[i] - b[i] for four floats: one 4-lane subtraction.
[[gnu::always_inline]] inline void Sub4(const float* a, const float* b, float* out) {
    _mm_storeu_ps(out, CanonicalNans(_mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b))));
}

// The four floats of `f` times `scale`: two 2-lane double multiplications,
// each lane rounded once back to float.
[[gnu::always_inline]] inline __m128 ScaledInDouble(__m128 f, __m128d scale) {
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(f), scale));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), scale));
    return _mm_movelh_ps(low, high);
}

// out[i] = x[i] × scale for four floats, each multiplied in double and rounded
// once back to float.
[[gnu::always_inline]] inline void ScaleInDouble4(double scale, const float* x, float* out) {
    _mm_storeu_ps(out, CanonicalNans(ScaledInDouble(_mm_loadu_ps(x), _mm_set1_pd(scale))));
}

// out[i] = a[i] + t·(b[i] - a[i]) for the N floats, as the portable Mix: one
// 4-lane subtraction, the scaling rounded to float (and fenced, as there), one
// 4-lane addition and the NaN step. When t is a float, the product of two
// floats is exact in double, so the one rounding to float is the 4-lane float
// multiplication's; other t take two 2-lane double multiplications.
template <u32 N>
[[gnu::always_inline]] inline void Mix(const float* a, const float* b, double t, float* out) {
    const __m128 lanes_a = LoadLanes<N>(a);
    const __m128 difference = _mm_sub_ps(LoadLanes<N>(b), lanes_a);
    __m128 scaled;
    if (IsFloat(t)) {
        scaled = _mm_mul_ps(difference, _mm_set1_ps(static_cast<float>(t)));
    } else {
        scaled = ScaledInDouble(difference, _mm_set1_pd(t));
    }
    KeepRounded(&scaled);
    StoreLanes<N>(CanonicalNans(_mm_add_ps(lanes_a, scaled)), out);
}

// out[i] = a[i]·(1 - t) + b[i]·t for the N floats, as the portable Lerp: the
// complement once in float, both products fenced, the NaN step on the sum.
template <u32 N>
[[gnu::always_inline]] inline void Lerp(const float* a, const float* b, float t, float* out) {
    const __m128 weight_b = _mm_set1_ps(t);
    const __m128 weight_a = _mm_sub_ps(_mm_set1_ps(1.0f), weight_b);
    const __m128 sum = _mm_add_ps(RoundedProduct(LoadLanes<N>(a), weight_a), RoundedProduct(LoadLanes<N>(b), weight_b));
    StoreLanes<N>(CanonicalNans(sum), out);
}

// The sum of the products a[i]·b[i] for the N floats in lane 0, paired as the
// portable Dot: x + y, (x + y) + z, (x + y) + (z + w).
template <u32 N>
[[gnu::always_inline]] inline __m128 DotLanes(__m128 a, __m128 b) {
    const __m128 p = RoundedProduct(a, b);
    if constexpr (N == 2) return _mm_add_ss(p, Swizzle<1, 1, 1, 1>(p));
    if constexpr (N == 3) return _mm_add_ss(RoundedSum(p, Swizzle<1, 1, 1, 1>(p)), Swizzle<2, 2, 2, 2>(p));
    if constexpr (N == 4) {
        const __m128 pairs = RoundedSum(p, Swizzle<1, 0, 3, 2>(p));  // x + y, y + x, z + w, w + z
        return _mm_add_ss(pairs, Swizzle<2, 2, 2, 2>(pairs));
    }
}

// Dot of the N floats at `a` and `b`, the NaN step on the sum.
template <u32 N>
[[gnu::always_inline]] inline float Dot(const float* a, const float* b) {
    return CanonicalNan(_mm_cvtss_f32(DotLanes<N>(LoadLanes<N>(a), LoadLanes<N>(b))));
}

// The cross product of the three low lanes of `a` and `b` without the NaN step:
// lane i is a[i+1]·b[i+2] - b[i+1]·a[i+2] (indices modulo 3), computed as
// c = a·b.yzx - a.yzx·b and returned as c.yzx, the same products and
// differences; lane 3 is a[3]·b[3] - a[3]·b[3].
[[gnu::always_inline]] inline __m128 CrossLanes(__m128 a, __m128 b) {
    const __m128 c = _mm_sub_ps(RoundedProduct(a, Swizzle<1, 2, 0, 3>(b)), RoundedProduct(Swizzle<1, 2, 0, 3>(a), b));
    return Swizzle<1, 2, 0, 3>(c);
}

// out = the cross product of the three floats at `a` and `b`, the NaN step once
// per component.
[[gnu::always_inline]] inline void Cross(const float* a, const float* b, float* out) {
    StoreLanes<3>(CanonicalNans(CrossLanes(LoadLanes<3>(a), LoadLanes<3>(b))), out);
}

// The Hamilton product a × b of the quaternions at `a` and `b` (x, y, z, w) into
// `out`, as the portable QuatProduct: lane by lane ((a.w·b + p1) + p2) - p3
// with the products
//   p1 = (ax, ay, az, -ax)·(bw, bw, bw, bx),
//   p2 = (ay, az, ax, -ay)·(bz, bx, by, by),
//   p3 = (az, ax, ay, az)·(by, bz, bx, bz),
// which are the terms of each component in their order (a negated factor
// negates the product exactly, and adding a negated product subtracts it).
[[gnu::always_inline]] inline void QuatProduct(const float* a, const float* b, float* out) {
    const __m128 qa = _mm_loadu_ps(a), qb = _mm_loadu_ps(b);
    const __m128 p0 = RoundedProduct(Swizzle<3, 3, 3, 3>(qa), qb);
    const __m128 p1 = RoundedProduct(NegatedW(Swizzle<0, 1, 2, 0>(qa)), Swizzle<3, 3, 3, 0>(qb));
    const __m128 p2 = RoundedProduct(NegatedW(Swizzle<1, 2, 0, 1>(qa)), Swizzle<2, 0, 1, 1>(qb));
    const __m128 p3 = RoundedProduct(Swizzle<2, 0, 1, 2>(qa), Swizzle<1, 2, 0, 2>(qb));
    _mm_storeu_ps(out, CanonicalNans(_mm_sub_ps(RoundedSum(RoundedSum(p0, p1), p2), p3)));
}

// The three floats at `v` rotated by the quaternion at `q` into `out`, as the
// portable QuatRotate: v + ((u × v)·w + u × (u × v))·2 with u = (qx, qy, qz),
// the NaN step once per component.
[[gnu::always_inline]] inline void QuatRotate(const float* q, const float* v, float* out) {
    const __m128 lanes_q = _mm_loadu_ps(q), lanes_v = LoadLanes<3>(v);
    const __m128 uv = CrossLanes(lanes_q, lanes_v);
    const __m128 uuv = CrossLanes(lanes_q, uv);
    const __m128 twice = RoundedProduct(RoundedSum(RoundedProduct(uv, Swizzle<3, 3, 3, 3>(lanes_q)), uuv),
                                        _mm_set1_ps(2.0f));
    StoreLanes<3>(CanonicalNans(_mm_add_ps(lanes_v, twice)), out);
}

// Lanes of `x` (0 to 3, or 4 for lane 0 negated) in the order I0, I1, I2, I3.
template <int I0, int I1, int I2, int I3>
[[gnu::always_inline]] inline __m128 SwizzleSigned(__m128 x) {
    constexpr int NEGATED = 4;
    constexpr auto sign = [](int i) { return i >= NEGATED ? INT32_MIN : 0; };
    const __m128 negated = _mm_castsi128_ps(_mm_setr_epi32(sign(I0), sign(I1), sign(I2), sign(I3)));
    const __m128 lanes = Swizzle<I0 % NEGATED, I1 % NEGATED, I2 % NEGATED, I3 % NEGATED>(x);
    if constexpr (I0 >= NEGATED || I1 >= NEGATED || I2 >= NEGATED || I3 >= NEGATED) return _mm_xor_ps(lanes, negated);
    return lanes;
}

// A column of the rotation matrix of the quaternion `q` (x, y, z, w), as the
// portable QuatToMat4 but without the NaN step: offset + scale·(p + q) lane by
// lane, where p and q are the products of the lanes of q named by P and Q
// (two lane lists of four each, as SwizzleSigned takes them; a negated factor
// negates the product exactly, and adding it subtracts). On the diagonal the
// offset is 1 and the scale -2 (1 + -2·s is 1 - 2·s), elsewhere -0.0 and 2
// (-0 + 2·s is 2·s); lane 3 is +0 + 0·(p + q), which is +0.0 when the
// products are finite.
template <int P0, int P1, int P2, int P3, int P4, int P5, int Q0, int Q1, int Q2, int Q3, int Q4, int Q5>
[[gnu::always_inline]] inline __m128 RotationColumn(__m128 q, __m128 scale, __m128 offset) {
    const __m128 p = RoundedProduct(SwizzleSigned<P0, P1, P2, 0>(q), SwizzleSigned<P3, P4, P5, 0>(q));
    const __m128 r = RoundedProduct(SwizzleSigned<Q0, Q1, Q2, 0>(q), SwizzleSigned<Q3, Q4, Q5, 0>(q));
    return _mm_add_ps(offset, RoundedProduct(scale, _mm_add_ps(p, r)));
}

// True when every lane of `x` is below 2^62 in magnitude (and so not NaN).
[[gnu::always_inline]] inline bool AllBelow2To62(__m128 x) {
    const __m128 magnitude = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    return _mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(0x1p62f))) == 0xF;
}

// The rotation matrix of the quaternion at `q` into the 16 floats at `m`,
// column by column, as the portable QuatToMat4. Components below 2^62 in
// magnitude keep every product below 2^124 and every element a number, so
// those quaternions (all rotations) skip the NaN step; the others take it.
[[gnu::always_inline]] inline void QuatToMat4(const float* q, float* m) {
    constexpr int X = 0, Y = 1, Z = 2, W = 3, MINUS_W = 7;
    const __m128 lanes = _mm_loadu_ps(q);
    // 1 - 2(yy + zz), 2(xy + wz), 2(xz - wy)
    __m128 columns[3] = {RotationColumn<Y, X, X, Y, Y, Z, Z, W, MINUS_W, Z, Z, Y>(
                             lanes, _mm_setr_ps(-2.0f, 2.0f, 2.0f, 0.0f), _mm_setr_ps(1.0f, -0.0f, -0.0f, 0.0f)),
                         // 2(xy - wz), 1 - 2(xx + zz), 2(yz + wx)
                         RotationColumn<X, X, Y, Y, X, Z, MINUS_W, Z, W, Z, Z, X>(
                             lanes, _mm_setr_ps(2.0f, -2.0f, 2.0f, 0.0f), _mm_setr_ps(-0.0f, 1.0f, -0.0f, 0.0f)),
                         // 2(xz + wy), 2(yz - wx), 1 - 2(xx + yy)
                         RotationColumn<X, Y, X, Z, Z, X, W, MINUS_W, Y, Y, X, Y>(
                             lanes, _mm_setr_ps(2.0f, 2.0f, -2.0f, 0.0f), _mm_setr_ps(-0.0f, -0.0f, 1.0f, 0.0f))};
    if (!AllBelow2To62(lanes)) [[unlikely]] CanonicalNans<3, true>(columns);
    _mm_storeu_ps(m, columns[0]);
    _mm_storeu_ps(m + 4, columns[1]);
    _mm_storeu_ps(m + 8, columns[2]);
    _mm_storeu_ps(m + 12, _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f));
}

// The N floats at `x` as the low lanes of a register and the squared length of
// those lanes in double: exact products of floats, summed as
// (x0² + x2²) + (x1² + x3²), with an error far below float precision and no
// overflow or underflow for any floats.
[[gnu::always_inline]] inline __m128d SquaredLengthOfLanes(__m128 lanes) {
    const __m128d low = _mm_cvtps_pd(lanes);
    const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(lanes, lanes));
    const __m128d sums = _mm_add_pd(_mm_mul_pd(low, low), _mm_mul_pd(high, high));
    return _mm_add_sd(sums, _mm_unpackhi_pd(sums, sums));
}

template <u32 N>
[[gnu::always_inline]] inline double SquaredLengthInDouble(const float* x) {
    return _mm_cvtsd_f64(SquaredLengthOfLanes(LoadLanes<N>(x)));
}

// The N floats at `x` divided by the square root of their squared length when
// that length, rounded to float, is a positive normal float, as the portable
// NormalizeLanes: the components are loaded once, the squared length summed in
// double lanes, and all lanes divided at once. No lane can become NaN, so none
// is checked.
template <u32 N>
[[gnu::always_inline]] inline bool NormalizeLanes(const float* x, float* out) {
    const __m128 lanes = LoadLanes<N>(x);
    const __m128 d = _mm_cvtsd_ss(_mm_setzero_ps(), SquaredLengthOfLanes(lanes));
    if (!IsPositiveNormal(_mm_cvtss_f32(d))) return false;
    const __m128 length = _mm_sqrt_ss(d);
    StoreLanes<N>(_mm_div_ps(lanes, Swizzle<0, 0, 0, 0>(length)), out);
    return true;
}

// column[0..3] × lane LANE of `x`, each product rounded to float.
template <int LANE>
[[gnu::always_inline]] inline __m128 ScaledColumn(const float* column, __m128 x) {
    return RoundedProduct(_mm_loadu_ps(column), Swizzle<LANE, LANE, LANE, LANE>(x));
}

// The product of the matrix at `m` and the four lanes of `x` without the NaN
// step, lane j being ((m[j]·x0 + m[4+j]·x1) + m[8+j]·x2) + m[12+j]·x3, every
// product and partial sum rounded to float in that order. Four shuffles, four
// multiplies and three adds.
[[gnu::always_inline]] inline __m128 Mat4MulLanesUnchecked(const float* m, __m128 x) {
    const __m128 sum01 = RoundedSum(ScaledColumn<0>(m, x), ScaledColumn<1>(m + 4, x));
    const __m128 sum012 = RoundedSum(sum01, ScaledColumn<2>(m + 8, x));
    return RoundedSum(sum012, ScaledColumn<3>(m + 12, x));
}

// Mat4MulLanesUnchecked with the NaN step.
[[gnu::always_inline]] inline __m128 Mat4MulLanes(const float* m, __m128 x) {
    return CanonicalNans(Mat4MulLanesUnchecked(m, x));
}

// dst = m × v by Mat4MulLanes; `v` is read whole before `dst` is written.
[[gnu::always_inline]] inline void Mat4MulVec4(const float* m, const float* v, float* dst) {
    _mm_storeu_ps(dst, Mat4MulLanes(m, _mm_loadu_ps(v)));
}

// dst = a × b for the 4×4 matrices at `a` and `b`, column j of dst being
// Mat4MulVec4 of `a` and column j of `b`. Every column is computed before any is
// stored, so `dst` may be either operand.
// The NaN step is one test for the four columns.
[[gnu::always_inline]] inline void Mat4MulMat4(const float* a, const float* b, float* dst) {
    __m128 columns[4] = {Mat4MulLanesUnchecked(a, _mm_loadu_ps(b)), Mat4MulLanesUnchecked(a, _mm_loadu_ps(b + 4)),
                         Mat4MulLanesUnchecked(a, _mm_loadu_ps(b + 8)), Mat4MulLanesUnchecked(a, _mm_loadu_ps(b + 12))};
    CanonicalNans<4>(columns);
    _mm_storeu_ps(dst, columns[0]);
    _mm_storeu_ps(dst + 4, columns[1]);
    _mm_storeu_ps(dst + 8, columns[2]);
    _mm_storeu_ps(dst + 12, columns[3]);
}

// The three floats at `p` replaced by x, y, z of m × (p, last), as 8-byte and
// 4-byte moves.
[[gnu::always_inline]] inline void TransformPoint(float* p, const float* m, float last) {
    const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    const __m128 z_last = _mm_unpacklo_ps(_mm_load_ss(p + 2), _mm_set_ss(last));
    StoreLanes<3>(Mat4MulLanes(m, _mm_movelh_ps(xy, z_last)), p);
}

// Two doubles kept from fusing with the operation that consumes them (see KeepRounded).
inline __m128d Kept(__m128d x) {
    asm("" : "+x"(x));
    return x;
}

using portable::InverseOfDoubles;

// A float 4×4 matrix widened to double, two rows of a column per register:
// lo[c] holds rows 0 and 1 of column c, hi[c] rows 2 and 3. The loops here
// are unrolled whatever the optimisation level, so that the registers stay
// registers (a loop over these arrays keeps them on the stack).
struct WideColumns {
    __m128d lo[4];
    __m128d hi[4];

    explicit WideColumns(const float* m) {
#pragma GCC unroll 4
        for (u32 c = 0; c < 4; ++c) {
            const __m128 column = _mm_loadu_ps(m + 4 * c);
            lo[c] = _mm_cvtps_pd(column);
            hi[c] = _mm_cvtps_pd(_mm_movehl_ps(column, column));
        }
    }

    // (m[C0][R0], m[C1][R1]): column C, row R.
    template <u32 C0, u32 R0, u32 C1, u32 R1>
    __m128d Lanes() const {
        const __m128d a = R0 < 2 ? lo[C0] : hi[C0];
        const __m128d b = R1 < 2 ? lo[C1] : hi[C1];
        return _mm_shuffle_pd(a, b, (R0 % 2) | (R1 % 2) << 1);
    }
};

// a·b - c·d per lane, both products fenced.
inline __m128d ProductDifference(__m128d a, __m128d b, __m128d c, __m128d d) {
    return _mm_sub_pd(Kept(_mm_mul_pd(a, b)), Kept(_mm_mul_pd(c, d)));
}

// The minors of InverseOfDoubles for row pair (R0, R1), as its lanes 2 and 3:
// column pairs (1, 3) and (1, 2).
template <u32 R0, u32 R1>
inline __m128d UpperMinors(const WideColumns& w) {
    return ProductDifference(w.Lanes<1, R0, 1, R0>(), w.Lanes<3, R1, 2, R1>(), w.Lanes<3, R0, 2, R0>(),
                             w.Lanes<1, R1, 1, R1>());
}

// The minors of column pair (2, 3) for row pairs (R0, R1) and (S0, S1), one per lane.
template <u32 R0, u32 R1, u32 S0, u32 S1>
inline __m128d LowerMinors(const WideColumns& w) {
    return ProductDifference(w.Lanes<2, R0, 2, S0>(), w.Lanes<3, R1, 3, S1>(), w.Lanes<3, R0, 3, S0>(),
                             w.Lanes<2, R1, 2, S1>());
}

// Half of an adjugate column, (e_a·f_x - e_b·f_y) + e_c·f_z per lane, its signs
// flipped by `signs` (negative zero in the lanes to negate).
inline __m128d AdjugateHalf(__m128d ea, __m128d fx, __m128d eb, __m128d fy, __m128d ec, __m128d fz, __m128d signs) {
    const __m128d sum = _mm_add_pd(ProductDifference(ea, fx, eb, fy), Kept(_mm_mul_pd(ec, fz)));
    return _mm_xor_pd(sum, signs);
}

// The two doubles of `lo` and the two of `hi` rounded to floats, in one register.
inline __m128 Narrowed(__m128d lo, __m128d hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }

// portable::InverseInDouble in 2-lane doubles: the same minors, products, sums
// and roundings, lane by lane, and the same results bit for bit.
[[gnu::always_inline]] inline void InverseInDouble(const float* m, float* out) {
    const WideColumns w(m);
    // f[k] as two halves: lanes 0 and 1 (the column pair (2, 3) minor twice), lanes 2 and 3.
    const __m128d lower01 = LowerMinors<2, 3, 1, 3>(w), lower23 = LowerMinors<1, 2, 0, 3>(w);
    const __m128d lower45 = LowerMinors<0, 2, 0, 1>(w);
    const __m128d f_lo[6] = {_mm_unpacklo_pd(lower01, lower01), _mm_unpackhi_pd(lower01, lower01),
                             _mm_unpacklo_pd(lower23, lower23), _mm_unpackhi_pd(lower23, lower23),
                             _mm_unpacklo_pd(lower45, lower45), _mm_unpackhi_pd(lower45, lower45)};
    const __m128d f_hi[6] = {UpperMinors<2, 3>(w), UpperMinors<1, 3>(w), UpperMinors<1, 2>(w),
                             UpperMinors<0, 3>(w), UpperMinors<0, 2>(w), UpperMinors<0, 1>(w)};
    // e_r = (m[1][r], m[0][r] | m[0][r], m[0][r]).
    const __m128d e_lo[4] = {w.Lanes<1, 0, 0, 0>(), w.Lanes<1, 1, 0, 1>(), w.Lanes<1, 2, 0, 2>(),
                             w.Lanes<1, 3, 0, 3>()};
    const __m128d e_hi[4] = {w.Lanes<0, 0, 0, 0>(), w.Lanes<0, 1, 0, 1>(), w.Lanes<0, 2, 0, 2>(),
                             w.Lanes<0, 3, 0, 3>()};
    const __m128d odd = _mm_setr_pd(0.0, -0.0), even = _mm_setr_pd(-0.0, 0.0);
    constexpr u32 TERMS[4][3][2] = {{{1, 0}, {2, 1}, {3, 2}},
                                    {{0, 0}, {2, 3}, {3, 4}},
                                    {{0, 1}, {1, 3}, {3, 5}},
                                    {{0, 2}, {1, 4}, {2, 5}}};
    __m128d adj_lo[4], adj_hi[4];
#pragma GCC unroll 4
    for (u32 c = 0; c < 4; ++c) {
        const auto& t = TERMS[c];
        const __m128d signs = c % 2 == 0 ? odd : even;
        adj_lo[c] = AdjugateHalf(e_lo[t[0][0]], f_lo[t[0][1]], e_lo[t[1][0]], f_lo[t[1][1]], e_lo[t[2][0]],
                                 f_lo[t[2][1]], signs);
        adj_hi[c] = AdjugateHalf(e_hi[t[0][0]], f_hi[t[0][1]], e_hi[t[1][0]], f_hi[t[1][1]], e_hi[t[2][0]],
                                 f_hi[t[2][1]], signs);
    }
    // (m[0][0]·adj[0] + m[0][1]·adj[4]) + (m[0][2]·adj[8] + m[0][3]·adj[12]).
    const __m128d p = Kept(_mm_mul_pd(w.lo[0], _mm_unpacklo_pd(adj_lo[0], adj_lo[1])));
    const __m128d q = Kept(_mm_mul_pd(w.hi[0], _mm_unpacklo_pd(adj_lo[2], adj_lo[3])));
    const __m128d pairs = _mm_add_pd(_mm_unpacklo_pd(p, q), _mm_unpackhi_pd(p, q));
    const __m128d determinant = _mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs));
    if (_mm_cvtsd_f64(determinant) == 0.0) {
        _mm_storeu_ps(out, _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(FLOAT_NAN_BITS))));
        for (u32 k = 4; k < 16; k += 4) std::memcpy(out + k, out, 4 * sizeof(float));
        return;
    }
    const __m128d reciprocal = _mm_div_pd(_mm_set1_pd(1.0), _mm_unpacklo_pd(determinant, determinant));
#pragma GCC unroll 4
    for (u32 c = 0; c < 4; ++c) {
        const __m128d lo = Kept(_mm_mul_pd(adj_lo[c], reciprocal)), hi = Kept(_mm_mul_pd(adj_hi[c], reciprocal));
        _mm_storeu_ps(out + 4 * c, CanonicalNans(Narrowed(lo, hi)));
    }
}

// a, b, c and d rounded to float in two 2-lane conversions, every NaN the one
// NaN, and stored as one block of four floats.
inline void NarrowFour(double a, double b, double c, double d, float* out) {
    _mm_storeu_ps(out, CanonicalNans(Narrowed(_mm_setr_pd(a, b), _mm_setr_pd(c, d))));
}

// NarrowFour for four numbers (none of them NaN), without the NaN step.
inline void NarrowFourNumbers(double a, double b, double c, double d, float* out) {
    _mm_storeu_ps(out, Narrowed(_mm_setr_pd(a, b), _mm_setr_pd(c, d)));
}

// 1 / √a and 1 / √b from one 2-lane square root and division.
inline void InverseSqrtPair(double a, double b, double (&out)[2]) {
    _mm_storeu_pd(out, _mm_div_pd(_mm_set1_pd(1.0), _mm_sqrt_pd(_mm_setr_pd(a, b))));
}

}  // namespace quor::detail::sse2
