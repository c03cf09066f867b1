// quor/internal/elementary_double_double.h - the careful path of the
// elementary functions (not installed): the double-double products, kernels
// and double results, written once over the TwoProd of the namespace that
// includes it. quor/elementary.cpp includes it twice: in `unfused`, whose
// TwoProd is Dekker's product of split halves, and in `fused`, built for FMA,
// whose TwoProd takes its error term from one fused multiply-add. No include
// guard, and it includes nothing, so that it can be included inside a
// namespace; everything else it uses is quor/elementary.cpp's.
//
// Both TwoProds return the same two doubles wherever Dekker's is exact: p = a*b
// rounded and its exact error, which then is a double. Dekker's is exact when
// the split cannot overflow and the halves of a and b, their four products and
// the error are exact doubles, which holds when a, b and a*b all lie between
// 2^-900 and 2^900 in magnitude (every bit then sits above 2^-1004). Every
// TwoProd below stays inside that range (the smallest is about |r|^3/6, at
// least 2^-190 since |r| >= 2^-62 after the reduction), but for Acos of tiny
// |x| (ACOS_FUSED_LOW in quor/elementary.cpp): the other operations are the
// same IEEE steps in the same order, so the results are the same bits.

DD Mul(DD a, DD b) {
    const DD p = TwoProd(a.hi, b.hi);
    return FastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

DD Div(DD a, DD b) {
    const double q = a.hi / b.hi;
    const DD p = TwoProd(q, b.hi);
    const double rest = (((a.hi - p.hi) - p.lo) + a.lo) - q * b.lo;
    return FastTwoSum(q, rest / b.hi);
}

DD Square(DD a) {
    const DD p = TwoProd(a.hi, a.hi);
    return FastTwoSum(p.hi, p.lo + 2.0 * a.hi * a.lo);
}

// sqrt(w) for w > 0: the rounded root and its correction.
DD Sqrt(double w) {
    const double root = std::sqrt(w);
    const DD square = TwoProd(root, root);
    return {root, ((w - square.hi) - square.lo) / (2.0 * root)};
}

// Payne-Hanek's fraction times pi/2.
Reduced ReduceHuge(double x) {
    const HugeFraction f = ReduceHugeFraction(x);
    const DD r = Mul(f.fraction, PIO2);
    return {f.negative ? Negate(r) : r, f.quadrant};
}

// x >= TINY, finite: |r| >= 2^-62, since no double lies closer to a multiple
// of pi/2 than about 2^-61 of pi/2 (tests/elementary_hard_cases.h).
[[gnu::always_inline]] inline Reduced Reduce(double x) {
    if (x <= PIO4) return {{x, 0.0}, 0};
    if (x < CODY_WAITE_LIMIT) return ReduceModerate(x);
    return ReduceHuge(x);
}

// lead[0] + z*(lead[1] + z*P(z)): the two leading coefficients and their
// products in double-double, P in double.
template <int N>
DD Series(const DD (&lead)[2], const double (&poly)[N], DD z) {
    const DD inner = Add(lead[1], {z.hi * Polynomial(poly, z.hi), 0.0});
    return Add(lead[0], Mul(inner, z));
}

// sin(r) = r + r*z*(-1/6 + z*(1/120 + z*S(z))), z = r^2.
DD SinKernel(DD r) {
    const DD z = Square(r);
    return Add(r, Mul(Mul(r, z), Series(SIN_LEAD, SIN_POLY, z)));
}

// cos(r) = 1 + z*(-1/2 + z*(1/24 + z*C(z))), z = r^2.
DD CosKernel(DD r) {
    const DD z = Square(r);
    return Add({1.0, 0.0}, Mul(z, Series(COS_LEAD, COS_POLY, z)));
}

// asin(t) = t + t*z*(1/6 + z*(3/40 + z*A(z))) for |t| <= 1/2, with z = t^2
// given.
DD AsinKernel(DD t, DD z) { return Add(t, Mul(Mul(t, z), Series(ASIN_LEAD, ASIN_POLY, z))); }

DD SinOf(const Reduced& red) {
    switch (red.quadrant) {
        case 0: return SinKernel(red.r);
        case 1: return CosKernel(red.r);
        case 2: return Negate(SinKernel(red.r));
        default: return Negate(CosKernel(red.r));
    }
}

DD CosOf(const Reduced& red) {
    switch (red.quadrant) {
        case 0: return CosKernel(red.r);
        case 1: return Negate(SinKernel(red.r));
        case 2: return Negate(CosKernel(red.r));
        default: return SinKernel(red.r);
    }
}

// tan(r + pi/2) = -cos(r)/sin(r). Both kernels inline, so that their
// independent steps interleave.
[[gnu::flatten]] DD TanOf(const Reduced& red) {
    const DD s = SinKernel(red.r);
    const DD c = CosKernel(red.r);
    return red.quadrant % 2 == 0 ? Div(s, c) : Negate(Div(c, s));
}

// acos(x) for |x| <= 1.
DD AcosDD(double x) {
    const double a = Magnitude(x);
    if (a <= 0.5) return Add(PIO2, Negate(AsinKernel({x, 0.0}, TwoProd(x, x))));
    // acos(a) = 2*asin(sqrt(w)) with w = (1 - a)/2, exact; sqrt(w)^2 is w.
    const double w = (1.0 - a) * 0.5;
    const DD half_angle = w == 0.0 ? DD{0.0, 0.0} : AsinKernel(Sqrt(w), {w, 0.0});
    const DD angle = {2.0 * half_angle.hi, 2.0 * half_angle.lo};
    return SignBit(x) ? Add(PI, Negate(angle)) : angle;
}

// The double functions: special values, then the sign (Sin and Tan are odd,
// Cos is even), then the double-double result rounded once.

double DoubleSin(double x) {
    double result;
    if (Special(x, &result)) return result;
    const double a = Magnitude(x);
    if (a < TINY) return x;
    return Negative(SinOf(Reduce(a)).hi, SignBit(x));
}

double DoubleCos(double x) {
    double result;
    if (Special(x, &result)) return result;
    const double a = Magnitude(x);
    if (a < TINY) return 1.0;
    return CosOf(Reduce(a)).hi;
}

SinCosResult<double> DoubleSinCos(double x) {
    double result;
    if (Special(x, &result)) return {result, result};
    const double a = Magnitude(x);
    if (a < TINY) return {x, 1.0};
    const Reduced red = Reduce(a);
    return {Negative(SinOf(red).hi, SignBit(x)), CosOf(red).hi};
}

double DoubleTan(double x) {
    double result;
    if (Special(x, &result)) return result;
    const double a = Magnitude(x);
    if (a < TINY) return x;
    return Negative(TanOf(Reduce(a)).hi, SignBit(x));
}

double DoubleAcos(double x) {
    if (IsNaN(x)) return Quieted(x);
    if (!(Magnitude(x) <= 1.0)) return DefaultNaN(x);
    return AcosDD(x).hi;
}
