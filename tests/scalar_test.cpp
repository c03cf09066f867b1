/*
 * Checks the scalar helpers of quor/math.h: rounding, absolute value, minimum and maximum,
 * clamping and power-of-two alignment. Rounding is compared bit for bit with the standard library,
 * first on hand-picked edge values and then on two million generated patterns, both through
 * ExpectSameDouble. The remaining tests state fixed results for signed zeros, NaN, integer limits
 * and argument conversion.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quor/math.h"

namespace {

using quor::u64;

// Bit-for-bit equality, with any NaN equal to any NaN.
void ExpectSameDouble(double expected, double actual, double input) {
    // NaN needs its own branch because its payload may differ between two correct results. Other
    // values are compared as bits, since == would accept -0.0 for 0.0.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << "input " << input;
    } else {
        EXPECT_EQ(std::bit_cast<u64>(expected), std::bit_cast<u64>(actual))
            << "input " << std::hexfloat << input << " expected " << expected << " got " << actual;
    }
}

// std::ceil gives -0.0 on (-1, 0); quor's ceiling gives +0.0 there.
double ReferenceCeil(double x) {
    const double c = std::ceil(x);
    // c == 0.0 holds for -0.0 as well, so -0.5 yields +0.0. An input of -0.0 is not below zero and
    // keeps its sign.
    return (c == 0.0 && x < 0.0) ? 0.0 : c;
}

std::vector<double> SpecialDoubles() {
    using limits = std::numeric_limits<double>;
    // This is 2^52, from where doubles have no fraction bits; its lower neighbour is 2^52 - 0.5,
    // the last value that still needs rounding.
    const double two52 = 4503599627370496.0;
    std::vector<double> values = {
        0.0, -0.0, limits::quiet_NaN(), -limits::quiet_NaN(), limits::signaling_NaN(),
        limits::infinity(), -limits::infinity(), limits::denorm_min(), -limits::denorm_min(),
        limits::min(), -limits::min(), limits::max(), -limits::max(), two52, -two52,
        std::nextafter(two52, 0.0), std::nextafter(two52, 1e300), two52 + 1, -(two52 + 1),
        0.5, -0.5, 100.33, -1.5, 10.5, 1.0, -1.0, 2.0, -2.0, 0.25, -0.25,
        std::nextafter(1.0, 0.0), std::nextafter(-1.0, 0.0), std::nextafter(1.0, 2.0)};
    for (double k : {3.0, 7.0, 1e6, 123456789.0, 1e15}) {
        for (double sign : {1.0, -1.0}) {
            values.push_back(sign * k);
            values.push_back(std::nextafter(sign * k, 0.0));
            values.push_back(std::nextafter(sign * k, sign * 1e300));
        }
    }
    return values;
}

TEST(Scalar, FloorAndCeilMatchTheStandardLibraryOnSpecialValues) {
    for (double x : SpecialDoubles()) {
        ExpectSameDouble(std::floor(x), quor::Floor(x), x);
        ExpectSameDouble(ReferenceCeil(x), quor::Ceil(x), x);
    }
}

TEST(Scalar, FloorAndCeilMatchTheStandardLibraryOnRandomBitPatterns) {
    std::mt19937_64 rng(20261222);
    // Biased exponents 1015 to 1079 give magnitudes from 2^-8 to just under 2^57, on both sides of
    // 1 and of 2^52.
    std::uniform_int_distribution<int> exponent(1023 - 8, 1023 + 56);
    for (int i = 0; i < 2'000'000; ++i) {
        const u64 random = rng();
        // Half fully random patterns, half with exponents where fractions matter.
        const u64 bits = (i % 2) ? random
                                 : (random & 0x800FFFFFFFFFFFFFull) | (u64(exponent(rng)) << 52);
        const double x = std::bit_cast<double>(bits);
        ExpectSameDouble(std::floor(x), quor::Floor(x), x);
        ExpectSameDouble(ReferenceCeil(x), quor::Ceil(x), x);
        // Stops at the first mismatch, which would otherwise be repeated for up to two million
        // inputs.
        if (HasFailure()) return;
    }
}

TEST(Scalar, CeilIsExactWhereFloorOfXPlusOneWouldOvershoot) {
    EXPECT_EQ(quor::Ceil(2.0), 2.0);
    // Adding 1 to the double just below 1.0 rounds to 2.0, so floor(x + 1) would give 2 here.
    EXPECT_EQ(quor::Ceil(std::nextafter(1.0, 0.0)), 1.0);
    EXPECT_FALSE(std::signbit(quor::Ceil(-0.5)));
}

TEST(Scalar, Abs) {
    EXPECT_EQ(quor::Abs(-500), 500);
    EXPECT_EQ(quor::Abs(-500.0), 500.0);
    EXPECT_EQ(quor::Abs(-2.5f), 2.5f);
    EXPECT_FALSE(std::signbit(quor::Abs(-0.0)));
    EXPECT_EQ(quor::Abs(-std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
    // The smallest i32 has no positive counterpart, so it comes back unchanged.
    EXPECT_EQ(quor::Abs(std::numeric_limits<quor::i32>::min()), std::numeric_limits<quor::i32>::min());
    const double negative_nan = std::bit_cast<double>(0xFFF8000000000123ull);
    // Only the sign bit is cleared: 0xFFF8... becomes 0x7FF8... and the payload 0x123 survives.
    EXPECT_EQ(std::bit_cast<u64>(quor::Abs(negative_nan)), 0x7FF8000000000123ull);
}

TEST(Scalar, MinAndMaxConvertToTheFirstArgumentsType) {
    EXPECT_EQ(quor::Max(50, 33, 123.0), 123);
    EXPECT_EQ(quor::Max(1, 1.9), 1);
    EXPECT_EQ(quor::Min(u64{10}, u64{3}), 3u);
    EXPECT_EQ(quor::Max(u64{1}, u64{1} << 63), u64{1} << 63);  // compared unsigned
    EXPECT_TRUE(std::signbit(quor::Max(-0.0, 0.0)));           // ties keep the first
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so the value held so far stays: a later NaN is ignored, a
    // leading one is kept.
    EXPECT_EQ(quor::Max(2.0, nan, 1.0), 2.0);
    EXPECT_TRUE(std::isnan(quor::Max(nan, 5.0)));
    static_assert(std::is_same_v<decltype(quor::Max(1, 2.5)), int>);
}

TEST(Scalar, ClampLimitsAndChecksItsRange) {
    EXPECT_EQ(quor::Clamp(55, 10, 40), 40);
    EXPECT_EQ(quor::Clamp(-20, -5, 55), -5);
    EXPECT_EQ(quor::Clamp(5, 5, 5), 5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(quor::Clamp(nan, 0.0, 1.0)));
    // The unary plus turns both lambdas into plain function pointers, giving the list one element
    // type. The second has a NaN minimum, which a check written as min > max would let through.
    for (auto bad : {+[] { quor::Clamp(1, 3, 2); }, +[] { quor::Clamp(0.5, std::nan(""), 1.0); }}) {
        try {
            bad();
            ADD_FAILURE() << "no failure raised";
        } catch (const quor::AssertError& e) {
            EXPECT_EQ(e.msg, "Clamp assertion failed: min is higher than max");
            EXPECT_EQ(e.file, "quor/math.h");
        }
    }
}

TEST(Scalar, AlignPow2) {
    struct Case {
        u64 v, a, expected;
    };
    // An alignment of 1 changes nothing. For 0, the usual (v + a - 1) & ~(a - 1) has an empty mask
    // and gives 0.
    const Case cases[] = {{13, 8, 16}, {16, 8, 16}, {0, 16, 0}, {12345, 1, 12345}, {12345, 0, 0},
                          {17, 16, 32}, {4095, 4096, 4096}};
    for (const Case& c : cases) EXPECT_EQ(quor::AlignPow2(c.v, c.a), c.expected) << c.v << ", " << c.a;
}

}  // namespace
