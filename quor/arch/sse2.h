// quor/arch/sse2.h - the SSE2 kernels (every x86-64 processor has SSE2): byte
// copies in 16-byte moves, record clearing in aligned 16-byte stores, the
// zero-byte scan of the record parser, and the float lanes of the math module
// with their rounding fence. Each has a portable twin of the same name in
// quor/arch/portable.h that gives the same bytes and the same floats.
#pragma once

#include <emmintrin.h>

#include <atomic>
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

// Forces `x` to be materialised as computed: the operation producing it can
// then neither be fused with the next one (FMA) nor regrouped with it. Emits no code.
inline void KeepRounded(__m128* x) { asm("" : "+x"(*x)); }

// `x` as computed, kept from fusing with the operation that consumes it; the
// value stays in its register (see portable::Fence).
template <typename T>
inline T Fence(T x) {
    asm("" : "+x"(x));
    return x;
}

// The four lanes with every NaN replaced by the one NaN (FLOAT_NAN_BITS): x86
// makes 0xFFC00000 and keeps the payload of the first NaN operand, other
// processors differ.
inline __m128 CanonicalNans(__m128 x) {
    const __m128 nan = _mm_cmpunord_ps(x, x);
    const __m128 one_nan = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(FLOAT_NAN_BITS)));
    return _mm_or_ps(_mm_andnot_ps(nan, x), _mm_and_ps(nan, one_nan));
}

// The correctly rounded square root, without the errno branch of std::sqrt.
inline float Sqrt(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline double Sqrt(double x) { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x))); }

// out[i] = a[i] + b[i] for four floats: one 4-lane addition, loads and store unaligned.
inline void Add4(const float* a, const float* b, float* out) {
    _mm_storeu_ps(out, CanonicalNans(_mm_add_ps(_mm_loadu_ps(a), _mm_loadu_ps(b))));
}

// out[i] = a[i] - b[i] for four floats: one 4-lane subtraction.
inline void Sub4(const float* a, const float* b, float* out) {
    _mm_storeu_ps(out, CanonicalNans(_mm_sub_ps(_mm_loadu_ps(a), _mm_loadu_ps(b))));
}

// out[i] = x[i] × scale for four floats: two 2-lane double multiplications,
// each lane rounded once back to float.
inline void ScaleInDouble4(double scale, const float* x, float* out) {
    const __m128 f = _mm_loadu_ps(x);
    const __m128d s = _mm_set1_pd(scale);
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(f), s));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(f, f)), s));
    _mm_storeu_ps(out, CanonicalNans(_mm_movelh_ps(low, high)));
}

// out[i] = a[i] + t·(b[i] - a[i]) for four floats, as the portable Mix4: one
// 4-lane subtraction, two 2-lane double multiplications rounded to float (and
// fenced, as there), one 4-lane addition and the NaN step.
inline void Mix4(const float* a, const float* b, double t, float* out) {
    const __m128 lanes_a = _mm_loadu_ps(a);
    const __m128 difference = _mm_sub_ps(_mm_loadu_ps(b), lanes_a);
    const __m128d s = _mm_set1_pd(t);
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(difference), s));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(difference, difference)), s));
    __m128 scaled = _mm_movelh_ps(low, high);
    KeepRounded(&scaled);
    _mm_storeu_ps(out, CanonicalNans(_mm_add_ps(lanes_a, scaled)));
}

// The N floats at `x` in the low lanes of a register (the others zero), and
// back. Loaded as x and y in one 8-byte move and z in a 4-byte one (each
// zeroing the lanes above it), not as one 16-byte block, so that a vector just
// written in pieces is not read back at once as a whole (which the processor
// cannot forward from its store buffer).
template <u32 N>
inline __m128 LoadLanes(const float* x) {
    const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
    if constexpr (N == 2) {
        return xy;
    } else if constexpr (N == 3) {
        return _mm_movelh_ps(xy, _mm_load_ss(x + 2));
    } else {
        return _mm_setr_ps(x[0], x[1], x[2], x[3]);
    }
}

template <u32 N>
inline void StoreLanes(__m128 lanes, float* x) {
    x[0] = _mm_cvtss_f32(lanes);
    x[1] = _mm_cvtss_f32(_mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(1, 1, 1, 1)));
    if constexpr (N >= 3) x[2] = _mm_cvtss_f32(_mm_movehl_ps(lanes, lanes));
    if constexpr (N == 4) x[3] = _mm_cvtss_f32(_mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(3, 3, 3, 3)));
}

