// Vectors, matrices and quaternions against GLM over arrays of 512 values (all
// of them in the L1 cache), the same values on both sides: quor's vectors,
// matrices and quaternions and GLM's are all plain floats in the same order.
// GLM is built here in its default configuration; vector_glm_simd_bench.cpp
// adds a column with GLM's intrinsics and aligned types.
#include <benchmark/benchmark.h>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "quor/math.h"
#include "vector_shared.h"

namespace {

// "group/impl" with the flags this executable was built with as the argument.
#define QUOR_NAME(group_impl) group_impl "/" QUOR_BENCH_FLAGS

using quor::u32;
using quor::u64;
using V4 = quor::Vector<float, 4>;
using V3 = quor::Vector<float, 3>;
using M4 = quor::Matrix<float, 4>;

using vector_bench::COUNT;
using vector_bench::MatrixFloats;
using vector_bench::OverArray;
using vector_bench::RandomFloats;
using vector_bench::RandomValues;

// Copies the shared 16 floats in storage order, so m.v[0] to m.v[15] hold what GlmMatrix reads as
// its columns. Changing the order here would make the two sides multiply by different matrices,
// and their times would no longer describe the same work.
M4 QuorMatrix() {
    M4 m;
    for (int i = 0; i < 16; ++i) m.v[i] = MatrixFloats()[i];
    return m;
}

// The same 16 floats as QuorMatrix, read as GLM's four columns.
glm::mat4 GlmMatrix() { return vector_bench::GlmMatrix<glm::mat4>(); }

// One fixed matrix, built before the loop, is applied to an array of vectors. This pairs with
// GlmMat4MulVec4, and QuorBatchMat4MulVec4 repeats it as a single call with the same matrix and
// seed.
void QuorMat4MulVec4(benchmark::State& state) {
    const M4 m = QuorMatrix();
    // The arguments are a seed and a lane, the names UnitQuats gives them. Equal seeds in the quor
    // and GLM versions are what keep their inputs alike, so change them in pairs. Arrays used
    // together in one benchmark take different lanes: inputs first, then the output, whose
    // starting values are overwritten.
    const V4* in = RandomValues<V4, 4>(1, 0);
    V4* out = RandomValues<V4, 4>(0, 1);
    OverArray(state, [&](u64 i) { quor::Mat4MulVec4(m, in[i], &out[i]); });
}

// Registered twice, as the baseline of mat4_mul_vec4 and of batch_mat4_mul_vec4, so its seed and
// matrix have to match both quor versions.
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
        // Starts from the untouched input on every pass. Without this copy each pass would
        // transform the result of the one before, and the values would drift away from those GLM
        // is given. The copy is part of the timed work.
        v[i] = in[i];
        quor::Transform(&v[i], m, 1.0f);
    });
}

// Widens each vector with w = 1, multiplies, then drops the resulting w with no divide by it. GLM
// writes straight to the output, so it needs no copy beforehand.
void GlmTransform(benchmark::State& state) {
    const glm::mat4 m = GlmMatrix();
    const glm::vec3* in = RandomValues<glm::vec3, 3>(2, 0);
    glm::vec3* v = RandomValues<glm::vec3, 3>(0, 1);
    OverArray(state, [&](u64 i) { v[i] = glm::vec3(m * glm::vec4(in[i], 1.0f)); });
}

// Element-wise sum of two arrays. Seeds 3 and 4 are also those of the dot product benchmarks, and
// QuorBatchAdd uses them for the same sum in one call.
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

// Serves as the baseline under four names: the mix and lerp groups, each in single and batch form,
// since glm::mix is the counterpart of both quor functions. With t = 0.25, components 2 and 6 give
// 2 · 0.75 + 6 · 0.25 = 3. Changing t or the seeds here means changing them in QuorMix, QuorLerp
// and QuorBatchInterpolation too.
void GlmMix(benchmark::State& state) {
    const glm::vec4* a = RandomValues<glm::vec4, 4>(5, 0);
    const glm::vec4* b = RandomValues<glm::vec4, 4>(6, 1);
    glm::vec4* out = RandomValues<glm::vec4, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = glm::mix(a[i], b[i], 0.25f); });
}

