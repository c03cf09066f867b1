// quor/internal/elementary_fma_lanes.h - the float fast path on one vector of
// doubles for processors with fused multiply-add (not installed): no table,
// the reduction by pi or pi/2 and the polynomials of FMA_* in
// quor/internal/elementary_fast.h, evaluated with fused multiply-adds. The
// lane sets of AVX2 and AVX-512 include it inside their namespace, under a
// target with FMA, after defining, beside the loops' primitives,
//   D, M       vectors of doubles with + - * /, and their lane masks
//   Fma(a, b, c), Fnma(a, b, c), Fms(a, b, c)   a*b + c, c - a*b, a*b - c,
//                                               each rounded once
//   Xor        of the bits of two vectors
//   SignOfBit<B>(t)  the sign bit where bit B of t's lane is set, zero elsewhere
//   OddLanes(t)      the lanes whose bit 0 is set
//   Sqrt, Abs, AtMostHalf, IsNegative, Select, CopySign
// It has no include guard and includes nothing, so that it can be included
// inside a namespace.
//
// A lane's double differs from the per-element function's, but only the float
// it rounds to is kept, and only where the rounding test below decides it: the
// float nearest the exact value, which is unique, so every lane that passes
// gives the per-element function's float; every other lane is given that
// function's result. The bounds, relative to the result:
//   Sin, Cos, Tan, SinCos: the polynomials' 2^-41.5 (FMA_SIN_PIO4 2^-45.6),
//       the reduction's rounding (2^-53 of r; n*P_1 is exact, x - n*P_1 too,
//       and pi's part beyond P_1 + P_2 is below 2^-105 of it) and the
//       evaluation's (a few 2^-53): below 2^-41, so the loops' 2^-39
//       (TRIG_PLACES) holds with room.
//   Acos: the polynomial's 2^-38.0 and a few roundings: below 2^-37.9, within
//       2^-37 (ACOS_PLACES).

constexpr u64 TRIG_PLACES = elementary::TRIG_ERROR_PLACES;
constexpr u64 ACOS_PLACES = elementary::ACOS_ERROR_PLACES;

// c[0] + c[1]*z + ... by Horner's rule, one fused step a coefficient.
template <int N>
[[gnu::always_inline]] inline D FusedPolynomial(const double (&c)[N], D z) {
    D sum = D(c[N - 1]);
    for (int i = N - 2; i >= 0; --i) sum = Fma(sum, z, D(c[i]));
    return sum;
}

// sin(r) = r + r*z*P(z), z = r^2, for P one of the sine fits.
template <int N>
[[gnu::always_inline]] inline D FusedSin(const double (&p)[N], D r) {
    const D z = r * r;
    return Fma(r * z, FusedPolynomial(p, z), r);
}

// x = n*pi + r with |r| <= pi/2 (a hair more at a rounding boundary), from
// t = n + 1.5*2^52: x - n*FMA_PI_1 is exact (a multiple of 2^-51 below 2).
[[gnu::always_inline]] inline D ReduceByPi(D x, D t) {
    const D n = t - D(elementary::FAST_SHIFTER);
    return Fnma(n, D(elementary::FMA_PI_2), Fnma(n, D(elementary::FMA_PI_1), x));
}

// sin(x) = (-1)^n sin(x - n*pi).
[[gnu::always_inline]] inline D SinLanes(D x) {
    const D t = Fma(x, D(elementary::FMA_INV_PI), D(elementary::FAST_SHIFTER));
    return Xor(FusedSin(elementary::FMA_SIN_PIO2, ReduceByPi(x, t)), SignOfBit<0>(t));
}

// cos(x) = (-1)^n sin(h*pi - x) with h = n + 1/2 the half-integer nearest x/pi;
// h*FMA_PI_1 - x is exact (a multiple of 2^-52 below 2).
[[gnu::always_inline]] inline D CosLanes(D x) {
    const D t = Fma(x, D(elementary::FMA_INV_PI), D(-0.5)) + D(elementary::FAST_SHIFTER);
    const D h = (t - D(elementary::FAST_SHIFTER)) + D(0.5);
    const D r = Fma(h, D(elementary::FMA_PI_2), Fms(h, D(elementary::FMA_PI_1), x));
    return Xor(FusedSin(elementary::FMA_SIN_PIO2, r), SignOfBit<0>(t));
}

// sin(r) and cos(r) for x = k*pi/2 + r, |r| <= pi/4 (a hair more), and t =
// k + 1.5*2^52; x - k*FMA_PIO2_1 is exact (a multiple of 2^-52 below 1).
struct QuarterReduced {
    D sin;
    D cos;
    D t;
};

[[gnu::always_inline]] inline QuarterReduced ReduceByHalfPi(D x) {
    const D t = Fma(x, D(elementary::FMA_INV_PIO2), D(elementary::FAST_SHIFTER));
    const D k = t - D(elementary::FAST_SHIFTER);
    const D r = Fnma(k, D(elementary::FMA_PIO2_2), Fnma(k, D(elementary::FMA_PIO2_1), x));
    const D z = r * r;
    return {Fma(r * z, FusedPolynomial(elementary::FMA_SIN_PIO4, z), r),
            Fma(z, FusedPolynomial(elementary::FMA_COS_PIO4, z), D(1.0)), t};
}

// tan(x) = sin(r)/cos(r) for even k, -cos(r)/sin(r) for odd k.
[[gnu::always_inline]] inline D TanLanes(D x) {
    const QuarterReduced q = ReduceByHalfPi(x);
    const M odd = OddLanes(q.t);
    return Xor(Select(odd, q.cos, q.sin) / Select(odd, q.sin, q.cos), SignOfBit<0>(q.t));
}

struct SinCosPair {
    D sin;
    D cos;
};

// For k mod 4 = 0, 1, 2, 3: sin(x) is sin(r), cos(r), -sin(r), -cos(r) and
// cos(x) is cos(r), -sin(r), -cos(r), sin(r): swapped for odd k, the sine
// negated by bit 1 of k, the cosine by bit 1 xor bit 0.
[[gnu::always_inline]] inline SinCosPair SinCosOfLanes(D x) {
    const QuarterReduced q = ReduceByHalfPi(x);
    const M odd = OddLanes(q.t);
    const D sin_sign = SignOfBit<1>(q.t);
    return {Xor(Select(odd, q.cos, q.sin), sin_sign),
            Xor(Select(odd, q.sin, q.cos), Xor(sin_sign, SignOfBit<0>(q.t)))};
}

// acos(x) as elementary::AcosFromParts takes it, the steps fused: with t = u
// carrying the sign of x, (f*PI_HI + m*asin(t)) + f*PI_LO, where m*asin(t) and
// f*PI_HI are exact, so the first fused step rounds what the unfused sum
// rounds. The square root's argument (1 - |x|)/2 is exact either way.
[[gnu::always_inline]] inline D AcosLanes(D x) {
    const D a = Abs(x);
    const M small = AtMostHalf(a);
    const D t = CopySign(Select(small, a, Sqrt(Fnma(a, D(0.5), D(0.5)))), x);
    const D m = Select(small, D(-1.0), D(2.0));
    const D f = Select(small, D(0.5), Select(IsNegative(x), D(1.0), D(0.0)));
    const D z = t * t;
    const D p = Fma(t * z, FusedPolynomial(elementary::FAST_ASIN, z), t);
    return Fma(f, D(elementary::ACOS_PI_LO), Fma(m, p, f * D(elementary::ACOS_PI_HI)));
}
