// The vector, matrix and quaternion operations against GLM and against the same
// formulas evaluated in double precision.
//
// Where quor and GLM compute the same operations in the same order the results
// must agree bit for bit. Elsewhere each component must lie within 2 ULP of the
// double-precision reference, measured at the scale of the operation (the
// largest term it sums, so that a component near zero after cancellation is
// not held to a relative bound no float code meets), and quor's largest and
// mean error over the same inputs must not exceed GLM's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quor/math.h"
#include "random_float.h"

namespace {

using quor::Mat4;
using quor::Quat;
using quor::u32;
using quor::Vec2;
using quor::Vec3;
using quor::Vec4;
using quor::Vector;

// Inputs per operation. The vector test has 20 operations, so it makes 400,000 comparisons.
constexpr int CASES = 20000;

// ---------------------------------------------------------------------------
// Conversions and comparisons

glm::vec2 ToGlm(const Vec2& x) { return glm::make_vec2(x.v); }
glm::vec3 ToGlm(const Vec3& x) { return glm::make_vec3(x.v); }
glm::vec4 ToGlm(const Vec4& x) { return glm::make_vec4(x.v); }
// Both libraries store matrices by columns, so the 16 floats are copied across without a
// transpose.
glm::mat4 ToGlm(const Mat4& m) { return glm::make_mat4(m.v); }
// The constructor takes w first, although q.v holds x, y, z, w. Passing q.v in storage order would
// build another rotation.
glm::quat ToGlm(const Quat& q) { return glm::quat(q.w(), q.x(), q.y(), q.z()); }
glm::dvec3 ToDouble(const Vec3& x) { return glm::dvec3(ToGlm(x)); }
// Widening a float to double is exact, so the double-precision references start from the very
// inputs that the float code gets.
glm::dmat4 ToDouble(const Mat4& m) { return glm::dmat4(ToGlm(m)); }
glm::dquat ToDouble(const Quat& q) { return glm::dquat(q.w(), q.x(), q.y(), q.z()); }

// The components of any quor or GLM value, in storage order.
template <u32 N>
std::vector<float> Floats(const Vector<float, N>& x) {
    return std::vector<float>(x.v, x.v + N);
}
std::vector<float> Floats(const Mat4& m) { return std::vector<float>(m.v, m.v + 16); }
std::vector<float> Floats(const Quat& q) { return std::vector<float>(q.v, q.v + 4); }
std::vector<float> Floats(float f) { return {f}; }
template <glm::length_t N>
std::vector<float> Floats(const glm::vec<N, float>& x) {
    return std::vector<float>(glm::value_ptr(x), glm::value_ptr(x) + N);
}
std::vector<float> Floats(const glm::mat4& m) { return std::vector<float>(glm::value_ptr(m), glm::value_ptr(m) + 16); }
// The components are read by name, which gives quor's x, y, z, w order whatever order GLM keeps
// them in.
std::vector<float> Floats(const glm::quat& q) { return {q.x, q.y, q.z, q.w}; }
std::vector<double> Doubles(const glm::dmat4& m) {
    return std::vector<double>(glm::value_ptr(m), glm::value_ptr(m) + 16);
}
std::vector<double> Doubles(const glm::dquat& q) { return {q.x, q.y, q.z, q.w}; }

// Bit patterns, so that -0.0 and 0.0 and NaN payloads count.
// GLM's perspective matrix with its two scales computed by GLM's formulas from
// the library's tangent instead of the C library's tanf (which is not correctly
// rounded everywhere, and differs between processors): the elements that
// depend on the tangent, and everything else, then match bit for bit.
std::vector<float> WithLibraryTangent(glm::mat4 g, float fovy, float aspect) {
    // Just the two scales are replaced. With a half-angle tangent of 1 and an aspect of 2 they
    // become 0.5 and 1. The product aspect * tan_half is formed before the division, because
    // another order of operations could round differently and break the bit comparison.
    const float tan_half = quor::Tan(fovy / 2.0f);
    g[0][0] = 1.0f / (aspect * tan_half);
    g[1][1] = 1.0f / tan_half;
    return Floats(g);
}

// Comparing integers is stricter than comparing floats: 0.0 gives 0 and -0.0 gives 0x80000000,
// which == on floats would call equal. It also lets a NaN equal a NaN with the same bits, which ==
// on floats never does.
std::vector<u32> Bits(const std::vector<float>& f) {
    std::vector<u32> out;
    for (float x : f) out.push_back(std::bit_cast<u32>(x));
    return out;
}

// |got - ref| in units of the float ULP at max(|ref|, scale).
double UlpError(float got, double ref, double scale) {
    // A scale of 0 measures the error against the reference itself. A larger scale widens the
    // unit: a reference of 1e-9 with scale 1.0 is judged by the float spacing at 1.0. The smallest
    // normal float as a floor keeps ilogb away from zero.
    const double magnitude = std::max({std::abs(ref), scale, double{std::numeric_limits<float>::min()}});
    // A float has 23 fraction bits, so the spacing at a magnitude in [2^e, 2^(e+1)) is 2^(e-23).
    // For 1.0 that is 2^-23, about 1.19e-7; for 12, where e is 3, it is 2^-20. At the floor it is
    // 2^-149, the spacing of subnormal floats.
    const double ulp = std::ldexp(1.0, std::ilogb(magnitude) - 23);
    return std::abs(static_cast<double>(got) - ref) / ulp;
}

// The largest and the summed error of quor's and GLM's results against one reference.
struct ErrorTally {
    // Both libraries are tallied over the same elements, so comparing the sums is the same as
    // comparing the means. The count is needed just for the messages.
    double quor_max = 0, glm_max = 0, quor_sum = 0, glm_sum = 0;
    long count = 0;

    void Add(const std::vector<float>& quor, const std::vector<float>& glm, const std::vector<double>& ref,
             double scale) {
        // A failed ASSERT in a helper returns from the helper and not from the test. The glm
        // vector is indexed by ref's size without a check, so callers must pass equal lengths.
        ASSERT_EQ(quor.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
            const double q = UlpError(quor[i], ref[i], scale);
            const double g = UlpError(glm[i], ref[i], scale);
            // std::max keeps its first argument when the second is NaN, so a NaN result leaves the
            // maximum as it was. It does turn the sum into NaN, and the comparison of the sums in
            // Check then fails.
            quor_max = std::max(quor_max, q);
            glm_max = std::max(glm_max, g);
            quor_sum += q;
            glm_sum += g;
            ++count;
        }
    }