// quor's Lerp is GLM's mix formula, a·(1 - t) + b·t in float.
void QuorLerp(benchmark::State& state) {
    const V4* a = RandomValues<V4, 4>(5, 0);
    const V4* b = RandomValues<V4, 4>(6, 1);
    V4* out = RandomValues<V4, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = quor::Lerp(a[i], b[i], 0.25f); });
}

// The three-component form of QuorMix, with the same seeds and t. Three floats do not fill a
// four-float register, so the cost per value need not follow that of the Vector4 version.
void QuorMix3(benchmark::State& state) {
    const V3* a = RandomValues<V3, 3>(5, 0);
    const V3* b = RandomValues<V3, 3>(6, 1);
    V3* out = RandomValues<V3, 3>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = quor::Mix(a[i], b[i], 0.25); });
}

void QuorLerp3(benchmark::State& state) {
    const V3* a = RandomValues<V3, 3>(5, 0);
    const V3* b = RandomValues<V3, 3>(6, 1);
    V3* out = RandomValues<V3, 3>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = quor::Lerp(a[i], b[i], 0.25f); });
}

// Like GlmMix, the baseline of four groups: vec3_mix, vec3_lerp and the batch form of each.
void GlmMix3(benchmark::State& state) {
    const glm::vec3* a = RandomValues<glm::vec3, 3>(5, 0);
    const glm::vec3* b = RandomValues<glm::vec3, 3>(6, 1);
    glm::vec3* out = RandomValues<glm::vec3, 3>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = glm::mix(a[i], b[i], 0.25f); });
}

// Each pair of vectors reduces to one number, so the output is an array of plain floats, made with
// one float per element instead of four.
void QuorDot(benchmark::State& state) {
    const V4* a = RandomValues<V4, 4>(3, 0);
    const V4* b = RandomValues<V4, 4>(4, 1);
    float* out = RandomValues<float, 1>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = quor::Dot(a[i], b[i]); });
}

void GlmDot(benchmark::State& state) {
    const glm::vec4* a = RandomValues<glm::vec4, 4>(3, 0);
    const glm::vec4* b = RandomValues<glm::vec4, 4>(4, 1);
    float* out = RandomValues<float, 1>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = glm::dot(a[i], b[i]); });
}

// Normalizes into a separate array, so the input keeps its original lengths and each pass has the
// same work to do. Normalizing in place would feed unit vectors to later passes.
void QuorNormalize4(benchmark::State& state) {
    const V4* in = RandomValues<V4, 4>(10, 0);
    V4* out = RandomValues<V4, 4>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = quor::Normalize(in[i]); });
}

void GlmNormalize4(benchmark::State& state) {
    const glm::vec4* in = RandomValues<glm::vec4, 4>(10, 0);
    glm::vec4* out = RandomValues<glm::vec4, 4>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = glm::normalize(in[i]); });
}

// Unit quaternions from random floats, the same on both sides.
template <typename Q>
Q* UnitQuats(u64 seed, u64 lane) {
    // Q must be exactly four consecutive floats, since they are reached through a float pointer.
    // Whether the scalar part is stored first or last makes no difference: the sum of squares
    // treats all four alike. Each group of four needs at least one non-zero float, or the division
    // has no meaningful result.
    Q* q = RandomValues<Q, 4>(seed, lane);
    for (u64 i = 0; i < COUNT; ++i) {
        float* f = reinterpret_cast<float*>(&q[i]);
        // The length is taken in full before any component is changed. For example 1, 2, 2, 4 has
        // length √25 = 5 and becomes 0.2, 0.4, 0.4, 0.8.
        const float length = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2] + f[3] * f[3]);
        for (int k = 0; k < 4; ++k) f[k] /= length;
    }
    return q;
}

// The usual conversion to a matrix gives a pure rotation for unit quaternions, hence UnitQuats
// instead of raw random values. The output holds 16 floats per element.
void QuorQuatToMat4(benchmark::State& state) {
    const quor::Quat* q = UnitQuats<quor::Quat>(15, 0);
    M4* out = RandomValues<M4, 16>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = quor::QuatToMat4(q[i]); });
}

