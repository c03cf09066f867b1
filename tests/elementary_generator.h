// tests/elementary_generator.h - the generator of the elementary functions'
// test arguments: splitmix64, the same inputs on every run and machine.
#pragma once

#include <bit>

#include "quor/base.h"

struct Generator {
    quor::u64 state;
    quor::u64 Next() {
        quor::u64 z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
    double Uniform(double lo, double hi) { return lo + (hi - lo) * Unit(); }
    int Int(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<quor::u64>(hi - lo + 1)); }
};

// The double `steps` places from d (toward larger bit patterns for steps > 0).
inline double Ulps(double d, int steps) {
    return std::bit_cast<double>(std::bit_cast<quor::u64>(d) + static_cast<quor::u64>(static_cast<quor::i64>(steps)));
}
