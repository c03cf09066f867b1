// MemCpy against the C library's memcpy. The length reaches both sides only at
// run time, so neither call is inlined into fixed-size moves, and the copied
// bytes are marked as read afterwards, so neither copy can be dropped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quor/util.h"

namespace {

using quor::u64;
using quor::u8;

constexpr u64 BUFFER_SIZE = quor::MB(1);

// Source and destination, cache-line aligned, with the destination half a page
// past the source in the low 12 address bits: a load's page offset then matches
// only stores 2 KiB behind or ahead of it, farther than the stores in flight
// reach, so neither copy pays for 4K aliasing. Each buffer has a cache line to
// spare behind it for the misaligned copies.
struct Buffers {
    u8* src;
    u8* dst;
};

Buffers TheBuffers() {
    static const Buffers buffers = [] {
        constexpr u64 GAP = quor::KB(2);
        constexpr u64 BLOCK_SIZE = 2 * BUFFER_SIZE + GAP + 64;
        auto* block = static_cast<u8*>(std::aligned_alloc(64, BLOCK_SIZE));
        std::memset(block, 0x5A, BLOCK_SIZE);
        return Buffers{block, block + BUFFER_SIZE + GAP};
    }();
    return buffers;
}

void QuorCopy(void* dst, const void* src, u64 n) { quor::MemCpy(dst, src, n); }
void LibcCopy(void* dst, const void* src, u64 n) { std::memcpy(dst, src, n); }

template <void (*COPY)(void*, const void*, u64)>
void FixedSize(benchmark::State& state) {
    const Buffers b = TheBuffers();
    u64 n = static_cast<u64>(state.range(0));
    benchmark::DoNotOptimize(n);
    for (auto _ : state) {
        COPY(b.dst, b.src, n);
        benchmark::DoNotOptimize(b.dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

// 4096 lengths from 1 to MAX, the same sequence for both sides; its length is
// a power of two, so the loop steps through it with a mask rather than a `%`.
constexpr u64 SIZES_LENGTH = 4096;
static_assert(std::has_single_bit(SIZES_LENGTH));

template <u64 MAX>
const std::vector<u64>& RandomSizes() {
    static const std::vector<u64> sizes = [] {
        std::mt19937_64 rng(MAX);
        std::uniform_int_distribution<u64> dist(1, MAX);
        std::vector<u64> v(SIZES_LENGTH);
        for (u64& n : v) n = dist(rng);
        return v;
    }();
    return sizes;
}

template <void (*COPY)(void*, const void*, u64), u64 MAX>
void RandomSize(benchmark::State& state) {
    const Buffers b = TheBuffers();
    const std::vector<u64>& sizes = RandomSizes<MAX>();
    u64 i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const u64 n = sizes[i];
        i = (i + 1) & (SIZES_LENGTH - 1);
        COPY(b.dst, b.src, n);
        benchmark::DoNotOptimize(b.dst);
        benchmark::ClobberMemory();
        bytes += static_cast<int64_t>(n);
    }
    state.SetBytesProcessed(bytes);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {16, 33, 64, 96, 128, 200, 256, 512, 1 << 10, 2 << 10, 4 << 10, 16 << 10,
                      64 << 10, 256 << 10, 1 << 20}) {
        b->Arg(n);
    }
}

// Misaligned copies: each iteration moves source and destination to the next
// of 64 pairs of offsets past their cache-line boundaries, the same pairs in the
// same order for both sides. Each side's offsets are 1 to 63 (and 32 once more,
// to make 64) shuffled independently of the other's, so the source and the
// destination are misaligned to each other as well as to the cache lines.
constexpr u64 OFFSET_PAIRS = 64;
static_assert(std::has_single_bit(OFFSET_PAIRS));

struct Offsets {
    u64 src;
    u64 dst;
};

std::vector<u64> ShuffledOffsets(std::mt19937_64* rng) {
    std::vector<u64> v(OFFSET_PAIRS);
    for (u64 k = 0; k < 63; ++k) v[k] = k + 1;
    v[63] = 32;
    std::shuffle(v.begin(), v.end(), *rng);
    return v;
}

const std::vector<Offsets>& MisalignedOffsets() {
    static const std::vector<Offsets> offsets = [] {
        std::mt19937_64 rng(63);
        const std::vector<u64> src = ShuffledOffsets(&rng);
        const std::vector<u64> dst = ShuffledOffsets(&rng);
        std::vector<Offsets> v(OFFSET_PAIRS);
        for (u64 k = 0; k < OFFSET_PAIRS; ++k) v[k] = {src[k], dst[k]};
        return v;
    }();
    return offsets;
}

template <void (*COPY)(void*, const void*, u64)>
void Misaligned(benchmark::State& state) {
    const Buffers b = TheBuffers();
    const std::vector<Offsets>& offsets = MisalignedOffsets();
    const u64 n = static_cast<u64>(state.range(0));
    u64 i = 0;
    for (auto _ : state) {
        const Offsets o = offsets[i];
        i = (i + 1) & (OFFSET_PAIRS - 1);
        COPY(b.dst + o.dst, b.src + o.src, n);
        benchmark::DoNotOptimize(b.dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(FixedSize<QuorCopy>)->Name("memcpy/quor")->Apply(Sizes);
BENCHMARK(FixedSize<LibcCopy>)->Name("memcpy/libc")->Apply(Sizes);
BENCHMARK(Misaligned<QuorCopy>)->Name("memcpy_misaligned/quor")->Apply(Sizes);
BENCHMARK(Misaligned<LibcCopy>)->Name("memcpy_misaligned/libc")->Apply(Sizes);
BENCHMARK(RandomSize<QuorCopy, 64>)->Name("memcpy_random_1_64/quor");
BENCHMARK(RandomSize<LibcCopy, 64>)->Name("memcpy_random_1_64/libc");
BENCHMARK(RandomSize<QuorCopy, 512>)->Name("memcpy_random_1_512/quor");
BENCHMARK(RandomSize<LibcCopy, 512>)->Name("memcpy_random_1_512/libc");

// The kernels this run chose, in the results' context, for the report: QUOR_KERNELS
// and the processor decide them, not the build.
[[maybe_unused]] const bool KERNELS_NOTED = [] {
    const auto above = [](u64 n) { return n == ~u64{0} ? std::string("never") : "above " + std::to_string(n) + " B"; };
    benchmark::AddCustomContext("quor_copy_kernel", quor::detail::ChosenCopyKernel().name);
    benchmark::AddCustomContext("quor_clear_kernel", quor::detail::ChosenClearKernel().name);
    benchmark::AddCustomContext("quor_rep_movsb", above(quor::detail::RepMovsbAbove()));
    benchmark::AddCustomContext("quor_rep_stosb", above(quor::detail::RepStosbAbove()));
    const char* setting = std::getenv("QUOR_KERNELS");
    benchmark::AddCustomContext("QUOR_KERNELS", setting != nullptr ? setting : "");
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    benchmark::AddCustomContext("GLIBC_TUNABLES", tunables != nullptr ? tunables : "");
    return true;
}();

}  // namespace
