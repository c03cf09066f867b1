// The library's own sine, cosine, tangent and arc cosine against libquadmath
// (113-bit results, the reference), on generated inputs: floats swept with a
// stride over every binade and whole ranges around the branch points, millions
// of doubles over every magnitude, and the doubles nearest to multiples of
// pi/2 in every binade. Each test prints the largest error it measured. On
// aarch64, whose long double is the same 113-bit format, glibc's long double
// functions are the reference instead.
#include <gtest/gtest.h>
#if defined(__aarch64__)
#include <math.h>
#else
#include <quadmath.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "elementary_generator.h"
#include "elementary_hard_cases.h"
#include "quor/elementary.h"

namespace {

#if defined(__aarch64__)
using Quad = long double;
static_assert(std::numeric_limits<Quad>::digits == 113);
Quad acosq(Quad x) { return acosl(x); }
Quad tanq(Quad x) { return tanl(x); }
void sincosq(Quad x, Quad* s, Quad* c) { sincosl(x, s, c); }
int ilogbq(Quad x) { return ilogbl(x); }
Quad scalbnq(Quad x, int n) { return scalbnl(x, n); }
Quad fabsq(Quad x) { return fabsl(x); }
Quad fmaxq(Quad a, Quad b) { return fmaxl(a, b); }
Quad nearbyintq(Quad x) { return nearbyintl(x); }
#else
__extension__ typedef __float128 Quad;
#endif

using quor::u32;
using quor::u64;

const Quad PIO2_Q = acosq(0);

// The bounds quor/elementary.h states, in ULPs of the exact result: double
// results within 0.501 ULP, float results correctly rounded.
constexpr double DOUBLE_BOUND = 0.501;
constexpr double FLOAT_BOUND = 0.5;
// A sanity check beside glibc, which is no reference: where glibc's double
// result is correctly rounded, quor's differs only where its own rounding
// misses by a hair (a few in 10^4 at most, even on the hardest arguments).
constexpr double GLIBC_DIFFERENCE_RATE = 1e-3;

// The ULP of the exact value's binade (the subnormal spacing below the normals).
template <typename T>
Quad UlpOf(Quad exact) {
    constexpr int MIN_EXPONENT = std::numeric_limits<T>::min_exponent - 1;
    constexpr int DIGITS = std::numeric_limits<T>::digits - 1;
    const int e = exact == 0 ? MIN_EXPONENT : std::max(ilogbq(exact), MIN_EXPONENT);
    return scalbnq(1, e - DIGITS);
}

template <typename T>
double UlpError(T got, Quad exact) {
    return static_cast<double>(fabsq(static_cast<Quad>(got) - exact) / UlpOf<T>(exact));
}

template <typename T>
bool SameBits(T a, T b) {
    if constexpr (sizeof(T) == 8) {
        return std::bit_cast<u64>(a) == std::bit_cast<u64>(b);
    } else {
        return std::bit_cast<u32>(a) == std::bit_cast<u32>(b);
    }
}

// The largest error seen over a run, the input that gave it, and how quor
// fared beside glibc.
struct Tally {
    const char* name;
    double worst = 0;
    double worst_input = 0;
    u64 count = 0;
    u64 misrounded = 0;            // not the exact value correctly rounded
    u64 glibc_correct = 0;         // glibc's result was correctly rounded
    u64 glibc_correct_differ = 0;  // ... and quor's was not the same bits

    template <typename T>
    void Add(double input, T got, Quad exact, T glibc) {
        ++count;
        const double e = UlpError(got, exact);
        if (std::isnan(e) || e > worst) {
            worst = std::isnan(e) ? std::numeric_limits<double>::infinity() : e;
            worst_input = input;
        }
        misrounded += !SameBits(got, static_cast<T>(exact));
        if (SameBits(glibc, static_cast<T>(exact))) {
            ++glibc_correct;
            glibc_correct_differ += !SameBits(got, glibc);
        }
    }

    void Report() const {
        std::printf("%-12s max error %.5f ULP at %a, %llu of %llu not correctly rounded; differs from glibc on "
                    "%llu of the %llu where glibc is correctly rounded\n",
                    name, worst, worst_input, static_cast<unsigned long long>(misrounded),
                    static_cast<unsigned long long>(count),
                    static_cast<unsigned long long>(glibc_correct_differ),
                    static_cast<unsigned long long>(glibc_correct));
    }