void GlmQuatToMat4(benchmark::State& state) {
    const glm::quat* q = UnitQuats<glm::quat>(15, 0);
    glm::mat4* out = RandomValues<glm::mat4, 16>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = glm::mat4_cast(q[i]); });
}

// The fixed matrix is the right operand. Matrix products do not commute, so GlmMat4MulMat4 and
// QuorBatchMat4MulMat4 keep the same order: the varying matrix first, b second.
void QuorMat4MulMat4(benchmark::State& state) {
    const M4 b = QuorMatrix();
    const M4* in = RandomValues<M4, 16>(8, 0);
    M4* out = RandomValues<M4, 16>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = in[i] * b; });
}

void GlmMat4MulMat4(benchmark::State& state) {
    const glm::mat4 b = GlmMatrix();
    const glm::mat4* in = RandomValues<glm::mat4, 16>(8, 0);
    glm::mat4* out = RandomValues<glm::mat4, 16>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = in[i] * b; });
}

// A different matrix is inverted for each element, so no inverse can be worked out once and
// reused. The fixed matrix of QuorMatrix would allow that.
void QuorInverse(benchmark::State& state) {
    const M4* in = RandomValues<M4, 16>(9, 0);
    M4* out = RandomValues<M4, 16>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = quor::Inverse(in[i]); });
}

void GlmInverse(benchmark::State& state) {
    const glm::mat4* in = RandomValues<glm::mat4, 16>(9, 0);
    glm::mat4* out = RandomValues<glm::mat4, 16>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = glm::inverse(in[i]); });
}

// The three-component normalize; QuorBatchNormalize takes the same seed, and GlmNormalize is the
// baseline of both.
void QuorNormalize(benchmark::State& state) {
    const V3* in = RandomValues<V3, 3>(10, 0);
    V3* out = RandomValues<V3, 3>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = quor::Normalize(in[i]); });
}

void GlmNormalize(benchmark::State& state) {
    const glm::vec3* in = RandomValues<glm::vec3, 3>(10, 0);
    glm::vec3* out = RandomValues<glm::vec3, 3>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = glm::normalize(in[i]); });
}

// The order of a and b matters, as swapping them flips the sign of the result: x × y is z, while y
// × x is -z.
void QuorCross(benchmark::State& state) {
    const V3* a = RandomValues<V3, 3>(11, 0);
    const V3* b = RandomValues<V3, 3>(12, 1);
    V3* out = RandomValues<V3, 3>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = quor::Cross(a[i], b[i]); });
}

void GlmCross(benchmark::State& state) {
    const glm::vec3* a = RandomValues<glm::vec3, 3>(11, 0);
    const glm::vec3* b = RandomValues<glm::vec3, 3>(12, 1);
    glm::vec3* out = RandomValues<glm::vec3, 3>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = glm::cross(a[i], b[i]); });
}

// Both inputs have unit length, so the products do too, up to rounding. The order of the factors
// is kept in the GLM and batch versions, because quaternion products do not commute.
void QuorQuatMul(benchmark::State& state) {
    const quor::Quat* a = UnitQuats<quor::Quat>(13, 0);
    const quor::Quat* b = UnitQuats<quor::Quat>(14, 1);
    quor::Quat* out = RandomValues<quor::Quat, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = a[i] * b[i]; });
}

void GlmQuatMul(benchmark::State& state) {
    const glm::quat* a = UnitQuats<glm::quat>(13, 0);
    const glm::quat* b = UnitQuats<glm::quat>(14, 1);
    glm::quat* out = RandomValues<glm::quat, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = a[i] * b[i]; });
}

// A quaternion times a vector rotates the vector. The quaternions are normalized, but the vectors
// keep their random lengths.
void QuorQuatRotate(benchmark::State& state) {
    const quor::Quat* q = UnitQuats<quor::Quat>(15, 0);
    const V3* v = RandomValues<V3, 3>(16, 1);
    V3* out = RandomValues<V3, 3>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = q[i] * v[i]; });
}

