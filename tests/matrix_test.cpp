// Matrices, quaternions and transforms, with GLM as the reference product.
//
// This file is compiled with -ffp-contract=fast: the functions below built for
// FMA fuse a·b + c, which shows that the library's product keeps its rounding
// whatever the including program allows. The references are either exact or
// round each step through double, so contraction cannot change them either.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "quor/math.h"
#include "random_float.h"

namespace {

using quor::Matrix;
using quor::Quat;
using quor::u32;
using quor::Vector;
using Mat4 = Matrix<float, 4>;
using Vec3 = Vector<float, 3>;
using Vec4 = Vector<float, 4>;

// GLM stores columns: GLM column i is quor's vec(i), elements 4·i to 4·i + 3.
glm::mat4 ToGlm(const Mat4& m) { return glm::make_mat4(m.v); }
glm::vec4 ToGlm(const Vec4& x) { return glm::make_vec4(x.v); }

// The bit patterns of the components, for comparisons that tell -0.0 from 0.0.
template <u32 N>
std::array<u32, N> Bits(const Vector<float, N>& x) {
    std::array<u32, N> out;
    for (u32 i = 0; i < N; ++i) out[i] = std::bit_cast<u32>(x.v[i]);
    return out;
}
std::array<u32, 4> Bits(const glm::vec4& x) { return Bits(Vec4(x.x, x.y, x.z, x.w)); }

template <typename T, u32 N>
std::array<T, N> Components(const Vector<T, N>& x) {
    std::array<T, N> out;
    for (u32 i = 0; i < N; ++i) out[i] = x.v[i];
    return out;
}

// The components a view refers to, read through it.
template <typename T, u32 N>
std::array<T, N> Components(quor::VectorRef<T, N> x) {
    return Components(Vector<T, N>(x));
}

Vec4 Product(const Mat4& m, const Vec4& x) {
    Vec4 dst;
    quor::Mat4MulVec4(m, x, &dst);
    return dst;
}

// Element k holds first + k·step.
Mat4 Counting(float first, float step) {
    Mat4 m;
    for (u32 k = 0; k < 16; ++k) m.v[k] = first + static_cast<float>(k) * step;
    return m;
}

// vec(i) broadcast to i + 1: the matrix 1,1,1,1, 2,2,2,2, 3,3,3,3, 4,4,4,4.
constexpr Mat4 GROUPS(1.0, 1.0, 1.0, 1.0, 2.0, 2.0, 2.0, 2.0, 3.0, 3.0, 3.0, 3.0, 4.0, 4.0, 4.0, 4.0);

Mat4 RandomMat4(std::mt19937& rng) {
    Mat4 m;
    for (float& e : m.v) e = RandomFloat(rng);
    return m;
}

Vec4 RandomVec4(std::mt19937& rng) {
    return Vec4(RandomFloat(rng), RandomFloat(rng), RandomFloat(rng), RandomFloat(rng));
}

// The float product and sum, formed exactly in double and rounded once; no
// multiply-add can be formed across the conversions.
// Out of line, so that a compiler that folds the conversions away (which is
// exact) still cannot fuse a product with the sum it feeds (aarch64 always has
// FMA, and this file contracts).
[[gnu::noinline]] float RoundedProduct(float a, float b) { return static_cast<float>(double{a} * double{b}); }
[[gnu::noinline]] float RoundedSum(float a, float b) { return static_cast<float>(double{a} + double{b}); }

// dst[j] = ((m[j]·x[0] + m[4+j]·x[1]) + m[8+j]·x[2]) + m[12+j]·x[3], step by step.
Vec4 FixedOrderProduct(const Mat4& m, const Vec4& x) {
    Vec4 dst;
    for (u32 j = 0; j < 4; ++j) {
        float sum = RoundedProduct(m.v[j], x.v[0]);
        for (u32 i = 1; i < 4; ++i) sum = RoundedSum(sum, RoundedProduct(m.v[4 * i + j], x.v[i]));
        dst.v[j] = sum;
    }
    return dst;
}

// ---------------------------------------------------------------------------
// Matrix records

TEST(Matrix, StartsAtZeroAndSpansFourElementsPerRow) {
    static_assert(sizeof(Matrix<float, 2>) == 8 * sizeof(float));
    static_assert(sizeof(Matrix<double, 3>) == 12 * sizeof(double));
    static_assert(sizeof(Mat4) == 16 * sizeof(float));
    static_assert(std::is_trivially_copyable_v<Mat4> && std::is_standard_layout_v<Mat4>);
    for (float e : Matrix<float, 2>().v) EXPECT_EQ(e, 0.0f);
    for (double e : Matrix<double, 3>().v) EXPECT_EQ(e, 0.0);
    for (float e : Mat4().v) EXPECT_EQ(e, 0.0f);
}

TEST(Matrix, ConstructsFromValuesInStorageOrder) {
    const Matrix<float, 2> mat(1.0, 0.0, 0.0, 1.0);
    EXPECT_EQ(std::to_array(mat.v), (std::array<float, 8>{1, 0, 0, 1, 0, 0, 0, 0}));

    const Matrix<double, 3> mat3(1, 2, 3, 4, 5, 6, 7, 8, 9.5f);
    EXPECT_EQ(std::to_array(mat3.v), (std::array<double, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9.5, 0, 0, 0}));

