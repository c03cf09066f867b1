// quor/internal/elementary_steps.h - the arithmetic of the float fast path
// (not installed), written once over a lane type D with + - * / and a
// constructor from double: quor/internal/elementary_fast.h includes it for
// `double`, quor/arch/elementary_sse2.h and elementary_neon.h again inside
// their own namespace for their vector wrapper. It has no include
// guard and includes nothing, so that it can be included inside a namespace;
// the constants are those of quor/internal/elementary_fast.h.
//
// Every lane type runs exactly these IEEE operations in this order (the
// library builds with -ffp-contract=off, and no step may be fused), so a
// vector lane's result is the per-element function's, bit for bit.

// k*pi/32 + 1.5*2^52 for the integer k nearest x*32/pi.
template <typename D>
[[gnu::always_inline]] inline D ShiftedQuotient(D x) {
    return x * D(elementary::FAST_INV_PIO32) + D(elementary::FAST_SHIFTER);
}

// r = x - k*pi/32 for |x| < FAST_LIMIT, from t = ShiftedQuotient(x): k*PIO32_1
// is exact (k < 2^16, 37-bit part) and so is its difference with x.
template <typename D>
[[gnu::always_inline]] inline D ReduceByPio32(D x, D t) {
    const D k = t - D(elementary::FAST_SHIFTER);
    return (x - k * D(elementary::FAST_PIO32_1)) - k * D(elementary::FAST_PIO32_2);
}

// sin(r) and cos(r) - 1 for |r| <= pi/64.
template <typename D>
struct SinCosOfR {
    D sin;
    D cos_minus_1;
};

template <typename D>
[[gnu::always_inline]] inline SinCosOfR<D> EvaluateReduced(D r) {
    const D z = r * r;
    const D s = r + (r * z) * (D(elementary::FAST_SIN[0]) + z * D(elementary::FAST_SIN[1]));
    const D c = z * (D(elementary::FAST_COS[0]) + z * (D(elementary::FAST_COS[1]) + z * D(elementary::FAST_COS[2])));
    return {s, c};
}

// sin and cos of j*pi/32 + r from sin_j = sin(j*pi/32) and cos_j
// (FAST_SINCOS_TABLE[0][j] and [1][j]).
template <typename D>
[[gnu::always_inline]] inline D SinFromTable(D sin_j, D cos_j, const SinCosOfR<D>& v) {
    return sin_j + (sin_j * v.cos_minus_1 + cos_j * v.sin);
}

template <typename D>
[[gnu::always_inline]] inline D CosFromTable(D sin_j, D cos_j, const SinCosOfR<D>& v) {
    return cos_j + (cos_j * v.cos_minus_1 - sin_j * v.sin);
}

template <typename D>
[[gnu::always_inline]] inline D TanFromTable(D sin_j, D cos_j, const SinCosOfR<D>& v) {
    return SinFromTable(sin_j, cos_j, v) / CosFromTable(sin_j, cos_j, v);
}

// asin(t)/t - 1 over t^2 = z <= 1/4, by Estrin's scheme.
template <typename D>
[[gnu::always_inline]] inline D AsinCorrection(D z) {
    const D z2 = z * z;
    const D z4 = z2 * z2;
    const D a01 = D(elementary::FAST_ASIN[0]) + z * D(elementary::FAST_ASIN[1]);
    const D a23 = D(elementary::FAST_ASIN[2]) + z * D(elementary::FAST_ASIN[3]);
    const D a45 = D(elementary::FAST_ASIN[4]) + z * D(elementary::FAST_ASIN[5]);
    const D a67 = D(elementary::FAST_ASIN[6]) + z * D(elementary::FAST_ASIN[7]);
    return (a01 + z2 * a23) + z4 * (a45 + z2 * a67);
}

// acos(x) for |x| <= 1 from the arguments a lane type selects:
//   |x| <= 1/2: u = |x|, m = -1, f = 1/2: acos(x) = (pi/2 - asin(x)) + ...
//   |x| > 1/2:  u = sqrt((1 - |x|)/2), m = 2, f = 0 (x > 0) or 1 (x < 0):
//               acos(x) = 2*asin(u) or pi - 2*asin(u)
// with t = u carrying the sign of x: the result is (f*PI_HI + m*asin(t)) +
// f*PI_LO, where m*p and f*PI are exact.
template <typename D>
[[gnu::always_inline]] inline D AcosFromParts(D t, D m, D f) {
    const D z = t * t;
    const D p = t + (t * z) * AsinCorrection(z);
    return (f * D(elementary::ACOS_PI_HI) + m * p) + f * D(elementary::ACOS_PI_LO);
}

