// Arena allocation against malloc + free and std::pmr::monotonic_buffer_resource.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory_resource>

#include "quor/alloc.h"
#include "quor/util.h"

namespace {

template <size_t SIZE>
struct Record {
    unsigned char bytes[SIZE];
};

// Allocations between two rewinds: enough to leave the pool's cache lines warm,
// few enough that the pool never grows.
constexpr int BATCH = 4096;

template <size_t SIZE>
void ArenaTypedAlloc(benchmark::State& state) {
    quor::Arena arena = quor::CreateArena(quor::MB(4));
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quor::Alloc<Record<SIZE>>(&arena));
        if (++n == BATCH) {
            n = 0;
            quor::Reset(&arena);
        }
    }
}

template <size_t SIZE>
void ArenaAllocAlign(benchmark::State& state) {
    quor::Arena arena = quor::CreateArena(quor::MB(4));
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quor::AllocAlign(&arena, SIZE, quor::DEFAULT_ALIGNMENT));
        if (++n == BATCH) {
            n = 0;
            quor::Reset(&arena);
        }
    }
}

template <size_t SIZE>
void MallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(SIZE);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

// A zero-initialised record from a monotonic resource, as the typed arena form gives.
template <size_t SIZE>
void PmrMonotonic(benchmark::State& state) {
    std::pmr::monotonic_buffer_resource resource(quor::MB(4));
    int n = 0;
    for (auto _ : state) {
        void* p = resource.allocate(SIZE, quor::DEFAULT_ALIGNMENT);
        benchmark::DoNotOptimize(new (p) Record<SIZE>{});
        if (++n == BATCH) {
            n = 0;
            resource.release();
        }
    }
}

BENCHMARK(ArenaTypedAlloc<16>)->Name("alloc_16/quor");
BENCHMARK(ArenaAllocAlign<16>)->Name("alloc_16/quor_align");
BENCHMARK(MallocFree<16>)->Name("alloc_16/malloc");
BENCHMARK(PmrMonotonic<16>)->Name("alloc_16/pmr");
BENCHMARK(ArenaTypedAlloc<64>)->Name("alloc_64/quor");
BENCHMARK(ArenaAllocAlign<64>)->Name("alloc_64/quor_align");
BENCHMARK(MallocFree<64>)->Name("alloc_64/malloc");
BENCHMARK(PmrMonotonic<64>)->Name("alloc_64/pmr");
BENCHMARK(ArenaTypedAlloc<256>)->Name("alloc_256/quor");
BENCHMARK(ArenaAllocAlign<256>)->Name("alloc_256/quor_align");
BENCHMARK(MallocFree<256>)->Name("alloc_256/malloc");
BENCHMARK(PmrMonotonic<256>)->Name("alloc_256/pmr");

constexpr size_t POOL_SIZE = quor::MB(4);

void CreateArena4MiB(benchmark::State& state) {
    for (auto _ : state) {
        quor::Arena arena = quor::CreateArena(POOL_SIZE);
        benchmark::DoNotOptimize(arena.first);
        std::free(arena.first);  // the pool record starts its heap block
    }
}

// The pointer escapes before memset, so the compiler cannot fold malloc +
// memset into calloc: the reference really clears 4 MiB.
void MallocMemset4MiB(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(POOL_SIZE);
        benchmark::DoNotOptimize(p);
        std::memset(p, 0, POOL_SIZE);
        benchmark::ClobberMemory();
        std::free(p);
    }
}

BENCHMARK(CreateArena4MiB)->Name("create_arena_4MiB/quor");
BENCHMARK(MallocMemset4MiB)->Name("create_arena_4MiB/malloc_memset");

}  // namespace