    const Mat4 mat4(0.1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1e-50);
    EXPECT_EQ(mat4.v[0], 0.1f);
    for (u32 k = 1; k < 15; ++k) EXPECT_EQ(mat4.v[k], static_cast<float>(k));
    EXPECT_EQ(mat4.v[15], 0.0f);
}

TEST(Matrix, ConstructsFromAnArrayUnchanged) {
    float floats[16];
    for (float& f : floats) f = 22.0f;
    const Mat4 all_22(floats);
    for (u32 k = 0; k < 16; ++k) EXPECT_EQ(all_22.v[k], floats[k]);

    const u32 patterns[4] = {0x80000000u, 0x00000001u, 0x7FC01234u, 0xFF800000u};
    for (u32 k = 0; k < 16; ++k) floats[k] = std::bit_cast<float>(patterns[k % 4]);
    const Mat4 special(floats);
    for (u32 k = 0; k < 16; ++k) EXPECT_EQ(std::bit_cast<u32>(special.v[k]), patterns[k % 4]);

    const double doubles[4] = {1.0, 2.0, 3.0, 4.0};
    EXPECT_EQ(std::to_array(Matrix<double, 2>(doubles).v), (std::array<double, 8>{1, 2, 3, 4}));
}

TEST(Matrix, ViewsShareTheStorage) {
    Mat4 m = Counting(0.0f, 1.0f);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(Components(m.vec(i)), (std::array<float, 4>{m.v[4 * i], m.v[4 * i + 1], m.v[4 * i + 2],
                                                             m.v[4 * i + 3]}));
        for (u32 j = 0; j < 4; ++j) EXPECT_EQ(&m.rows(i)[j], &m.v[4 * i + j]);
    }
    m.rows(2)[1] = 99.0f;
    EXPECT_EQ(m.v[9], 99.0f);
    EXPECT_EQ(m.vec(2).y(), 99.0f);
    const Mat4& read_only = m;
    EXPECT_EQ(read_only.rows(2)[1], 99.0f);

    // Below four dimensions the groups are N long, the rows still four.
    Matrix<float, 2> m2(1.0, 2.0, 3.0, 4.0);
    EXPECT_EQ(Components(m2.vec(1)), (std::array<float, 2>{3.0f, 4.0f}));
    EXPECT_EQ(&m2.rows(1)[0], &m2.v[4]);
    m2.rows(1)[3] = 5.0f;
    EXPECT_EQ(m2.v[7], 5.0f);
    const Matrix<double, 3> m3(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(Components(m3.vec(2)), (std::array<double, 3>{7, 8, 9}));
    const std::span<const double, 4> row = m3.rows(2);
    EXPECT_EQ(std::vector<double>(row.begin(), row.end()), (std::vector<double>{9, 0, 0, 0}));
}