void GlmQuatRotate(benchmark::State& state) {
    const glm::quat* q = UnitQuats<glm::quat>(15, 0);
    const glm::vec3* v = RandomValues<glm::vec3, 3>(16, 1);
    glm::vec3* out = RandomValues<glm::vec3, 3>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = q[i] * v[i]; });
}

// Spherical interpolation takes the dot product of its inputs as the cosine of the angle between
// them, which holds for unit quaternions. The random pairs give dot products of either sign. The
// factor 0.3f is the same in GlmSlerp and QuorBatchSlerp.
void QuorSlerp(benchmark::State& state) {
    const quor::Quat* a = UnitQuats<quor::Quat>(17, 0);
    const quor::Quat* b = UnitQuats<quor::Quat>(18, 1);
    quor::Quat* out = RandomValues<quor::Quat, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = quor::Slerp(a[i], b[i], 0.3f); });
}

void GlmSlerp(benchmark::State& state) {
    const glm::quat* a = UnitQuats<glm::quat>(17, 0);
    const glm::quat* b = UnitQuats<glm::quat>(18, 1);
    glm::quat* out = RandomValues<glm::quat, 4>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = glm::slerp(a[i], b[i], 0.3f); });
}

// Builds a view matrix from a random eye and target with a fixed up vector. The view direction
// must not be parallel to up, or there is no sideways axis to derive from the two.
void QuorLookAt(benchmark::State& state) {
    const V3* eye = RandomValues<V3, 3>(19, 0);
    const V3* target = RandomValues<V3, 3>(20, 1);
    M4* out = RandomValues<M4, 16>(0, 2);
    const V3 up(0.0, 1.0, 0.0);
    OverArray(state, [&](u64 i) { out[i] = quor::LookAt(eye[i], target[i], up); });
}

void GlmLookAt(benchmark::State& state) {
    const glm::vec3* eye = RandomValues<glm::vec3, 3>(19, 0);
    const glm::vec3* target = RandomValues<glm::vec3, 3>(20, 1);
    glm::mat4* out = RandomValues<glm::mat4, 16>(0, 2);
    const glm::vec3 up(0.0f, 1.0f, 0.0f);
    // The RH form is named outright because plain glm::lookAt picks its handedness from GLM's
    // compile-time settings.
    OverArray(state, [&](u64 i) { out[i] = glm::lookAtRH(eye[i], target[i], up); });
}

// Fields of view from 0.5 to 2.5 radians, the same on both sides.
const float* FieldsOfView() {
    // Built on the first call and kept for the rest of the run, so the returned pointer stays
    // valid and both perspective benchmarks read the very same array.
    static const std::vector<float> f = [] {
        std::vector<float> v = RandomFloats(COUNT, 21);
        // Maps -100 to 0.5, 0 to 1.5 and 100 to 2.5. All stay below π, so the tangent of half the
        // angle, taken at 1.25 radians at most, is positive and finite.
        for (float& x : v) x = 1.5f + x / 100.0f;
        return v;
    }();
    return f.data();
}

// The field of view is the one argument that varies, which calls for a new tangent per element.
// The aspect ratio 1.5 and the planes 0.1 and 100 are constants on both sides.
void QuorPerspective(benchmark::State& state) {
    const float* fov = FieldsOfView();
    M4* out = RandomValues<M4, 16>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = quor::PerspectiveZO(fov[i], 1.5f, 0.1f, 100.0f); });
}

void GlmPerspective(benchmark::State& state) {
    const float* fov = FieldsOfView();
    glm::mat4* out = RandomValues<glm::mat4, 16>(0, 2);
    // RH_ZO fixes a right-handed view and a depth range of 0 to 1, whatever GLM's default settings
    // are, to match PerspectiveZO.
    OverArray(state, [&](u64 i) { out[i] = glm::perspectiveRH_ZO(fov[i], 1.5f, 0.1f, 100.0f); });
}

// ---------------------------------------------------------------------------
// The batch forms, one call over the whole array, against GLM's loop

