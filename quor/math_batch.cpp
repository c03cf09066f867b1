// quor/math_batch.cpp - the batch forms of the math operations: the checks of
// their spans, the kernels of each instruction set (the formulas of
// quor/arch/math_batch.h over blocks of 4, 8 or 16 floats, the elements left
// over by the per-element kernels) and the choice of one set, made at the first
// call at the level quor/internal/cpu.h reports and kept.
#include "quor/math_batch.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

#include "quor/elementary.h"
#include "quor/internal/cpu.h"
#include "quor/internal/math_batch.h"

#if QUOR_ARCH_SSE2
#include "quor/arch/math_batch_sse2.h"
#elif QUOR_ARCH_NEON
#include "quor/arch/math_batch_neon.h"
#endif

namespace quor {

using Vec3Span = std::span<const Vector<float, 3>>;
using Vec4Span = std::span<const Vector<float, 4>>;

namespace detail {

namespace {

// ---------------------------------------------------------------------------
// The portable kernels: the per-element portable kernels in a loop

void TransformPointsPortable(const Mat4& m, float last, const Vec3* in, Vec3* out, u64 count) {
    for (u64 i = 0; i < count; ++i) {
        // TransformPoint overwrites its argument, so it works on a copy; the input point stays as
        // it was when `out` is a separate span.
        Vec3 p = in[i];
        portable::TransformPoint(p.v, m.v, last);
        out[i] = p;
    }
}

// `out` may be `in` itself, so the element kernel can be handed the same four floats as source and
// destination and has to read all of them before it writes the first.
void TransformPortable(const Mat4& m, const Vec4* in, Vec4* out, u64 count) {
    for (u64 i = 0; i < count; ++i) portable::Mat4MulVec4(m.v, in[i].v, out[i].v);
}

void MultiplyPortable(const Mat4* a, const Mat4* b, Mat4* out, u64 count) {
    for (u64 i = 0; i < count; ++i) portable::Mat4MulMat4(a[i].v, b[i].v, out[i].v);
}

void MultiplyFixedAPortable(const Mat4& a, const Mat4* b, Mat4* out, u64 count) {
    // The one matrix may be an element of `out`, which CheckSpans does not look at. In
    // Multiply(b[0], b, b) the first product overwrites b[0]; without the copy every later element
    // would be multiplied by that product.
    const Mat4 fixed = a;
    for (u64 i = 0; i < count; ++i) portable::Mat4MulMat4(fixed.v, b[i].v, out[i].v);
}

void MultiplyFixedBPortable(const Mat4* a, const Mat4& b, Mat4* out, u64 count) {
    // Copied for the same reason as in MultiplyFixedAPortable: an early result may land on `b`.
    const Mat4 fixed = b;
    for (u64 i = 0; i < count; ++i) portable::Mat4MulMat4(a[i].v, fixed.v, out[i].v);
}

template <u32 N>
void NormalizePortable(const Vector<float, N>* in, Vector<float, N>* out, u64 count) {
    for (u64 i = 0; i < count; ++i) {
        // The copy keeps the input for NormalizeInDouble, since NormalizeLanes is given out[i] to
        // write to and out[i] may be in[i].
        const Vector<float, N> x = in[i];
        if (!portable::NormalizeLanes<N>(x.v, out[i].v)) out[i] = NormalizeInDouble(x);
    }
}

void CrossPortable(const Vec3* a, const Vec3* b, Vec3* out, u64 count) {
    for (u64 i = 0; i < count; ++i) portable::Cross(a[i].v, b[i].v, out[i].v);
}

template <u32 N>
void DotPortable(const Vector<float, N>* a, const Vector<float, N>* b, float* out, u64 count) {
    for (u64 i = 0; i < count; ++i) out[i] = portable::Dot<N>(a[i].v, b[i].v);
}

void QuatMultiplyPortable(const Quat* a, const Quat* b, Quat* out, u64 count) {
    for (u64 i = 0; i < count; ++i) portable::QuatProduct(a[i].v, b[i].v, out[i].v);
}

void RotatePortable(const Quat* q, const Vec3* v, Vec3* out, u64 count) {
    for (u64 i = 0; i < count; ++i) portable::QuatRotate(q[i].v, v[i].v, out[i].v);
}

void RotateFixedPortable(const Quat& q, const Vec3* v, Vec3* out, u64 count) {
    const Quat fixed = q;
    for (u64 i = 0; i < count; ++i) portable::QuatRotate(fixed.v, v[i].v, out[i].v);
}

void SlerpPortable(const Quat* a, const Quat* b, float t, Quat* out, u64 count) {
    for (u64 i = 0; i < count; ++i) out[i] = quor::Slerp(a[i], b[i], t);
}

// Sums, differences, Mix and Lerp component by component: the vectors' floats,
// one by one, as the per-element kernels compute each component.
void AddPortable(const float* a, const float* b, float* out, u64 count) {
    // When an operand is NaN, the payload and sign of the sum can differ between processors and
    // operand orders. CanonicalNan replaces any NaN by a single one, which keeps the results of
    // all kernel sets equal bit for bit.
    for (u64 i = 0; i < count; ++i) out[i] = CanonicalNan(a[i] + b[i]);
}

void SubtractPortable(const float* a, const float* b, float* out, u64 count) {
    for (u64 i = 0; i < count; ++i) out[i] = CanonicalNan(a[i] - b[i]);
}

void MixPortable(const float* a, const float* b, double t, float* out, u64 count) {
    // The one-component form of Mix suffices because no component depends on another; `t` stays a
    // double down to the element kernel.
    for (u64 i = 0; i < count; ++i) portable::Mix<1>(a + i, b + i, t, out + i);
}

void LerpPortable(const float* a, const float* b, float t, float* out, u64 count) {
    for (u64 i = 0; i < count; ++i) portable::Lerp<1>(a + i, b + i, t, out + i);
}

// The entries are matched to the fields of MathBatchKernels by position. AddPortable and
// SubtractPortable have the same signature, so exchanging them would still compile and give wrong
// results; a new field needs its entry at the same place here and in KernelsOfWidth.
constexpr MathBatchKernels PORTABLE = {
    "portable",
    TransformPointsPortable,
    TransformPortable,
    MultiplyPortable,
    MultiplyFixedAPortable,
    MultiplyFixedBPortable,
    NormalizePortable<3>,
    NormalizePortable<4>,
    CrossPortable,
    DotPortable<3>,
    DotPortable<4>,
    QuatMultiplyPortable,
    RotatePortable,
    RotateFixedPortable,
    SlerpPortable,
    AddPortable,
    SubtractPortable,
    MixPortable,
    LerpPortable,
};

#if QUOR_ARCH_SSE2 || QUOR_ARCH_NEON

// ---------------------------------------------------------------------------
// The kernels over blocks of W floats. Each loop takes whole blocks of its
// elements and leaves the rest to the build's per-element kernels, which give
// the same bits.

using namespace batch;

// The matrix is prepared once for all blocks, then W points at a time are loaded, transformed and
// stored. With W = 8 and 19 points, blocks start at 0 and 8, and the loop stops at 16 because 16 +
// 8 > 19; points 16 to 18 go through arch::TransformPoint.
template <u32 W>
[[gnu::always_inline]] inline void TransformPointsIn(const Mat4& m, float last, const Vec3* in, Vec3* out,
                                                     u64 count) {
    // Both the blocks and the leftover points read this copy, so a matrix lying inside `out` is
    // not changed halfway through.
    const Mat4 fixed = m;
    const PointTransform<W> t = MakePointTransform<W>(fixed.v, last);
    u64 i = 0;
    // in[i].v is used as the start of W consecutive vectors, 3·W floats, not of one. The load is
    // complete before the store begins, which is what lets `out` be `in`.
    for (; i + W <= count; i += W) StoreVec3s<W>(TransformedPoints(t, LoadVec3s<W>(in[i].v)), out[i].v);
    for (; i < count; ++i) {
        Vec3 p = in[i];
        arch::TransformPoint(p.v, fixed.v, last);
        out[i] = p;
    }
}

// Four-float records W / 4 to a block, each in its group of four lanes.
template <u32 W>
[[gnu::always_inline]] inline void TransformIn(const Mat4& m, const Vec4* in, Vec4* out, u64 count) {
    constexpr u32 PER_BLOCK = W / 4;
    const Mat4 fixed = m;
    Lanes<W> columns[4];
    // Each column is repeated in every group of four lanes, so that one multiplication serves all
    // the vectors of a block: for W = 8, columns[0] holds column 0 twice.
    RepeatedColumns(fixed.v, columns);
    u64 i = 0;
    // With W = 8 a block is 2 vectors, so 5 vectors make 2 blocks and leave 1. With W = 4 a block
    // is 1 vector and the loop below has nothing left to do.
    for (; i + PER_BLOCK <= count; i += PER_BLOCK) {
        StoreLanes(Mat4TimesGroups(columns, LoadLanes<W>(in[i].v)), out[i].v);
    }
    for (; i < count; ++i) arch::Mat4MulVec4(fixed.v, in[i].v, out[i].v);
}

// a × b: the columns of b W / 4 to a block, each block of the product
// Mat4TimesGroups of a's columns and the block; FIXED_A and FIXED_B keep one
// operand for every element. Every block is computed before any is stored.
template <u32 W, bool FIXED_A, bool FIXED_B>
[[gnu::always_inline]] inline void MultiplyIn(const Mat4* a, const Mat4* b, Mat4* out, u64 count) {
    // The 16 floats of a matrix take 4, 2 or 1 blocks for W = 4, 8 or 16, so a matrix is always a
    // whole number of blocks and no leftover loop is needed.
    constexpr u32 BLOCKS = 16 / W;
    // An operand that is not fixed gets a zero matrix here, which is never read, because `left`
    // and `right` then point into the spans. A fixed operand comes as the address of a reference,
    // so reading it is valid even when `count` is 0.
    const Mat4 fixed_a = FIXED_A ? *a : Mat4(), fixed_b = FIXED_B ? *b : Mat4();
    for (u64 i = 0; i < count; ++i) {
        const float* left = FIXED_A ? fixed_a.v : a[i].v;
        const float* right = FIXED_B ? fixed_b.v : b[i].v;
        Lanes<W> columns[4];
        RepeatedColumns(left, columns);
        Lanes<W> product[BLOCKS];
        for (u32 k = 0; k < BLOCKS; ++k) product[k] = Mat4TimesGroups(columns, LoadLanes<W>(right + W * k));
        for (u32 k = 0; k < BLOCKS; ++k) StoreLanes(product[k], out[i].v + W * k);
    }
}

// Takes W vectors at a time on the quick path, dividing by the square root of the squared length,
// and hands the whole block to the per-element Normalize when a single lane is unfit for that. The
// vector (3, 0, 4) has d = 25 and length 5 and becomes (0.6, 0, 0.8).
template <u32 W, u32 N>
[[gnu::always_inline]] inline void NormalizeIn(const Vector<float, N>* in, Vector<float, N>* out, u64 count) {
    u64 i = 0;
    for (; i + W <= count; i += W) {
        if constexpr (N == 3) {
            const Vec3Lanes<W> v = LoadVec3s<W>(in[i].v);
            const Lanes<W> d = SquaredLengthRounded(v);
            // The squared length can leave the float range although the vector is finite: 1e-30
            // squared underflows to 0 and 1e20 squared overflows to infinity. The test comes
            // before any store, so the element loop below still finds the original input when
            // `out` is `in`.
            if (ArePositiveNormal(d)) [[likely]] {
                const Lanes<W> length = Sqrt(d);
                StoreVec3s<W>({v.x / length, v.y / length, v.z / length}, out[i].v);
                continue;
            }
        } else {
            const Vec4Lanes<W> v = LoadVec4s<W>(in[i].v);
            const Lanes<W> d = SquaredLengthRounded(v);
            if (ArePositiveNormal(d)) [[likely]] {
                const Lanes<W> length = Sqrt(d);
                StoreVec4s<W>({v.x / length, v.y / length, v.z / length, v.w / length}, out[i].v);
                continue;
            }
        }
        // Some vector of the block is zero, tiny, huge or not finite.
        for (u64 k = i; k < i + W; ++k) out[k] = quor::Normalize(in[k]);
    }
    for (; i < count; ++i) out[i] = quor::Normalize(in[i]);
}

template <u32 W>
[[gnu::always_inline]] inline void CrossIn(const Vec3* a, const Vec3* b, Vec3* out, u64 count) {
    u64 i = 0;
    // Both operands are in lanes before the store, so `out` may be `a` or `b`.
    for (; i + W <= count; i += W) StoreVec3s<W>(Cross(LoadVec3s<W>(a[i].v), LoadVec3s<W>(b[i].v)), out[i].v);
    for (; i < count; ++i) arch::Cross(a[i].v, b[i].v, out[i].v);
}

// Each block reads W vectors from both inputs and writes W floats, so `out` advances by one float
// per vector.
template <u32 W, u32 N>
[[gnu::always_inline]] inline void DotIn(const Vector<float, N>* a, const Vector<float, N>* b, float* out,
                                         u64 count) {
    u64 i = 0;
    for (; i + W <= count; i += W) {
        if constexpr (N == 3) {
            StoreLanes(Dot(LoadVec3s<W>(a[i].v), LoadVec3s<W>(b[i].v)), out + i);
        } else {
            StoreLanes(Dot(LoadVec4s<W>(a[i].v), LoadVec4s<W>(b[i].v)), out + i);
        }
    }
    for (; i < count; ++i) out[i] = arch::Dot<N>(a[i].v, b[i].v);
}

template <u32 W>
[[gnu::always_inline]] inline void QuatMultiplyIn(const Quat* a, const Quat* b, Quat* out, u64 count) {
    u64 i = 0;
    for (; i + W <= count; i += W) StoreVec4s<W>(QuatProduct(LoadVec4s<W>(a[i].v), LoadVec4s<W>(b[i].v)), out[i].v);
    for (; i < count; ++i) arch::QuatProduct(a[i].v, b[i].v, out[i].v);
}

template <u32 W>
[[gnu::always_inline]] inline void RotateIn(const Quat* q, const Vec3* v, Vec3* out, u64 count) {
    u64 i = 0;
    for (; i + W <= count; i += W) StoreVec3s<W>(QuatRotate(LoadVec4s<W>(q[i].v), LoadVec3s<W>(v[i].v)), out[i].v);
    for (; i < count; ++i) arch::QuatRotate(q[i].v, v[i].v, out[i].v);
}

// The quaternion is spread once, each component filling a whole Lanes, and reused by every block;
// the leftover vectors use the plain copy, which an early result cannot overwrite.
template <u32 W>
[[gnu::always_inline]] inline void RotateFixedIn(const Quat& q, const Vec3* v, Vec3* out, u64 count) {
    const Quat fixed = q;
    const Vec4Lanes<W> lanes = {Broadcast<W>(fixed.v[0]), Broadcast<W>(fixed.v[1]), Broadcast<W>(fixed.v[2]),
                                Broadcast<W>(fixed.v[3])};
    u64 i = 0;
    for (; i + W <= count; i += W) StoreVec3s<W>(QuatRotate(lanes, LoadVec3s<W>(v[i].v)), out[i].v);
    for (; i < count; ++i) arch::QuatRotate(fixed.v, v[i].v, out[i].v);
}

// Slerp of W pairs of quaternions, all at one t, as the per-element Slerp: the
// dot product and the nearer sign lane by lane, the arc cosine and the sine and
// cosine of the angle by the elementary functions lane by lane, the weights
// and their sums lane by lane. A block in which some pair is within Nlerp's
// reach goes element by element. Reads the whole block before writing.
template <u32 W>
[[gnu::always_inline]] inline void SlerpBlock(const Quat* a, const Quat* b, float t, Quat* out) {
    const Vec4Lanes<W> qa = LoadVec4s<W>(a->v), qb = LoadVec4s<W>(b->v);
    // The pairing (w + x) + (y + z) is part of the result: float addition is not associative, so
    // another order could change the last bit and break the agreement with the per-element Slerp.
    const Lanes<W> d = CanonicalNans((qa.w * qb.w + qa.x * qb.x) + (qa.y * qb.y + qa.z * qb.z));
    Lanes<W> cosine = d;
    Vec4Lanes<W> nearer = qb;
    bool near_end = false;
    for (u32 k = 0; k < W; ++k) {
        // q and -q are the same rotation, so a negative dot product means that -b is the nearer
        // end. With d = -0.8 the lane goes on with cosine 0.8 and b negated. A NaN fails the
        // comparison and keeps its lane as it is.
        if (d.v[k] < 0.0f) {
            cosine.v[k] = -d.v[k];
            nearer.x.v[k] = -qb.x.v[k];
            nearer.y.v[k] = -qb.y.v[k];
            nearer.z.v[k] = -qb.z.v[k];
            nearer.w.v[k] = -qb.w.v[k];
        }
        // Beyond this limit the ends nearly coincide and the sine below goes to 0, so the weights
        // would become 0 / 0. A cosine above 1, from quaternions not quite of unit length, is
        // caught too and never reaches the square root, where it would give NaN.
        near_end |= cosine.v[k] > 1.0f - std::numeric_limits<float>::epsilon();
    }
    if (near_end) {
        for (u32 k = 0; k < W; ++k) out[k] = quor::Slerp(a[k], b[k], t);
        return;
    }
    // The turn starts at the end closer to `t`, so for `t` from 0 to 1 the step is at most 0.5.
    // With t = 0.75 it starts at `nearer` and goes 0.25 of the angle back toward `a`.
    const bool from_a = t <= 0.5f;
    const Vec4Lanes<W>& from = from_a ? qa : nearer;
    const Vec4Lanes<W>& to = from_a ? nearer : qa;
    const float step = from_a ? t : detail::Minus(1.0f, t);
    Lanes<W> angle, sine_t, cosine_t;
    for (u32 k = 0; k < W; ++k) angle.v[k] = Acos(cosine.v[k]);
    const Lanes<W> one = Broadcast<W>(1.0f);
    // sin = sqrt(1 - cos²) in factored form: near 1 the difference one - cosine is exact, while
    // squaring first would round away the digits that matter. For cosine 0.6 this is sqrt(0.4 ·
    // 1.6) = 0.8.
    const Lanes<W> sine = Sqrt((one - cosine) * (one + cosine));
    const Lanes<W> turned = Broadcast<W>(step) * angle;
    for (u32 k = 0; k < W; ++k) {
        const SinCosResult<float> sc = SinCos(turned.v[k]);
        sine_t.v[k] = sc.sin;
        cosine_t.v[k] = sc.cos;
    }
    // With angle A and step s, the weights are sin(sA) / sin(A) and sin((1 - s)A) / sin(A). The
    // second is rewritten as cos(sA) - cos(A) · to_weight, so one SinCos per lane gives both. At A
    // = 90 degrees and s = 0.5 each weight is about 0.7071.
    const Lanes<W> to_weight = sine_t / sine;
    const Lanes<W> from_weight = cosine_t - cosine * to_weight;
    StoreVec4s<W>({Weighted(from.x, from_weight, to.x, to_weight), Weighted(from.y, from_weight, to.y, to_weight),
                   Weighted(from.z, from_weight, to.z, to_weight), Weighted(from.w, from_weight, to.w, to_weight)},
                  out->v);
}

template <u32 W>
[[gnu::always_inline]] inline void SlerpIn(const Quat* a, const Quat* b, float t, Quat* out, u64 count) {
    u64 i = 0;
    for (; i + W <= count; i += W) SlerpBlock<W>(a + i, b + i, t, out + i);
    for (; i < count; ++i) out[i] = quor::Slerp(a[i], b[i], t);
}

// Sums, differences, Mix and Lerp of `count` floats, W at a time, the rest one
// by one with the same steps (the per-element kernels do nothing else per
// component).
template <u32 W>
[[gnu::always_inline]] inline void AddIn(const float* a, const float* b, float* out, u64 count) {
    u64 i = 0;
    for (; i + W <= count; i += W) StoreLanes(Sum(LoadLanes<W>(a + i), LoadLanes<W>(b + i)), out + i);
    for (; i < count; ++i) out[i] = CanonicalNan(a[i] + b[i]);
}

template <u32 W>
[[gnu::always_inline]] inline void SubtractIn(const float* a, const float* b, float* out, u64 count) {
    u64 i = 0;
    for (; i + W <= count; i += W) StoreLanes(Difference(LoadLanes<W>(a + i), LoadLanes<W>(b + i)), out + i);
    for (; i < count; ++i) out[i] = CanonicalNan(a[i] - b[i]);
}

template <u32 W>
[[gnu::always_inline]] inline void MixIn(const float* a, const float* b, double t, float* out, u64 count) {
    u64 i = 0;
    // The narrowing must lose nothing, because the leftover floats below are mixed with the double
    // `t`. A weight of 0.25 is exact as a float; 0.1 is not and has to take the double path.
    if (IsFloat(t)) {
        const Lanes<W> weight = Broadcast<W>(static_cast<float>(t));
        for (; i + W <= count; i += W) {
            StoreLanes(MixByFloat(LoadLanes<W>(a + i), LoadLanes<W>(b + i), weight), out + i);
        }
    } else {
        for (; i + W <= count; i += W) StoreLanes(MixByDouble(LoadLanes<W>(a + i), LoadLanes<W>(b + i), t), out + i);
    }
    for (; i < count; ++i) portable::Mix<1>(a + i, b + i, t, out + i);
}

template <u32 W>
[[gnu::always_inline]] inline void LerpIn(const float* a, const float* b, float t, float* out, u64 count) {
    u64 i = 0;
    for (; i + W <= count; i += W) StoreLanes(Lerp(LoadLanes<W>(a + i), LoadLanes<W>(b + i), t), out + i);
    for (; i < count; ++i) portable::Lerp<1>(a + i, b + i, t, out + i);
}

// This wrapper and the two after it give MultiplyIn the signatures the kernel table needs:
// MultiplyIn takes both operands as pointers, while a fixed operand reaches the table's functions
// as a reference.
template <u32 W>
[[gnu::always_inline]] inline void MultiplyPairsIn(const Mat4* a, const Mat4* b, Mat4* out, u64 count) {
    MultiplyIn<W, false, false>(a, b, out, count);
}

template <u32 W>
[[gnu::always_inline]] inline void MultiplyFixedAIn(const Mat4& a, const Mat4* b, Mat4* out, u64 count) {
    MultiplyIn<W, true, false>(&a, b, out, count);
}

template <u32 W>
[[gnu::always_inline]] inline void MultiplyFixedBIn(const Mat4* a, const Mat4& b, Mat4* out, u64 count) {
    MultiplyIn<W, false, true>(a, &b, out, count);
}

// The kernel KERNEL compiled for one instruction set: Run is KERNEL, always
// inlined into a function that carries the set's target attribute.
template <auto KERNEL>
struct OnBase;
// The specialisation deduces the parameter types from the kernel's function pointer, so Run has
// exactly the kernel's signature and its address fits the table. The primary template has no
// definition, so a KERNEL of another form does not compile.
template <typename... A, void (*KERNEL)(A...)>
struct OnBase<KERNEL> {
    static void Run(A... args) { KERNEL(args...); }
};

#if QUOR_ARCH_SSE2
template <auto KERNEL>
struct OnAvx2;
template <typename... A, void (*KERNEL)(A...)>
struct OnAvx2<KERNEL> {
    // Only what is inlined into Run is compiled with AVX2, which is why the kernels are
    // always_inline. Run may be called only on a processor that has AVX2; nothing here checks it.
    [[gnu::target("avx2")]] static void Run(A... args) { KERNEL(args...); }
};

template <auto KERNEL>
struct OnAvx512;
template <typename... A, void (*KERNEL)(A...)>
struct OnAvx512<KERNEL> {
    // The compiler may use any of these four extensions in Run, so the level that selects this set
    // has to stand for all of them.
    [[gnu::target("avx512f,avx512bw,avx512dq,avx512vl")]] static void Run(A... args) { KERNEL(args...); }
};
#endif

// The kernels over blocks of W floats, compiled by On.
template <u32 W, template <auto> class On>
constexpr MathBatchKernels KernelsOfWidth(const char* name) {
    // The order is that of the fields, as in PORTABLE. The addresses of the Run functions are
    // constants, so the tables built from this are constexpr and need no initialisation at run
    // time.
    return {
        name,
        On<&TransformPointsIn<W>>::Run,
        On<&TransformIn<W>>::Run,
        On<&MultiplyPairsIn<W>>::Run,
        On<&MultiplyFixedAIn<W>>::Run,
        On<&MultiplyFixedBIn<W>>::Run,
        On<&NormalizeIn<W, 3>>::Run,
        On<&NormalizeIn<W, 4>>::Run,
        On<&CrossIn<W>>::Run,
        On<&DotIn<W, 3>>::Run,
        On<&DotIn<W, 4>>::Run,
        On<&QuatMultiplyIn<W>>::Run,
        On<&RotateIn<W>>::Run,
        On<&RotateFixedIn<W>>::Run,
        On<&SlerpIn<W>>::Run,
        On<&AddIn<W>>::Run,
        On<&SubtractIn<W>>::Run,
        On<&MixIn<W>>::Run,
        On<&LerpIn<W>>::Run,
    };
}

#if QUOR_ARCH_SSE2
// OnBase is enough for this set because the build's own target already includes SSE2.
constexpr MathBatchKernels SSE2 = KernelsOfWidth<4, OnBase>("sse2");
// The width and the wrapper belong together: 8 floats fill a 256-bit AVX2 register, 16 a 512-bit
// AVX-512 register.
constexpr MathBatchKernels AVX2 = KernelsOfWidth<8, OnAvx2>("avx2");
constexpr MathBatchKernels AVX512 = KernelsOfWidth<16, OnAvx512>("avx512");
#else
constexpr MathBatchKernels NEON = KernelsOfWidth<4, OnBase>("neon");
#endif

#endif

// The set the batch forms use: MathBatchKernelsOf the chosen level, taken at
// the first call and kept. The pointer is constant-initialised, so reading it
// needs no guard.
const MathBatchKernels& Chosen() {
    static std::atomic<const MathBatchKernels*> g_chosen = nullptr;
    // Relaxed order is enough: the pointer leads to a constant table, so no other write has to
    // become visible with it. Threads that meet at the first call may each look the table up and
    // store its address, which does no harm.
    const MathBatchKernels* chosen = g_chosen.load(std::memory_order_relaxed);
    if (chosen == nullptr) [[unlikely]] {
        chosen = &MathBatchKernelsOf(ChosenLevel());
        g_chosen.store(chosen, std::memory_order_relaxed);
    }
    return *chosen;
}

// True when the `a_bytes` at `a` and the `b_bytes` at `b` are the same bytes or
// share none.
bool SameOrApart(const void* a, u64 a_bytes, const void* b, u64 b_bytes) {
    // Compared as integers, because ordering pointers into different arrays with < is unspecified.
    const auto start_a = reinterpret_cast<std::uintptr_t>(a), start_b = reinterpret_cast<std::uintptr_t>(b);
    // The sizes must agree too: the same start with another length is a partial overlap.
    if (start_a == start_b && a_bytes == b_bytes) return true;
    // The ranges are half open, so spans that just touch are apart. An output one Vec3 after its
    // input, 4 elements each, covers bytes 12 to 60 against 0 to 48 and is refused. The zero tests
    // let an empty span lie anywhere, even inside the other.
    return a_bytes == 0 || b_bytes == 0 || start_a + a_bytes <= start_b || start_b + b_bytes <= start_a;
}

// Raises the batch failures: `out` must have `length` elements and be each
// input exactly or lie apart from it.
template <typename Out, typename... In>
void CheckSpans(std::span<Out> out, std::span<const In>... inputs) {
    // Length is checked first, so a call that breaks both rules reports the length. With no
    // inputs' elements missing, the kernels can run on out.size() alone.
    Assert(((inputs.size() == out.size()) && ...), BATCH_LENGTH_MSG);
    // Only `out` is compared with each input; the inputs may overlap one another freely, since
    // they are only read.
    Assert((SameOrApart(out.data(), out.size_bytes(), inputs.data(), inputs.size_bytes()) && ...), BATCH_OVERLAP_MSG);
}

}  // namespace

// Gives the portable table on every build; in SSE2 and NEON builds MathBatchKernelsOf never
// returns it.
const MathBatchKernels& PortableMathBatchKernels() { return PORTABLE; }

// Maps a level to its table without asking the processor, so the caller must pass a level the
// machine really has; Chosen passes ChosenLevel().
const MathBatchKernels& MathBatchKernelsOf(CpuLevel level) {
#if QUOR_ARCH_SSE2
    // Tested from the highest level down, relying on the enumerators of CpuLevel being in
    // ascending order; with the two tests exchanged, AVX512 would never be returned.
    if (level >= CpuLevel::Avx512) return AVX512;
    if (level >= CpuLevel::Avx2) return AVX2;
    return SSE2;
#elif QUOR_ARCH_NEON
    (void)level;
    return NEON;
#else
    (void)level;
    return PORTABLE;
#endif
}

}  // namespace detail

// A fourth component of 1 adds the matrix's column 3, the translation, to each point.
// TransformVectors uses the same kernel with 0.
void TransformPoints(const Mat4& m, Vec3Span points, std::span<Vec3> out) {
    detail::CheckSpans(out, points);
    detail::Chosen().transform_points(m, 1.0f, points.data(), out.data(), out.size());
}

// Input and output are the same span by construction, so there is nothing for CheckSpans to test.
void Transform(std::span<Vec3> points, const Mat4& mat, float last) {
    detail::Chosen().transform_points(mat, last, points.data(), points.data(), points.size());
}

void TransformVectors(const Mat4& m, Vec3Span vectors, std::span<Vec3> out) {
    detail::CheckSpans(out, vectors);
    detail::Chosen().transform_points(m, 0.0f, vectors.data(), out.data(), out.size());
}

void Transform(const Mat4& m, Vec4Span in, std::span<Vec4> out) {
    detail::CheckSpans(out, in);
    detail::Chosen().transform(m, in.data(), out.data(), out.size());
}

void Multiply(std::span<const Mat4> a, std::span<const Mat4> b, std::span<Mat4> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().multiply(a.data(), b.data(), out.data(), out.size());
}

// `a` is left out of the span check on purpose: it may lie inside `out`, since the kernels copy it
// before their first store.
void Multiply(const Mat4& a, std::span<const Mat4> b, std::span<Mat4> out) {
    detail::CheckSpans(out, b);
    detail::Chosen().multiply_fixed_a(a, b.data(), out.data(), out.size());
}

void Multiply(std::span<const Mat4> a, const Mat4& b, std::span<Mat4> out) {
    detail::CheckSpans(out, a);
    detail::Chosen().multiply_fixed_b(a.data(), b, out.data(), out.size());
}

void Normalize(Vec3Span in, std::span<Vec3> out) {
    detail::CheckSpans(out, in);
    detail::Chosen().normalize3(in.data(), out.data(), out.size());
}

void Normalize(Vec4Span in, std::span<Vec4> out) {
    detail::CheckSpans(out, in);
    detail::Chosen().normalize4(in.data(), out.data(), out.size());
}

void Cross(Vec3Span a, Vec3Span b, std::span<Vec3> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().cross(a.data(), b.data(), out.data(), out.size());
}

// An element of `out` is 4 bytes and one of the inputs 12, so a non-empty `out` can never be the
// same bytes as an input and must lie apart from both.
void Dot(Vec3Span a, Vec3Span b, std::span<float> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().dot3(a.data(), b.data(), out.data(), out.size());
}

void Dot(Vec4Span a, Vec4Span b, std::span<float> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().dot4(a.data(), b.data(), out.data(), out.size());
}

void Multiply(std::span<const Quat> a, std::span<const Quat> b, std::span<Quat> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().quat_multiply(a.data(), b.data(), out.data(), out.size());
}

// `out` may be `v`, but not `q`: a quaternion takes 16 bytes and a vector 12, so their spans never
// match exactly unless empty.
void Rotate(std::span<const Quat> q, Vec3Span v, std::span<Vec3> out) {
    detail::CheckSpans(out, q, v);
    detail::Chosen().rotate(q.data(), v.data(), out.data(), out.size());
}

void Rotate(const Quat& q, Vec3Span v, std::span<Vec3> out) {
    detail::CheckSpans(out, v);
    detail::Chosen().rotate_fixed(q, v.data(), out.data(), out.size());
}

namespace {

// The floats of the vectors at `v`.
template <u32 N>
const float* FloatsOf(const Vector<float, N>* v) {
    // Treats an array of vectors as one run of floats, which holds only while Vector<float, N> is
    // N floats with no padding.
    return reinterpret_cast<const float*>(v);
}

template <u32 N>
float* FloatsOf(Vector<float, N>* v) {
    return reinterpret_cast<float*>(v);
}

}  // namespace

// The kernel counts floats, not vectors, and its blocks may cut across vectors since components
// are independent: 5 vectors are 15 floats, for W = 8 one block and 7 single floats.
void Add(Vec3Span a, Vec3Span b, std::span<Vec3> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().add(FloatsOf(a.data()), FloatsOf(b.data()), FloatsOf(out.data()), 3 * out.size());
}

void Add(Vec4Span a, Vec4Span b, std::span<Vec4> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().add(FloatsOf(a.data()), FloatsOf(b.data()), FloatsOf(out.data()), 4 * out.size());
}

void Subtract(Vec3Span a, Vec3Span b, std::span<Vec3> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().subtract(FloatsOf(a.data()), FloatsOf(b.data()), FloatsOf(out.data()), 3 * out.size());
}

void Subtract(Vec4Span a, Vec4Span b, std::span<Vec4> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().subtract(FloatsOf(a.data()), FloatsOf(b.data()), FloatsOf(out.data()), 4 * out.size());
}

// `t` goes on as a double so that the kernel can choose between its float and double paths.
void Mix(Vec3Span a, Vec3Span b, double t, std::span<Vec3> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().mix(FloatsOf(a.data()), FloatsOf(b.data()), t, FloatsOf(out.data()), 3 * out.size());
}

void Mix(Vec4Span a, Vec4Span b, double t, std::span<Vec4> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().mix(FloatsOf(a.data()), FloatsOf(b.data()), t, FloatsOf(out.data()), 4 * out.size());
}

void Lerp(Vec3Span a, Vec3Span b, float t, std::span<Vec3> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().lerp(FloatsOf(a.data()), FloatsOf(b.data()), t, FloatsOf(out.data()), 3 * out.size());
}

void Lerp(Vec4Span a, Vec4Span b, float t, std::span<Vec4> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().lerp(FloatsOf(a.data()), FloatsOf(b.data()), t, FloatsOf(out.data()), 4 * out.size());
}

// `out` may be `a` or `b`: all three hold quaternions, and each block is loaded before it is
// written.
void Slerp(std::span<const Quat> a, std::span<const Quat> b, float t, std::span<Quat> out) {
    detail::CheckSpans(out, a, b);
    detail::Chosen().slerp(a.data(), b.data(), t, out.data(), out.size());
}

}  // namespace quor
