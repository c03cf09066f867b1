// Prints XXH64 of the bits of every elementary function's result over a fixed
// set of arguments. Built twice, without optimisation and with contraction
// into FMA and the host's instruction set: the library's functions are out of
// line, so the two must print the same hash. The arguments are made from
// integer bits alone, so that the flags cannot change them either.
#include <bit>
#include <cstdio>
#include <span>
#include <vector>

#include "quor/elementary.h"
#include "quor/util.h"

namespace {

using quor::u32;
using quor::u64;

u64 Next(u64& state) {
    u64 z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// A double with random significand and sign and a biased exponent in [lo, hi].
double RandomDouble(u64& state, u64 lo, u64 hi) {
    const u64 bits = Next(state);
    const u64 exponent = lo + (bits >> 52) % (hi - lo + 1);
    return std::bit_cast<double>((bits & 0x800fffffffffffff) | exponent << 52);
}

}  // namespace

int main() {
    std::vector<u64> out;
    u64 state = 23;
    for (int i = 0; i < 200000; ++i) {
        // Every exponent including NaN and infinity, then mostly [2^-30, 2^30)
        // and [2^-2, 1) for Acos.
        const double wide = RandomDouble(state, 0, 2047);
        const double moderate = RandomDouble(state, 1023 - 30, 1023 + 29);
        const double unit = RandomDouble(state, 1023 - 12, 1022);
        for (double x : {wide, moderate}) {
            const quor::SinCosResult<double> sc = quor::SinCos(x);
            const quor::SinCosResult<float> scf = quor::SinCos(static_cast<float>(x));
            for (double y : {quor::Sin(x), quor::Cos(x), quor::Tan(x), sc.sin, sc.cos}) {
                out.push_back(std::bit_cast<u64>(y));
            }
            const float f = static_cast<float>(x);
            for (float y : {quor::Sin(f), quor::Cos(f), quor::Tan(f), scf.sin, scf.cos}) {
                out.push_back(std::bit_cast<u32>(y));
            }
        }
        for (double x : {wide, unit}) {
            out.push_back(std::bit_cast<u64>(quor::Acos(x)));
            out.push_back(std::bit_cast<u32>(quor::Acos(static_cast<float>(x))));
        }
    }
    std::printf("%016llx\n", static_cast<unsigned long long>(quor::Hash(std::span<const u64>(out))));
}