    // Within 2 ULP everywhere and, in the largest and the mean error, no worse than GLM.
    void Check(const std::string& what) const {
        EXPECT_LE(quor_max, 2.0) << what;
        // The limit is relative to GLM on the same inputs, so changing a seed, a range or the
        // number of cases changes this bound too.
        EXPECT_LE(quor_max, glm_max) << what << ": largest error, GLM's " << glm_max;
        EXPECT_LE(quor_sum, glm_sum) << what << ": mean error " << quor_sum / static_cast<double>(count)
                                     << " ULP, GLM's " << glm_sum / static_cast<double>(count);
    }
};

template <u32 N>
Vector<float, N> RandomVector(std::mt19937& rng) {
    Vector<float, N> x;
    for (float& c : x.v) c = RandomFloat(rng);
    return x;
}

// Components uniform in [-range, range].
template <u32 N>
Vector<float, N> UniformVector(std::mt19937& rng, float range = 1.0f) {
    // The distribution is made anew on each call, so the generator carries all the state from one
    // draw to the next.
    std::uniform_real_distribution<float> dist(-range, range);
    Vector<float, N> x;
    for (float& c : x.v) c = dist(rng);
    return x;
}

Mat4 UniformMatrix(std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Mat4 m;
    for (float& e : m.v) e = dist(rng);
    return m;
}

Quat UnitQuat(std::mt19937& rng) {
    // The quaternion has unit length up to float rounding. Tests hand the same result to both
    // libraries, so that rounding doesn't favour either one.
    const Vec4 x = quor::Normalize(UniformVector<4>(rng));
    // The constructor takes w first, so the vector's last component is passed first.
    return Quat(x.w(), x.x(), x.y(), x.z());
}

// ---------------------------------------------------------------------------
// Same operations, same order: bit for bit

// One operation on random inputs: quor's and GLM's results, as floats.
struct BitExactCase {
    const char* name;
    // The generator comes in by reference, so each run continues the sequence where the last one
    // stopped. The first of the pair is quor's result, the second GLM's.
    std::function<std::pair<std::vector<float>, std::vector<float>>(std::mt19937&)> run;
};

TEST(MathOps, VectorOperationsMatchGlmBitForBit) {
    // Each lambda draws its operands in separate declarators, which are evaluated from left to
    // right. Drawing them inside the arguments of one call would leave their order open, and a
    // failing case could then be hard to reproduce.
    const BitExactCase cases[] = {
        {"Dot 2", [](std::mt19937& r) { auto a = RandomVector<2>(r), b = RandomVector<2>(r);
             return std::pair(Floats(quor::Dot(a, b)), Floats(glm::dot(ToGlm(a), ToGlm(b)))); }},
        {"Dot 3", [](std::mt19937& r) { auto a = RandomVector<3>(r), b = RandomVector<3>(r);
             return std::pair(Floats(quor::Dot(a, b)), Floats(glm::dot(ToGlm(a), ToGlm(b)))); }},
        {"Dot 4", [](std::mt19937& r) { auto a = RandomVector<4>(r), b = RandomVector<4>(r);
             return std::pair(Floats(quor::Dot(a, b)), Floats(glm::dot(ToGlm(a), ToGlm(b)))); }},
        {"Cross", [](std::mt19937& r) { auto a = RandomVector<3>(r), b = RandomVector<3>(r);
             return std::pair(Floats(quor::Cross(a, b)), Floats(glm::cross(ToGlm(a), ToGlm(b)))); }},
        {"Length 3", [](std::mt19937& r) { auto a = RandomVector<3>(r);
             return std::pair(Floats(quor::Length(a)), Floats(glm::length(ToGlm(a)))); }},
        {"Length 4", [](std::mt19937& r) { auto a = RandomVector<4>(r);
             return std::pair(Floats(quor::Length(a)), Floats(glm::length(ToGlm(a)))); }},
        {"LengthSquared", [](std::mt19937& r) { auto a = RandomVector<3>(r);
             // GLM's dot of the vector with itself stands in as the counterpart of LengthSquared.
             return std::pair(Floats(quor::LengthSquared(a)), Floats(glm::dot(ToGlm(a), ToGlm(a)))); }},
        {"Distance", [](std::mt19937& r) { auto a = RandomVector<3>(r), b = RandomVector<3>(r);
             return std::pair(Floats(quor::Distance(a, b)), Floats(glm::distance(ToGlm(a), ToGlm(b)))); }},
        {"v * s", [](std::mt19937& r) { auto a = RandomVector<4>(r); float s = RandomFloat(r);
             return std::pair(Floats(a * s), Floats(ToGlm(a) * s)); }},
        {"v / s", [](std::mt19937& r) { auto a = RandomVector<3>(r); float s = RandomFloat(r);
             return std::pair(Floats(a / s), Floats(ToGlm(a) / s)); }},
        {"a * b", [](std::mt19937& r) { auto a = RandomVector<4>(r), b = RandomVector<4>(r);
             return std::pair(Floats(a * b), Floats(ToGlm(a) * ToGlm(b))); }},
        {"a / b", [](std::mt19937& r) { auto a = RandomVector<2>(r), b = RandomVector<2>(r);
             return std::pair(Floats(a / b), Floats(ToGlm(a) / ToGlm(b))); }},
        {"-v", [](std::mt19937& r) { auto a = RandomVector<3>(r);
             return std::pair(Floats(-a), Floats(-ToGlm(a))); }},
        {"a + b (3)", [](std::mt19937& r) { auto a = RandomVector<3>(r), b = RandomVector<3>(r);
             return std::pair(Floats(a + b), Floats(ToGlm(a) + ToGlm(b))); }},
        {"Min", [](std::mt19937& r) { auto a = RandomVector<4>(r), b = RandomVector<4>(r);
             return std::pair(Floats(quor::Min(a, b)), Floats(glm::min(ToGlm(a), ToGlm(b)))); }},
        {"Max", [](std::mt19937& r) { auto a = RandomVector<4>(r), b = RandomVector<4>(r);
             return std::pair(Floats(quor::Max(a, b)), Floats(glm::max(ToGlm(a), ToGlm(b)))); }},
        {"Abs", [](std::mt19937& r) { auto a = RandomVector<3>(r);
             return std::pair(Floats(quor::Abs(a)), Floats(glm::abs(ToGlm(a)))); }},
        {"Floor", [](std::mt19937& r) { auto a = UniformVector<4>(r, 100.0f);
             // Values up to 100 in magnitude still have fraction bits in a float, and both signs
             // occur, so rounding toward minus infinity is told apart from rounding toward zero:
             // -2.5 must give -3.
             return std::pair(Floats(quor::Floor(a)), Floats(glm::floor(ToGlm(a)))); }},
        {"Lerp", [](std::mt19937& r) { auto a = RandomVector<4>(r), b = RandomVector<4>(r);
             // The weight runs from -0.5 to 1.5, so the results outside the two ends must match as
             // well. A Lerp that clamped its weight to [0, 1] would fail here.
             float t = std::uniform_real_distribution<float>(-0.5f, 1.5f)(r);
             return std::pair(Floats(quor::Lerp(a, b, t)), Floats(glm::mix(ToGlm(a), ToGlm(b), t))); }},
        {"Reflect", [](std::mt19937& r) { auto i = UniformVector<3>(r), n = quor::Normalize(UniformVector<3>(r));
             return std::pair(Floats(quor::Reflect(i, n)), Floats(glm::reflect(ToGlm(i), ToGlm(n)))); }},
    };
    // One generator serves the whole table, so adding, removing or moving a case changes the
    // inputs of every case after it.
    std::mt19937 rng(11);
    for (const BitExactCase& c : cases) {
        for (int n = 0; n < CASES; ++n) {
            const auto [quor_result, glm_result] = c.run(rng);
            // The first mismatch ends the test. The name and the case number, together with the
            // fixed seed, find the same inputs again.
            ASSERT_EQ(Bits(quor_result), Bits(glm_result)) << c.name << ", case " << n;
        }
    }
}

TEST(MathOps, CeilMatchesGlmButGivesPositiveZeroAboveMinusOne) {
    std::mt19937 rng(12);
    for (int n = 0; n < CASES; ++n) {
        const Vec4 a = UniformVector<4>(rng, 100.0f);
        const Vec4 q = quor::Ceil(a);
        const glm::vec4 g = glm::ceil(ToGlm(a));
        // This compares by value, under which -0.0 equals 0.0. For inputs between -1 and 0 the two
        // libraries may differ in the sign of zero, so a bit comparison would fail.
        for (u32 i = 0; i < 4; ++i) ASSERT_EQ(q.v[i], g[static_cast<int>(i)]) << a.v[i];
    }
    // The value comparison in the loop can't see the sign of zero, so this checks the bits:
    // Ceil(-0.5) must be +0.0, whose bits are all zero.
    EXPECT_EQ(std::bit_cast<u32>(quor::Ceil(Vec2(-0.5, 0.5)).x()), 0u);
}

TEST(MathOps, CompoundAssignmentsAreTheBinaryOperators) {
    std::mt19937 rng(13);
    for (int n = 0; n < 1000; ++n) {
        const Vec3 a = RandomVector<3>(rng), b = RandomVector<3>(rng);
        const float s = RandomFloat(rng);
        // Six copies of a, one for each compound operator. Each entry is matched with the entry of
        // the same index in `binary`, so the index printed on failure tells which operator
        // differed.
        Vec3 c[6] = {a, a, a, a, a, a};
        c[0] += b;
        c[1] -= b;
        c[2] *= b;
        c[3] /= b;
        c[4] *= s;
        c[5] /= s;
        const Vec3 binary[6] = {a + b, a - b, a * b, a / b, a * s, a / s};
        for (u32 i = 0; i < 6; ++i) ASSERT_EQ(Bits(Floats(c[i])), Bits(Floats(binary[i]))) << i;
    }
    // The += must return a reference to `chained` for the *= to reach it: 1 + 1 is 2, and 2 * 3 is
    // 6. If it returned a copy, `chained` would stay at 2.
    Vec4 chained(1.0);
    (chained += Vec4(1.0)) *= 3.0f;
    EXPECT_EQ(Floats(chained), (std::vector<float>{6, 6, 6, 6}));
}

TEST(MathOps, MatrixOperationsMatchGlmBitForBit) {
    const BitExactCase cases[] = {
        {"Mat4 * Mat4", [](std::mt19937& r) { Mat4 a = UniformMatrix(r), b = UniformMatrix(r);
             // Bit equality needs the same order of the four products and three sums in each
             // element, because float addition isn't associative.
             return std::pair(Floats(a * b), Floats(ToGlm(a) * ToGlm(b))); }},
        {"Transpose", [](std::mt19937& r) { Mat4 a = UniformMatrix(r);
             return std::pair(Floats(quor::Transpose(a)), Floats(glm::transpose(ToGlm(a)))); }},
        {"Determinant", [](std::mt19937& r) { Mat4 a = UniformMatrix(r);
             return std::pair(Floats(quor::Determinant(a)), Floats(glm::determinant(ToGlm(a)))); }},
        {"Inverse of doubles", [](std::mt19937& r) { Mat4 a = UniformMatrix(r);
             quor::DMat4 d;
             for (u32 k = 0; k < 16; ++k) d.v[k] = a.v[k];
             const quor::DMat4 q = quor::Inverse(d);
             const glm::dmat4 g = glm::inverse(ToDouble(a));
             // The doubles' bits as pairs of floats' bits.
             std::vector<float> qf(32), gf(32);
             // Sixteen doubles fill 128 bytes, which is 32 floats. The copy moves bytes without
             // converting values, so the case fits the float-based result type and still compares
             // every bit of the doubles.
             std::memcpy(qf.data(), q.v, sizeof(q.v));
             std::memcpy(gf.data(), glm::value_ptr(g), sizeof(q.v));
             return std::pair(qf, gf); }},
        {"Translate", [](std::mt19937& r) { Vec3 t = UniformVector<3>(r, 100.0f);
             return std::pair(Floats(quor::Translate(t)), Floats(glm::translate(glm::mat4(1.0f), ToGlm(t)))); }},
        {"Scale", [](std::mt19937& r) { Vec3 s = UniformVector<3>(r, 100.0f);
             return std::pair(Floats(quor::Scale(s)), Floats(glm::scale(glm::mat4(1.0f), ToGlm(s)))); }},
        {"PerspectiveNO", [](std::mt19937& r) {
             // The fields of view stay below pi, so the half angle stays below pi/2, where the
             // tangent is positive and finite. The near plane stays above zero for the same kind
             // of reason, and far is derived from it so that the two never meet.
             std::uniform_real_distribution<float> fov(0.1f, 3.0f), aspect(0.2f, 4.0f), near(0.01f, 10.0f);
             const float f = fov(r), a = aspect(r), n = near(r), far = n * 1000.0f;
             return std::pair(Floats(quor::PerspectiveNO(f, a, n, far)),
                              WithLibraryTangent(glm::perspectiveRH_NO(f, a, n, far), f, a)); }},
        {"PerspectiveZO", [](std::mt19937& r) {
             std::uniform_real_distribution<float> fov(0.1f, 3.0f), aspect(0.2f, 4.0f), near(0.01f, 10.0f);
             const float f = fov(r), a = aspect(r), n = near(r), far = n * 50.0f;
             return std::pair(Floats(quor::PerspectiveZO(f, a, n, far)),
                              WithLibraryTangent(glm::perspectiveRH_ZO(f, a, n, far), f, a)); }},
        {"OrthographicNO", [](std::mt19937& r) { Vec3 lo = UniformVector<3>(r, 10.0f), size = Vec3(0.5) + quor::Abs(UniformVector<3>(r, 10.0f));
             // Each extent is at least 0.5, so no division by hi - lo meets a zero or a tiny
             // width.
             Vec3 hi = lo + size;
             return std::pair(Floats(quor::OrthographicNO(lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z())),
                              Floats(glm::orthoRH_NO(lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z()))); }},
        {"OrthographicZO", [](std::mt19937& r) { Vec3 lo = UniformVector<3>(r, 10.0f), size = Vec3(0.5) + quor::Abs(UniformVector<3>(r, 10.0f));
             Vec3 hi = lo + size;
             return std::pair(Floats(quor::OrthographicZO(lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z())),
                              Floats(glm::orthoRH_ZO(lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z()))); }},
    };
    std::mt19937 rng(14);
    for (const BitExactCase& c : cases) {
        for (int n = 0; n < CASES; ++n) {
            const auto [quor_result, glm_result] = c.run(rng);
            // Translate and Scale compare by value: GLM builds them by products
            // with the identity, whose zeros may come out as -0.0.
            if (std::string(c.name) == "Translate" || std::string(c.name) == "Scale") {
                // Vector equality on floats treats -0.0 and 0.0 as equal, which the bit comparison
                // in the other branch doesn't.
                ASSERT_EQ(quor_result, glm_result) << c.name << ", case " << n;
            } else {
                ASSERT_EQ(Bits(quor_result), Bits(glm_result)) << c.name << ", case " << n;
            }
        }
    }
}

// Matrix<T, N> from GLM's matrix of the same storage, and the N·N elements back.
template <typename T, int N>
quor::Matrix<T, N> FromGlm(const glm::mat<N, N, T>& g) {
    quor::Matrix<T, N> m;
    // GLM's sizes are int and quor's are u32, so this takes an int N that can be deduced from the
    // GLM argument and uses it as quor's size. Both sides are in column order, so k means the same
    // element in each.
    for (int k = 0; k < N * N; ++k) m.v[k] = glm::value_ptr(g)[k];
    return m;
}

template <typename T, u32 N, typename G>
bool SameElements(const quor::Matrix<T, N>& m, const G& g) {
    for (u32 k = 0; k < N * N; ++k) {
        // memcmp tells -0.0 from 0.0. It reads sizeof(T) bytes on both sides, so G must be a GLM
        // matrix with the same element type and at least N * N elements.
        if (std::memcmp(&m.v[k], glm::value_ptr(g) + k, sizeof(T)) != 0) return false;
    }
    return true;
}

template <typename T, int N>
void CheckProductsAndTransposes(std::mt19937& rng) {
    std::uniform_real_distribution<T> dist(-1, 1);
    // Every round tests a product, a transpose and a matrix-vector product on the same inputs. The
    // helper is instantiated for three sizes and two element types, which gives 12,000 rounds in
    // all.
    for (int n = 0; n < 2000; ++n) {
        glm::mat<N, N, T> a, b;
        glm::vec<N, T> x;
        for (int c = 0; c < N; ++c) {
            for (int r = 0; r < N; ++r) {
                // GLM indexes by column first, then row. The elements of a and b are drawn
                // alternately, so swapping these two lines would give other matrices from the same
                // seed.
                a[c][r] = dist(rng);
                b[c][r] = dist(rng);
            }
            x[c] = dist(rng);
        }
        ASSERT_TRUE(SameElements(FromGlm(a) * FromGlm(b), a * b)) << N << "x" << N << ", case " << n;
        ASSERT_TRUE(SameElements(quor::Transpose(FromGlm(a)), glm::transpose(a)));
        quor::Vector<T, static_cast<u32>(N)> qx;
        for (int c = 0; c < N; ++c) qx.v[c] = x[c];
        // The vector is on the right, so each component of the product is the dot product of a
        // matrix row with the vector.
        const quor::Vector<T, static_cast<u32>(N)> product = FromGlm(a) * qx;
        // GLM's product is the expected value for sizes 2 and 3; for size 4 it is overwritten
        // below, because another order of additions can change the last bit.
        glm::vec<N, T> expected = a * x;
        if constexpr (N == 4) {
            // quor sums left to right (as Mat4MulVec4) where GLM's 4×4 product pairs the sums.
            for (int r = 0; r < N; ++r) expected[r] = ((a[0][r] * x[0] + a[1][r] * x[1]) + a[2][r] * x[2]) + a[3][r] * x[3];
        }
        for (int c = 0; c < N; ++c) ASSERT_EQ(std::memcmp(&product.v[c], &expected[c], sizeof(T)), 0) << N;
    }
    // GLM's matrix constructor from a single scalar puts it on the diagonal, so this is its
    // identity. The bit comparison also rules out -0.0 among the zeros.
    EXPECT_TRUE(SameElements(quor::Identity<T, static_cast<u32>(N)>(), glm::mat<N, N, T>(1)));
}

TEST(MathOps, MatricesOfEverySizeAndTypeMatchGlm) {
    std::mt19937 rng(31);
    CheckProductsAndTransposes<float, 2>(rng);
    CheckProductsAndTransposes<float, 3>(rng);
    CheckProductsAndTransposes<float, 4>(rng);
    CheckProductsAndTransposes<double, 2>(rng);
    CheckProductsAndTransposes<double, 3>(rng);
    CheckProductsAndTransposes<double, 4>(rng);
    // Determinants of doubles: the same cofactor expansion as GLM.
    std::uniform_real_distribution<double> dist(-1, 1);
    for (int n = 0; n < 2000; ++n) {
        glm::dmat4 g;
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) g[c][r] = dist(rng);
        }
        // The comparison is exact, without a tolerance, so the terms of the expansion have to be
        // added in the same order in both libraries.
        ASSERT_EQ(quor::Determinant(FromGlm(g)), glm::determinant(g));
    }
}

