// Scalar floor and ceiling against the standard library, with default x86-64
// flags (no SSE4.1 rounding instruction for either side).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "quor/math.h"

namespace {

// Times one rounding function per benchmark over a shared array of random doubles, with a whole
// pass over the array as one iteration.
constexpr size_t COUNT = 4096;

const std::vector<double>& RandomDoubles() {
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(7);
        // Below 2^20 in magnitude, a double keeps at least 33 fraction bits, so nearly all values
        // really need rounding; from 2^52 on each would already be an integer.
        std::uniform_real_distribution<double> dist(-1e6, 1e6);
        std::vector<double> v(COUNT);
        for (double& x : v) x = dist(rng);
        return v;
    }();
    return values;
}

template <double (*F)(double)>
void OverArray(benchmark::State& state) {
    const std::vector<double>& in = RandomDoubles();
    std::vector<double> out(in.size());
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) out[i] = F(in[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts 4096 items per iteration, so the rate is per call.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// std::floor and std::ceil are overloaded, and these wrappers fix the double version as a template
// argument.
double StdFloor(double x) { return std::floor(x); }
double StdCeil(double x) { return std::ceil(x); }

BENCHMARK(OverArray<quor::Floor>)->Name("floor/quor");
BENCHMARK(OverArray<StdFloor>)->Name("floor/std");
BENCHMARK(OverArray<quor::Ceil>)->Name("ceil/quor");
BENCHMARK(OverArray<StdCeil>)->Name("ceil/std");

}  // namespace
