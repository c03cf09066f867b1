// Vectors and matrices against GLM over arrays of 512 vectors (all of them in
// the L1 cache), the same values on both sides: quor's vectors and GLM's are
// both plain floats.
#include <benchmark/benchmark.h>

#include <glm/glm.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <new>
#include <random>
#include <type_traits>
#include <vector>

#include "quor/math.h"

namespace {

using quor::u64;
using V4 = quor::Vector<float, 4>;
using V3 = quor::Vector<float, 3>;
using M4 = quor::Matrix<float, 4>;

constexpr u64 COUNT = 512;

std::vector<float> RandomFloats(u64 count, u64 seed) {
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

const float* MatrixFloats() {
    static const std::vector<float> m = RandomFloats(16, 44);
    return m.data();
}

M4 QuorMatrix() {
    M4 m;
    for (int i = 0; i < 16; ++i) m.v[i] = MatrixFloats()[i];
    return m;
}

// The same 16 floats as QuorMatrix, read as GLM's four columns.
glm::mat4 GlmMatrix() {
    glm::mat4 m;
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

void QuorMat4MulVec4(benchmark::State& state) {
    const M4 m = QuorMatrix();
    const V4* in = RandomValues<V4, 4>(1, 0);
    V4* out = RandomValues<V4, 4>(0, 1);
    OverArray(state, [&](u64 i) { quor::Mat4MulVec4(m, in[i], &out[i]); });
}

void GlmMat4MulVec4(benchmark::State& state) {
    const glm::mat4 m = GlmMatrix();
    const glm::vec4* in = RandomValues<glm::vec4, 4>(1, 0);
    glm::vec4* out = RandomValues<glm::vec4, 4>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = m * in[i]; });
}

void QuorTransform(benchmark::State& state) {
    const M4 m = QuorMatrix();
    const V3* in = RandomValues<V3, 3>(2, 0);
    V3* v = RandomValues<V3, 3>(0, 1);
    OverArray(state, [&](u64 i) {
        v[i] = in[i];
        quor::Transform(&v[i], m, 1.0f);
    });
}

void GlmTransform(benchmark::State& state) {
    const glm::mat4 m = GlmMatrix();
    const glm::vec3* in = RandomValues<glm::vec3, 3>(2, 0);
    glm::vec3* v = RandomValues<glm::vec3, 3>(0, 1);
    OverArray(state, [&](u64 i) { v[i] = glm::vec3(m * glm::vec4(in[i], 1.0f)); });
}

void QuorAdd(benchmark::State& state) {
    const V4* a = RandomValues<V4, 4>(3, 0);
    const V4* b = RandomValues<V4, 4>(4, 1);
    V4* out = RandomValues<V4, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = a[i] + b[i]; });
}

void GlmAdd(benchmark::State& state) {
    const glm::vec4* a = RandomValues<glm::vec4, 4>(3, 0);
    const glm::vec4* b = RandomValues<glm::vec4, 4>(4, 1);
    glm::vec4* out = RandomValues<glm::vec4, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = a[i] + b[i]; });
}

// quor's Mix takes t as a double, GLM's as a float; 0.25 is exact in both.
void QuorMix(benchmark::State& state) {
    const V4* a = RandomValues<V4, 4>(5, 0);
    const V4* b = RandomValues<V4, 4>(6, 1);
    V4* out = RandomValues<V4, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = quor::Mix(a[i], b[i], 0.25); });
}

void GlmMix(benchmark::State& state) {
    const glm::vec4* a = RandomValues<glm::vec4, 4>(5, 0);
    const glm::vec4* b = RandomValues<glm::vec4, 4>(6, 1);
    glm::vec4* out = RandomValues<glm::vec4, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = glm::mix(a[i], b[i], 0.25f); });
}

BENCHMARK(QuorMat4MulVec4)->Name("mat4_mul_vec4/quor");
BENCHMARK(GlmMat4MulVec4)->Name("mat4_mul_vec4/glm");
BENCHMARK(QuorTransform)->Name("transform_vec3/quor");
BENCHMARK(GlmTransform)->Name("transform_vec3/glm");
BENCHMARK(QuorAdd)->Name("vec4_add/quor");
BENCHMARK(GlmAdd)->Name("vec4_add/glm");
BENCHMARK(QuorMix)->Name("vec4_mix/quor");
BENCHMARK(GlmMix)->Name("vec4_mix/glm");

}  // namespace
