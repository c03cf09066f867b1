// The library's own elementary functions beside glibc's on the same arguments:
// moderate ones (|x| < 100, Cody-Waite reduction), huge ones (Payne-Hanek) and
// [-1, 1] for acos. quor's are double-double throughout and flag-independent;
// glibc's pick their code by processor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "quor/elementary.h"

namespace {

// Each benchmark pairs one function wrapper with one argument set, and OverArray times a full pass
// of the function over that set. The sets are built on first use and kept, so the quor and glibc
// rows of a pair read the very same values.
constexpr size_t COUNT = 4096;

// COUNT arguments uniform in [lo, hi), times 2^exponent.
template <typename T>
std::vector<T> Arguments(double lo, double hi, int exponent) {
    // The fixed seed gives the same arguments in each run, so timings from separate runs stay
    // comparable.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<T> v(COUNT);
    for (T& x : v) x = static_cast<T>(std::ldexp(dist(rng), exponent));
    return v;
}

template <typename T>
const std::vector<T>& Moderate() {
    static const std::vector<T> values = Arguments<T>(-100, 100, 0);
    return values;
}
// With exponent 900 the values lie between 2^900 and 2^901, inside double's range but far beyond
// float's, so this set suits double only.
template <typename T>
const std::vector<T>& Huge() {
    static const std::vector<T> values = Arguments<T>(1, 2, 900);
    return values;
}
// Arguments outside [-1, 1] would make acos return NaN. Rounding to float can turn a value just
// below 1 into 1, which is still in the domain.
template <typename T>
const std::vector<T>& Unit() {
    static const std::vector<T> values = Arguments<T>(-1, 1, 0);
    return values;
}

// F is a template argument, so each pair gets its own loop and the compiler knows the callee. In()
// runs before the timed loop, which keeps generating the arguments out of the measurement.
template <typename T, T (*F)(T), const std::vector<T>& (*In)()>
void OverArray(benchmark::State& state) {
    const std::vector<T>& in = In();
    std::vector<T> out(in.size());
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) out[i] = F(in[i]);
        // Letting the pointer escape and then clobbering memory makes the compiler store all
        // results in each pass.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // One iteration makes 4096 calls, so the item rate counts single calls while the reported time
    // covers the whole array.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// The wrappers give each overloaded function one plain signature to pass as F; the parameter type
// selects the overload, so the float versions stay in float.
double QuorSin(double x) { return quor::Sin(x); }
double QuorCos(double x) { return quor::Cos(x); }
double QuorTan(double x) { return quor::Tan(x); }
double QuorAcos(double x) { return quor::Acos(x); }
float QuorSinf(float x) { return quor::Sin(x); }
float QuorTanf(float x) { return quor::Tan(x); }
float QuorAcosf(float x) { return quor::Acos(x); }
double GlibcSin(double x) { return std::sin(x); }
double GlibcCos(double x) { return std::cos(x); }
double GlibcTan(double x) { return std::tan(x); }
double GlibcAcos(double x) { return std::acos(x); }
float GlibcSinf(float x) { return std::sin(x); }
float GlibcTanf(float x) { return std::tan(x); }
float GlibcAcosf(float x) { return std::acos(x); }

BENCHMARK(OverArray<double, QuorSin, Moderate<double>>)->Name("sin/quor/double");
BENCHMARK(OverArray<double, GlibcSin, Moderate<double>>)->Name("sin/glibc/double");
BENCHMARK(OverArray<double, QuorSin, Huge<double>>)->Name("sin/quor/double_huge");
BENCHMARK(OverArray<double, GlibcSin, Huge<double>>)->Name("sin/glibc/double_huge");
BENCHMARK(OverArray<float, QuorSinf, Moderate<float>>)->Name("sin/quor/float");
BENCHMARK(OverArray<float, GlibcSinf, Moderate<float>>)->Name("sin/glibc/float");
BENCHMARK(OverArray<double, QuorCos, Moderate<double>>)->Name("cos/quor/double");
BENCHMARK(OverArray<double, GlibcCos, Moderate<double>>)->Name("cos/glibc/double");
BENCHMARK(OverArray<double, QuorTan, Moderate<double>>)->Name("tan/quor/double");
BENCHMARK(OverArray<double, GlibcTan, Moderate<double>>)->Name("tan/glibc/double");
BENCHMARK(OverArray<float, QuorTanf, Moderate<float>>)->Name("tan/quor/float");
BENCHMARK(OverArray<float, GlibcTanf, Moderate<float>>)->Name("tan/glibc/float");
BENCHMARK(OverArray<double, QuorAcos, Unit<double>>)->Name("acos/quor/double");
BENCHMARK(OverArray<double, GlibcAcos, Unit<double>>)->Name("acos/glibc/double");
BENCHMARK(OverArray<float, QuorAcosf, Unit<float>>)->Name("acos/quor/float");
BENCHMARK(OverArray<float, GlibcAcosf, Unit<float>>)->Name("acos/glibc/float");

}  // namespace