TEST(MathOps, QuaternionOperationsMatchGlmBitForBit) {
    const BitExactCase cases[] = {
        {"product", [](std::mt19937& r) { Quat a = UnitQuat(r), b = UnitQuat(r);
             return std::pair(Floats(a * b), Floats(ToGlm(a) * ToGlm(b))); }},
        {"Conjugate", [](std::mt19937& r) { Quat a = UnitQuat(r);
             return std::pair(Floats(quor::Conjugate(a)), Floats(glm::conjugate(ToGlm(a)))); }},
        {"Inverse", [](std::mt19937& r) { Vec4 x = UniformVector<4>(r); Quat a(x.w(), x.x(), x.y(), x.z());
             // This quaternion isn't scaled to unit length, so the inverse has to divide by the
             // squared length. With unit inputs a plain conjugate would come close enough to hide
             // a missing division.
             return std::pair(Floats(quor::Inverse(a)), Floats(glm::inverse(ToGlm(a)))); }},
        {"Dot", [](std::mt19937& r) { Quat a = UnitQuat(r), b = UnitQuat(r);
             return std::pair(Floats(quor::Dot(a, b)), Floats(glm::dot(ToGlm(a), ToGlm(b)))); }},
        {"q * v", [](std::mt19937& r) { Quat a = UnitQuat(r); Vec3 v = UniformVector<3>(r, 10.0f);
             return std::pair(Floats(a * v), Floats(ToGlm(a) * ToGlm(v))); }},
        {"QuatToMat4", [](std::mt19937& r) { Quat a = UnitQuat(r);
             return std::pair(Floats(quor::QuatToMat4(a)), Floats(glm::mat4_cast(ToGlm(a)))); }},
        {"QuatFromMat4", [](std::mt19937& r) { Mat4 m = quor::QuatToMat4(UnitQuat(r));
             // Both libraries read the same matrix, which was made from a unit quaternion. It is
             // therefore a rotation up to rounding, the kind of input this conversion expects.
             return std::pair(Floats(quor::QuatFromMat4(m)), Floats(glm::quat_cast(ToGlm(m)))); }},
    };
    std::mt19937 rng(15);
    for (const BitExactCase& c : cases) {
        for (int n = 0; n < CASES; ++n) {
            const auto [quor_result, glm_result] = c.run(rng);
            ASSERT_EQ(Bits(quor_result), Bits(glm_result)) << c.name << ", case " << n;
        }
    }
}

