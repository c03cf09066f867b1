// quor/arch/portable.h - the portable kernels: plain C++ for every job the
// instruction-set kernels do (byte copies and clears, the zero-byte scan, the
// float lanes of the math module and its rounding fence). A build with
// QUOR_PORTABLE uses these everywhere; every other build keeps them as the
// reference its vector kernels are tested against, bit for bit. A kernel set
// for another instruction set (quor/arch/sse2.h) offers the same names with the
// same results, bit for bit: every NaN a float lane makes or passes on is
// detail::FLOAT_NAN_BITS. quor/arch/kernels.h chooses one.
#pragma once

#include <bit>
#include <cstring>

#include "quor/base.h"
#include "quor/scalar.h"

namespace quor::detail::portable {

// ---------------------------------------------------------------------------
// Bytes

// Copies `length` bytes; the ranges do not overlap. Eight bytes at a time,
// then the last 0 to 7 one by one.
inline void CopyBytes(u8* dst, const u8* src, u64 length) {
    u64 i = 0;
    for (; length - i >= 8; i += 8) {
        u64 word;
        std::memcpy(&word, src + i, sizeof word);
        std::memcpy(dst + i, &word, sizeof word);
    }
    for (; i < length; ++i) dst[i] = src[i];
}

// Up to 32 bytes held apart from their source (see ReadShortBytes).
struct ShortBytes {
    u8 bytes[32];
};

// The `length` (at most 32) bytes at `src`, read before anything is stored.
inline ShortBytes ReadShortBytes(const u8* src, u64 length) {
    ShortBytes in;
    if (length > 0) std::memcpy(in.bytes, src, length);
    return in;
}

// Writes the `length` bytes ReadShortBytes read to `dst`.
inline void WriteShortBytes(u8* dst, const ShortBytes& in, u64 length) {
    if (length > 0) std::memcpy(dst, in.bytes, length);
}

// Clears the SIZE bytes at `p` (16-byte aligned).
template <u64 SIZE>
inline void ClearRecord(u8* p) {
    std::memset(p, 0, SIZE);
}

// One bit per zero byte among the 16 bytes at `p`, bit i for byte i.
inline u32 ZeroBytes16(const u8* p) {
    u32 zeros = 0;
    for (u32 i = 0; i < 16; ++i) zeros |= u32{p[i] == 0} << i;
    return zeros;
}

// ---------------------------------------------------------------------------
// Float lanes

// Forces `x` to be materialised as computed, so that the operation producing it
// can neither be fused with the next one (FMA) nor regrouped with it. The
// memory operand is understood by every target's compiler.
inline void KeepRounded(float* x) { asm("" : "+m"(*x)); }

// `x` as computed, taken through an empty asm so that the operation producing
// it cannot be fused with the one consuming it (no FMA contraction under any
// -ffp-contract, -mfma or -march). The value stays in its register on x86-64
// and aarch64 and so costs nothing; other processors pass it through memory.
template <typename T>
inline T Fence(T x) {
#if defined(__x86_64__) && defined(__SSE2__)
    asm("" : "+x"(x));
#elif defined(__aarch64__)
    asm("" : "+w"(x));
#else
    asm("" : "+m"(x));
#endif
    return x;
}

// The correctly rounded square root (the builtin needs no <cmath>).
inline float Sqrt(float x) { return __builtin_sqrtf(x); }
inline double Sqrt(double x) { return __builtin_sqrt(x); }

// out[i] = a[i] + b[i] for four floats.
inline void Add4(const float* a, const float* b, float* out) {
    for (u32 i = 0; i < 4; ++i) out[i] = CanonicalNan(a[i] + b[i]);
}

// out[i] = a[i] - b[i] for four floats.
inline void Sub4(const float* a, const float* b, float* out) {
    for (u32 i = 0; i < 4; ++i) out[i] = CanonicalNan(a[i] - b[i]);
}

// out[i] = x[i] × scale for four floats, each multiplied in double and rounded
// once back to float.
inline void ScaleInDouble4(double scale, const float* x, float* out) {
    for (u32 i = 0; i < 4; ++i) out[i] = CanonicalNan(static_cast<float>(static_cast<double>(x[i]) * scale));
}

// out[i] = a[i] + t·(b[i] - a[i]) for the N (2 to 4) floats: the difference in
// float, the scaling in double rounded once to float and fenced (a compiler may
// otherwise fuse the scaling with the sum), the sum in float; the NaN step
// once, on the sum.
template <u32 N>
inline void Mix(const float* a, const float* b, double t, float* out) {
    for (u32 i = 0; i < N; ++i) {
        out[i] = CanonicalNan(a[i] + Fence(static_cast<float>(static_cast<double>(b[i] - a[i]) * t)));
    }
}

// out[i] = a[i]·(1 - t) + b[i]·t for the N floats: the complement once in
// float, both products fenced, the NaN step on the sum.
template <u32 N>
inline void Lerp(const float* a, const float* b, float t, float* out) {
    const float complement = 1.0f - t;
    for (u32 i = 0; i < N; ++i) out[i] = CanonicalNan(Fence(a[i] * complement) + Fence(b[i] * t));
}

// The sum of the products a[i]·b[i] of the N floats, paired as x + y,
// (x + y) + z and (x + y) + (z + w); products fenced, the NaN step on the sum.
template <u32 N>
inline float Dot(const float* a, const float* b) {
    float p[N];
    for (u32 i = 0; i < N; ++i) p[i] = Fence(a[i] * b[i]);
    if constexpr (N == 2) return CanonicalNan(p[0] + p[1]);
    if constexpr (N == 3) return CanonicalNan((p[0] + p[1]) + p[2]);
    if constexpr (N == 4) return CanonicalNan((p[0] + p[1]) + (p[2] + p[3]));
}

// out = the cross product of the three floats at `a` and `b`: component i is
// a[i+1]·b[i+2] - b[i+1]·a[i+2] (indices modulo 3), products fenced, the NaN
// step on each difference; `a` and `b` are read whole before `out` is written.
inline void Cross(const float* a, const float* b, float* out) {
    float c[3];
    for (u32 i = 0; i < 3; ++i) {
        const u32 j = (i + 1) % 3, k = (i + 2) % 3;
        c[i] = CanonicalNan(Fence(a[j] * b[k]) - Fence(b[j] * a[k]));
    }
    std::memcpy(out, c, sizeof c);
}

// The Hamilton product a × b of the quaternions at `a` and `b` (x, y, z, w)
// into `out`. Each component sums its four products left to right, starting
// with the one by a.w:
//   x = ((aw·bx + ax·bw) + ay·bz) - az·by, and y, z alike,
//   w = ((aw·bw - ax·bx) - ay·by) - az·bz;
// products fenced, the NaN step once per component.
inline void QuatProduct(const float* a, const float* b, float* out) {
    const float ax = a[0], ay = a[1], az = a[2], aw = a[3], bx = b[0], by = b[1], bz = b[2], bw = b[3];
    const auto p = [](float x, float y) { return Fence(x * y); };
    const float q[4] = {CanonicalNan(((p(aw, bx) + p(ax, bw)) + p(ay, bz)) - p(az, by)),
                        CanonicalNan(((p(aw, by) + p(ay, bw)) + p(az, bx)) - p(ax, bz)),
                        CanonicalNan(((p(aw, bz) + p(az, bw)) + p(ax, by)) - p(ay, bx)),
                        CanonicalNan(((p(aw, bw) - p(ax, bx)) - p(ay, by)) - p(az, bz))};
    std::memcpy(out, q, sizeof q);
}

// The cross product of the three floats at `a` and `b` without the NaN step.
inline void CrossUnchecked(const float* a, const float* b, float* out) {
    for (u32 i = 0; i < 3; ++i) {
        const u32 j = (i + 1) % 3, k = (i + 2) % 3;
        out[i] = Fence(a[j] * b[k]) - Fence(b[j] * a[k]);
    }
}

// The three floats at `v` rotated by the quaternion at `q` into `out`:
// v + ((u × v)·w + u × (u × v))·2 with u = (qx, qy, qz) and w = qw, products
// fenced, the NaN step once per component.
inline void QuatRotate(const float* q, const float* v, float* out) {
    float uv[3], uuv[3], rotated[3];
    CrossUnchecked(q, v, uv);
    CrossUnchecked(q, uv, uuv);
    for (u32 i = 0; i < 3; ++i) rotated[i] = CanonicalNan(v[i] + Fence((Fence(uv[i] * q[3]) + uuv[i]) * 2.0f));
    std::memcpy(out, rotated, sizeof rotated);
}

// The rotation matrix of the quaternion at `q` (x, y, z, w) into the 16 floats
// at `m`: from the fenced products xx, yy, zz, xy, xz, yz, wx, wy, wz, column 0
// is 1 - 2(yy + zz), 2(xy + wz), 2(xz - wy), column 1 2(xy - wz),
// 1 - 2(xx + zz), 2(yz + wx), column 2 2(xz + wy), 2(yz - wx), 1 - 2(xx + yy),
// each element with the NaN step, and column 3 is (0, 0, 0, 1).
inline void QuatToMat4(const float* q, float* m) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    const float xx = Fence(x * x), yy = Fence(y * y), zz = Fence(z * z);
    const float xy = Fence(x * y), xz = Fence(x * z), yz = Fence(y * z);
    const float wx = Fence(w * x), wy = Fence(w * y), wz = Fence(w * z);
    const auto twice = [](float s) { return Fence(2.0f * s); };
    const float elements[16] = {CanonicalNan(1.0f - twice(yy + zz)), CanonicalNan(twice(xy + wz)),
                                CanonicalNan(twice(xz - wy)), 0.0f,
                                CanonicalNan(twice(xy - wz)), CanonicalNan(1.0f - twice(xx + zz)),
                                CanonicalNan(twice(yz + wx)), 0.0f,
                                CanonicalNan(twice(xz + wy)), CanonicalNan(twice(yz - wx)),
                                CanonicalNan(1.0f - twice(xx + yy)), 0.0f,
                                0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(m, elements, sizeof elements);
}

// The squared length of the N (2 to 4) floats at `x` in double, summed as
// (x0² + x2²) + (x1² + x3²) with absent components zero. The products of floats
// are exact in double, so no contraction can change the sum.
template <u32 N>
inline double SquaredLengthInDouble(const float* x) {
    const double x0 = x[0], x1 = x[1];
    const double x2 = N >= 3 ? static_cast<double>(x[2]) : 0.0;
    const double x3 = N == 4 ? static_cast<double>(x[3]) : 0.0;
    const double even = x0 * x0 + x2 * x2;
    const double odd = x1 * x1 + x3 * x3;
    return even + odd;
}

// The N floats at `x` divided by the square root of their squared length, when
// that length (SquaredLengthInDouble rounded to float) is a positive normal
// float: the square root and each division rounded once. Returns false, and
// writes nothing, for any other squared length (zero, subnormal, too large for a
// float, NaN). The N floats are then finite and the length positive, so no lane
// becomes NaN.
template <u32 N>
inline bool NormalizeLanes(const float* x, float* out) {
    const float d = static_cast<float>(SquaredLengthInDouble<N>(x));
    if (!IsPositiveNormal(d)) return false;
    const float length = Sqrt(d);
    for (u32 i = 0; i < N; ++i) out[i] = x[i] / length;
    return true;
}

// dst[j] = ((m[j]·v[0] + m[4+j]·v[1]) + m[8+j]·v[2]) + m[12+j]·v[3] for j = 0
// to 3, every product and partial sum rounded to float in that order; `v` is
// read whole before `dst` is written.
inline void Mat4MulVec4(const float* m, const float* v, float* dst) {
    const float x[4] = {v[0], v[1], v[2], v[3]};
    float out[4];
    for (u32 j = 0; j < 4; ++j) {
        float sum = m[j] * x[0];
        KeepRounded(&sum);
        for (u32 i = 1; i < 4; ++i) {
            float product = m[4 * i + j] * x[i];
            KeepRounded(&product);
            sum = sum + product;
            KeepRounded(&sum);
        }
        out[j] = CanonicalNan(sum);
    }
    std::memcpy(dst, out, sizeof out);
}

// dst = a × b for the 4×4 matrices at `a` and `b`, column j of dst being
// Mat4MulVec4 of `a` and column j of `b`; every column is computed before any
// is stored, so `dst` may be either operand.
inline void Mat4MulMat4(const float* a, const float* b, float* dst) {
    float product[16];
    for (u32 j = 0; j < 4; ++j) Mat4MulVec4(a, b + 4 * j, product + 4 * j);
    std::memcpy(dst, product, sizeof product);
}

// The three floats at `p` replaced by x, y, z of m × (p, last).
inline void TransformPoint(float* p, const float* m, float last) {
    const float v[4] = {p[0], p[1], p[2], last};
    float product[4];
    Mat4MulVec4(m, v, product);
    std::memcpy(p, product, 3 * sizeof(float));
}

// The inverse of the 4×4 matrix of doubles at `m` (column c, row r at
// m[4·c + r]) written to `out`: the adjugate from the 2×2 minors of the lower
// two rows, as GLM computes it, times the reciprocal of the determinant, every
// product fenced and every sum in the written order. A determinant of exactly
// zero gives NaN everywhere. NaNs are left as the processor makes them: IEEE
// arithmetic makes a NaN of any step whose operand is one, so the caller's one
// replacement per element gives the bits a replacement at every step would.
inline void InverseOfDoubles(const double* m, double* out) {
    const auto e = [m](u32 c, u32 r) { return m[4 * c + r]; };
    const auto minor = [&e](u32 c0, u32 c1, u32 r0, u32 r1) {
        return Fence(e(c0, r0) * e(c1, r1)) - Fence(e(c1, r0) * e(c0, r1));
    };
    // f[k]: the minors of row pair k over the column pairs (2, 3), (2, 3), (1, 3), (1, 2).
    constexpr u32 ROW_PAIRS[6][2] = {{2, 3}, {1, 3}, {1, 2}, {0, 3}, {0, 2}, {0, 1}};
    double f[6][4];
    for (u32 k = 0; k < 6; ++k) {
        const u32 r0 = ROW_PAIRS[k][0], r1 = ROW_PAIRS[k][1];
        const double lower = minor(2, 3, r0, r1);
        f[k][0] = lower;
        f[k][1] = lower;
        f[k][2] = minor(1, 3, r0, r1);
        f[k][3] = minor(1, 2, r0, r1);
    }
    // Column c of the adjugate is (e_a·f_x - e_b·f_y) + e_c·f_z lane by lane, for
    // the rows a, b, c and minors x, y, z below, where e_r = (m[1][r], m[0][r],
    // m[0][r], m[0][r]); lanes whose c + i is odd are negated.
    constexpr u32 TERMS[4][3][2] = {{{1, 0}, {2, 1}, {3, 2}},
                                    {{0, 0}, {2, 3}, {3, 4}},
                                    {{0, 1}, {1, 3}, {3, 5}},
                                    {{0, 2}, {1, 4}, {2, 5}}};
    double adjugate[16];
    for (u32 c = 0; c < 4; ++c) {
        for (u32 i = 0; i < 4; ++i) {
            const auto term = [&](u32 t) {
                const u32 row = TERMS[c][t][0];
                return Fence(e(i == 0 ? 1 : 0, row) * f[TERMS[c][t][1]][i]);
            };
            const double sum = (term(0) - term(1)) + term(2);
            adjugate[4 * c + i] = (c + i) % 2 == 1 ? -sum : sum;
        }
    }
    // Row 0 of the adjugate against column 0 of m, summed in pairs.
    const double determinant = (Fence(m[0] * adjugate[0]) + Fence(m[1] * adjugate[4])) +
                               (Fence(m[2] * adjugate[8]) + Fence(m[3] * adjugate[12]));
    if (determinant == 0.0) {
        for (u32 k = 0; k < 16; ++k) out[k] = std::bit_cast<double>(DOUBLE_NAN_BITS);
        return;
    }
    const double reciprocal = 1.0 / determinant;
    for (u32 k = 0; k < 16; ++k) out[k] = Fence(adjugate[k] * reciprocal);
}

// The inverse of the 4×4 float matrix at `m`, computed in double by
// InverseOfDoubles and each element rounded once to float, into `out`.
inline void InverseInDouble(const float* m, float* out) {
    double wide[16], inverse[16];
    for (u32 k = 0; k < 16; ++k) wide[k] = m[k];
    InverseOfDoubles(wide, inverse);
    for (u32 k = 0; k < 16; ++k) out[k] = CanonicalNan(static_cast<float>(inverse[k]));
}

// a, b, c and d each rounded to float into out[0..3], every NaN the one NaN.
inline void NarrowFour(double a, double b, double c, double d, float* out) {
    const double x[4] = {a, b, c, d};
    for (u32 i = 0; i < 4; ++i) out[i] = CanonicalNan(static_cast<float>(x[i]));
}

// NarrowFour for four numbers (none of them NaN), which need no NaN step.
inline void NarrowFourNumbers(double a, double b, double c, double d, float* out) {
    const double x[4] = {a, b, c, d};
    for (u32 i = 0; i < 4; ++i) out[i] = static_cast<float>(x[i]);
}

// 1 / √a and 1 / √b, each square root and division rounded once.
inline void InverseSqrtPair(double a, double b, double (&out)[2]) {
    out[0] = 1.0 / Sqrt(a);
    out[1] = 1.0 / Sqrt(b);
}

}  // namespace quor::detail::portable