// Runs `call` (one batch over all COUNT elements) per iteration.
template <typename Call>
void OverBatch(benchmark::State& state, Call call) {
    for (auto _ : state) {
        call();
        // Makes the compiler assume that all memory may have been read and changed, so it has to
        // complete the batch's stores in each iteration and cannot carry loaded inputs over to the
        // next.
        benchmark::ClobberMemory();
    }
    // Counts values, not calls: with 512 values, 1,000 iterations report 512,000 items. This gives
    // a rate per value even though each iteration makes one call.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(COUNT));
}

// Views an array as a span of COUNT elements without owning it. The pointer must lead to at least
// COUNT values, as the length is not taken from the caller.
template <typename T>
std::span<T> All(T* values) {
    return std::span<T>(values, COUNT);
}

// T is deduced without its const, so both a V3* and a const V3* give a read-only span.
template <typename T>
std::span<const T> AllConst(const T* values) {
    return std::span<const T>(values, COUNT);
}

// Unlike QuorTransform, the batch form writes to a separate output, so the input survives and no
// copy is timed.
void QuorBatchTransformPoints(benchmark::State& state) {
    const M4 m = QuorMatrix();
    const V3* in = RandomValues<V3, 3>(2, 0);
    V3* out = RandomValues<V3, 3>(0, 1);
    OverBatch(state, [&] { quor::TransformPoints(m, AllConst(in), All(out)); });
}

void GlmBatchTransformPoints(benchmark::State& state) {
    const glm::mat4 m = GlmMatrix();
    const glm::vec3* in = RandomValues<glm::vec3, 3>(2, 0);
    glm::vec3* out = RandomValues<glm::vec3, 3>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = glm::vec3(m * glm::vec4(in[i], 1.0f)); });
}

// Vectors are transformed as directions, with w = 0, so the matrix's translation has no effect.
// With a matrix that just moves by (5, 0, 0), the vector (1, 2, 3) stays as it is, while
// TransformPoints would give (6, 2, 3).
void QuorBatchTransformVectors(benchmark::State& state) {
    const M4 m = QuorMatrix();
    const V3* in = RandomValues<V3, 3>(2, 0);
    V3* out = RandomValues<V3, 3>(0, 1);
    OverBatch(state, [&] { quor::TransformVectors(m, AllConst(in), All(out)); });
}

// The 0.0f as the fourth component is the one difference from GlmBatchTransformPoints, and it is
// what cancels the translation column.
void GlmBatchTransformVectors(benchmark::State& state) {
    const glm::mat4 m = GlmMatrix();
    const glm::vec3* in = RandomValues<glm::vec3, 3>(2, 0);
    glm::vec3* out = RandomValues<glm::vec3, 3>(0, 1);
    OverArray(state, [&](u64 i) { out[i] = glm::vec3(m * glm::vec4(in[i], 0.0f)); });
}

void QuorBatchMat4MulVec4(benchmark::State& state) {
    const M4 m = QuorMatrix();
    const V4* in = RandomValues<V4, 4>(1, 0);
    V4* out = RandomValues<V4, 4>(0, 1);
    OverBatch(state, [&] { quor::Transform(m, AllConst(in), All(out)); });
}

// Takes the Multiply overload with a span on the left and one matrix on the right, so b is the
// same for the whole batch.
void QuorBatchMat4MulMat4(benchmark::State& state) {
    const M4 b = QuorMatrix();
    const M4* in = RandomValues<M4, 16>(8, 0);
    M4* out = RandomValues<M4, 16>(0, 1);
    OverBatch(state, [&] { quor::Multiply(AllConst(in), b, All(out)); });
}

// Here both operands are spans and element i of a is multiplied by element i of b. The right
// operand changes each time, so nothing prepared from it can be reused, unlike in
// QuorBatchMat4MulMat4.
void QuorBatchMat4Pairs(benchmark::State& state) {
    const M4* a = RandomValues<M4, 16>(8, 0);
    const M4* b = RandomValues<M4, 16>(9, 1);
    M4* out = RandomValues<M4, 16>(0, 2);
    OverBatch(state, [&] { quor::Multiply(AllConst(a), AllConst(b), All(out)); });
}

void GlmMat4Pairs(benchmark::State& state) {
    const glm::mat4* a = RandomValues<glm::mat4, 16>(8, 0);
    const glm::mat4* b = RandomValues<glm::mat4, 16>(9, 1);
    glm::mat4* out = RandomValues<glm::mat4, 16>(0, 2);
    OverArray(state, [&](u64 i) { out[i] = a[i] * b[i]; });
}