TEST(Matrix, ElementGroupsWriteThrough) {
    Mat4 m = Counting(0.0f, 1.0f);
    m.vec(1).x() = 99.0f;
    EXPECT_EQ(m.v[4], 99.0f);
    m.vec(3) = Vec4(-1.0, -2.0, -3.0, -4.0);
    EXPECT_EQ(std::to_array(m.v), (std::array<float, 16>{0, 1, 2, 3, 99, 5, 6, 7, 8, 9, 10, 11, -1, -2, -3, -4}));
    m.vec(0) = m.vec(2);  // a view assigned to a view copies the components
    EXPECT_EQ(Components(m.vec(0)), (std::array<float, 4>{8, 9, 10, 11}));
    m.vec(2).w() += 0.5f;
    EXPECT_EQ(m.v[11], 11.5f);
    EXPECT_EQ(m.vec(0).xyz() == Vec3(8.0, 9.0, 10.0), true);

    // Read as a value, a view is a copy that later writes do not change.
    const Vec4 copy = m.vec(1);
    m.vec(1).y() = 7.0f;
    EXPECT_EQ(copy.y(), 5.0f);

    Matrix<double, 3> m3(1, 2, 3, 4, 5, 6, 7, 8, 9);
    m3.vec(2).z() = 90.0;
    EXPECT_EQ(m3.v[8], 90.0);
    Matrix<float, 2> m2;
    m2.vec(1) = Vector<float, 2>(3.0, 4.0);
    EXPECT_EQ(std::to_array(m2.v), (std::array<float, 8>{0, 0, 3, 4, 0, 0, 0, 0}));

    // A const matrix hands out copies, which cannot be written through.
    static_assert(std::is_same_v<decltype(static_cast<const Mat4&>(m).vec(0)), Vec4>);
    static_assert(std::is_same_v<decltype(m.vec(0)), quor::VectorRef<float, 4>>);
}

// ---------------------------------------------------------------------------
// The product

TEST(Mat4MulVec4, WorkedExamples) {
    const Mat4 counting = Counting(1.0f, 1.0f);
    const Vec4 x(1.0, 2.0, 3.0, 4.0);
    EXPECT_EQ(Components(Product(counting, x)), (std::array<float, 4>{90, 100, 110, 120}));
    EXPECT_EQ(Bits(Product(counting, x)), Bits(ToGlm(counting) * ToGlm(x)));

    const Vec4 y(1.0, 2.0, 3.0, 1.0);
    EXPECT_EQ(Components(Product(GROUPS, y)), (std::array<float, 4>{18, 18, 18, 18}));
    EXPECT_EQ(Bits(Product(GROUPS, y)), Bits(ToGlm(GROUPS) * ToGlm(y)));
}

TEST(Mat4MulVec4, IsNotTheRowByRowProduct) {
    // GLM's row vector × matrix is the row-by-row reading of the same storage.
    const Vec4 y(1.0, 2.0, 3.0, 1.0);
    EXPECT_EQ(Bits(ToGlm(y) * ToGlm(GROUPS)), Bits(Vec4(7.0, 14.0, 21.0, 28.0)));
    EXPECT_FALSE(Product(GROUPS, y) == Vec4(7.0, 14.0, 21.0, 28.0));
}

TEST(Mat4MulVec4, UnitVectorsPickTheElementGroups) {
    std::mt19937 rng(1);
    const Mat4 m = RandomMat4(rng);
    EXPECT_EQ(Bits(Product(m, Vec4(0.0, 0.0, 0.0, 1.0))),
              Bits(Vec4(m.v[12], m.v[13], m.v[14], m.v[15])));
    for (u32 i = 0; i < 4; ++i) {
        Vec4 unit;
        unit.v[i] = 1.0f;
        EXPECT_EQ(Bits(Product(m, unit)), Bits(m.vec(i))) << "unit " << i;
    }
}

