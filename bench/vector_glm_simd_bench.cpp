// The second GLM column: GLM built with its intrinsics (GLM_FORCE_INTRINSICS,
// SSE2 with the default x86-64 flags, NEON on aarch64) and aligned types as its
// default, its fastest configuration, for the products and Inverse. Its
// vectors then compute with SSE or NEON intrinsics and `inverse` of a float
// matrix uses GLM's SSE or NEON version. The rows join the groups of
// vector_bench.cpp (same data, placed the same way) as `glm_simd`. GLM's
// configuration macros apply per unit, and this unit uses only GLM's aligned
// types, which the default unit never does.
#define GLM_FORCE_INTRINSICS
#define GLM_FORCE_DEFAULT_ALIGNED_GENTYPES
#include <glm/glm.hpp>

#include <type_traits>

#include "vector_shared.h"

namespace {

using vector_bench::OverArray;
using vector_bench::RandomValues;
using vector_bench::u64;

static_assert(GLM_CONFIG_SIMD == GLM_ENABLE && (GLM_ARCH & (GLM_ARCH_SSE2_BIT | GLM_ARCH_NEON_BIT)),
              "GLM's intrinsics are off");
static_assert(std::is_same_v<glm::mat4, glm::mat<4, 4, float, glm::aligned_highp>> && alignof(glm::mat4) == 16,
              "GLM's default types are not the aligned ones");

void GlmSimdMat4MulVec4(benchmark::State& state) {
    const glm::mat4 m = vector_bench::GlmMatrix<glm::mat4>();
    const glm::vec4* in = RandomValues<glm::vec4, 4>(1, 0);
    glm::vec4* out = RandomValues<glm::vec4, 4>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = m * in[i]; });
}

void GlmSimdMat4MulMat4(benchmark::State& state) {
    const glm::mat4 b = vector_bench::GlmMatrix<glm::mat4>();
    const glm::mat4* in = RandomValues<glm::mat4, 16>(8, 0);
    glm::mat4* out = RandomValues<glm::mat4, 16>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = in[i] * b; });
}

void GlmSimdInverse(benchmark::State& state) {
    const glm::mat4* in = RandomValues<glm::mat4, 16>(9, 0);
    glm::mat4* out = RandomValues<glm::mat4, 16>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = glm::inverse(in[i]); });
}

BENCHMARK(GlmSimdMat4MulVec4)->Name("mat4_mul_vec4/glm_simd/" QUOR_BENCH_FLAGS);
BENCHMARK(GlmSimdMat4MulMat4)->Name("mat4_mul_mat4/glm_simd/" QUOR_BENCH_FLAGS);
BENCHMARK(GlmSimdInverse)->Name("mat4_inverse/glm_simd/" QUOR_BENCH_FLAGS);

}  // namespace
