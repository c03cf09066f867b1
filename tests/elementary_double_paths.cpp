// Hashes the double elementary functions' results over generated arguments of
// every kind: random bit patterns (every binade, subnormals), uniform moderate
// ones, every binade from 2^-40 to 2^40, huge ones up to DBL_MAX, subnormals,
// neighbours of multiples of pi/2 and of the hardest reductions in every
// binade, Acos's whole domain with its branch points, ends, tiny arguments and
// the edge where the fused Acos hands tiny ones to Dekker's products, and
// NaNs, infinities and zeros. Every function runs on every argument. The
// arguments are hashed in chunks of 2^16 in order, and a line's hash is XXH64
// of the chunk hashes, so the figure does not depend on the number of threads.
// scripts/elementary-double-paths compares the lines with
// tests/elementary_double_paths.txt, the hashes of the library before its
// fused double path.
//
// Built with QUOR_DOUBLE_PATHS, it also runs both careful paths
// (detail::DoubleElementaryFunctionsAt: Dekker's products and the fused
// multiply-add build) on every argument and fails on any result whose bits
// differ.
//
//     elementary_double_paths [CHUNKS] [THREADS]
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "elementary_generator.h"
#include "elementary_hard_cases.h"
#include "quor/elementary.h"
#if defined(QUOR_DOUBLE_PATHS)
#include "quor/internal/elementary_spans.h"
#endif
#include "quor/util.h"

