// Arena allocation against malloc + free and std::pmr::monotonic_buffer_resource.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "quor/alloc.h"
#include "quor/util.h"

namespace {

template <size_t SIZE>
struct Record {
    unsigned char bytes[SIZE];
};

// Allocations between two rewinds: 64 KiB of records, so that for every record
// size the pool's lines stay in the core's L2 and the pool never grows.
template <size_t SIZE>
constexpr int BATCH = quor::KB(64) / SIZE;

constexpr size_t RECORD_POOL_SIZE = quor::MB(4);

// The typed form: one zero-filled record.
template <size_t SIZE>
void ArenaTypedAlloc(benchmark::State& state) {
    quor::Arena arena = quor::CreateArena(RECORD_POOL_SIZE);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quor::Alloc<Record<SIZE>>(&arena));
        if (++n == BATCH<SIZE>) {
            n = 0;
            quor::Reset(&arena);
        }
    }
}

// The raw form: SIZE bytes, not cleared.
template <size_t SIZE>
void ArenaAllocAlign(benchmark::State& state) {
    quor::Arena arena = quor::CreateArena(RECORD_POOL_SIZE);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quor::AllocAlign(&arena, SIZE, quor::DEFAULT_ALIGNMENT));
        if (++n == BATCH<SIZE>) {
            n = 0;
            quor::Reset(&arena);
        }
    }
}