TEST(Mat4MulVec4, ZeroAndIdentityMatrices) {
    Mat4 identity;
    for (u32 i = 0; i < 4; ++i) identity.v[5 * i] = 1.0f;
    std::mt19937 rng(2);
    for (int n = 0; n < 1000; ++n) {
        const Vec4 x = RandomVec4(rng);
        ASSERT_EQ(Components(Product(Mat4(), x)), Components(Vec4()));
        ASSERT_EQ(Bits(Product(identity, x)), Bits(x));
    }
}

TEST(Mat4MulVec4, MatchesGlmBitForBitOnExactRandomValues) {
    // Integers up to 1000 scaled by one power of two per operand: every product
    // and sum is exact, so any summation order gives GLM's bits, signed zeros included.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> integer(-1000, 1000);
    std::uniform_int_distribution<int> exponent(-20, 20);
    for (int n = 0; n < 100000; ++n) {
        const int m_exp = exponent(rng);
        const int x_exp = exponent(rng);
        Mat4 m;
        for (float& e : m.v) e = std::ldexp(static_cast<float>(integer(rng)), m_exp);
        Vec4 x;
        for (float& e : x.v) e = std::ldexp(static_cast<float>(integer(rng)), x_exp);
        ASSERT_EQ(Bits(Product(m, x)), Bits(ToGlm(m) * ToGlm(x)));
    }
}

TEST(Mat4MulVec4, RoundsEveryStepInTheFixedOrder) {
    std::mt19937 rng(4);
    for (int n = 0; n < 100000; ++n) {
        const Mat4 m = RandomMat4(rng);
        const Vec4 x = RandomVec4(rng);
        ASSERT_EQ(Bits(Product(m, x)), Bits(FixedOrderProduct(m, x)));
    }
}

TEST(Mat4MulVec4, SumsLeftToRightWhereGlmSumsInPairs) {
    // Lane 0 sums 1 + 0 + 2^-24 + 2^-24: from the left each 2^-24 is a tie that
    // rounds back to 1; in pairs (1 + 0) + (2^-24 + 2^-24) reaches 1 + 2^-23.
    Mat4 m;
    m.v[0] = 1.0f;
    m.v[8] = 0x1p-24f;
    m.v[12] = 0x1p-24f;
    const Vec4 ones(1.0);
    EXPECT_EQ(Product(m, ones).x(), 1.0f);
    EXPECT_EQ((ToGlm(m) * ToGlm(ones)).x, 1.0f + 0x1p-23f);
}

TEST(Mat4MulVec4, PropagatesNanAndInfinity) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    Mat4 m = Counting(1.0f, 1.0f);
    m.v[0] = INF;
    m.v[5] = INF;
    const Vec4 r = Product(m, Vec4(0.0, 1.0, 1.0, 1.0));
    EXPECT_TRUE(std::isnan(r.x()));  // inf × 0
    EXPECT_EQ(r.y(), INF);
    EXPECT_EQ(r.z(), 33.0f);
    EXPECT_EQ(r.w(), 36.0f);
    const Vec4 t = Product(m, Vec4(1.0f, 1.0f, std::nanf(""), 1.0f));
    for (float e : t.v) EXPECT_TRUE(std::isnan(e));
}

TEST(Mat4MulVec4, OutputMayBeTheInput) {
    std::mt19937 rng(5);
    const Mat4 m = RandomMat4(rng);
    const Vec4 x = RandomVec4(rng);
    Vec4 in_place = x;
    quor::Mat4MulVec4(m, in_place, &in_place);
    EXPECT_EQ(Bits(in_place), Bits(Product(m, x)));
}

TEST(Mat4MulVec4, OperatorFormGivesTheSameProduct) {
    std::mt19937 rng(6);
    for (int n = 0; n < 1000; ++n) {
        const Mat4 m = RandomMat4(rng);
        const Vec4 x = RandomVec4(rng);
        ASSERT_EQ(Bits(m * x), Bits(Product(m, x)));
    }
}