namespace {

using quor::u64;

constexpr u64 CHUNK = u64{1} << 16;

constexpr double PIO2 = 0x1.921fb54442d18p+0;
constexpr int HARD_CASES = sizeof(HARD_REDUCTION_CASES) / sizeof(HARD_REDUCTION_CASES[0]);

// One argument of kind `kind`, before its random sign.
double Argument(Generator& g, u64 kind) {
    switch (kind) {
        case 0: {
            double x;
            do x = std::bit_cast<double>(g.Next()); while (!std::isfinite(x));
            return x;
        }
        case 1: return g.Uniform(-8, 8);
        case 2: return g.Uniform(-1e5, 1e5);
        case 3: return std::ldexp(g.Uniform(1, 2), g.Int(-40, 40));
        case 4: return std::ldexp(g.Uniform(1, 2), g.Int(20, 1023));
        case 5: return std::bit_cast<double>(g.Next() & 0x000fffffffffffff);  // subnormal
        case 6: {
            // Near k*pi/2 for k of every size up to 2^60.
            const double k = std::ldexp(1.0 + g.Unit(), g.Int(0, 60));
            return Ulps(std::nearbyint(k) * PIO2, g.Int(-1000, 1000));
        }
        case 7: return Ulps(HARD_REDUCTION_CASES[g.Int(0, HARD_CASES - 1)], g.Int(-1000, 1000));
        case 8: return g.Uniform(-1, 1);
        case 9: return Ulps(0.5, g.Int(-100000, 100000));
        case 10: return Ulps(1.0, -g.Int(0, 1 << 20));
        case 11: return 1 - std::ldexp(g.Uniform(1, 2), g.Int(-53, -1));
        case 12: return std::ldexp(g.Uniform(1, 2), g.Int(-1074, -2));
        case 13: return std::ldexp(g.Uniform(1, 2), g.Int(-300, -260));  // around the fused Acos's low edge
        default: {
            // NaNs of every payload, infinities, zeros, the extremes.
            constexpr double SPECIALS[] = {0.0, std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                           std::numeric_limits<double>::denorm_min(), 1.0, 0x1p-27, 0x1p-280};
            const u64 pick = g.Next() % 10;
            if (pick < 8) return Ulps(SPECIALS[pick], pick == 0 ? 0 : g.Int(-2, 0));
            return std::bit_cast<double>(0x7ff0000000000001 + (g.Next() % 0x000fffffffffffff));
        }
    }
}

constexpr u64 KINDS = 15;
enum Function : size_t { SIN, COS, TAN, ACOS, SINCOS_SIN, SINCOS_COS, FUNCTIONS };
constexpr const char* NAMES[FUNCTIONS] = {"Sin(double)",  "Cos(double)",        "Tan(double)",
                                          "Acos(double)", "SinCos(double).sin", "SinCos(double).cos"};

struct Chunk {
    u64 hash[FUNCTIONS];
    u64 differences;
    size_t first_function;
    double first_argument;
};

std::array<double, FUNCTIONS> PublicResults(double x) {
    const quor::SinCosResult<double> sc = quor::SinCos(x);
    return {quor::Sin(x), quor::Cos(x), quor::Tan(x), quor::Acos(x), sc.sin, sc.cos};
}

#if defined(QUOR_DOUBLE_PATHS)
using quor::detail::DoubleElementaryFunctions;

std::array<double, FUNCTIONS> PathResults(const DoubleElementaryFunctions& f, double x) {
    const quor::SinCosResult<double> sc = f.sin_cos(x);
    return {f.sin(x), f.cos(x), f.tan(x), f.acos(x), sc.sin, sc.cos};
}

// Counts the results of x on which the two paths differ.
void ComparePaths(double x, Chunk* out) {
    static const DoubleElementaryFunctions* const base = quor::detail::DoubleElementaryFunctionsAt(false);
    static const DoubleElementaryFunctions* const fused = quor::detail::DoubleElementaryFunctionsAt(true);
    if (fused == nullptr) return;
    const std::array<double, FUNCTIONS> want = PathResults(*base, x);
    const std::array<double, FUNCTIONS> got = PathResults(*fused, x);
    for (size_t f = 0; f < FUNCTIONS; ++f) {
        if (std::bit_cast<u64>(got[f]) != std::bit_cast<u64>(want[f]) && out->differences++ == 0) {
            out->first_function = f;
            out->first_argument = x;
        }
    }
}
#endif

void RunChunk(u64 index, Chunk* out) {
    Generator g{index * 0x632be59bd9b4e019};
    std::vector<double> y[FUNCTIONS];
    for (auto& v : y) v.resize(CHUNK);
    out->differences = 0;
    for (u64 i = 0; i < CHUNK; ++i) {
        double x = Argument(g, i % KINDS);
        if (g.Next() & 1) x = -x;
        const std::array<double, FUNCTIONS> results = PublicResults(x);
        for (size_t f = 0; f < FUNCTIONS; ++f) y[f][i] = results[f];
#if defined(QUOR_DOUBLE_PATHS)
        ComparePaths(x, out);
#endif
    }
    for (size_t f = 0; f < FUNCTIONS; ++f) {
        out->hash[f] = quor::XXHash64(reinterpret_cast<const quor::u8*>(y[f].data()), CHUNK * sizeof(double), 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const u64 chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 6;
    std::vector<Chunk> results(chunks);
    std::atomic<u64> next = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (u64 i = next++; i < chunks; i = next++) RunChunk(i, &results[i]);
        });
    }
    for (auto& t : pool) t.join();
    for (size_t f = 0; f < FUNCTIONS; ++f) {
        std::vector<u64> hashes(chunks);
        for (u64 i = 0; i < chunks; ++i) hashes[i] = results[i].hash[f];
        std::printf("%s %016llx\n", NAMES[f],
                    static_cast<unsigned long long>(quor::XXHash64(reinterpret_cast<const quor::u8*>(hashes.data()),
                                                                   hashes.size() * sizeof(u64), 0)));
    }
    u64 differences = 0;
    for (const Chunk& c : results) {
        if (differences == 0 && c.differences != 0) {
            std::fprintf(stderr, "the paths differ first on %s at %a\n", NAMES[c.first_function], c.first_argument);
        }
        differences += c.differences;
    }
#if defined(QUOR_DOUBLE_PATHS)
    if (quor::detail::DoubleElementaryFunctionsAt(true) == nullptr) {
        std::fprintf(stderr, "no fused double path in this build or on this processor: no paths compared\n");
    } else {
        std::fprintf(stderr, "%llu arguments through %zu functions on both paths: %llu results differ\n",
                     static_cast<unsigned long long>(chunks * CHUNK), static_cast<size_t>(FUNCTIONS),
                     static_cast<unsigned long long>(differences));
    }
#endif
    return differences == 0 ? 0 : 1;
}
