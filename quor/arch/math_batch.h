// quor/arch/math_batch.h - the batch kernels of the math module, written once
// for blocks of W floats (W = 4, 8 or 16) in the compilers' vector extensions:
// W vectors, quaternions or points at a time, each lane doing exactly the IEEE
// steps of the per-element operation, so that the width changes no result. The
// SSE2 (W = 4), AVX2 (8) and AVX-512 (16) kernels of quor/math_batch.cpp and the
// NEON ones (4) instantiate them in functions compiled for their instruction
// set; the blocks of 4 move through the kernel set's own loads and stores
// (quor/arch/math_batch_sse2.h, quor/arch/math_batch_neon.h), the wider ones
// through the generic shuffles below. Nothing here includes an intrinsics
// header. Every function is always inlined and takes its blocks by reference:
// a block of 8 or 16 floats passed by value to a function compiled without AVX
// would change the calling convention.
//
// The library is built with -ffp-contract=off, so the arithmetic here needs no
// fences; it is never compiled into a caller's code.
#pragma once

#include <cstring>
#include <utility>

#include "quor/base.h"
#include "quor/scalar.h"

namespace quor::detail::batch {

// W floats, one per lane, with the lane-wise arithmetic of IEEE floats.
template <u32 W>
struct Lanes {
    typedef float Floats __attribute__((vector_size(4 * W)));
    typedef u32 Bits __attribute__((vector_size(4 * W)));
    typedef double Doubles __attribute__((vector_size(8 * W)));
    Floats v;