// Built for FMA: with this file's -ffp-contract=fast, a·b + c is one fused
// operation (every aarch64 processor has it; x86-64 needs the target).
#if defined(__x86_64__)
#define BUILT_FOR_FMA __attribute__((target("fma"), noinline))
bool ProcessorHasFma() { return __builtin_cpu_supports("fma"); }
#else
#define BUILT_FOR_FMA __attribute__((noinline))
bool ProcessorHasFma() { return true; }
#endif

BUILT_FOR_FMA float MulAddWhereFusionIsAllowed(float a, float b, float c) {
    return a * b + c;
}

BUILT_FOR_FMA Vec4 ProductWhereFusionIsAllowed(const Mat4& m, const Vec4& x) {
    Vec4 dst;
    quor::Mat4MulVec4(m, x, &dst);
    return dst;
}

// `f`, unknown to the compiler: keeps it from folding the arithmetic at compile time.
float Opaque(float f) {
    volatile float hidden = f;
    return hidden;
}

TEST(Mat4MulVec4, KeepsItsRoundingInCodeBuiltToFuse) {
    if (!ProcessorHasFma()) GTEST_SKIP() << "the processor has no fused multiply-add";
    // a·a = 1 + 2^-11 + 2^-24 exactly; rounded to float (a tie, to even) it is b.
    const float a = Opaque(1.0f + 0x1p-12f);
    const float b = Opaque(1.0f + 0x1p-11f);
    ASSERT_EQ(a * a, b);
    ASSERT_EQ(MulAddWhereFusionIsAllowed(a, a, -b), 0x1p-24f)
        << "plain code here must fuse for this test to mean anything";

    // Each lane cancels a rounded a·a against -b: the first product (lane 0),
    // the third (lane 1) or the fourth (lane 2). Fused, a lane would give 2^-24.
    Mat4 m;
    m.v[0] = a;
    m.v[4] = -b;
    m.v[5] = -b;
    m.v[9] = a;
    m.v[6] = -b;
    m.v[14] = a;
    const Vec4 x(a, 1.0f, a, a);
    EXPECT_EQ(Bits(ProductWhereFusionIsAllowed(m, x)), Bits(Vec4()));

    std::mt19937 rng(7);
    for (int n = 0; n < 10000; ++n) {
        const Mat4 r = RandomMat4(rng);
        const Vec4 y = RandomVec4(rng);
        ASSERT_EQ(Bits(ProductWhereFusionIsAllowed(r, y)), Bits(FixedOrderProduct(r, y)));
    }
}

BUILT_FOR_FMA Vec3 CrossWhereFusionIsAllowed(const Vec3& a, const Vec3& b) { return quor::Cross(a, b); }

BUILT_FOR_FMA float DotWhereFusionIsAllowed(const Vec3& a, const Vec3& b) { return quor::Dot(a, b); }

// Header arithmetic beyond the matrix product keeps its rounding too: with
// contraction, y·z' - y'·z would be fused and round once (0x433d7976 for this x).
TEST(Cross, KeepsItsRoundingInCodeBuiltToFuse) {
    if (!ProcessorHasFma()) GTEST_SKIP() << "the processor has no fused multiply-add";
    const Vec3 a(Opaque(10.5112867f), Opaque(0.0613597743f), Opaque(-70.9427414f));
    const Vec3 b(Opaque(0.0229139552f), Opaque(2.67078447f), Opaque(0.0275345314f));
    EXPECT_EQ(std::bit_cast<u32>(CrossWhereFusionIsAllowed(a, b).x()), 0x433d7977u);
    std::mt19937 rng(8);
    for (int n = 0; n < 10000; ++n) {
        const Vec4 x = RandomVec4(rng), y = RandomVec4(rng);
        const Vec3 p(x.x(), x.y(), x.z()), q(y.x(), y.y(), y.z());
        const float cx = RoundedSum(RoundedProduct(p.y(), q.z()), -RoundedProduct(q.y(), p.z()));
        ASSERT_EQ(std::bit_cast<u32>(CrossWhereFusionIsAllowed(p, q).x()), std::bit_cast<u32>(cx)) << n;
        const float dot = RoundedSum(RoundedSum(RoundedProduct(p.x(), q.x()), RoundedProduct(p.y(), q.y())),
                                     RoundedProduct(p.z(), q.z()));
        ASSERT_EQ(std::bit_cast<u32>(DotWhereFusionIsAllowed(p, q)), std::bit_cast<u32>(dot)) << n;
    }
}

