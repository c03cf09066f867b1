// Prints, for every float elementary function, XXH64 over its results for all
// 2^32 float arguments: the bits are hashed in chunks of 2^20 arguments in
// order, and the line's hash is XXH64 of the 4096 chunk hashes, so the figure
// does not depend on the number of threads. scripts/elementary-all-floats
// compares the lines with tests/elementary_all_floats.txt, the hashes of the
// library's results before its fast paths were written.
//
// Built with QUOR_ELEMENTARY_SPANS, it also runs the span forms over the same
// arguments and counts the elements whose bits differ from the per-element
// function's (at the kernel level that QUOR_KERNELS chooses).
//
//     elementary_all_floats [THREADS]
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quor/elementary.h"
#include "quor/util.h"

namespace {

using quor::u32;
using quor::u64;

constexpr u64 CHUNK = u64{1} << 20;
constexpr u64 CHUNKS = (u64{1} << 32) / CHUNK;

enum Function { SIN, COS, TAN, ACOS, SINCOS_SIN, SINCOS_COS, FUNCTIONS };
constexpr const char* NAMES[FUNCTIONS] = {"Sin(float)", "Cos(float)", "Tan(float)",
                                          "Acos(float)", "SinCos(float).sin", "SinCos(float).cos"};

struct Chunk {
    u64 hash[FUNCTIONS];
    u64 span_mismatches[FUNCTIONS];
    u32 first_mismatch[FUNCTIONS];
};

u64 HashOf(const std::vector<float>& v) {
    return quor::XXHash64(reinterpret_cast<const quor::u8*>(v.data()), v.size() * sizeof(float), 0);
}

void RunChunk(u64 index, Chunk* out) {
    std::vector<float> x(CHUNK);
    for (u64 i = 0; i < CHUNK; ++i) x[i] = std::bit_cast<float>(static_cast<u32>(index * CHUNK + i));
    std::vector<float> y[FUNCTIONS];
    for (auto& v : y) v.resize(CHUNK);
    for (u64 i = 0; i < CHUNK; ++i) {
        y[SIN][i] = quor::Sin(x[i]);
        y[COS][i] = quor::Cos(x[i]);
        y[TAN][i] = quor::Tan(x[i]);
        y[ACOS][i] = quor::Acos(x[i]);
        const quor::SinCosResult<float> sc = quor::SinCos(x[i]);
        y[SINCOS_SIN][i] = sc.sin;
        y[SINCOS_COS][i] = sc.cos;
    }
    for (int f = 0; f < FUNCTIONS; ++f) {
        out->hash[f] = HashOf(y[f]);
        out->span_mismatches[f] = 0;
    }
#if defined(QUOR_ELEMENTARY_SPANS)
    std::vector<float> s[FUNCTIONS];
    for (auto& v : s) v.resize(CHUNK);
    quor::Sin(std::span<const float>(x), std::span<float>(s[SIN]));
    quor::Cos(std::span<const float>(x), std::span<float>(s[COS]));
    quor::Tan(std::span<const float>(x), std::span<float>(s[TAN]));
    quor::Acos(std::span<const float>(x), std::span<float>(s[ACOS]));
    quor::SinCos(std::span<const float>(x), std::span<float>(s[SINCOS_SIN]), std::span<float>(s[SINCOS_COS]));
    for (int f = 0; f < FUNCTIONS; ++f) {
        for (u64 i = 0; i < CHUNK; ++i) {
            if (std::bit_cast<u32>(s[f][i]) != std::bit_cast<u32>(y[f][i])) {
                if (out->span_mismatches[f]++ == 0) out->first_mismatch[f] = std::bit_cast<u32>(x[i]);
            }
        }
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 6;
    std::vector<Chunk> chunks(CHUNKS);
    std::atomic<u64> next = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (u64 i = next++; i < CHUNKS; i = next++) RunChunk(i, &chunks[i]);
        });
    }
    for (auto& t : pool) t.join();
    int status = 0;
    for (int f = 0; f < FUNCTIONS; ++f) {
        std::vector<u64> hashes(CHUNKS);
        u64 mismatches = 0;
        u32 first = 0;
        for (u64 i = 0; i < CHUNKS; ++i) {
            hashes[i] = chunks[i].hash[f];
            if (mismatches == 0 && chunks[i].span_mismatches[f] != 0) first = chunks[i].first_mismatch[f];
            mismatches += chunks[i].span_mismatches[f];
        }
        std::printf("%s %016llx\n", NAMES[f],
                    static_cast<unsigned long long>(quor::XXHash64(reinterpret_cast<const quor::u8*>(hashes.data()),
                                                                   hashes.size() * sizeof(u64), 0)));
        if (mismatches != 0) {
            std::fprintf(stderr, "span form of %s: %llu elements differ, the first at 0x%08x\n", NAMES[f],
                         static_cast<unsigned long long>(mismatches), first);
            status = 1;
        }
    }
    return status;
}