    [[gnu::always_inline]] friend Lanes operator+(const Lanes& a, const Lanes& b) { return {a.v + b.v}; }
    [[gnu::always_inline]] friend Lanes operator-(const Lanes& a, const Lanes& b) { return {a.v - b.v}; }
    [[gnu::always_inline]] friend Lanes operator*(const Lanes& a, const Lanes& b) { return {a.v * b.v}; }
    [[gnu::always_inline]] friend Lanes operator/(const Lanes& a, const Lanes& b) { return {a.v / b.v}; }
    [[gnu::always_inline]] friend Lanes operator-(const Lanes& a) { return {-a.v}; }
};

// Lane 0 of the result repeated: one broadcast.
struct RepeatFirst {
    static constexpr int At(std::size_t) { return 0; }
};

template <u32 W, typename Index>
[[gnu::always_inline]] inline Lanes<W> Pick(const Lanes<W>& a, const Lanes<W>& b, Index index);

// `x` in every lane, as a broadcast of lane 0 (adding `x` to a vector of zeros
// would turn -0.0 into +0.0).
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Broadcast(float x) {
    const Lanes<W> first = {typename Lanes<W>::Floats{x}};
    return Pick(first, first, RepeatFirst{});
}

// The W floats at `p`, and back.
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> LoadLanes(const float* p) {
    Lanes<W> lanes;
    std::memcpy(&lanes.v, p, sizeof lanes.v);
    return lanes;
}

template <u32 W>
[[gnu::always_inline]] inline void StoreLanes(const Lanes<W>& lanes, float* p) {
    std::memcpy(p, &lanes.v, sizeof lanes.v);
}

// Every NaN lane replaced by the one NaN (FLOAT_NAN_BITS): a compare and a
// select (one blend where the instruction set has one).
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> CanonicalNans(const Lanes<W>& x) {
    using Floats = typename Lanes<W>::Floats;
    const Floats one_nan = (Floats)(typename Lanes<W>::Bits{} + FLOAT_NAN_BITS);
    return {x.v != x.v ? one_nan : x.v};
}

// True when every lane of `x` is a positive normal float (one unsigned
// comparison per lane, as IsPositiveNormal).
template <u32 W>
[[gnu::always_inline]] inline bool ArePositiveNormal(const Lanes<W>& x) {
    using Bits = typename Lanes<W>::Bits;
    constexpr u32 MIN_NORMAL_BITS = 0x00800000u, INFINITY_BITS = 0x7F800000u;
    const Bits outside = (Bits)((Bits)x.v - MIN_NORMAL_BITS >= INFINITY_BITS - MIN_NORMAL_BITS);
    u32 words[W];
    std::memcpy(words, &outside, sizeof words);
    u32 any = 0;
    for (u32 i = 0; i < W; ++i) any |= words[i];
    return any == 0;
}

// The correctly rounded square root of every lane.
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Sqrt(const Lanes<W>& x) {
    Lanes<W> root;
    for (u32 i = 0; i < W; ++i) root.v[i] = __builtin_sqrtf(x.v[i]);
    return root;
}

// ---------------------------------------------------------------------------
// Records of W vectors, component by component

template <u32 W>
struct Vec3Lanes {
    Lanes<W> x, y, z;
};

template <u32 W>
struct Vec4Lanes {
    Lanes<W> x, y, z, w;
};

// Lane I of the result is lane INDEX::At(I) of the 2W lanes of a and b (a
// first), or any value where it gives -1.
template <u32 W, typename Index, std::size_t... I>
[[gnu::always_inline]] inline Lanes<W> PickLanes(const Lanes<W>& a, const Lanes<W>& b, Index,
                                                 std::index_sequence<I...>) {
    return {__builtin_shufflevector(a.v, b.v, Index::At(I)...)};
}

template <u32 W, typename Index>
[[gnu::always_inline]] inline Lanes<W> Pick(const Lanes<W>& a, const Lanes<W>& b, Index index) {
    return PickLanes(a, b, index, std::make_index_sequence<W>{});
}

// Records of three floats: component C of the W records in the blocks s[0..2]
// is float 3·i + C, gathered in two picks: from s[0] and s[1] what lies there,
// then the rest from s[2].
template <u32 W, u32 C>
struct FromFirstTwoOfThree {
    static constexpr int At(std::size_t i) { return 3 * i + C < 2 * W ? static_cast<int>(3 * i + C) : -1; }
};

template <u32 W, u32 C>
struct FromThird {
    static constexpr int At(std::size_t i) {
        return 3 * i + C < 2 * W ? static_cast<int>(i) : static_cast<int>(W + 3 * i + C - 2 * W);
    }
};

// And back: block B of the interleaved records holds float B·W + j, component
// (B·W + j) % 3 of record (B·W + j) / 3, picked from x and y, then from z.
template <u32 W, u32 B>
struct ToBlockFromXY {
    static constexpr int At(std::size_t j) {
        const std::size_t f = B * W + j, c = f % 3, i = f / 3;
        return c < 2 ? static_cast<int>(c * W + i) : -1;
    }
};

template <u32 W, u32 B>
struct ToBlockFromZ {
    static constexpr int At(std::size_t j) {
        const std::size_t f = B * W + j, c = f % 3, i = f / 3;
        return c == 2 ? static_cast<int>(W + i) : static_cast<int>(j);
    }
};

// W records of three floats at `p` (3·W floats), component by component, and back.
template <u32 W>
[[gnu::always_inline]] inline Vec3Lanes<W> LoadVec3s(const float* p) {
    const Lanes<W> s0 = LoadLanes<W>(p), s1 = LoadLanes<W>(p + W), s2 = LoadLanes<W>(p + 2 * W);
    return {Pick(Pick(s0, s1, FromFirstTwoOfThree<W, 0>{}), s2, FromThird<W, 0>{}),
            Pick(Pick(s0, s1, FromFirstTwoOfThree<W, 1>{}), s2, FromThird<W, 1>{}),
            Pick(Pick(s0, s1, FromFirstTwoOfThree<W, 2>{}), s2, FromThird<W, 2>{})};
}

template <u32 W>
[[gnu::always_inline]] inline void StoreVec3s(const Vec3Lanes<W>& v, float* p) {
    StoreLanes(Pick(Pick(v.x, v.y, ToBlockFromXY<W, 0>{}), v.z, ToBlockFromZ<W, 0>{}), p);
    StoreLanes(Pick(Pick(v.x, v.y, ToBlockFromXY<W, 1>{}), v.z, ToBlockFromZ<W, 1>{}), p + W);
    StoreLanes(Pick(Pick(v.x, v.y, ToBlockFromXY<W, 2>{}), v.z, ToBlockFromZ<W, 2>{}), p + 2 * W);
}

// Records of four floats, transposed in two steps of two blocks each. Step
// one takes two blocks (W / 2 records) to components C and C + 1 of those
// records, W / 2 lanes each: lane i < W/2 is float 4·i + C, the others float
// 4·(i - W/2) + C + 1.
template <u32 W, u32 C>
struct PairOfComponents {
    static constexpr int At(std::size_t i) {
        return static_cast<int>(i < W / 2 ? 4 * i + C : 4 * (i - W / 2) + C + 1);
    }
};

// Step two joins the low (HIGH false) or high halves of two pairs, and is its
// own inverse's first step.
template <u32 W, bool HIGH>
struct JoinedHalves {
    static constexpr int At(std::size_t i) {
        return static_cast<int>(i < W / 2 ? i + (HIGH ? W / 2 : 0) : W + i - W / 2 + (HIGH ? W / 2 : 0));
    }
};

// The inverse of step one: block B (0 or 1) of the records whose components
// 0 and 1 are in the pair `a` and 2 and 3 in the pair `b`.
template <u32 W, u32 B>
struct RecordsOfPairs {
    static constexpr int At(std::size_t j) {
        const std::size_t record = B * W / 4 + j / 4, c = j % 4;
        return static_cast<int>((c < 2 ? 0 : W) + (c % 2 == 0 ? 0 : W / 2) + record);
    }
};

template <u32 W>
[[gnu::always_inline]] inline Vec4Lanes<W> LoadVec4s(const float* p) {
    const Lanes<W> s0 = LoadLanes<W>(p), s1 = LoadLanes<W>(p + W);
    const Lanes<W> s2 = LoadLanes<W>(p + 2 * W), s3 = LoadLanes<W>(p + 3 * W);
    const Lanes<W> xy_low = Pick(s0, s1, PairOfComponents<W, 0>{}), zw_low = Pick(s0, s1, PairOfComponents<W, 2>{});
    const Lanes<W> xy_high = Pick(s2, s3, PairOfComponents<W, 0>{}), zw_high = Pick(s2, s3, PairOfComponents<W, 2>{});
    return {Pick(xy_low, xy_high, JoinedHalves<W, false>{}), Pick(xy_low, xy_high, JoinedHalves<W, true>{}),
            Pick(zw_low, zw_high, JoinedHalves<W, false>{}), Pick(zw_low, zw_high, JoinedHalves<W, true>{})};
}

template <u32 W>
[[gnu::always_inline]] inline void StoreVec4s(const Vec4Lanes<W>& v, float* p) {
    const Lanes<W> xy_low = Pick(v.x, v.y, JoinedHalves<W, false>{}), xy_high = Pick(v.x, v.y, JoinedHalves<W, true>{});
    const Lanes<W> zw_low = Pick(v.z, v.w, JoinedHalves<W, false>{}), zw_high = Pick(v.z, v.w, JoinedHalves<W, true>{});
    StoreLanes(Pick(xy_low, zw_low, RecordsOfPairs<W, 0>{}), p);
    StoreLanes(Pick(xy_low, zw_low, RecordsOfPairs<W, 1>{}), p + W);
    StoreLanes(Pick(xy_high, zw_high, RecordsOfPairs<W, 0>{}), p + 2 * W);
    StoreLanes(Pick(xy_high, zw_high, RecordsOfPairs<W, 1>{}), p + 3 * W);
}

// Records of four floats lying in the groups of four lanes: lane 4·g + j of the
// result is lane 4·g + C of `x` (component C of each record in all four lanes).
template <u32 W, u32 C>
struct SpreadComponent {
    static constexpr int At(std::size_t i) { return static_cast<int>(i / 4 * 4 + C); }
};

template <u32 W, u32 C>
[[gnu::always_inline]] inline Lanes<W> Spread(const Lanes<W>& x) {
    return Pick(x, x, SpreadComponent<W, C>{});
}

// Lane i of the result is lane OFFSET + i % 4 of its operand: one group of four
// lanes repeated.
template <u32 OFFSET>
struct RepeatGroup {
    static constexpr int At(std::size_t i) { return static_cast<int>(OFFSET + i % 4); }
};

// Column K of a matrix held in blocks of W floats, repeated in every group of
// four lanes.
template <u32 W, u32 K>
[[gnu::always_inline]] inline Lanes<W> RepeatedColumn(const Lanes<W> (&blocks)[16 / W]) {
    return Pick(blocks[4 * K / W], blocks[4 * K / W], RepeatGroup<4 * K % W>{});
}

// The four columns of the matrix at `m` (16 floats), each repeated in every
// group of four lanes: the matrix loaded in blocks of W, each column picked
// from its block.
template <u32 W>
[[gnu::always_inline]] inline void RepeatedColumns(const float* m, Lanes<W> (&columns)[4]) {
    Lanes<W> blocks[16 / W];
    for (u32 b = 0; b < 16 / W; ++b) blocks[b] = LoadLanes<W>(m + W * b);
    columns[0] = RepeatedColumn<W, 0>(blocks);
    columns[1] = RepeatedColumn<W, 1>(blocks);
    columns[2] = RepeatedColumn<W, 2>(blocks);
    columns[3] = RepeatedColumn<W, 3>(blocks);
}

// ---------------------------------------------------------------------------
// The formulas, lane by lane as the per-element operations compute them

// m × (x, y, z, last) for four-float records in lane groups: with c[k] the
// columns of m repeated in every group, ((c0·x + c1·y) + c2·z) + c3·w, as
// Mat4MulVec4; the NaN step on the result.
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Mat4TimesGroups(const Lanes<W> (&c)[4], const Lanes<W>& v) {
    return CanonicalNans(((c[0] * Spread<W, 0>(v) + c[1] * Spread<W, 1>(v)) + c[2] * Spread<W, 2>(v)) +
                         c[3] * Spread<W, 3>(v));
}

// The matrix of a point transform, element by element in every lane: e[k] is
// m[k] for k < 12, and last[j] the product m[12 + j]·last, rounded once as the
// per-element transform rounds it.
template <u32 W>
struct PointTransform {
    Lanes<W> e[12];
    Lanes<W> last[3];
};

template <u32 W>
[[gnu::always_inline]] inline PointTransform<W> MakePointTransform(const float* m, float last) {
    PointTransform<W> t;
    for (u32 k = 0; k < 12; ++k) t.e[k] = Broadcast<W>(m[k]);
    for (u32 j = 0; j < 3; ++j) t.last[j] = Broadcast<W>(m[12 + j] * last);
    return t;
}

// Row J of m × (p, last): ((m[J]·x + m[4+J]·y) + m[8+J]·z) + m[12+J]·last.
// (The batch code has no lambdas: not inlined at -O0, a lambda would run a
// block of 16 floats compiled without the instruction set of its caller.)
template <u32 W, u32 J>
[[gnu::always_inline]] inline Lanes<W> TransformedRow(const PointTransform<W>& t, const Vec3Lanes<W>& p) {
    return CanonicalNans(((t.e[J] * p.x + t.e[4 + J] * p.y) + t.e[8 + J] * p.z) + t.last[J]);
}

// xyz of m × (p, last).
template <u32 W>
[[gnu::always_inline]] inline Vec3Lanes<W> TransformedPoints(const PointTransform<W>& t, const Vec3Lanes<W>& p) {
    return {TransformedRow<W, 0>(t, p), TransformedRow<W, 1>(t, p), TransformedRow<W, 2>(t, p)};
}

// The cross product a × b without the NaN step: component i is
// a[i+1]·b[i+2] - b[i+1]·a[i+2].
template <u32 W>
[[gnu::always_inline]] inline Vec3Lanes<W> CrossUnchecked(const Vec3Lanes<W>& a, const Vec3Lanes<W>& b) {
    return {a.y * b.z - b.y * a.z, a.z * b.x - b.z * a.x, a.x * b.y - b.x * a.y};
}

template <u32 W>
[[gnu::always_inline]] inline Vec3Lanes<W> Cross(const Vec3Lanes<W>& a, const Vec3Lanes<W>& b) {
    const Vec3Lanes<W> c = CrossUnchecked(a, b);
    return {CanonicalNans(c.x), CanonicalNans(c.y), CanonicalNans(c.z)};
}

// Dot, paired as (x + y) + z and (x + y) + (z + w).
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Dot(const Vec3Lanes<W>& a, const Vec3Lanes<W>& b) {
    return CanonicalNans((a.x * b.x + a.y * b.y) + a.z * b.z);
}

template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Dot(const Vec4Lanes<W>& a, const Vec4Lanes<W>& b) {
    return CanonicalNans((a.x * b.x + a.y * b.y) + (a.z * b.z + a.w * b.w));
}

// The squared length in double, (x² + z²) + (y² + w²) (with y² alone for three
// components, as the per-element lanes add a zero w²), rounded to float.
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> SquaredLengthRounded(const Vec3Lanes<W>& v) {
    using Doubles = typename Lanes<W>::Doubles;
    const Doubles x = __builtin_convertvector(v.x.v, Doubles), y = __builtin_convertvector(v.y.v, Doubles);
    const Doubles z = __builtin_convertvector(v.z.v, Doubles);
    return {__builtin_convertvector((x * x + z * z) + y * y, typename Lanes<W>::Floats)};
}

template <u32 W>
[[gnu::always_inline]] inline Lanes<W> SquaredLengthRounded(const Vec4Lanes<W>& v) {
    using Doubles = typename Lanes<W>::Doubles;
    const Doubles x = __builtin_convertvector(v.x.v, Doubles), y = __builtin_convertvector(v.y.v, Doubles);
    const Doubles z = __builtin_convertvector(v.z.v, Doubles), w = __builtin_convertvector(v.w.v, Doubles);
    return {__builtin_convertvector((x * x + z * z) + (y * y + w * w), typename Lanes<W>::Floats)};
}

// The Hamilton product a × b, component by component as the per-element product:
// x = ((aw·bx + ax·bw) + ay·bz) - az·by, y and z alike,
// w = ((aw·bw - ax·bx) - ay·by) - az·bz.
template <u32 W>
[[gnu::always_inline]] inline Vec4Lanes<W> QuatProduct(const Vec4Lanes<W>& a, const Vec4Lanes<W>& b) {
    return {CanonicalNans(((a.w * b.x + a.x * b.w) + a.y * b.z) - a.z * b.y),
            CanonicalNans(((a.w * b.y + a.y * b.w) + a.z * b.x) - a.x * b.z),
            CanonicalNans(((a.w * b.z + a.z * b.w) + a.x * b.y) - a.y * b.x),
            CanonicalNans(((a.w * b.w - a.x * b.x) - a.y * b.y) - a.z * b.z)};
}

// x·wx + y·wy, the NaN step.
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Weighted(const Lanes<W>& x, const Lanes<W>& wx, const Lanes<W>& y,
                                                const Lanes<W>& wy) {
    return CanonicalNans(x * wx + y * wy);
}

// v rotated by q: v + ((u × v)·w + u × (u × v))·2 with u the vector part of q.
template <u32 W>
[[gnu::always_inline]] inline Vec3Lanes<W> QuatRotate(const Vec4Lanes<W>& q, const Vec3Lanes<W>& v) {
    const Vec3Lanes<W> u = {q.x, q.y, q.z};
    const Vec3Lanes<W> uv = CrossUnchecked(u, v);
    const Vec3Lanes<W> uuv = CrossUnchecked(u, uv);
    const Lanes<W> two = Broadcast<W>(2.0f);
    return {CanonicalNans(v.x + (uv.x * q.w + uuv.x) * two), CanonicalNans(v.y + (uv.y * q.w + uuv.y) * two),
            CanonicalNans(v.z + (uv.z * q.w + uuv.z) * two)};
}

// a + b and a - b, the NaN step.
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Sum(const Lanes<W>& a, const Lanes<W>& b) {
    return CanonicalNans(a + b);
}

template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Difference(const Lanes<W>& a, const Lanes<W>& b) {
    return CanonicalNans(a - b);
}

// a + t·(b - a) as Mix: the difference in float, the scaling rounded to float,
// the sum, the NaN step. The scaling by a t that is a float is one float
// multiplication (the product of two floats is exact in double, so rounding
// it once to float is what the float multiplication does).
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> MixByFloat(const Lanes<W>& a, const Lanes<W>& b, const Lanes<W>& t) {
    return CanonicalNans(a + (b - a) * t);
}

template <u32 W>
[[gnu::always_inline]] inline Lanes<W> MixByDouble(const Lanes<W>& a, const Lanes<W>& b, double t) {
    using Doubles = typename Lanes<W>::Doubles;
    const Doubles scaled = __builtin_convertvector((b - a).v, Doubles) * t;
    return CanonicalNans(a + Lanes<W>{__builtin_convertvector(scaled, typename Lanes<W>::Floats)});
}

// a·(1 - t) + b·t as Lerp, the complement in float.
template <u32 W>
[[gnu::always_inline]] inline Lanes<W> Lerp(const Lanes<W>& a, const Lanes<W>& b, float t) {
    return CanonicalNans(a * Broadcast<W>(1.0f - t) + b * Broadcast<W>(t));
}

}  // namespace quor::detail::batch