void QuorBatchNormalize(benchmark::State& state) {
    const V3* in = RandomValues<V3, 3>(10, 0);
    V3* out = RandomValues<V3, 3>(0, 1);
    OverBatch(state, [&] { quor::Normalize(AllConst(in), All(out)); });
}

void QuorBatchCross(benchmark::State& state) {
    const V3* a = RandomValues<V3, 3>(11, 0);
    const V3* b = RandomValues<V3, 3>(12, 1);
    V3* out = RandomValues<V3, 3>(0, 2);
    OverBatch(state, [&] { quor::Cross(AllConst(a), AllConst(b), All(out)); });
}

// The output span is of float, one per pair, and has the same COUNT elements as the inputs.
void QuorBatchDot(benchmark::State& state) {
    const V4* a = RandomValues<V4, 4>(3, 0);
    const V4* b = RandomValues<V4, 4>(4, 1);
    float* out = RandomValues<float, 1>(0, 2);
    OverBatch(state, [&] { quor::Dot(AllConst(a), AllConst(b), All(out)); });
}

void QuorBatchQuatMul(benchmark::State& state) {
    const quor::Quat* a = UnitQuats<quor::Quat>(13, 0);
    const quor::Quat* b = UnitQuats<quor::Quat>(14, 1);
    quor::Quat* out = RandomValues<quor::Quat, 4>(0, 2);
    OverBatch(state, [&] { quor::Multiply(AllConst(a), AllConst(b), All(out)); });
}

// Rotates vector i by quaternion i, so each element has its own rotation, as with q[i] * v[i] in
// GlmQuatRotate.
void QuorBatchQuatRotate(benchmark::State& state) {
    const quor::Quat* q = UnitQuats<quor::Quat>(15, 0);
    const V3* v = RandomValues<V3, 3>(16, 1);
    V3* out = RandomValues<V3, 3>(0, 2);
    OverBatch(state, [&] { quor::Rotate(AllConst(q), AllConst(v), All(out)); });
}

void QuorBatchAdd(benchmark::State& state) {
    const V4* a = RandomValues<V4, 4>(3, 0);
    const V4* b = RandomValues<V4, 4>(4, 1);
    V4* out = RandomValues<V4, 4>(0, 2);
    OverBatch(state, [&] { quor::Add(AllConst(a), AllConst(b), All(out)); });
}

// One body for four benchmarks: N sets the number of components and LERP picks the function. The
// seeds are those of GlmMix and GlmMix3, which are the baselines for N = 4 and N = 3.
template <u32 N, bool LERP>
void QuorBatchInterpolation(benchmark::State& state) {
    using V = quor::Vector<float, N>;
    const V* a = RandomValues<V, N>(5, 0);
    const V* b = RandomValues<V, N>(6, 1);
    V* out = RandomValues<V, N>(0, 2);
    // Decided at compile time, so each instantiation contains just one of the two calls. Lerp is
    // given t as a float and Mix as a double, as in the single-value benchmarks.
    if constexpr (LERP) {
        OverBatch(state, [&] { quor::Lerp(AllConst(a), AllConst(b), 0.25f, All(out)); });
    } else {
        OverBatch(state, [&] { quor::Mix(AllConst(a), AllConst(b), 0.25, All(out)); });
    }
}

void QuorBatchSlerp(benchmark::State& state) {
    const quor::Quat* a = UnitQuats<quor::Quat>(17, 0);
    const quor::Quat* b = UnitQuats<quor::Quat>(18, 1);
    quor::Quat* out = RandomValues<quor::Quat, 4>(0, 2);
    OverBatch(state, [&] { quor::Slerp(AllConst(a), AllConst(b), 0.3f, All(out)); });
}