// The squared length of the N floats at `x` in double: exact products of
// floats, summed as (x0² + x2²) + (x1² + x3²), with an error far below float
// precision and no overflow or underflow for any floats.
template <u32 N>
inline double SquaredLengthInDouble(const float* x) {
    const __m128 lanes = LoadLanes<N>(x);
    const __m128d low = _mm_cvtps_pd(lanes);
    const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(lanes, lanes));
    const __m128d sums = _mm_add_pd(_mm_mul_pd(low, low), _mm_mul_pd(high, high));
    return _mm_cvtsd_f64(_mm_add_sd(sums, _mm_unpackhi_pd(sums, sums)));
}

// The N floats at `x` divided by the square root of their squared length when
// that length, rounded to float, is a positive normal float, as the portable
// NormalizeLanes: the components are loaded once, the squared length summed in
// double lanes, and all lanes divided at once. No lane can become NaN, so none
// is checked.
template <u32 N>
inline bool NormalizeLanes(const float* x, float* out) {
    const __m128 lanes = LoadLanes<N>(x);
    const __m128d low = _mm_cvtps_pd(lanes);
    const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(lanes, lanes));
    const __m128d sums = _mm_add_pd(_mm_mul_pd(low, low), _mm_mul_pd(high, high));
    const __m128 d = _mm_cvtsd_ss(_mm_setzero_ps(), _mm_add_sd(sums, _mm_unpackhi_pd(sums, sums)));
    if (!IsPositiveNormal(_mm_cvtss_f32(d))) return false;
    const __m128 length = _mm_sqrt_ss(d);
    StoreLanes<N>(_mm_div_ps(lanes, _mm_shuffle_ps(length, length, 0)), out);
    return true;
}

// column[0..3] × lane LANE of `x`, each product rounded to float.
template <int LANE>
inline __m128 ScaledColumn(const float* column, __m128 x) {
    const __m128 lane = _mm_shuffle_ps(x, x, _MM_SHUFFLE(LANE, LANE, LANE, LANE));
    __m128 product = _mm_mul_ps(_mm_loadu_ps(column), lane);
    KeepRounded(&product);
    return product;
}

// a + b per lane, rounded to float.
inline __m128 RoundedSum(__m128 a, __m128 b) {
    __m128 sum = _mm_add_ps(a, b);
    KeepRounded(&sum);
    return sum;
}

// a × b per lane, rounded to float and kept from fusing with what follows.
inline __m128 RoundedProduct(__m128 a, __m128 b) {
    __m128 product = _mm_mul_ps(a, b);
    KeepRounded(&product);
    return product;
}

// The product of the matrix at `m` and the four lanes of `x`, lane j being
// ((m[j]·x0 + m[4+j]·x1) + m[8+j]·x2) + m[12+j]·x3, every product and partial sum
// rounded to float in that order. Four shuffles, four multiplies and three adds.
inline __m128 Mat4MulLanes(const float* m, __m128 x) {
    const __m128 sum01 = RoundedSum(ScaledColumn<0>(m, x), ScaledColumn<1>(m + 4, x));
    const __m128 sum012 = RoundedSum(sum01, ScaledColumn<2>(m + 8, x));
    return CanonicalNans(RoundedSum(sum012, ScaledColumn<3>(m + 12, x)));
}

// dst = m × v by Mat4MulLanes; `v` is read whole before `dst` is written.
inline void Mat4MulVec4(const float* m, const float* v, float* dst) {
    _mm_storeu_ps(dst, Mat4MulLanes(m, _mm_loadu_ps(v)));
}

// The three floats at `p` replaced by x, y, z of m × (p, last). The point goes
// into and out of a register as an 8-byte and a 4-byte move: a four-float copy
// through memory would read 16 bytes just written in pieces, which the
// processor cannot forward from its store buffer.
inline void TransformPoint(float* p, const float* m, float last) {
    const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    const __m128 z_last = _mm_unpacklo_ps(_mm_load_ss(p + 2), _mm_set_ss(last));
    const __m128 product = Mat4MulLanes(m, _mm_movelh_ps(xy, z_last));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(product));
    _mm_store_ss(p + 2, _mm_movehl_ps(product, product));
}

// The broadcast elements m[0..11] and the rounded products m[12 + j]·last:
// what the four-point transform needs of the matrix.
struct TransformTerms {
    __m128 e[12];
    __m128 last[3];
};

inline TransformTerms MakeTransformTerms(const float* m, float last) {
    TransformTerms t;
    for (u32 k = 0; k < 12; ++k) t.e[k] = _mm_set1_ps(m[k]);
    for (u32 j = 0; j < 3; ++j) {
        t.last[j] = _mm_set1_ps(m[12 + j] * last);
        KeepRounded(&t.last[j]);
    }
    return t;
}