// ---------------------------------------------------------------------------
// Other formulas: within 2 ULP of double precision, never worse than GLM

template <u32 N>
void CheckNormalize(std::mt19937& rng, const std::string& what) {
    ErrorTally tally;
    for (int n = 0; n < CASES; ++n) {
        const Vector<float, N> x = RandomVector<N>(rng);
        // The input is widened before it is squared, so the reference is free of the float
        // rounding in the squares, the sum and the root.
        glm::vec<N, double> exact = glm::vec<N, double>(ToGlm(x));
        exact = exact / std::sqrt(glm::dot(exact, exact));
        std::vector<double> ref(glm::value_ptr(exact), glm::value_ptr(exact) + N);
        // With scale 0.0 each component is measured against its own magnitude. That is a fair
        // demand here, since a component is just scaled by one factor and nothing cancels.
        tally.Add(Floats(quor::Normalize(x)), Floats(glm::normalize(ToGlm(x))), ref, 0.0);
    }
    tally.Check(what);
}

TEST(MathOps, NormalizeIsWithinTwoUlpAndNoWorseThanGlm) {
    std::mt19937 rng(16);
    CheckNormalize<2>(rng, "Normalize 2");
    CheckNormalize<3>(rng, "Normalize 3");
    CheckNormalize<4>(rng, "Normalize 4");
}

