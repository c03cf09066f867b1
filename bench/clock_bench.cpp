// The core clock as the benchmarks see it: a chain of dependent additions takes
// one cycle each, so the time of 1000 of them is 1000 cycles. The report turns
// times into cycles with it (hardware cycle counters are not always available,
// e.g. in a virtual machine, and aarch64's generic timer does not count core
// cycles). A register-to-register add has a latency of one cycle on current
// x86-64 and aarch64 cores.
#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

#if defined(__aarch64__)
#define QUOR_ADD "add %0, %0, %0\n\t"
#else
#define QUOR_ADD "add %0, %0\n\t"
#endif
#define QUOR_ADD10 QUOR_ADD QUOR_ADD QUOR_ADD QUOR_ADD QUOR_ADD QUOR_ADD QUOR_ADD QUOR_ADD QUOR_ADD QUOR_ADD
#define QUOR_ADD100 QUOR_ADD10 QUOR_ADD10 QUOR_ADD10 QUOR_ADD10 QUOR_ADD10 \
    QUOR_ADD10 QUOR_ADD10 QUOR_ADD10 QUOR_ADD10 QUOR_ADD10

void AddChain1000(benchmark::State& state) {
    std::uint64_t x = 1;
    for (auto _ : state) {
        asm volatile(QUOR_ADD100 QUOR_ADD100 QUOR_ADD100 QUOR_ADD100 QUOR_ADD100
                     QUOR_ADD100 QUOR_ADD100 QUOR_ADD100 QUOR_ADD100 QUOR_ADD100
                     : "+r"(x));
    }
    benchmark::DoNotOptimize(x);
}

BENCHMARK(AddChain1000)->Name("clock/1000_cycles");

}  // namespace
