// quor/elementary.h - sine, cosine, tangent and arc cosine that give the same
// bits on every processor, with every C library and under any caller flags.
//
// Every function is out of line in quor/elementary.cpp, which the library
// builds with -ffp-contract=off, and computes with IEEE-754 basic operations
// only (+ - * / and sqrt in double, exact integer and bit manipulation): no
// long double, no C library call, and no fused multiply-add in any step whose
// rounding reaches a result (below). The result therefore depends on nothing
// but the argument.
//
// Method. Sin, Cos and Tan reduce the argument to r = x - k*pi/2 with |r| <=
// pi/4, carried as a double-double: for |x| < 2^20*pi/2 by Cody-Waite (pi/2 in
// four parts, the first three products exact), above by Payne-Hanek (the
// argument's 53-bit significand times 256 bits of 2/pi in integer arithmetic),
// so that Sin(1e300) is as accurate as Sin(1). With z = r^2, sin(r) is
// r + r*z*(-1/6 + z*(1/120 + z*S(z))) and cos(r) is
// 1 + z*(-1/2 + z*(1/24 + z*C(z))), everything but S and C evaluated in
// double-double; tan is their double-double quotient. Acos uses
// acos(x) = pi/2 - asin(x) for |x| <= 1/2, 2*asin(sqrt((1-x)/2)) above and
// pi - 2*asin(sqrt((1+x)/2)) below, with asin(t) =
// t + t*z*(1/6 + z*(3/40 + z*A(z))), z = t^2. S, C and A are Chebyshev fits
// (scripts/elementary-coefficients prints every constant). A double result is
// the double-double rounded once. Where the processor has FMA (and
// QUOR_KERNELS allows AVX2) the double functions run a build of the same path,
// chosen once at the first call, whose exact products take their error term
// from one fused multiply-add instead of Dekker's split: the same double
// wherever his is exact, which every product of the path is (Acos of |x| below
// 2^-280 keeps Dekker's), so the results are the same bits
// (scripts/elementary-double-paths compares both on 2^26 doubles of every
// kind).
//
// The float overloads first take a fast path in plain double
// (quor/internal/elementary_fast.h): Sin, Cos and Tan reduce x = k*pi/32 + r,
// |r| <= pi/64 (two-part Cody-Waite below 4096, an exact 128-bit Payne-Hanek
// above), read sin and cos of k*pi/32 from a 64-row table and combine them
// with short series in r; Acos takes the three cases above with a short asin
// series. The double result has a relative error below 2^-39 (2^-37 for
// Acos); when it lies farther than that from every midpoint between floats
// it rounds to the float the exact value rounds to. Otherwise (about one
// float argument in 20,000) the careful path decides: the same series as the
// double functions in plain double, with a 2^-40 margin, then the
// double-double rounded to float. Where the processor has FMA (and QUOR_KERNELS
// allows AVX2) the float overloads run a build of the fast path that fuses
// each product with the sum it feeds, chosen once at the first call: its
// doubles differ, but one that passes the rounding test rounds to the float
// nearest the exact value, which is unique, so the float results do not. Over
// all 2^32 floats the results are those the careful path alone gave, at every
// level (scripts/elementary-all-floats).
//
// Accuracy, measured against libquadmath's 113-bit results
// (tests/elementary_test.cpp: 2.6 million doubles of every magnitude, from
// subnormal to DBL_MAX, and the doubles closest to a multiple of pi/2 in every
// binade with their neighbours; every 2048th float and every float of ranges
// around the branch points):
//   double Sin, Cos, SinCos, Tan, Acos: within 0.501 ULP (largest measured
//     0.5003 for Sin, Cos and Tan, 0.5004 for Acos); a few results in 10^5
//     are not correctly rounded.
//   float overloads: correctly rounded on every input tested.
// Sin and Tan are odd and Cos is even exactly: f(-x) is -f(x) (or f(x)) bit
// for bit.
//
// Special values:
//   - A NaN argument comes back quieted: the same bits with the quiet bit set
//     (sign and payload kept), whatever the processor.
//   - A NaN made from a non-NaN argument (Sin, Cos, Tan of +-infinity, Acos of
//     |x| > 1) is the positive default quiet NaN: 0x7ff8000000000000 for
//     double, 0x7fc00000 for float.
//   - Sin(+-0) = +-0, Tan(+-0) = +-0, Cos(+-0) = 1, Acos(1) = +0.
//
// The span forms give each element's per-element result, bit for bit: their
// kernels (SSE2, AVX2 or AVX-512 on x86-64, NEON on aarch64, chosen once at
// the first call at the level quor/internal/cpu.h reports, AVX2 and AVX-512
// only with FMA) evaluate every lane with a bound of their own, the same IEEE
// steps as the fast path at SSE2 and NEON, a reduction by pi or pi/2 and one
// fused polynomial per result at AVX2 and AVX-512, and hand the lanes the
// rounding test leaves open, and the tail of a span, to the per-element
// function.
//
// Threading: everything here is re-entrant.
#pragma once

#include <span>
#include <string_view>

#include "quor/base.h"

namespace quor {

// Sine and cosine of one argument from one reduction.
template <typename T>
struct SinCosResult {
    T sin;
    T cos;
};

QUOR_API double Sin(double x);
QUOR_API float Sin(float x);
QUOR_API double Cos(double x);
QUOR_API float Cos(float x);
QUOR_API SinCosResult<double> SinCos(double x);
QUOR_API SinCosResult<float> SinCos(float x);
QUOR_API double Tan(double x);
QUOR_API float Tan(float x);
// Arc cosine in [0, pi]; the default NaN for |x| > 1.
QUOR_API double Acos(double x);
QUOR_API float Acos(float x);

// Span forms: out[i] = Sin(x[i]) (Cos, Tan, Acos, SinCos alike) for every i,
// bit for bit the per-element result, with the processor's vector kernels
// (SSE2, AVX2 or AVX-512 on x86-64, NEON on aarch64, chosen once at the first
// call). An output has the input's length and is either the input itself (in
// place) or apart from it; SinCos's two outputs are apart from each other.
inline constexpr std::string_view ELEMENTARY_SPAN_SIZE_MSG = "Elementary span: the output's length differs from the input's";
inline constexpr std::string_view ELEMENTARY_SPAN_OVERLAP_MSG =
    "Elementary span: an output overlaps the input or the other output without being the same span";
QUOR_API void Sin(std::span<const float> x, std::span<float> out);
QUOR_API void Cos(std::span<const float> x, std::span<float> out);
QUOR_API void Tan(std::span<const float> x, std::span<float> out);
QUOR_API void Acos(std::span<const float> x, std::span<float> out);
QUOR_API void SinCos(std::span<const float> x, std::span<float> sin_out, std::span<float> cos_out);

}  // namespace quor