TEST(MathOps, RotateIsWithinTwoUlpAndNoWorseThanGlm) {
    std::mt19937 rng(17);
    // 6.3 is slightly more than 2 pi, about 6.283, so the angles cover a full turn in both
    // directions.
    std::uniform_real_distribution<float> angle(-6.3f, 6.3f);
    ErrorTally tally;
    for (int n = 0; n < CASES; ++n) {
        const Vec3 axis = UniformVector<3>(rng);
        const float a = angle(rng);
        // The reference rotates about the float axis normalized exactly, by the float angle.
        const glm::dmat4 ref = glm::rotate(glm::dmat4(1.0), double{a}, ToDouble(axis));
        // No element of a rotation matrix exceeds 1 in magnitude, so the scale is 1.0. An element
        // that cancels to nearly zero is then judged at the size of the terms it was summed from.
        // The axis goes in without normalizing, which leaves that to both functions.
        tally.Add(Floats(quor::Rotate(axis, a)), Floats(glm::rotate(glm::mat4(1.0f), a, ToGlm(axis))), Doubles(ref),
                  1.0);
    }
    tally.Check("Rotate");
}

TEST(MathOps, LookAtIsWithinTwoUlpAndNoWorseThanGlm) {
    std::mt19937 rng(18);
    // Two tallies, because the rotation part and the translation part have different scales; in
    // one tally the larger errors of one part could hide those of the other.
    ErrorTally rotation, translation;
    for (int n = 0; n < CASES; ++n) {
        const Vec3 eye = UniformVector<3>(rng, 10.0f), target = UniformVector<3>(rng, 10.0f);
        const Vec3 up = UniformVector<3>(rng);
        const std::vector<float> q = Floats(quor::LookAt(eye, target, up));
        const std::vector<float> g = Floats(glm::lookAtRH(ToGlm(eye), ToGlm(target), ToGlm(up)));
        // The double-precision call gets the float inputs widened, so it answers the same question
        // as the two float calls and differs just in rounding.
        const std::vector<double> ref = Doubles(glm::lookAtRH(ToDouble(eye), ToDouble(target), ToDouble(up)));
        // Columns 0 to 2 are unit vectors; column 3 is a dot product with the eye.
        rotation.Add({q.begin(), q.begin() + 12}, {g.begin(), g.begin() + 12}, {ref.begin(), ref.begin() + 12}, 1.0);
        // Each translation element is a dot product of the eye with a unit axis, so its terms
        // can't add up to more than this sum. For an eye at (3, -4, 5) the scale is 12, and one
        // ULP there is 2^-20.
        const double eye_scale = std::abs(eye.x()) + std::abs(eye.y()) + std::abs(eye.z());
        // Elements 12 to 15 are the last column in column order, which includes the constant in
        // the bottom row.
        translation.Add({q.begin() + 12, q.end()}, {g.begin() + 12, g.end()}, {ref.begin() + 12, ref.end()}, eye_scale);
    }
    rotation.Check("LookAt rotation");
    translation.Check("LookAt translation");
}

TEST(MathOps, QuaternionFormulasAreWithinTwoUlpAndNoWorseThanGlm) {
    std::mt19937 rng(19);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), angle(-6.3f, 6.3f);
    // The three formulas share one loop and one generator, so taking a draw out for one of them
    // changes the inputs of the others. Each has its own tally, so each must match or beat GLM by
    // itself.
    ErrorTally normalize, axis_angle, slerp;
    for (int n = 0; n < CASES; ++n) {
        const Vec4 x = UniformVector<4>(rng);
        const Quat q(x.w(), x.x(), x.y(), x.z());
        normalize.Add(Floats(quor::Normalize(q)), Floats(glm::normalize(ToGlm(q))),
                      Doubles(glm::normalize(ToDouble(q))), 0.0);

        const Vec3 axis = UniformVector<3>(rng);
        const float a = angle(rng);
        // angleAxis expects a unit axis, so it is normalized for GLM in the precision of the call.
        // quor's function gets the raw axis, and its own normalizing is part of the error
        // measured.
        axis_angle.Add(Floats(quor::QuatFromAxisAngle(axis, a)),
                       Floats(glm::angleAxis(a, glm::normalize(ToGlm(axis)))),
                       Doubles(glm::angleAxis(double{a}, glm::normalize(ToDouble(axis)))), 1.0);

        const Quat from = UnitQuat(rng), to = UnitQuat(rng);
        const float t = unit(rng);
        // Components of a unit quaternion are at most 1 in magnitude, hence the scale of 1.0. The
        // weight is the same float in all three calls, widened exactly for the reference.
        slerp.Add(Floats(quor::Slerp(from, to, t)), Floats(glm::slerp(ToGlm(from), ToGlm(to), t)),
                  Doubles(glm::slerp(ToDouble(from), ToDouble(to), double{t})), 1.0);
    }
    normalize.Check("quaternion Normalize");
    axis_angle.Check("QuatFromAxisAngle");
    slerp.Check("Slerp");
}

// ---------------------------------------------------------------------------
// Properties

// The largest element of |x × m - identity|, the product taken in double so
// that it measures the inverse x and not the product's own rounding.
double ResidualFromIdentity(const Mat4& x, const Mat4& m) {
    const glm::dmat4 residual = ToDouble(x) * ToDouble(m) - glm::dmat4(1.0);
    double worst = 0;
    for (int c = 0; c < 4; ++c) {
        // The sign of a deviation doesn't matter, and the worst element counts, not the average,
        // so one bad element can't be hidden by fifteen good ones.
        for (int r = 0; r < 4; ++r) worst = std::max(worst, std::abs(residual[c][r]));
    }
    return worst;
}

// The largest |a - b| over the elements.
double MaxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    // The loop runs over a, so b must be at least as long. Callers may pass a literal such as {0,
    // 1, 0} for b. Widening before the subtraction keeps the difference itself free of float
    // rounding.
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double{a[i]} - double{b[i]}));
    return worst;
}

// The 1-norm condition number, from the double-precision inverse.
double ConditionNumber(const Mat4& m) {
    const glm::dmat4 d = ToDouble(m);
    const glm::dmat4 inverse = glm::inverse(d);
    // The 1-norm is the largest column sum of absolute values, and x[c] is a column. The identity
    // has norm 1 and condition 1. A diagonal of 1, 1, 1, 0.01 has norm 1 and an inverse of norm
    // 100, so its condition is 100.
    auto norm = [](const glm::dmat4& x) {
        double worst = 0;
        for (int c = 0; c < 4; ++c) {
            worst = std::max(worst, std::abs(x[c][0]) + std::abs(x[c][1]) + std::abs(x[c][2]) + std::abs(x[c][3]));
        }
        return worst;
    };
    return norm(d) * norm(inverse);
}