// QUOR_NAME joins adjacent string literals, so its argument must be a literal, not a variable. The
// part before the first slash names the group and the next part the library, which lets the quor
// and GLM rows be matched.
BENCHMARK(QuorMat4MulVec4)->Name(QUOR_NAME("mat4_mul_vec4/quor"));
BENCHMARK(GlmMat4MulVec4)->Name(QUOR_NAME("mat4_mul_vec4/glm"));
BENCHMARK(QuorTransform)->Name(QUOR_NAME("transform_vec3/quor"));
BENCHMARK(GlmTransform)->Name(QUOR_NAME("transform_vec3/glm"));
BENCHMARK(QuorAdd)->Name(QUOR_NAME("vec4_add/quor"));
BENCHMARK(GlmAdd)->Name(QUOR_NAME("vec4_add/glm"));
BENCHMARK(QuorMix)->Name(QUOR_NAME("vec4_mix/quor"));
BENCHMARK(GlmMix)->Name(QUOR_NAME("vec4_mix/glm"));
BENCHMARK(QuorLerp)->Name(QUOR_NAME("vec4_lerp/quor"));
// The same function as the line above the previous one, registered again under the lerp name so
// that this group has its own GLM row, measured in its own run.
BENCHMARK(GlmMix)->Name(QUOR_NAME("vec4_lerp/glm"));
BENCHMARK(QuorMix3)->Name(QUOR_NAME("vec3_mix/quor"));
BENCHMARK(GlmMix3)->Name(QUOR_NAME("vec3_mix/glm"));
BENCHMARK(QuorLerp3)->Name(QUOR_NAME("vec3_lerp/quor"));
BENCHMARK(GlmMix3)->Name(QUOR_NAME("vec3_lerp/glm"));
BENCHMARK(QuorDot)->Name(QUOR_NAME("vec4_dot/quor"));
BENCHMARK(GlmDot)->Name(QUOR_NAME("vec4_dot/glm"));
BENCHMARK(QuorNormalize4)->Name(QUOR_NAME("vec4_normalize/quor"));
BENCHMARK(GlmNormalize4)->Name(QUOR_NAME("vec4_normalize/glm"));

BENCHMARK(QuorMat4MulMat4)->Name(QUOR_NAME("mat4_mul_mat4/quor"));
BENCHMARK(GlmMat4MulMat4)->Name(QUOR_NAME("mat4_mul_mat4/glm"));
BENCHMARK(QuorInverse)->Name(QUOR_NAME("mat4_inverse/quor"));
BENCHMARK(GlmInverse)->Name(QUOR_NAME("mat4_inverse/glm"));
BENCHMARK(QuorNormalize)->Name(QUOR_NAME("vec3_normalize/quor"));
BENCHMARK(GlmNormalize)->Name(QUOR_NAME("vec3_normalize/glm"));
BENCHMARK(QuorCross)->Name(QUOR_NAME("vec3_cross/quor"));
BENCHMARK(GlmCross)->Name(QUOR_NAME("vec3_cross/glm"));
BENCHMARK(QuorQuatMul)->Name(QUOR_NAME("quat_mul/quor"));
BENCHMARK(GlmQuatMul)->Name(QUOR_NAME("quat_mul/glm"));
BENCHMARK(QuorQuatRotate)->Name(QUOR_NAME("quat_rotate_vec3/quor"));
BENCHMARK(GlmQuatRotate)->Name(QUOR_NAME("quat_rotate_vec3/glm"));
BENCHMARK(QuorQuatToMat4)->Name(QUOR_NAME("quat_to_mat4/quor"));
BENCHMARK(GlmQuatToMat4)->Name(QUOR_NAME("quat_to_mat4/glm"));
BENCHMARK(QuorSlerp)->Name(QUOR_NAME("quat_slerp/quor"));
BENCHMARK(GlmSlerp)->Name(QUOR_NAME("quat_slerp/glm"));
BENCHMARK(QuorLookAt)->Name(QUOR_NAME("look_at/quor"));
BENCHMARK(GlmLookAt)->Name(QUOR_NAME("look_at/glm"));
BENCHMARK(QuorPerspective)->Name(QUOR_NAME("perspective/quor"));
BENCHMARK(GlmPerspective)->Name(QUOR_NAME("perspective/glm"));

