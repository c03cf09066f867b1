// Creating and releasing an arena or a hash table in an ordinary process, where
// glibc's malloc keeps its default settings (nothing here calls mallopt).
//
// glibc serves a block of 4 MiB from a fresh mapping at first; freeing one such
// block raises its mmap threshold to the size of that mapping (and the trim
// threshold to twice that), so from then on every 4 MiB block comes from the
// heap and goes back to it, and calloc has to clear the reused bytes. That is
// the steady state of any program that has released one large block, and the
// one measured here: each benchmark first creates and releases two pools and two
// 4 MiB heap blocks, and checks that the next heap block of that size comes from
// the heap. (quor's own pools of 1 MiB and more are mapped from the kernel
// whatever the thresholds; the references' blocks come from the heap.)
//
// Releasing blocks changes those thresholds for everything that runs after it
// in the same process, so scripts/bench runs these benchmarks in a process of
// their own, and not beside the create_arena_4MiB* ones, which pin the
// thresholds with mallopt.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>

#include <memory_resource>
#include <unordered_map>

#include "quor/alloc.h"
#include "quor/util.h"

namespace {

using quor::u64;

constexpr u64 POOL_SIZE = quor::MB(4);  // CreateHashTable's pool size

// The number of mappings glibc's malloc holds at the moment.
u64 MappedBlocks() { return mallinfo2().hblks; }

// Brings the process to the steady state described above; false when a 4 MiB
// heap block still comes from a mapping of its own (the thresholds were pinned, say).
bool ReachSteadyState() {
    for (int i = 0; i < 2; ++i) {
        quor::Arena arena = quor::CreateArena(POOL_SIZE);
        quor::ReleaseArena(&arena);
        void* block = std::malloc(POOL_SIZE);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    const u64 before = MappedBlocks();
    void* block = std::malloc(POOL_SIZE);
    benchmark::DoNotOptimize(block);
    const bool from_heap = MappedBlocks() == before;
    std::free(block);
    return from_heap;
}

// Runs `create_and_release` once per iteration in the steady state.
template <typename Body>
void InSteadyState(benchmark::State& state, Body create_and_release) {
    if (!ReachSteadyState()) {
        state.SkipWithError("4 MiB heap blocks come from mappings: not a default process");
        return;
    }
    for (auto _ : state) create_and_release();
}

// ---------------------------------------------------------------------------
// A table of 1031 buckets against std::unordered_map given as many by rehash
// (1031 is prime, so libstdc++ keeps exactly that count). Each side is created
// and released with nothing inserted.

constexpr u64 BUCKETS = 1031;

void QuorCreateHashTable(benchmark::State& state) {
    InSteadyState(state, [] {
        quor::HashTable<u64, u64> ht = quor::CreateHashTable<u64, u64>(BUCKETS);
        benchmark::DoNotOptimize(ht.lists.data());
        quor::ReleaseArena(&ht.arena);
    });
}

void UnorderedMapRehash(benchmark::State& state) {
    InSteadyState(state, [] {
        std::unordered_map<u64, u64> map;
        map.rehash(BUCKETS);
        benchmark::DoNotOptimize(map.bucket_count());
    });
}

BENCHMARK(QuorCreateHashTable)->Name("create_hash_table/quor");
BENCHMARK(UnorderedMapRehash)->Name("create_hash_table/unordered_map");

// ---------------------------------------------------------------------------
// An arena of 4 MiB pools against the standard library's arena, a
// std::pmr::monotonic_buffer_resource asking the default (new/delete) resource
// for a first buffer of 4 MiB. The resource takes its buffer at its first
// allocation, so the reference makes one of 16 bytes: both sides then hold a
// 4 MiB block ready for allocations, and both give it back on release.

void QuorCreateArena(benchmark::State& state) {
    InSteadyState(state, [] {
        quor::Arena arena = quor::CreateArena(POOL_SIZE);
        benchmark::DoNotOptimize(arena.first);
        quor::ReleaseArena(&arena);
    });
}

void PmrCreate(benchmark::State& state) {
    InSteadyState(state, [] {
        std::pmr::monotonic_buffer_resource resource(POOL_SIZE);
        benchmark::DoNotOptimize(resource.allocate(16, quor::DEFAULT_ALIGNMENT));
    });
}

BENCHMARK(QuorCreateArena)->Name("create_arena/quor");
BENCHMARK(PmrCreate)->Name("create_arena/pmr");

}  // namespace