TEST(MathOps, InverseTimesMatrixIsIdentityForWellConditionedMatrices) {
    std::mt19937 rng(20);
    int tested = 0, beyond = 0;
    double quor_worst = 0, glm_worst = 0;
    for (int n = 0; n < CASES; ++n) {
        const Mat4 m = UniformMatrix(rng);
        // The condition number bounds how far a relative error in the matrix can grow in its
        // inverse. From 1000 upward no fixed residual limit would be meaningful for floats, so
        // such matrices are skipped.
        if (ConditionNumber(m) >= 1000.0) continue;
        ++tested;
        const double residual = ResidualFromIdentity(quor::Inverse(m), m);
        quor_worst = std::max(quor_worst, residual);
        // Rounding the exact inverse to float already leaves a residual above
        // 1e-5 for about one such matrix in 30,000; there quor must be as close
        // as the rounded double-precision inverse.
        Mat4 rounded_exact;
        const glm::dmat4 exact = glm::inverse(ToDouble(m));
        for (u32 k = 0; k < 16; ++k) rounded_exact.v[k] = static_cast<float>(glm::value_ptr(exact)[k]);
        // The residual of the best float matrix one could hope for: the double-precision inverse
        // with each element rounded once.
        const double best = ResidualFromIdentity(rounded_exact, m);
        // The usual limit is 1e-5. If rounding alone leaves 1.2e-5, the limit rises to 1.212e-5;
        // if it leaves 3e-6, the limit stays at 1e-5.
        ASSERT_LE(residual, std::max(1e-5, 1.01 * best)) << "case " << n;
        if (residual > 1e-5) ++beyond;
        Mat4 glm_inverse;
        const glm::mat4 g = glm::inverse(ToGlm(m));
        // GLM's result is copied into a Mat4 so that the same residual function measures both
        // inverses.
        std::memcpy(glm_inverse.v, glm::value_ptr(g), sizeof(glm_inverse.v));
        glm_worst = std::max(glm_worst, ResidualFromIdentity(glm_inverse, m));
    }
    // Guards the skip above: if the condition limit or the input range were changed so that few
    // matrices got through, the test would say little, and this fails when 10,000 or fewer remain.
    EXPECT_GT(tested, CASES / 2);
    // The relaxed limit is meant for rare matrices, so more than two uses of it in the run count
    // as a failure.
    EXPECT_LE(beyond, 2);
    EXPECT_LE(quor_worst, glm_worst);
}

TEST(MathOps, InverseIsWithinTwoUlpAndNoWorseThanGlm) {
    // Well-conditioned matrices, whose exact inverse a float result can reach;
    // the scale of an element is the largest element of the inverse's column.
    std::mt19937 rng(30);
    ErrorTally tally;
    for (int n = 0; n < CASES; ++n) {
        const Mat4 m = UniformMatrix(rng);
        // The limit is tighter than in the residual test, because here each element of the inverse
        // must come out within 2 ULP, and a larger condition number lets input rounding show in
        // more bits.
        if (ConditionNumber(m) >= 100.0) continue;
        const std::vector<double> ref = Doubles(glm::inverse(ToDouble(m)));
        tally.Add(Floats(quor::Inverse(m)), Floats(glm::inverse(ToGlm(m))), ref, 0.0);
    }
    tally.Check("Inverse");
}

TEST(MathOps, SingularMatricesInvertToNan) {
    Mat4 repeated_column = quor::Identity();
    // Two equal columns make the determinant zero although no element is unusual. The `flat`
    // matrix below is singular in another way, by scaling y to zero.
    repeated_column.vec(1) = repeated_column.vec(0);
    const Mat4 flat = quor::Scale(Vec3(1.0, 0.0, 1.0));
    for (const Mat4& m : {Mat4(), repeated_column, flat}) {
        // The temporary matrix lives until the loop ends, because the loop's reference is bound to
        // its member array.
        for (float e : quor::Inverse(m).v) EXPECT_TRUE(std::isnan(e));
        // The affine inverse keeps its last row; everything else is NaN.
        const Mat4 affine = quor::InverseAffine(m);
        // In column order the element at row r of column c has index 4c + r. The indices 3, 7, 11
        // and 15, which form the bottom row, are therefore missing from this list.
        for (u32 k : {0u, 1u, 2u, 4u, 5u, 6u, 8u, 9u, 10u, 12u, 13u, 14u}) EXPECT_TRUE(std::isnan(affine.v[k])) << k;
        EXPECT_EQ((std::array<float, 4>{affine.v[3], affine.v[7], affine.v[11], affine.v[15]}),
                  (std::array<float, 4>{0, 0, 0, 1}));
    }
}

// A rigid transform: a random rotation, then a random translation.
Mat4 RandomRigid(std::mt19937& rng) {
    // The matrix on the right acts first on a column vector. The axis is passed without
    // normalizing, which Rotate takes care of.
    return quor::Translate(UniformVector<3>(rng, 10.0f)) *
           quor::Rotate(UniformVector<3>(rng), std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng));
}

TEST(MathOps, FastInversesInvertTheirTransforms) {
    std::mt19937 rng(21);
    for (int n = 0; n < CASES; ++n) {
        const Mat4 rigid = RandomRigid(rng);
        ASSERT_LE(ResidualFromIdentity(quor::InverseRigid(rigid), rigid), 1e-5) << "rigid " << n;
        // The general inverse takes another path to the same matrix, so the two agree closely but
        // not bit for bit. The limit is wider than for the residual, as both results carry
        // rounding and the translation elements can be larger than 1.
        ASSERT_LE(MaxDifference(Floats(quor::InverseRigid(rigid)), Floats(quor::Inverse(rigid))), 1e-4) << n;

        // Each factor is at least 0.5, so no axis is flattened and the matrix stays invertible.
        const Vec3 scale = Vec3(0.5) + quor::Abs(UniformVector<3>(rng, 2.0f));
        // Scaling on the right stretches the columns of the rotation. The result is affine but no
        // longer rigid, so transposing its rotation part would not invert it.
        const Mat4 affine = rigid * quor::Scale(scale);
        // A long translation beside small scales raises the condition number even though the
        // rotation is harmless, hence the filter on this part alone. The rigid checks above have
        // already run for this case.
        if (ConditionNumber(affine) >= 1000.0) continue;
        ASSERT_LE(ResidualFromIdentity(quor::InverseAffine(affine), affine), 1e-5) << "affine " << n;
        const Mat4 a = quor::InverseAffine(affine);
        EXPECT_EQ((std::array<float, 4>{a.v[3], a.v[7], a.v[11], a.v[15]}), (std::array<float, 4>{0, 0, 0, 1}));
    }
}

TEST(MathOps, RotationsKeepLengths) {
    std::mt19937 rng(22);
    std::uniform_real_distribution<float> angle(-6.3f, 6.3f);
    for (int n = 0; n < CASES; ++n) {
        const Vec3 axis = UniformVector<3>(rng), v = UniformVector<3>(rng, 10.0f);
        const float a = angle(rng);
        // The length before the rotation is taken in double, so that the reference adds hardly any
        // error of its own.
        const double length = quor::Length(quor::DVec3(v.x(), v.y(), v.z()));
        Vec3 by_matrix = v;
        // Transform works in place, so it gets a copy and v stays available for the quaternion.
        // The last argument 0.0 treats the vector as a direction, which no translation would move.
        quor::Transform(&by_matrix, quor::Rotate(axis, a), 0.0f);
        const Vec3 by_quat = quor::QuatFromAxisAngle(axis, a) * v;
        // The tolerance is absolute for lengths below 1 and grows with the length above that. The
        // longest vector here is about 17.3, which gives about 1.7e-4.
        ASSERT_NEAR(quor::Length(by_matrix), length, 1e-5 * std::max(length, 1.0)) << n;
        ASSERT_NEAR(quor::Length(by_quat), length, 1e-5 * std::max(length, 1.0)) << n;
        // Both describe the same rotation.
        ASSERT_LE(MaxDifference(Floats(by_matrix), Floats(by_quat)), 1e-5 * std::max(length, 1.0)) << n;
    }
}