// In the batch groups, quor's rows make one call per iteration through OverBatch, while GLM's go
// element by element through OverArray. Apart from the two transform groups and the matrix pairs,
// GLM's functions are those already registered above.
BENCHMARK(QuorBatchTransformPoints)->Name(QUOR_NAME("batch_transform_points/quor"));
BENCHMARK(GlmBatchTransformPoints)->Name(QUOR_NAME("batch_transform_points/glm"));
BENCHMARK(QuorBatchTransformVectors)->Name(QUOR_NAME("batch_transform_vectors/quor"));
BENCHMARK(GlmBatchTransformVectors)->Name(QUOR_NAME("batch_transform_vectors/glm"));
BENCHMARK(QuorBatchMat4MulVec4)->Name(QUOR_NAME("batch_mat4_mul_vec4/quor"));
BENCHMARK(GlmMat4MulVec4)->Name(QUOR_NAME("batch_mat4_mul_vec4/glm"));
BENCHMARK(QuorBatchMat4MulMat4)->Name(QUOR_NAME("batch_mat4_mul_mat4/quor"));
BENCHMARK(GlmMat4MulMat4)->Name(QUOR_NAME("batch_mat4_mul_mat4/glm"));
BENCHMARK(QuorBatchMat4Pairs)->Name(QUOR_NAME("batch_mat4_mul_mat4_pairs/quor"));
BENCHMARK(GlmMat4Pairs)->Name(QUOR_NAME("batch_mat4_mul_mat4_pairs/glm"));
BENCHMARK(QuorBatchNormalize)->Name(QUOR_NAME("batch_vec3_normalize/quor"));
BENCHMARK(GlmNormalize)->Name(QUOR_NAME("batch_vec3_normalize/glm"));
BENCHMARK(QuorBatchCross)->Name(QUOR_NAME("batch_vec3_cross/quor"));
BENCHMARK(GlmCross)->Name(QUOR_NAME("batch_vec3_cross/glm"));
BENCHMARK(QuorBatchDot)->Name(QUOR_NAME("batch_vec4_dot/quor"));
BENCHMARK(GlmDot)->Name(QUOR_NAME("batch_vec4_dot/glm"));
BENCHMARK(QuorBatchQuatMul)->Name(QUOR_NAME("batch_quat_mul/quor"));
BENCHMARK(GlmQuatMul)->Name(QUOR_NAME("batch_quat_mul/glm"));
BENCHMARK(QuorBatchQuatRotate)->Name(QUOR_NAME("batch_quat_rotate_vec3/quor"));
BENCHMARK(GlmQuatRotate)->Name(QUOR_NAME("batch_quat_rotate_vec3/glm"));
BENCHMARK(QuorBatchAdd)->Name(QUOR_NAME("batch_vec4_add/quor"));
BENCHMARK(GlmAdd)->Name(QUOR_NAME("batch_vec4_add/glm"));
// The preprocessor splits the template arguments at their comma, so this form needs a BENCHMARK
// macro that accepts a variable number of arguments.
BENCHMARK(QuorBatchInterpolation<4, false>)->Name(QUOR_NAME("batch_vec4_mix/quor"));
BENCHMARK(GlmMix)->Name(QUOR_NAME("batch_vec4_mix/glm"));
BENCHMARK(QuorBatchInterpolation<4, true>)->Name(QUOR_NAME("batch_vec4_lerp/quor"));
BENCHMARK(GlmMix)->Name(QUOR_NAME("batch_vec4_lerp/glm"));
BENCHMARK(QuorBatchInterpolation<3, false>)->Name(QUOR_NAME("batch_vec3_mix/quor"));
BENCHMARK(GlmMix3)->Name(QUOR_NAME("batch_vec3_mix/glm"));
BENCHMARK(QuorBatchInterpolation<3, true>)->Name(QUOR_NAME("batch_vec3_lerp/quor"));
BENCHMARK(GlmMix3)->Name(QUOR_NAME("batch_vec3_lerp/glm"));
BENCHMARK(QuorBatchSlerp)->Name(QUOR_NAME("batch_quat_slerp/quor"));
BENCHMARK(GlmSlerp)->Name(QUOR_NAME("batch_quat_slerp/glm"));

}  // namespace
