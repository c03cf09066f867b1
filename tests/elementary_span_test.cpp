// The span forms of the float elementary functions against the per-element
// functions, their reference: every kernel set this processor can run (each
// level called directly, the portable loop and the set the span functions
// chose), bit for bit, on the golden inputs (NaNs, infinities, zeros,
// subnormals, huge values among ordinary ones), on the arguments whose fast
// result the rounding test leaves open (unfused and fused), on the edges of the
// fast ranges, in place and at every tail length and alignment; and the
// per-element paths with and without fused multiply-add against each other,
// for float and, on a table of hard arguments, for double.
// scripts/elementary-all-floats runs every float through every level,
// scripts/elementary-double-paths 2^26 doubles through both double paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "elementary_hard_cases.h"
#include "quor/elementary.h"
#include "quor/internal/elementary_fast.h"
#include "quor/internal/elementary_spans.h"

namespace {

using quor::AssertError;
using quor::u32;
using quor::u64;
using quor::detail::CpuLevel;
using quor::detail::ElementarySpanKernels;

u64 g_state = 0x5eed;

u64 Next() {
    u64 z = (g_state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// The golden-bits program's special floats and its mix: special, any bit
// pattern, or of magnitude 2^-8 to 2^8.
constexpr u32 SPECIAL_FLOATS[] = {
    0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff, 0xff7fffff, 0x7f800000,
    0xff800000, 0x7fc00000, 0xffc00000, 0x7fc12345, 0xff812345, 0x7f800001, 0x3f800000, 0xbf800000,
    0x7149f2ca, 0x0d000000,
};

float GoldenFloat() {
    const u64 r = Next();
    const u32 bits = static_cast<u32>(r);
    switch ((r >> 32) % 8) {
        case 0: return std::bit_cast<float>(SPECIAL_FLOATS[(r >> 40) % std::size(SPECIAL_FLOATS)]);
        case 1: return std::bit_cast<float>(bits);
        default: return std::bit_cast<float>((bits & 0x807fffffu) | (119u + static_cast<u32>((r >> 40) % 16)) << 23);
    }
}

// Every float of [bits - 64, bits + 64], of both signs.
void AddAround(u32 bits, std::vector<float>* xs) {
    for (u32 b = bits - 64; b <= bits + 64; ++b) {
        xs->push_back(std::bit_cast<float>(b));
        xs->push_back(-std::bit_cast<float>(b));
    }
}

// Floats of [first, first + count) whose fast Sin or Acos result the rounding
// test leaves open, found with the steps the kernels take.
std::vector<float> UndecidedArguments(u32 first, u32 count, bool acos) {
    namespace fast = quor::detail::elementary;
    std::vector<float> xs;
    for (u32 bits = first; bits < first + count; ++bits) {
        const double x = std::bit_cast<float>(bits);
        double y = 0;
        u64 places = 0;
        if (acos) {
            const double a = x < 0 ? -x : x;
            const bool small = a <= 0.5;
            const double t = std::copysign(small ? a : std::sqrt((1.0 - a) * 0.5), x);
            y = fast::AcosFromParts(t, small ? -1.0 : 2.0, small ? 0.5 : (x < 0 ? 1.0 : 0.0));
            places = fast::ACOS_ERROR_PLACES;
        } else {
            const double t = fast::ShiftedQuotient(x);
            const u64 j = std::bit_cast<u64>(t) & 63;
            y = fast::SinFromTable(fast::FAST_SINCOS_TABLE[0][j], fast::FAST_SINCOS_TABLE[1][j],
                                   fast::EvaluateReduced(fast::ReduceByPio32(x, t)));
            places = fast::TRIG_ERROR_PLACES;
        }
        if (fast::NearFloatMidpoint(std::bit_cast<u64>(y), places)) xs.push_back(static_cast<float>(x));
    }
    return xs;
}

// Floats of [first, first + count) whose Sin the fused span kernels' rounding
// test leaves open: their steps (quor/internal/elementary_fma_lanes.h) with
// std::fma, which rounds once as the instruction does.
std::vector<float> UndecidedFusedSinArguments(u32 first, u32 count) {
    namespace fast = quor::detail::elementary;
    std::vector<float> xs;
    for (u32 bits = first; bits < first + count; ++bits) {
        const double x = std::bit_cast<float>(bits);
        const double t = std::fma(x, fast::FMA_INV_PI, fast::FAST_SHIFTER);
        const double n = t - fast::FAST_SHIFTER;
        const double r = std::fma(-n, fast::FMA_PI_2, std::fma(-n, fast::FMA_PI_1, x));
        const double z = r * r;
        double p = fast::FMA_SIN_PIO2[5];
        for (int i = 4; i >= 0; --i) p = std::fma(p, z, fast::FMA_SIN_PIO2[i]);
        const double y = std::fma(r * z, p, r);
        if (fast::NearFloatMidpoint(std::bit_cast<u64>(y), fast::TRIG_ERROR_PLACES)) xs.push_back(static_cast<float>(x));
    }
    return xs;
}

// The arguments every comparison runs over.
const std::vector<float>& Arguments() {
    static const std::vector<float> xs = [] {
        std::vector<float> v;
        for (int i = 0; i < 60000; ++i) v.push_back(GoldenFloat());
        for (u32 bits : SPECIAL_FLOATS) v.push_back(std::bit_cast<float>(bits));
        // The edges of the fast ranges: 2^-27, FAST_LIMIT, 1/2 and 1.
        for (u32 bits : {0x32000000u, 0x45800000u, 0x3f000000u, 0x3f800000u}) AddAround(bits, &v);
        // Huge arguments, reduced exactly by the per-element functions.
        for (int i = 0; i < 2000; ++i) v.push_back(std::bit_cast<float>(static_cast<u32>(Next() % 0x7f800000u)));
        const std::vector<float> trig = UndecidedArguments(0x3f800000, 1u << 21, false);
        const std::vector<float> acos = UndecidedArguments(0x3e800000, 1u << 22, true);
        EXPECT_GE(trig.size(), 20u);
        EXPECT_GE(acos.size(), 20u);
        const std::vector<float> fused = UndecidedFusedSinArguments(0x40000000, 1u << 21);
        EXPECT_GE(fused.size(), 20u);
        v.insert(v.end(), trig.begin(), trig.end());
        v.insert(v.end(), acos.begin(), acos.end());
        v.insert(v.end(), fused.begin(), fused.end());
        return v;
    }();
    return xs;
}

bool SameBits(float a, float b) { return std::bit_cast<u32>(a) == std::bit_cast<u32>(b); }

// The kernel sets to compare: the portable loop, each level this processor
// offers, and the one the span functions chose.
std::vector<const ElementarySpanKernels*> KernelSets() {
    std::vector<const ElementarySpanKernels*> sets = {&quor::detail::PortableElementarySpanKernels(),
                                                      &quor::detail::ChosenElementarySpanKernels()};
    for (CpuLevel level : {CpuLevel::Base, CpuLevel::Avx2, CpuLevel::Avx512}) {
        if (const ElementarySpanKernels* k = quor::detail::ElementarySpanKernelsAt(level)) sets.push_back(k);
    }
    return sets;
}

struct Function {
    const char* name;
    quor::detail::ElementarySpanKernel ElementarySpanKernels::*kernel;
    float (*one)(float);
};

const Function FUNCTIONS[] = {
    {"Sin", &ElementarySpanKernels::sin, [](float x) { return quor::Sin(x); }},
    {"Cos", &ElementarySpanKernels::cos, [](float x) { return quor::Cos(x); }},
    {"Tan", &ElementarySpanKernels::tan, [](float x) { return quor::Tan(x); }},
    {"Acos", &ElementarySpanKernels::acos, [](float x) { return quor::Acos(x); }},
};

// The first element of `x` whose result in `got` is not `one`'s, or -1.
long FirstDifference(const std::vector<float>& x, const float* got, const std::function<float(float)>& one) {
    for (size_t i = 0; i < x.size(); ++i) {
        if (!SameBits(got[i], one(x[i]))) return static_cast<long>(i);
    }
    return -1;
}

TEST(ElementarySpans, EveryKernelGivesThePerElementBits) {
    const std::vector<float>& x = Arguments();
    for (const ElementarySpanKernels* k : KernelSets()) {
        for (const Function& f : FUNCTIONS) {
            std::vector<float> out(x.size());
            (k->*f.kernel)(x.data(), out.data(), x.size());
            const long at = FirstDifference(x, out.data(), f.one);
            EXPECT_EQ(at, -1) << k->name << " " << f.name << " at " << std::hexfloat
                              << (at < 0 ? 0.0f : x[static_cast<size_t>(at)]);
        }
        std::vector<float> s(x.size()), c(x.size());
        k->sin_cos(x.data(), s.data(), c.data(), x.size());
        EXPECT_EQ(FirstDifference(x, s.data(), [](float v) { return quor::SinCos(v).sin; }), -1) << k->name;
        EXPECT_EQ(FirstDifference(x, c.data(), [](float v) { return quor::SinCos(v).cos; }), -1) << k->name;
    }
}

// The per-element path with fused multiply-add (where the processor has FMA)
// gives the unfused path's bits, and the public functions one of the two.
TEST(ElementaryFloat, FusedPathGivesTheUnfusedBits) {
    const quor::detail::FloatElementaryFunctions* base = quor::detail::FloatElementaryFunctionsAt(false);
    const quor::detail::FloatElementaryFunctions* fused = quor::detail::FloatElementaryFunctionsAt(true);
    ASSERT_NE(base, nullptr);
    std::vector<const quor::detail::FloatElementaryFunctions*> paths = {base};
    if (fused != nullptr) paths.push_back(fused);
    for (const quor::detail::FloatElementaryFunctions* path : paths) {
        for (float x : Arguments()) {
            ASSERT_TRUE(SameBits(path->sin(x), quor::Sin(x))) << std::hexfloat << x;
            ASSERT_TRUE(SameBits(path->cos(x), quor::Cos(x))) << std::hexfloat << x;
            ASSERT_TRUE(SameBits(path->tan(x), quor::Tan(x))) << std::hexfloat << x;
            ASSERT_TRUE(SameBits(path->acos(x), quor::Acos(x))) << std::hexfloat << x;
            const quor::SinCosResult<float> sc = path->sin_cos(x);
            ASSERT_TRUE(SameBits(sc.sin, quor::Sin(x)) && SameBits(sc.cos, quor::Cos(x))) << std::hexfloat << x;
        }
    }
}

// Doubles where the careful path is hardest or changes course: the doubles
// nearest to multiples of pi/2 in every binade, pi/4 (the first reduction),
// the end of Cody-Waite, the tiny-argument cut 2^-27, Acos's branch points,
// ends and the cut below which its fused path keeps Dekker's products, where
// Dekker's x*x underflows, subnormals, the extremes, and NaNs and infinities;
// each with neighbours, of both signs.
std::vector<double> HardDoubles() {
    constexpr double EDGES[] = {
        0x1.921fb54442d18p-1, 0x1.921fb54442d18p+20, 0x1p-27, 0.5, 1.0, 0x1p-280, 0x1p-485, 0x1p-1022,
        0x1p-1074, 0x1.fffffffffffffp+1023, 0x1.3p-1, 0x1.8p-1,
    };
    std::vector<double> xs;
    auto add_around = [&](double x, int steps) {
        for (int i = -steps; i <= steps; ++i) {
            const double y = std::bit_cast<double>(std::bit_cast<u64>(x) + static_cast<u64>(static_cast<quor::i64>(i)));
            xs.push_back(y);
            xs.push_back(-y);
        }
    };
    for (double hard : HARD_REDUCTION_CASES) add_around(hard, 8);
    for (double edge : EDGES) add_around(edge, 64);
    for (u64 bits : {u64{0}, u64{0x7ff0000000000000}, u64{0x7ff8000000000000}, u64{0x7ff0000000000001},
                     u64{0x7ff4000000abcdef}}) {
        xs.push_back(std::bit_cast<double>(bits));
        xs.push_back(-std::bit_cast<double>(bits));
    }
    return xs;
}

bool SameBits(double a, double b) { return std::bit_cast<u64>(a) == std::bit_cast<u64>(b); }

// The double functions' fused path (where the processor has FMA) gives the
// bits of Dekker's products, and the public functions those bits.
TEST(ElementaryDouble, FusedPathGivesTheUnfusedBits) {
    const quor::detail::DoubleElementaryFunctions* base = quor::detail::DoubleElementaryFunctionsAt(false);
    const quor::detail::DoubleElementaryFunctions* fused = quor::detail::DoubleElementaryFunctionsAt(true);
    ASSERT_NE(base, nullptr);
    std::vector<const quor::detail::DoubleElementaryFunctions*> paths = {base};
    if (fused != nullptr) paths.push_back(fused);
    for (const quor::detail::DoubleElementaryFunctions* path : paths) {
        for (double x : HardDoubles()) {
            ASSERT_TRUE(SameBits(path->sin(x), quor::Sin(x))) << std::hexfloat << x;
            ASSERT_TRUE(SameBits(path->cos(x), quor::Cos(x))) << std::hexfloat << x;
            ASSERT_TRUE(SameBits(path->tan(x), quor::Tan(x))) << std::hexfloat << x;
            ASSERT_TRUE(SameBits(path->acos(x), quor::Acos(x))) << std::hexfloat << x;
            const quor::SinCosResult<double> sc = path->sin_cos(x);
            ASSERT_TRUE(SameBits(sc.sin, quor::Sin(x)) && SameBits(sc.cos, quor::Cos(x))) << std::hexfloat << x;
        }
    }
}

// Every length up to a few blocks of the widest kernel, at every alignment of
// the input, separate and in place (the output is the input).
TEST(ElementarySpans, TailsAlignmentsAndInPlace) {
    const std::vector<float>& all = Arguments();
    for (const ElementarySpanKernels* k : KernelSets()) {
        for (u64 offset = 0; offset < 4; ++offset) {
            for (u64 n = 0; n <= 50; ++n) {
                const std::vector<float> x(all.end() - static_cast<long>(n), all.end());
                // The input `offset` floats past the start of a buffer.
                std::vector<float> buffer(offset + n);
                float* in = buffer.data() + offset;
                for (const Function& f : FUNCTIONS) {
                    std::copy(x.begin(), x.end(), in);
                    std::vector<float> out(n + 1, 7.0f);
                    (k->*f.kernel)(in, out.data(), n);
                    ASSERT_EQ(FirstDifference(x, out.data(), f.one), -1) << k->name << " " << f.name << " n=" << n;
                    ASSERT_TRUE(SameBits(out[n], 7.0f)) << k->name << " " << f.name << " wrote past n=" << n;
                    (k->*f.kernel)(in, in, n);
                    ASSERT_EQ(FirstDifference(x, in, f.one), -1) << k->name << " " << f.name << " in place";
                }
                std::copy(x.begin(), x.end(), in);
                std::vector<float> c(n);
                k->sin_cos(in, in, c.data(), n);
                ASSERT_EQ(FirstDifference(x, in, [](float v) { return quor::SinCos(v).sin; }), -1) << k->name;
                ASSERT_EQ(FirstDifference(x, c.data(), [](float v) { return quor::SinCos(v).cos; }), -1) << k->name;
            }
        }
    }
}

// The public span functions take the chosen kernels.
TEST(ElementarySpans, PublicFormsGiveThePerElementBits) {
    const std::vector<float>& x = Arguments();
    std::vector<float> out(x.size()), s(x.size()), c(x.size());
    quor::Sin(x, out);
    EXPECT_EQ(FirstDifference(x, out.data(), [](float v) { return quor::Sin(v); }), -1);
    quor::Cos(x, out);
    EXPECT_EQ(FirstDifference(x, out.data(), [](float v) { return quor::Cos(v); }), -1);
    quor::Tan(x, out);
    EXPECT_EQ(FirstDifference(x, out.data(), [](float v) { return quor::Tan(v); }), -1);
    quor::Acos(x, out);
    EXPECT_EQ(FirstDifference(x, out.data(), [](float v) { return quor::Acos(v); }), -1);
    quor::SinCos(x, s, c);
    EXPECT_EQ(FirstDifference(x, s.data(), [](float v) { return quor::SinCos(v).sin; }), -1);
    EXPECT_EQ(FirstDifference(x, c.data(), [](float v) { return quor::SinCos(v).cos; }), -1);
}

std::string AssertMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const AssertError& e) {
        return std::string(std::string_view(e.msg));
    }
    return "no AssertError raised";
}

// An output of another length, or one that overlaps without being the
// input, fails the check and writes nothing.
TEST(ElementarySpans, MismatchedOrOverlappingOutputsFail) {
    std::vector<float> buffer(64, 0.5f);
    const std::span<const float> x(buffer.data(), 32);
    const std::string size(quor::ELEMENTARY_SPAN_SIZE_MSG), overlap(quor::ELEMENTARY_SPAN_OVERLAP_MSG);
    EXPECT_EQ(AssertMessage([&] { quor::Sin(x, std::span<float>(buffer.data() + 32, 31)); }), size);
    EXPECT_EQ(AssertMessage([&] { quor::Acos(x, std::span<float>(buffer.data() + 32, 33)); }), size);
    EXPECT_EQ(AssertMessage([&] { quor::Cos(x, std::span<float>(buffer.data() + 1, 32)); }), overlap);
    EXPECT_EQ(AssertMessage([&] { quor::Tan(std::span<const float>(buffer.data() + 31, 32), std::span<float>(buffer.data(), 32)); }),
              overlap);
    EXPECT_EQ(AssertMessage([&] {
                  quor::SinCos(x, std::span<float>(buffer.data() + 32, 32), std::span<float>(buffer.data() + 32, 32));
              }),
              overlap);
    EXPECT_EQ(AssertMessage([&] {
                  quor::SinCos(x, std::span<float>(buffer.data() + 32, 32), std::span<float>(buffer.data() + 20, 32));
              }),
              overlap);
    for (float v : buffer) ASSERT_EQ(v, 0.5f);
    // In place, and SinCos with one output on the input, are fine.
    std::vector<float> y(buffer.begin(), buffer.begin() + 32), c(32);
    quor::Sin(y, y);
    quor::SinCos(y, y, c);
    EXPECT_EQ(quor::SinCos(quor::Sin(0.5f)).cos, c[0]);
}

}  // namespace