TEST(MathOps, RotateTurnsCounterClockwiseAboutItsAxis) {
    // The arc cosine of zero is pi/2, a quarter turn.
    const float quarter = std::acos(0.0f);
    Vec3 x(1.0, 0.0, 0.0);
    // The axis has length 2, so this fails if Rotate uses it without normalizing. Turning x by a
    // quarter about +z must give +y; a clockwise turn would give -y.
    quor::Transform(&x, quor::Rotate(Vec3(0.0, 0.0, 2.0), quarter), 1.0f);
    // The limit can't be zero: the float nearest to pi/2 is slightly off, and its cosine is about
    // -4.4e-8.
    EXPECT_LE(MaxDifference(Floats(x), {0, 1, 0}), 1e-7);
    const Vec3 y = quor::QuatFromAxisAngle(Vec3(0.0, 0.0, 1.0), quarter) * Vec3(1.0, 0.0, 0.0);
    EXPECT_LE(MaxDifference(Floats(y), {0, 1, 0}), 1e-7);
}

TEST(MathOps, SlerpGivesItsEndsAndStaysUnit) {
    std::mt19937 rng(23);
    for (int n = 0; n < CASES; ++n) {
        const Quat a = UnitQuat(rng), b = UnitQuat(rng);
        // A quaternion and its negative describe the same rotation. With a negative dot product
        // the short way leads to -b, and that is the end that Slerp must reach.
        const Quat nearer = quor::Dot(a, b) < 0 ? -b : b;
        // Both ends are compared exactly, so at a weight of 0 or 1 the formula may not leave even
        // one rounding error behind.
        ASSERT_EQ(Floats(quor::Slerp(a, b, 0.0f)), Floats(a)) << n;
        ASSERT_EQ(Floats(quor::Slerp(a, b, 1.0f)), Floats(nearer)) << n;
        for (float t : {0.1f, 0.25f, 0.5f, 0.75f, 0.9f}) {
            // 4e-7 is a little over three ULPs at 1.0. Nlerp is held to the same limit, since it
            // too must return a unit quaternion, though it moves at another speed between the
            // ends.
            ASSERT_NEAR(quor::Length(quor::Slerp(a, b, t)), 1.0f, 4e-7f) << n << " at " << t;
            ASSERT_NEAR(quor::Length(quor::Nlerp(a, b, t)), 1.0f, 4e-7f) << n << " at " << t;
        }
    }
}

TEST(MathOps, SlerpIsStableForNearlyEqualQuaternions) {
    std::mt19937 rng(24);
    for (int n = 0; n < 1000; ++n) {
        const Quat a = UnitQuat(rng);
        // The angle cycles through ten steps from 0 to 9e-4, so a tenth of the pairs are equal up
        // to rounding. At 9e-4 the half angle is 4.5e-4, whose cosine is about 1 - 1e-7, less than
        // two float steps below 1. An angle recovered from that cosine would be mostly rounding.
        const Quat nudge = quor::QuatFromAxisAngle(UniformVector<3>(rng), 1e-4f * static_cast<float>(n % 10));
        const Quat b = nudge * a;
        for (float t : {0.0f, 0.3f, 0.5f, 1.0f}) {
            const Quat s = quor::Slerp(a, b, t);
            // Dividing by the sine of a zero angle would give NaN or infinity, so this is checked
            // before the length.
            for (float c : s.v) ASSERT_TRUE(std::isfinite(c));
            ASSERT_NEAR(quor::Length(s), 1.0f, 4e-7f);
            // The double-precision result can still resolve these tiny angles, so it serves as the
            // reference.
            const std::vector<double> ref = Doubles(glm::slerp(ToDouble(a), ToDouble(b), double{t}));
            for (u32 i = 0; i < 4; ++i) ASSERT_NEAR(s.v[i], ref[i], 4e-7) << n;
        }
    }
    const Quat q = UnitQuat(rng);
    // For two identical inputs the result must be the normalized input exactly, with no trace of
    // the interpolation.
    EXPECT_EQ(Floats(quor::Slerp(q, q, 0.5f)), Floats(quor::Normalize(q)));
}

TEST(MathOps, QuaternionsAndMatricesRoundTrip) {
    std::mt19937 rng(25);
    for (int n = 0; n < CASES; ++n) {
        Quat q = UnitQuat(rng);
        // Both signs give the same rotation matrix, so the sign is lost on the way. Choosing w >=
        // 0 fixes one of the two as the starting point.
        if (q.w() < 0) q = -q;
        const Quat back = quor::QuatFromMat4(quor::QuatToMat4(q));
        // The sign of the result is aligned with q again, because with w close to zero the
        // conversion back may still choose the other one.
        const Quat nearer = quor::Dot(q, back) < 0 ? -back : back;
        ASSERT_LE(MaxDifference(Floats(nearer), Floats(q)), 1e-6) << n;
        // The matrix rotates as the quaternion does.
        const Vec3 v = UniformVector<3>(rng);
        Vec3 by_matrix = v;
        // The matrix has no translation, so the last argument has no influence on the result here.
        quor::Transform(&by_matrix, quor::QuatToMat4(q), 1.0f);
        ASSERT_LE(MaxDifference(Floats(by_matrix), Floats(q * v)), 1e-6) << n;
    }
    const Quat identity = quor::QuatIdentity();
    // These comparisons with the identity are exact, since its products involve just zeros and
    // ones, which floats represent without rounding.
    EXPECT_EQ(Floats(quor::QuatToMat4(identity)), Floats(quor::Identity()));
    EXPECT_EQ(Floats(identity * identity), Floats(identity));
    std::mt19937 rng2(26);
    const Quat q = UnitQuat(rng2);
    // The product with the inverse is compared with a tolerance, because a unit quaternion is unit
    // just up to rounding.
    EXPECT_LE(MaxDifference(Floats(q * quor::Inverse(q)), Floats(identity)), 1e-6);
}

TEST(MathOps, LookAtMapsTheEyeToTheOriginAndTheTargetOntoTheViewAxis) {
    std::mt19937 rng(27);
    for (int n = 0; n < CASES; ++n) {
        const Vec3 eye = UniformVector<3>(rng, 10.0f), target = UniformVector<3>(rng, 10.0f);
        const Mat4 view = quor::LookAt(eye, target, Vec3(0.0, 1.0, 0.0));
        Vec3 e = eye;
        quor::Transform(&e, view, 1.0f);
        // The limit is 1e-4, scaled for eye coordinates of up to 10: the view's translation must
        // cancel the rotated eye, and the rounding left over grows with those coordinates.
        ASSERT_LE(quor::Length(e), 1e-5f * 10.0f) << n;
        Vec3 t = target;
        quor::Transform(&t, view, 1.0f);
        const float distance = quor::Distance(eye, target);
        // The camera looks along -z, so a target 5 units away must land at (0, 0, -5).
        ASSERT_LE(MaxDifference(Floats(t), {0.0f, 0.0f, -distance}), 1e-4) << n;
        // Up stays up: a point above the eye has a positive y in view space.
        Vec3 above = eye + Vec3(0.0, 1.0, 0.0);
        quor::Transform(&above, view, 1.0f);
        // The value is the y component of the view's own up axis, which sinks toward 0 as the
        // camera looks more steeply up or down. Hence zero is accepted.
        ASSERT_GE(above.y(), 0.0f) << n;
    }
}