// Row ROW (x, y or z) of the product for four points whose x, y and z are given
// lane by lane: ((m[ROW]·x + m[4+ROW]·y) + m[8+ROW]·z) + m[12+ROW]·last, the
// roundings and order of Mat4MulVec4.
template <int ROW>
inline __m128 TransformedRow(const TransformTerms& t, __m128 x, __m128 y, __m128 z) {
    const __m128 sum01 = RoundedSum(RoundedProduct(t.e[ROW], x), RoundedProduct(t.e[4 + ROW], y));
    const __m128 sum012 = RoundedSum(sum01, RoundedProduct(t.e[8 + ROW], z));
    return CanonicalNans(RoundedSum(sum012, t.last[ROW]));
}

// TransformPoint of four points whose 12 floats are moved as three blocks of
// four: block0 holds x0 y0 z0 x1, block1 y1 z1 x2 y2, block2 z2 x3 y3 z3.
inline void TransformFour(float* block0, float* block1, float* block2, const TransformTerms& t) {
    const __m128 a = _mm_loadu_ps(block0);
    const __m128 b = _mm_loadu_ps(block1);
    const __m128 c = _mm_loadu_ps(block2);
    const __m128 x23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));  // x2 x2 x3 x3
    const __m128 x = _mm_shuffle_ps(a, x23, _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 y01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));  // y0 y0 y1 y1
    const __m128 y23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));  // y2 y2 y3 y3
    const __m128 y = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 z01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));  // z0 z0 z1 z1
    const __m128 z23 = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));  // z2 z2 z3 z3
    const __m128 z = _mm_shuffle_ps(z01, z23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 tx = TransformedRow<0>(t, x, y, z);
    const __m128 ty = TransformedRow<1>(t, x, y, z);
    const __m128 tz = TransformedRow<2>(t, x, y, z);
    // Back to x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
    const __m128 xy01 = _mm_unpacklo_ps(tx, ty);                      // x0 y0 x1 y1
    const __m128 xy23 = _mm_unpackhi_ps(tx, ty);                      // x2 y2 x3 y3
    const __m128 zx01 = _mm_shuffle_ps(tz, tx, _MM_SHUFFLE(1, 1, 0, 0));  // z0 z0 x1 x1
    const __m128 yz1 = _mm_shuffle_ps(xy01, tz, _MM_SHUFFLE(1, 1, 3, 3));  // y1 y1 z1 z1
    const __m128 zx23 = _mm_shuffle_ps(tz, xy23, _MM_SHUFFLE(2, 2, 2, 2));  // z2 z2 x3 x3
    const __m128 yz3 = _mm_shuffle_ps(xy23, tz, _MM_SHUFFLE(3, 3, 3, 3));   // y3 y3 z3 z3
    _mm_storeu_ps(block0, _mm_shuffle_ps(xy01, zx01, _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(block1, _mm_shuffle_ps(yz1, xy23, _MM_SHUFFLE(1, 0, 2, 0)));
    _mm_storeu_ps(block2, _mm_shuffle_ps(zx23, yz3, _MM_SHUFFLE(2, 0, 2, 0)));
}

// TransformPoint of every point (a record whose `v` holds its three floats, the
// records back to back), four points at a time. Points are exactly their
// components, so four are 12 consecutive floats, moved as the blocks starting
// at p[0].x, p[1].y and p[2].z.
template <typename Point>
inline void TransformPoints(std::span<Point> points, const float* m, float last) {
    static_assert(sizeof(Point) == 3 * sizeof(float));
    const TransformTerms terms = MakeTransformTerms(m, last);
    const std::size_t whole = points.size() & ~std::size_t{3};
    for (std::size_t i = 0; i < whole; i += 4) {
        TransformFour(points[i].v, points[i + 1].v + 1, points[i + 2].v + 2, terms);
    }
    for (std::size_t i = whole; i < points.size(); ++i) TransformPoint(points[i].v, m, last);
}

// Two doubles kept from fusing with the operation that consumes them (see KeepRounded).
inline __m128d Kept(__m128d x) {
    asm("" : "+x"(x));
    return x;
}

using portable::InverseOfDoubles;

// A float 4×4 matrix widened to double, two rows of a column per register:
// lo[c] holds rows 0 and 1 of column c, hi[c] rows 2 and 3.
struct WideColumns {
    __m128d lo[4];
    __m128d hi[4];

    explicit WideColumns(const float* m) {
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
inline void InverseInDouble(const float* m, float* out) {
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
