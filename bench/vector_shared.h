// The arrays both sides of the vector, matrix and quaternion comparisons work
// on, shared by the units that build GLM with different configurations (its
// configuration macros apply per unit): the same values, placed alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <new>
#include <random>
#include <type_traits>
#include <vector>

#include "quor/base.h"

namespace vector_bench {

using quor::u64;

inline constexpr u64 COUNT = 512;

inline std::vector<float> RandomFloats(u64 count, u64 seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// COUNT values of T (FLOATS floats each) from `seed`, in memory that starts
// `lane` KiB past a page boundary. Both sides place their arrays alike, and the
// arrays of one benchmark lie at different offsets within a page, so that a
// load never looks as if it depended on the store just before it (addresses
// that agree in their low 12 bits).
template <typename T, u64 FLOATS>
T* RandomValues(u64 seed, u64 lane) {
    static_assert(sizeof(T) == FLOATS * sizeof(float) && std::is_trivially_copyable_v<T>);
    const std::vector<float> f = RandomFloats(COUNT * FLOATS, seed);
    constexpr u64 PAGE = 4096;
    auto* block = static_cast<char*>(std::aligned_alloc(PAGE, COUNT * sizeof(T) + 2 * PAGE));
    T* values = reinterpret_cast<T*>(block + lane * 1024);
    for (u64 i = 0; i < COUNT; ++i) {
        std::array<float, FLOATS> floats;
        std::copy_n(&f[FLOATS * i], FLOATS, floats.begin());
        new (&values[i]) T(std::bit_cast<T>(floats));
    }
    return values;  // kept for the whole run
}

// The 16 floats of the fixed matrix operand.
inline const float* MatrixFloats() {
    static const std::vector<float> m = RandomFloats(16, 44);
    return m.data();
}

// MatrixFloats as a GLM matrix: the floats read as its four columns.
template <typename GlmMat4>
GlmMat4 GlmMatrix() {
    GlmMat4 m;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) m[c][r] = MatrixFloats()[4 * c + r];
    }
    return m;
}

template <typename Body>
void OverArray(benchmark::State& state, Body body) {
    for (auto _ : state) {
        for (u64 i = 0; i < COUNT; ++i) body(i);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(COUNT));
}

}  // namespace vector_bench