TEST(MathOps, ProjectionsMapNearAndFarToTheEndsOfTheirDepthRange) {
    struct Case {
        const char* name;
        Mat4 m;
        // `low` is the depth expected at the near plane, -1 for the NO functions and 0 for the ZO
        // ones. The far plane maps to 1 in both.
        float near, far, low;
    };
    const Case cases[] = {
        {"PerspectiveNO", quor::PerspectiveNO(1.0f, 1.5f, 0.1f, 100.0f), 0.1f, 100.0f, -1.0f},
        {"PerspectiveZO", quor::PerspectiveZO(1.0f, 1.5f, 0.1f, 100.0f), 0.1f, 100.0f, 0.0f},
        {"PerspectiveNO wide", quor::PerspectiveNO(2.5f, 0.5f, 2.0f, 3.0f), 2.0f, 3.0f, -1.0f},
        {"OrthographicNO", quor::OrthographicNO(-2.0f, 3.0f, -1.0f, 4.0f, 0.5f, 20.0f), 0.5f, 20.0f, -1.0f},
        {"OrthographicZO", quor::OrthographicZO(-2.0f, 3.0f, -1.0f, 4.0f, 0.5f, 20.0f), 0.5f, 20.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // View space looks along -z, so the planes lie at negative z although near and far are
        // passed as positive distances.
        const Vec4 near_point = c.m * Vec4(0.0f, 0.0f, -c.near, 1.0f);
        const Vec4 far_point = c.m * Vec4(0.0f, 0.0f, -c.far, 1.0f);
        // Depth is compared after dividing by w. For a perspective matrix w is the distance in
        // front of the camera; for an orthographic one it is 1, and the same line serves both.
        EXPECT_NEAR(near_point.z() / near_point.w(), c.low, 1e-6) << c.name;
        EXPECT_NEAR(far_point.z() / far_point.w(), 1.0f, 1e-6) << c.name;
    }
    // The field of view: the top edge of the near plane lands on y = 1.
    const float fovy = 1.0f;
    // At distance 1 the top edge is at y = tan(0.5), about 0.546. The projection multiplies it by
    // 1 / tan(0.5), and w is 1, so y becomes 1. The aspect of 2 affects x alone.
    const Vec4 top = quor::PerspectiveZO(fovy, 2.0f, 1.0f, 10.0f) * Vec4(0.0f, std::tan(fovy / 2), -1.0f, 1.0f);
    EXPECT_NEAR(top.y() / top.w(), 1.0f, 1e-6);
}

TEST(MathOps, DegenerateCamerasRaise) {
    const Vec3 eye(1.0, 2.0, 3.0);
    // The LookAt rows cover the three ways in which no view basis exists: the eye is at the
    // target, the up vector is parallel to the view direction, or the up vector is zero. The range
    // rows each give a zero extent or a zero aspect.
    const struct {
        std::function<void()> call;
        std::string_view msg;
    } cases[] = {
        {[] { quor::PerspectiveNO(1.0f, 0.0f, 0.1f, 10.0f); }, quor::PERSPECTIVE_RANGE_MSG},
        {[] { quor::PerspectiveZO(1.0f, 1.0f, 5.0f, 5.0f); }, quor::PERSPECTIVE_RANGE_MSG},
        // Fields of view whose half-angle tangent is zero or not finite.
        {[] { quor::PerspectiveNO(0.0f, 1.5f, 0.1f, 10.0f); }, quor::PERSPECTIVE_FOV_MSG},
        {[] { quor::PerspectiveZO(-0.0f, 1.5f, 0.1f, 10.0f); }, quor::PERSPECTIVE_FOV_MSG},
        {[] { quor::PerspectiveNO(std::nanf(""), 1.5f, 0.1f, 10.0f); }, quor::PERSPECTIVE_FOV_MSG},
        {[] { quor::PerspectiveZO(INFINITY, 1.5f, 0.1f, 10.0f); }, quor::PERSPECTIVE_FOV_MSG},
        {[] { quor::PerspectiveNO(0.0, 1.5, 0.1, 10.0); }, quor::PERSPECTIVE_FOV_MSG},
        {[] { quor::PerspectiveZO(1e-320, 1.5, 0.1, 10.0); }, quor::PERSPECTIVE_FOV_MSG},
        {[] { quor::OrthographicNO(1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f); }, quor::ORTHOGRAPHIC_RANGE_MSG},
        {[] { quor::OrthographicZO(0.0f, 1.0f, 0.0f, 1.0f, 2.0f, 2.0f); }, quor::ORTHOGRAPHIC_RANGE_MSG},
        {[&] { quor::LookAt(eye, eye, Vec3(0.0, 1.0, 0.0)); }, quor::LOOK_AT_MSG},
        {[&] { quor::LookAt(eye, eye + Vec3(0.0, 2.0, 0.0), Vec3(0.0, 1.0, 0.0)); }, quor::LOOK_AT_MSG},
        {[&] { quor::LookAt(eye, Vec3(0.0), Vec3(0.0)); }, quor::LOOK_AT_MSG},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached just when the call returns normally, so a function that quietly gave back a
            // matrix would fail here.
            ADD_FAILURE() << "no failure for " << c.msg;
        } catch (const quor::AssertError& e) {
            // The message is compared as well, so a call rejected for another reason than the
            // expected one doesn't pass.
            EXPECT_EQ(e.msg, c.msg);
        }
    }
}

// ---------------------------------------------------------------------------
// Batch transform

TEST(MathOps, BatchTransformIsTheSinglePointTransform) {
    std::mt19937 rng(28);
    // The counts include zero and values on both sides of multiples of four. 13 is three groups of
    // four and one left over, so an implementation working in groups must treat its remainder like
    // the rest.
    for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{8}, size_t{13}, size_t{1000}}) {
        // 1 is used for points and 0 for directions. -2.5 is neither, so it shows that the value
        // is really multiplied in and not just tested for zero.
        for (float last : {1.0f, 0.0f, -2.5f}) {
            Mat4 m;
            // All 16 elements are random, so the matrix has no structure that the batch code could
            // rely on, such as an affine bottom row.
            for (float& e : m.v) e = RandomFloat(rng);
            std::vector<Vec3> points(count);
            for (Vec3& p : points) p = RandomVector<3>(rng);
            // The copy must be made before the batch call, which overwrites its points in place.
            std::vector<Vec3> expected = points;
            for (Vec3& p : expected) quor::Transform(&p, m, last);
            quor::Transform(std::span<Vec3>(points), m, last);
            for (size_t i = 0; i < count; ++i) {
                // The batch may not differ even in the last bit, so callers can split their points
                // in any way and get the same results.
                ASSERT_EQ(Bits(Floats(points[i])), Bits(Floats(expected[i]))) << count << " points, point " << i;
            }
        }
    }
}

TEST(MathOps, BatchTransformLeavesNeighboursAlone) {
    std::vector<Vec3> storage(9, Vec3(-7.0));
    const Mat4 m = quor::Translate(Vec3(1.0, 2.0, 3.0));
    // The span covers storage[1] to storage[6]. Each becomes -7 + (1, 2, 3), which is (-6, -5,
    // -4), while a write running past the last point would show up in storage[7].
    quor::Transform(std::span<Vec3>(storage).subspan(1, 6), m, 1.0f);
    EXPECT_EQ(Floats(storage[0]), Floats(Vec3(-7.0)));
    for (size_t i = 1; i < 7; ++i) EXPECT_EQ(Floats(storage[i]), Floats(Vec3(-6.0, -5.0, -4.0))) << i;
    EXPECT_EQ(Floats(storage[7]), Floats(Vec3(-7.0)));
    EXPECT_EQ(Floats(storage[8]), Floats(Vec3(-7.0)));
}

}  // namespace