    double DifferenceRate() const {
        return glibc_correct == 0 ? 0 : static_cast<double>(glibc_correct_differ) / static_cast<double>(glibc_correct);
    }
};

void ExpectDouble(const Tally& t) {
    t.Report();
    EXPECT_LE(t.worst, DOUBLE_BOUND) << t.name << " at " << std::hexfloat << t.worst_input;
    EXPECT_LE(t.DifferenceRate(), GLIBC_DIFFERENCE_RATE) << t.name;
}

void ExpectFloat(const Tally& t) {
    t.Report();
    EXPECT_LE(t.worst, FLOAT_BOUND) << t.name << " at " << std::hexfloat << t.worst_input;
    EXPECT_EQ(t.misrounded, 0u) << t.name;
    EXPECT_EQ(t.glibc_correct_differ, 0u) << t.name;
}

// Doubles over every magnitude for Sin, Cos and Tan: random bit patterns (every
// binade, subnormals included), small and moderate arguments, huge ones up to
// DBL_MAX, and neighbours of multiples of pi/2 of every size.
std::vector<double> TrigDoubles(u64 count, u64 seed) {
    Generator g{seed};
    std::vector<double> xs;
    xs.reserve(count);
    while (xs.size() < count) {
        double x = 0;
        switch (xs.size() % 6) {
            case 0:
                do x = std::bit_cast<double>(g.Next()); while (!std::isfinite(x));
                break;
            case 1: x = g.Uniform(-8, 8); break;
            case 2: x = std::ldexp(g.Uniform(1, 2), g.Int(-40, 40)); break;
            case 3: x = std::ldexp(g.Uniform(1, 2), g.Int(900, 1023)); break;
            case 4: x = std::bit_cast<double>(g.Next() & 0x800fffffffffffff); break;  // subnormal
            default: {
                const Quad k = fmaxq(1, nearbyintq(scalbnq(static_cast<Quad>(g.Unit()), g.Int(1, 70))));
                x = Ulps(static_cast<double>(k * PIO2_Q), g.Int(-3, 3));
                break;
            }
        }
        xs.push_back(g.Next() & 1 ? -x : x);
    }
    return xs;
}

// Arguments of Acos: uniform over [-1, 1], near the branch points +-1/2 and the
// ends +-1, tiny and subnormal.
std::vector<double> AcosDoubles(u64 count, u64 seed) {
    Generator g{seed};
    std::vector<double> xs;
    xs.reserve(count);
    while (xs.size() < count) {
        double x = 0;
        switch (xs.size() % 5) {
            case 0: x = g.Uniform(-1, 1); break;
            case 1: x = Ulps(0.5, g.Int(-100000, 100000)); break;
            case 2: x = 1 - std::ldexp(g.Uniform(1, 2), g.Int(-53, -1)); break;
            case 3: x = std::ldexp(g.Uniform(1, 2), g.Int(-1074, -2)); break;
            default: x = Ulps(1.0, -g.Int(1, 1 << 20)); break;
        }
        xs.push_back(g.Next() & 1 ? -x : x);
    }
    return xs;
}

// Every 2048th positive float, and every float of the ranges given as
// [first, last] bit patterns, and the negatives of every other one.
std::vector<float> SweptFloats(std::initializer_list<std::pair<float, float>> whole_ranges, u32 top) {
    std::vector<float> xs;
    for (u32 bits = 1; bits < top; bits += 2048) xs.push_back(std::bit_cast<float>(bits));
    for (const auto& [lo, hi] : whole_ranges) {
        for (u32 bits = std::bit_cast<u32>(lo); bits <= std::bit_cast<u32>(hi); ++bits) {
            xs.push_back(std::bit_cast<float>(bits));
        }
    }
    const size_t positive = xs.size();
    for (size_t i = 0; i < positive; i += 2) xs.push_back(-xs[i]);
    return xs;
}

// The floats nearest to k*pi/2 for k up to 20000, two on each side of them,
// and their negatives: the hardest reductions among floats of that size.
std::vector<float> NearMultiplesOfPio2Floats() {
    std::vector<float> xs;
    for (int k = 1; k <= 20000; ++k) {
        const u32 nearest = std::bit_cast<u32>(static_cast<float>(k * PIO2_Q));
        for (u32 bits = nearest - 2; bits <= nearest + 2; ++bits) {
            xs.push_back(std::bit_cast<float>(bits));
            xs.push_back(-std::bit_cast<float>(bits));
        }
    }
    return xs;
}

// 2^16 floats on each side of x.
std::pair<float, float> Around(float x) {
    return {std::bit_cast<float>(std::bit_cast<u32>(x) - (1u << 16)), std::bit_cast<float>(std::bit_cast<u32>(x) + (1u << 16))};
}

TEST(Elementary, DoubleSinAndCosWithinBound) {
    Tally sin{"Sin(double)"}, cos{"Cos(double)"};
    for (double x : TrigDoubles(1200000, 1)) {
        Quad s, c;
        sincosq(x, &s, &c);
        sin.Add(x, quor::Sin(x), s, std::sin(x));
        cos.Add(x, quor::Cos(x), c, std::cos(x));
    }
    ExpectDouble(sin);
    ExpectDouble(cos);
}

TEST(Elementary, DoubleTanWithinBound) {
    Tally tan{"Tan(double)"};
    for (double x : TrigDoubles(700000, 2)) tan.Add(x, quor::Tan(x), tanq(x), std::tan(x));
    ExpectDouble(tan);
}

TEST(Elementary, DoubleAcosWithinBound) {
    Tally acos{"Acos(double)"};
    for (double x : AcosDoubles(700000, 3)) acos.Add(x, quor::Acos(x), acosq(x), std::acos(x));
    ExpectDouble(acos);
}

// The doubles nearest to a multiple of pi/2 in each binade and their neighbours,
// where the reduction cancels up to 61 leading bits.
TEST(Elementary, HardArgumentReductionsWithinBound) {
    Tally sin{"Sin(hard)"}, cos{"Cos(hard)"}, tan{"Tan(hard)"};
    for (double hard : HARD_REDUCTION_CASES) {
        for (int step = -2; step <= 2; ++step) {
            for (double x : {Ulps(hard, step), -Ulps(hard, step)}) {
                Quad s, c;
                sincosq(x, &s, &c);
                sin.Add(x, quor::Sin(x), s, std::sin(x));
                cos.Add(x, quor::Cos(x), c, std::cos(x));
                tan.Add(x, quor::Tan(x), tanq(x), std::tan(x));
            }
        }
    }
    ExpectDouble(sin);
    ExpectDouble(cos);
    ExpectDouble(tan);
}

TEST(Elementary, FloatSinAndCosCorrectlyRounded) {
    Tally sin{"Sin(float)"}, cos{"Cos(float)"};
    const float pio4 = static_cast<float>(PIO2_Q / 2), pio2 = static_cast<float>(PIO2_Q);
    std::vector<float> xs = SweptFloats({Around(pio4), Around(pio2), Around(2 * pio2)}, 0x7f800000);
    for (float x : NearMultiplesOfPio2Floats()) xs.push_back(x);
    for (float x : xs) {
        Quad s, c;
        sincosq(x, &s, &c);
        sin.Add(x, quor::Sin(x), s, std::sin(x));
        cos.Add(x, quor::Cos(x), c, std::cos(x));
    }
    ExpectFloat(sin);
    ExpectFloat(cos);
}

TEST(Elementary, FloatTanCorrectlyRounded) {
    Tally tan{"Tan(float)"};
    const float pio4 = static_cast<float>(PIO2_Q / 2), pio2 = static_cast<float>(PIO2_Q);
    std::vector<float> xs = SweptFloats({Around(pio4), Around(pio2)}, 0x7f800000);
    for (float x : NearMultiplesOfPio2Floats()) xs.push_back(x);
    for (float x : xs) {
        tan.Add(x, quor::Tan(x), tanq(x), std::tan(x));
    }
    ExpectFloat(tan);
}

TEST(Elementary, FloatAcosCorrectlyRounded) {
    Tally acos{"Acos(float)"};
    // Every 2048th float up to 1, and every float around the branch point 1/2
    // and of [1 - 2^-7, 1].
    for (float x : SweptFloats({Around(0.5f), {std::bit_cast<float>(0x3f800000u - (1u << 17)), 1.0f}}, 0x3f800001)) {
        acos.Add(x, quor::Acos(x), acosq(x), std::acos(x));
    }
    ExpectFloat(acos);
}

// SinCos is Sin and Cos from one reduction, bit for bit; Sin and Tan are odd
// and Cos even, exactly.
TEST(Elementary, SinCosAndSymmetriesExact) {
    for (double x : TrigDoubles(200000, 4)) {
        const quor::SinCosResult<double> sc = quor::SinCos(x);
        ASSERT_TRUE(SameBits(sc.sin, quor::Sin(x)) && SameBits(sc.cos, quor::Cos(x))) << std::hexfloat << x;
        ASSERT_TRUE(SameBits(quor::Sin(-x), -quor::Sin(x)) && SameBits(quor::Cos(-x), quor::Cos(x)) &&
                    SameBits(quor::Tan(-x), -quor::Tan(x)))
            << std::hexfloat << x;
        const float f = static_cast<float>(x);
        if (!std::isfinite(f)) continue;
        const quor::SinCosResult<float> scf = quor::SinCos(f);
        ASSERT_TRUE(SameBits(scf.sin, quor::Sin(f)) && SameBits(scf.cos, quor::Cos(f))) << std::hexfloat << f;
        ASSERT_TRUE(SameBits(quor::Sin(-f), -quor::Sin(f)) && SameBits(quor::Cos(-f), quor::Cos(f)) &&
                    SameBits(quor::Tan(-f), -quor::Tan(f)))
            << std::hexfloat << f;
    }
}

// What each function gives for NaNs, infinities, zeros and the ends of Acos.
TEST(Elementary, SpecialValues) {
    using Double = std::function<double(double)>;
    using Float = std::function<float(float)>;
    struct Function {
        const char* name;
        Double d;
        Float f;
    };
    const Function functions[] = {
        {"Sin", [](double x) { return quor::Sin(x); }, [](float x) { return quor::Sin(x); }},
        {"Cos", [](double x) { return quor::Cos(x); }, [](float x) { return quor::Cos(x); }},
        {"Tan", [](double x) { return quor::Tan(x); }, [](float x) { return quor::Tan(x); }},
        {"Acos", [](double x) { return quor::Acos(x); }, [](float x) { return quor::Acos(x); }},
        {"SinCos.sin", [](double x) { return quor::SinCos(x).sin; }, [](float x) { return quor::SinCos(x).sin; }},
        {"SinCos.cos", [](double x) { return quor::SinCos(x).cos; }, [](float x) { return quor::SinCos(x).cos; }},
    };
    // A NaN comes back with its sign and payload, the quiet bit set.
    struct NaNCase {
        u64 in, out;
    };
    const NaNCase double_nans[] = {
        {0x7ff8000000000000, 0x7ff8000000000000}, {0xfff8000000000000, 0xfff8000000000000},
        {0x7ff0000000000001, 0x7ff8000000000001}, {0xfff4000000abcdef, 0xfffc000000abcdef},
        {0x7ff8000000012345, 0x7ff8000000012345},
    };
    const struct {
        u32 in, out;
    } float_nans[] = {
        {0x7fc00000, 0x7fc00000}, {0xffc00000, 0xffc00000}, {0x7f800001, 0x7fc00001}, {0xffa0abcd, 0xffe0abcd},
    };
    for (const Function& fn : functions) {
        for (const NaNCase& c : double_nans) {
            EXPECT_EQ(std::bit_cast<u64>(fn.d(std::bit_cast<double>(c.in))), c.out) << fn.name << std::hex << " " << c.in;
        }
        for (const auto& c : float_nans) {
            EXPECT_EQ(std::bit_cast<u32>(fn.f(std::bit_cast<float>(c.in))), c.out) << fn.name << std::hex << " " << c.in;
        }
    }
    // A NaN made from a number is the positive default quiet NaN.
    const double inf = std::numeric_limits<double>::infinity();
    for (const Function& fn : functions) {
        const bool acos = std::string_view(fn.name) == "Acos";
        const std::vector<double> doubles = acos ? std::vector<double>{1.5, -1.5, std::nextafter(1.0, 2.0),
                                                                       -std::nextafter(1.0, 2.0), 1e300, inf, -inf}
                                                 : std::vector<double>{inf, -inf};
        const std::vector<float> floats =
            acos ? std::vector<float>{1.5f, -1.5f, std::nextafter(1.0f, 2.0f), -std::nextafter(1.0f, 2.0f), 1e30f,
                                      static_cast<float>(inf), static_cast<float>(-inf)}
                 : std::vector<float>{static_cast<float>(inf), static_cast<float>(-inf)};
        for (double x : doubles) EXPECT_EQ(std::bit_cast<u64>(fn.d(x)), 0x7ff8000000000000u) << fn.name << " " << x;
        for (float x : floats) EXPECT_EQ(std::bit_cast<u32>(fn.f(x)), 0x7fc00000u) << fn.name << " " << x;
    }
    // Signed zeros and exact ends.
    struct Exact {
        const char* name;
        double x, want;
    };
    const double pi = static_cast<double>(2 * PIO2_Q), pio2 = static_cast<double>(PIO2_Q);
    const Exact exact[] = {
        {"Sin", 0.0, 0.0},   {"Sin", -0.0, -0.0}, {"Tan", 0.0, 0.0},   {"Tan", -0.0, -0.0},
        {"Cos", 0.0, 1.0},   {"Cos", -0.0, 1.0},  {"Acos", 1.0, 0.0},  {"Acos", -1.0, pi},
        {"Acos", 0.0, pio2}, {"Acos", -0.0, pio2}, {"SinCos.sin", -0.0, -0.0}, {"SinCos.cos", -0.0, 1.0},
        {"Sin", 0x1p-1074, 0x1p-1074}, {"Tan", -0x1p-1074, -0x1p-1074}, {"Cos", 0x1p-1074, 1.0},
    };
    for (const Exact& c : exact) {
        for (const Function& fn : functions) {
            if (std::string_view(fn.name) != c.name) continue;
            EXPECT_TRUE(SameBits(fn.d(c.x), c.want)) << c.name << " " << c.x;
            EXPECT_TRUE(SameBits(fn.f(static_cast<float>(c.x)), static_cast<float>(c.want))) << c.name << " " << c.x;
        }
    }
}

}  // namespace