// ---------------------------------------------------------------------------
// Transform

TEST(Transform, MultipliesThePointExtendedByLast) {
    Vec3 vec(1.0, 2.0, 3.0);
    quor::Transform(&vec, GROUPS, 1.0f);
    EXPECT_EQ(Components(vec), (std::array<float, 3>{18, 18, 18}));
    EXPECT_TRUE(vec == Vec3(18.0));

    Mat4 translation;
    for (u32 i = 0; i < 4; ++i) translation.v[5 * i] = 1.0f;
    translation.v[12] = 10.0f;
    translation.v[13] = 20.0f;
    translation.v[14] = 30.0f;
    Vec3 point(1.0, 2.0, 3.0);
    quor::Transform(&point, translation, 1.0f);
    EXPECT_EQ(Components(point), (std::array<float, 3>{11, 22, 33}));
    Vec3 direction(1.0, 2.0, 3.0);
    quor::Transform(&direction, translation, 0.0f);
    EXPECT_EQ(Components(direction), (std::array<float, 3>{1, 2, 3}));
}

TEST(Transform, DropsTheFourthComponentWithoutDividing) {
    Mat4 m;
    for (u32 i = 0; i < 4; ++i) m.v[5 * i] = 1.0f;
    m.v[15] = 4.0f;  // the product's w becomes 4 × last
    Vec3 vec(2.0, 4.0, 6.0);
    quor::Transform(&vec, m, 1.0f);
    EXPECT_EQ(Components(vec), (std::array<float, 3>{2, 4, 6}));
}

TEST(Transform, IsTheProductOfTheExtendedPoint) {
    std::mt19937 rng(8);
    for (int n = 0; n < 1000; ++n) {
        const Mat4 m = RandomMat4(rng);
        const Vec4 extended = RandomVec4(rng);
        Vec3 vec = extended.xyz();
        quor::Transform(&vec, m, extended.w());
        ASSERT_EQ(Bits(vec), Bits(FixedOrderProduct(m, extended).xyz()));
    }
}

// ---------------------------------------------------------------------------
// Quaternions

TEST(Quat, TakesWFirstAndStoresItLast) {
    static_assert(sizeof(Quat) == 4 * sizeof(float) && std::is_trivially_copyable_v<Quat>);
    Quat q(1.0, 2.0, 3.0, 4.0);
    EXPECT_EQ(q.x(), 2.0f);
    EXPECT_EQ(q.y(), 3.0f);
    EXPECT_EQ(q.z(), 4.0f);
    EXPECT_EQ(q.w(), 1.0f);
    EXPECT_EQ(std::to_array(q.v), (std::array<float, 4>{2, 3, 4, 1}));
    EXPECT_EQ(Components(q.vec()), (std::array<float, 4>{2, 3, 4, 1}));
    EXPECT_EQ(&q.x(), &q.v[0]);
    EXPECT_EQ(&q.w(), &q.v[3]);
    q.w() = 9.0f;
    EXPECT_EQ(q.v[3], 9.0f);
    EXPECT_EQ(std::to_array(Quat().v), (std::array<float, 4>{}));
}

TEST(Quat, VecWritesThrough) {
    Quat q(1.0, 2.0, 3.0, 4.0);
    q.vec().x() = 20.0f;
    EXPECT_EQ(q.x(), 20.0f);
    q.vec() = Vec4(5.0, 6.0, 7.0, 8.0);
    EXPECT_EQ(std::to_array(q.v), (std::array<float, 4>{5, 6, 7, 8}));
    EXPECT_EQ(q.w(), 8.0f);
    const Quat& read_only = q;
    static_assert(std::is_same_v<decltype(read_only.vec()), Vec4>);
    EXPECT_EQ(Components(read_only.vec()), (std::array<float, 4>{5, 6, 7, 8}));
}

}  // namespace