// A bump allocator and memset, what a user writes by hand: SIZE bytes at the
// next 16-byte boundary of the same kind of 4 MiB buffer, cleared by memset as
// the compiler chooses (a call into glibc for the large records, whose memset
// picks its own kernel at run time), rewound like the arena.
template <size_t SIZE>
void BumpMemset(benchmark::State& state) {
    std::vector<unsigned char> buffer(RECORD_POOL_SIZE, 1);
    unsigned char* next = buffer.data();
    int n = 0;
    for (auto _ : state) {
        void* p = next;
        next += (SIZE + quor::DEFAULT_ALIGNMENT - 1) / quor::DEFAULT_ALIGNMENT * quor::DEFAULT_ALIGNMENT;
        std::memset(p, 0, SIZE);
        benchmark::DoNotOptimize(p);
        if (++n == BATCH<SIZE>) {
            n = 0;
            next = buffer.data();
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

// A monotonic resource set up like the arena: over a caller's buffer of the
// pool's size (touched once beforehand), never asking upstream for more, and
// rewound by `release`, which returns it to the start of that buffer.
struct PmrPool {
    std::vector<unsigned char> buffer = std::vector<unsigned char>(RECORD_POOL_SIZE, 1);
    std::pmr::monotonic_buffer_resource resource{buffer.data(), buffer.size(),
                                                 std::pmr::null_memory_resource()};
};

// A zero-filled record from the resource, cleared by the same code as the
// typed arena form's (a `new (p) Record{}` would be cleared as GCC chooses, with
// `rep stos` from 96 bytes on, and the pair would compare two ways of clearing).
template <size_t SIZE>
void PmrTyped(benchmark::State& state) {
    PmrPool pool;
    int n = 0;
    for (auto _ : state) {
        auto* p = static_cast<quor::u8*>(pool.resource.allocate(SIZE, quor::DEFAULT_ALIGNMENT));
        quor::detail::arch::ClearRecord<SIZE>(p);
        benchmark::DoNotOptimize(p);
        if (++n == BATCH<SIZE>) {
            n = 0;
            pool.resource.release();
        }
    }
}

// SIZE raw bytes from the resource, as AllocAlign gives.
template <size_t SIZE>
void PmrRaw(benchmark::State& state) {
    PmrPool pool;
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pool.resource.allocate(SIZE, quor::DEFAULT_ALIGNMENT));
        if (++n == BATCH<SIZE>) {
            n = 0;
            pool.resource.release();
        }
    }
}

// `alloc_SIZE` compares zero-filled records: quor against pmr, both cleared
// alike, measures what the arena's bookkeeping costs beside pmr's, and the
// clearing both share is weighed against the store limit by itself; against a
// bump pointer and memset, what the record costs against the plainest code a
// user would write; malloc + free, which clears nothing, is there for scale. `alloc_raw_SIZE` compares
// uncleared bytes, the bookkeeping alone.
template <size_t SIZE>
void RecordGroups() {
    const std::string typed = "alloc_" + std::to_string(SIZE);
    const std::string raw = "alloc_raw_" + std::to_string(SIZE);
    benchmark::RegisterBenchmark((typed + "/quor").c_str(), ArenaTypedAlloc<SIZE>);
    benchmark::RegisterBenchmark((typed + "/pmr").c_str(), PmrTyped<SIZE>);
    benchmark::RegisterBenchmark((typed + "/bump_memset").c_str(), BumpMemset<SIZE>);
    benchmark::RegisterBenchmark((typed + "/malloc").c_str(), MallocFree<SIZE>);
    benchmark::RegisterBenchmark((raw + "/quor").c_str(), ArenaAllocAlign<SIZE>);
    benchmark::RegisterBenchmark((raw + "/pmr").c_str(), PmrRaw<SIZE>);
}

[[maybe_unused]] const bool RECORDS_REGISTERED = [] {
    RecordGroups<16>();
    RecordGroups<64>();
    RecordGroups<256>();
    RecordGroups<512>();
    RecordGroups<1024>();
    RecordGroups<4096>();
    return true;
}();

// The create_arena_4MiB benchmarks pin glibc's mmap threshold with mallopt,
// which also ends glibc's dynamic threshold for the rest of the process and
// slows the allocations of everything measured after them, so scripts/bench
// runs them in a process of their own; create_bench.cpp measures the case an
// ordinary process ends up in.
constexpr size_t POOL_SIZE = quor::MB(4);

// Fresh memory: quor maps a 4 MiB pool from the kernel and glibc serves 4 MiB
// blocks from new mappings (the threshold is pinned at its initial 128 KiB,
// where a default process has it only until it frees its first such block), and
// nothing is given back until the bounded run is over. The kernel's pages are
// zero already, so CreateArena touches only the page of the pool record; the
// reference clears all 4 MiB itself, faulting in every page. The pair shows what
// a pool costs when its pages come straight from the kernel.
constexpr int FRESH_ITERATIONS = 64;

template <typename Held, typename Create, typename Release>
void FromFreshMemory(benchmark::State& state, Create create, Release release) {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::vector<Held> held;
    held.reserve(FRESH_ITERATIONS);
    for (auto _ : state) held.push_back(create());
    for (Held& h : held) release(&h);
}

quor::Arena NewArena() {
    quor::Arena arena = quor::CreateArena(POOL_SIZE);
    benchmark::DoNotOptimize(arena.first);
    return arena;
}

// The pointer escapes before memset, so the compiler cannot fold malloc +
// memset into calloc: the reference really clears 4 MiB.
void* MallocMemset() {
    void* p = std::malloc(POOL_SIZE);
    benchmark::DoNotOptimize(p);
    std::memset(p, 0, POOL_SIZE);
    benchmark::ClobberMemory();
    return p;
}

void CreateArenaFresh(benchmark::State& state) {
    FromFreshMemory<quor::Arena>(state, NewArena, quor::ReleaseArena);
}
void MallocMemsetFresh(benchmark::State& state) {
    FromFreshMemory<void*>(state, MallocMemset, [](void** p) { std::free(*p); });
}

BENCHMARK(CreateArenaFresh)->Name("create_arena_4MiB/quor")->Iterations(FRESH_ITERATIONS);
BENCHMARK(MallocMemsetFresh)->Name("create_arena_4MiB/malloc_memset")->Iterations(FRESH_ITERATIONS);

// ---------------------------------------------------------------------------
// Many small allocations from a zero Arena{}: every request fits no pool and
// adds one of its own size. The cost per allocation must stay flat as the pool
// list grows (linear growth overall), as for the same number of malloc blocks.

void ZeroArenaSmallAllocs(benchmark::State& state) {
    const auto count = static_cast<quor::u64>(state.range(0));
    for (auto _ : state) {
        quor::Arena arena = {};
        for (quor::u64 i = 0; i < count; ++i) benchmark::DoNotOptimize(quor::Alloc<quor::u64>(&arena, 2).data());
        quor::ReleaseArena(&arena);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

// The reference: one zero-filled heap block per allocation, kept to the end
// like the pools, then freed.
void CallocSmallBlocks(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<void*> blocks(count);
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) {
            blocks[i] = std::calloc(1, sizeof(quor::ArenaPool) + 16);
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (void* p : blocks) std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(ZeroArenaSmallAllocs)->Name("zero_arena_small_allocs/quor")->RangeMultiplier(8)->Range(8 << 10, 64 << 10)->Complexity(benchmark::oN);
BENCHMARK(CallocSmallBlocks)->Name("zero_arena_small_allocs/calloc")->RangeMultiplier(8)->Range(8 << 10, 64 << 10)->Complexity(benchmark::oN);

}  // namespace
