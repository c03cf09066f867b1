/*
 * Checks the fixed-size vector type of quor/math.h and the operations built on it, down to the
 * bits where rounding or NaN is at stake. The typed tests run one set of checks over ten element
 * types; the tests after them cover what differs between types, such as float tolerance, integer
 * wrapping and very large or small lengths. Results pass through Components or Bits before they
 * are compared, because the vector's own == accepts small float differences and would hide errors.
 * The random tests recompute each component with plain scalar arithmetic and use fixed seeds, so a
 * failing run can be repeated. The last test also takes in matrices and quaternions, to check that
 * they produce the same NaN pattern.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "quor/math.h"
#include "random_float.h"
#include "selfcheck/suites.h"

namespace {

using quor::i16;
using quor::i32;
using quor::i64;
using quor::i8;
using quor::u16;
using quor::u32;
using quor::u64;
using quor::u8;
using quor::Vector;
using quor::Vec2;
using Vec3 = Vector<float, 3>;
using Vec4 = Vector<float, 4>;

// In the expectations below a NaN result needs std::isnan or a comparison of bits, since NaN is
// unequal to itself.
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();

// Copies the elements into a std::array so that EXPECT_EQ compares them exactly, one by one, and
// prints them on failure. Floats still follow ==, so -0.0 matches 0.0 and a NaN matches nothing.
template <typename T, u32 N>
std::array<T, N> Components(const Vector<T, N>& x) {
    std::array<T, N> out;
    for (u32 i = 0; i < N; ++i) out[i] = x.v[i];
    return out;
}

// The bit patterns of the components, for comparisons that tell -0.0 from 0.0.
template <u32 N>
std::array<u32, N> Bits(const Vector<float, N>& x) {
    std::array<u32, N> out;
    // Comparing patterns also lets a NaN match a NaN with the same bits, which the Min and Max
    // test relies on.
    for (u32 i = 0; i < N; ++i) out[i] = std::bit_cast<u32>(x.v[i]);
    return out;
}

// Runs the callable and expects the bounds check in Clamp to throw. An exception of another type
// is not caught here and fails the test through gtest.
template <typename F>
void ExpectClampFailure(F&& clamp_call) {
    try {
        clamp_call();
        // ADD_FAILURE records the failure without throwing, so this line cannot end up in the
        // handler below.
        ADD_FAILURE() << "no failure raised";
    } catch (const quor::AssertError& e) {
        EXPECT_STREQ(e.type, "quor::AssertError");
        EXPECT_EQ(e.msg, "Clamp assertion failed: min is higher than max");
        EXPECT_EQ(e.file, "quor/math.h");
    }
}

// ---------------------------------------------------------------------------
// Every element type

template <typename T>
class VectorOf : public testing::Test {};
using ElementTypes = testing::Types<float, double, i8, i16, i32, i64, u8, u16, u32, u64>;
// Each typed test is built once per listed type, so its literals and expected results have to fit
// both i8 (at most 127) and u8 (no negatives).
TYPED_TEST_SUITE(VectorOf, ElementTypes);

TYPED_TEST(VectorOf, IsAPlainValueThatStartsAtZero) {
    using T = TypeParam;
    static_assert(std::is_trivially_copyable_v<Vector<T, 4>>);
    static_assert(std::is_standard_layout_v<Vector<T, 4>>);
    // The alignment is that of one element, not of the whole vector, so a Vector<float, 4> may sit
    // at an address that is not a multiple of 16. FourFloatArithmeticNeedsNoAlignment tests
    // arithmetic at such addresses.
    static_assert(alignof(Vector<T, 4>) == alignof(T));
    EXPECT_EQ(Components(Vector<T, 2>()), (std::array<T, 2>{}));
    EXPECT_EQ(Components(Vector<T, 3>()), (std::array<T, 3>{}));
    EXPECT_EQ(Components(Vector<T, 4>()), (std::array<T, 4>{}));
}

TYPED_TEST(VectorOf, NamedComponentsAreTheArrayElements) {
    using T = TypeParam;
    Vector<T, 4> a(1, 2, 3, 4);
    // Addresses are compared rather than values: the accessors must return references into v, or
    // the writes through x() and w() below would be lost.
    EXPECT_EQ(&a.x(), &a.v[0]);
    EXPECT_EQ(&a.y(), &a.v[1]);
    EXPECT_EQ(&a.z(), &a.v[2]);
    EXPECT_EQ(&a.w(), &a.v[3]);
    a.x() = 9;
    a.w() = 7;
    EXPECT_EQ(Components(a), (std::array<T, 4>{9, 2, 3, 7}));
    // A const vector goes through the const form of the accessor, which must also refer to the
    // element itself and not to a copy.
    const Vector<T, 3> b(5, 6, 7);
    EXPECT_EQ(&b.z(), &b.v[2]);
    EXPECT_EQ(b.z(), T{7});
    Vector<T, 2> c(5, 6);
    c.y() = 1;
    EXPECT_EQ(Components(c), (std::array<T, 2>{5, 1}));
}

TYPED_TEST(VectorOf, BroadcastsAndAssignsFromScalarsAndArrays) {
    using T = TypeParam;
    // The scalar's type need not match the element type: a double 7.0 and a u32 50 are converted
    // to T and copied to each component.
    EXPECT_EQ(Components(Vector<T, 3>(7.0)), (std::array<T, 3>{7, 7, 7}));
    EXPECT_EQ(Components(Vector<T, 2>(u32{50})), (std::array<T, 2>{50, 50}));

    Vector<T, 4> p;
    Vector<T, 4> q;
    // The chain works only if assignment returns the left-hand vector: q takes 3 first, then p
    // takes q, and the result must be p itself.
    Vector<T, 4>& assigned = (p = q = 3);
    EXPECT_EQ(&assigned, &p);
    EXPECT_EQ(Components(p), (std::array<T, 4>{3, 3, 3, 3}));
    EXPECT_EQ(Components(q), (std::array<T, 4>{3, 3, 3, 3}));

    // The source array is u32 whatever T is, so this goes through a conversion per element for the
    // other types.
    const u32 arr[4] = {1, 2, 3, 4};
    EXPECT_EQ(Components(Vector<T, 4>(arr)), (std::array<T, 4>{1, 2, 3, 4}));
    const u32 other[4] = {8, 7, 6, 5};
    EXPECT_EQ(&(p = other), &p);
    EXPECT_EQ(Components(p), (std::array<T, 4>{8, 7, 6, 5}));
}

TYPED_TEST(VectorOf, JoinsAndSplitsThreeComponents) {
    using T = TypeParam;
    const Vector<T, 4> joined(Vector<T, 3>(1, 2, 3), 4.0);
    EXPECT_EQ(Components(joined), (std::array<T, 4>{1, 2, 3, 4}));
    // xyz() drops the fourth component, and the check after it makes sure that the source still
    // holds all four.
    EXPECT_EQ(Components(joined.xyz()), (std::array<T, 3>{1, 2, 3}));
    EXPECT_EQ(Components(joined), (std::array<T, 4>{1, 2, 3, 4}));
}

TYPED_TEST(VectorOf, AddsAndSubtractsPerComponent) {
    using T = TypeParam;
    const Vector<T, 4> a(1, 2, 3, 4);
    const Vector<T, 4> b(4, 3, 2, 1);
    EXPECT_EQ(Components(a + b), (std::array<T, 4>{5, 5, 5, 5}));
    EXPECT_EQ(Components(a - a), (std::array<T, 4>{}));
    EXPECT_EQ(Components(Vector<T, 3>(9, 8, 7) - Vector<T, 3>(1, 2, 3)), (std::array<T, 3>{8, 6, 4}));
    EXPECT_EQ(Components(Vector<T, 2>(9, 8) + Vector<T, 2>(1, 2)), (std::array<T, 2>{10, 10}));
}

TYPED_TEST(VectorOf, EqualityNoticesADifferenceInAnyComponent) {
    using T = TypeParam;
    const Vector<T, 4> a(1, 2, 3, 4);
    EXPECT_TRUE((a == Vector<T, 4>(1, 2, 3, 4)));
    for (u32 i = 0; i < 4; ++i) {
        Vector<T, 4> b = a;
        // For the narrow integer types b.v[i] + 1 is an int, hence the cast back. A step of 1 is
        // also far outside the float tolerance, so the same test serves floats and integers.
        b.v[i] = static_cast<T>(b.v[i] + 1);
        EXPECT_FALSE(a == b) << "component " << i;
        EXPECT_TRUE(a != b) << "component " << i;
    }
}

TYPED_TEST(VectorOf, ClampsEachComponentWithTheScalarCheck) {
    using T = TypeParam;
    const Vector<T, 4> low(1, 1, 2, 2);
    const Vector<T, 4> high(4, 4, 5, 5);
    // Each component meets its own bounds: 0 rises to 1, 5 drops to 4, 3 stays and 9 drops to 5.
    // The next check shows that equal bounds are allowed: 9 between 3 and 3 gives 3.
    EXPECT_EQ(Components(quor::Clamp(Vector<T, 4>(0, 5, 3, 9), low, high)),
              (std::array<T, 4>{1, 4, 3, 5}));
    EXPECT_EQ(Components(quor::Clamp(Vector<T, 2>(9, 9), Vector<T, 2>(3, 3), Vector<T, 2>(3, 3))),
              (std::array<T, 2>{3, 3}));
    for (u32 i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Vector<T, 4> bad_low = low;
        // 6 is above both upper bounds in use, 4 and 5, and the other components stay valid. Only
        // component i can raise the failure, so a check that skipped one would show up here.
        bad_low.v[i] = 6;
        ExpectClampFailure([&] { quor::Clamp(Vector<T, 4>(3), bad_low, high); });
    }
}

// ---------------------------------------------------------------------------
// Float vectors

TEST(Vector, ConvertsEachArgumentToTheElementType) {
    // 1e-50 is below the smallest float and becomes 0. 16777217 is 2^24 + 1, halfway between two
    // floats, and rounds to the even one, 16777216. Bits is used so that the sign of -0.0 counts.
    EXPECT_EQ(Bits(Vec4(0.1, -0.0, 1e-50, 16777217.0)),
              Bits(Vec4(0.1f, -0.0f, 0.0f, 16777216.0f)));
    // 0xFFFFFFFF has no exact float either; the nearest one is 2^32, or 4294967296.
    const u32 arr[4] = {1, 16777217, 0xFFFFFFFF, 0};
    EXPECT_EQ(Components(Vec4(arr)), (std::array<float, 4>{1.0f, 16777216.0f, 4294967296.0f, 0.0f}));
    EXPECT_EQ(Components(Vector<float, 2>(u32{50})), (std::array<float, 2>{50.0f, 50.0f}));
    EXPECT_EQ(Components(Vector<u8, 2>(u32{55})), (std::array<u8, 2>{55, 55}));
    // Narrowing to u8 keeps the low byte: 0x1234 becomes 0x34.
    EXPECT_EQ(Components(Vector<u8, 2>(u32{0x1234})), (std::array<u8, 2>{0x34, 0x34}));
    EXPECT_EQ(Components(Vec3(18.0)), (std::array<float, 3>{18.0f, 18.0f, 18.0f}));
    Vec4 broadcast;
    broadcast = 0.1;
    EXPECT_EQ(Components(broadcast), (std::array<float, 4>{0.1f, 0.1f, 0.1f, 0.1f}));
}

TEST(Vector, BracedListsAssignComponentsNotAnUnsignedArray) {
    Vec4 a;
    a = {1.5f, -2.0f, 3.0f, 4.0f};
    EXPECT_EQ(Components(a), (std::array<float, 4>{1.5f, -2.0f, 3.0f, 4.0f}));
    // Integer literals could fill a u32 array as well as a vector; they must arrive as components,
    // with -1 still negative.
    a = {-1, 2, 3, 4};
    EXPECT_EQ(Components(a), (std::array<float, 4>{-1, 2, 3, 4}));
}

TEST(Vector, FloatEqualityToleratesSmallDifferences) {
    // The floats on either side of the tolerance, compared after widening to double.
    float above = static_cast<float>(quor::VECTOR_EQUAL_TOLERANCE);
    // The cast rounds to the nearest float, which may lie on either side of the tolerance.
    // Stepping up when it is not past it makes above the first float outside, and the float just
    // before it the last one inside.
    if (static_cast<double>(above) <= quor::VECTOR_EQUAL_TOLERANCE) above = std::nextafter(above, 1.0f);
    const float below = std::nextafter(above, 0.0f);
    // The gap between floats grows with their size: near 1 it is about 1.2e-07, inside the
    // tolerance, but at 18 it is about 1.9e-06, outside it. Two adjacent floats can therefore
    // compare unequal.
    const float after_18 = std::nextafter(18.0f, 100.0f);
    struct Case {
        Vec3 a, b;
        bool equal;
        const char* what;
    };
    // The NaN and infinity rows follow from treating components as different only when their
    // difference exceeds the tolerance. A comparison with NaN is false, so a NaN difference counts
    // as equal, and inf - inf is such a NaN. Code that relies on == to detect NaN would therefore
    // be misled.
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, {0.0, 0.0, 8e-07}, true, "difference below the tolerance"},
        {{0.0, 0.0, 0.0}, {0.0, 0.0, 1e-06}, false, "difference above the tolerance"},
        {{0.0f, 0.0f, 0.0f}, {0.0f, below, 0.0f}, true, "largest float difference inside"},
        {{0.0f, 0.0f, 0.0f}, {0.0f, above, 0.0f}, false, "smallest float difference outside"},
        {{1.0f, 1.0f, 1.0f}, {1.0f, std::nextafter(1.0f, 2.0f), 1.0f}, true, "adjacent floats near 1"},
        {Vec3(18.0), Vec3(after_18), false, "adjacent floats at 18 are too far apart"},
        {{NAN_F, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, true, "NaN difference never fails"},
        {{0.0f, 0.0f, 5.0f}, {NAN_F, 0.0f, 0.0f}, false, "components after a NaN still count"},
        {Vec3(INF_F), Vec3(INF_F), true, "infinities: inf - inf is NaN"},
        {Vec3(INF_F), Vec3(-INF_F), false, "opposite infinities"},
        {Vec3(INF_F), Vec3(3e38f), false, "infinity against a finite value"},
        {{-0.0f, 0.0f, 0.0f}, {0.0f, -0.0f, 0.0f}, true, "signed zeros"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        // Swapping the operands must not change the answer.
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }
    // Double vectors use a tolerance between the same two values, not a tighter one.
    EXPECT_TRUE((Vector<double, 3>(0.0, 0.0, 0.0) == Vector<double, 3>(0.0, 0.0, 8e-07)));
    EXPECT_FALSE((Vector<double, 3>(0.0, 0.0, 0.0) == Vector<double, 3>(0.0, 0.0, 1e-06)));
}

TEST(Vector, FloatEqualityLooksAtEveryComponent) {
    for (u32 i = 0; i < 4; ++i) {
        Vec4 b;
        // The other three components are equal, so a comparison that skipped component i would
        // wrongly report equality.
        b.v[i] = 1e-06f;
        EXPECT_FALSE(Vec4() == b) << "component " << i;
    }
}

TEST(Vector, ArithmeticExamples) {
    EXPECT_EQ(Components(2.0 * Vec4(1.0, 2.0, 3.0, 4.0)), (std::array<float, 4>{2, 4, 6, 8}));
    EXPECT_EQ(Components(Vec4(1.0, 2.0, 3.0, 4.0) + Vec4(4.0, 3.0, 2.0, 1.0)),
              (std::array<float, 4>{5, 5, 5, 5}));
    // The bits show that x - x gives 0.0 and not -0.0, which Components could not tell apart.
    EXPECT_EQ(Bits(Vec4(1.0, 2.0, 3.0, 4.0) - Vec4(1.0, 2.0, 3.0, 4.0)), Bits(Vec4()));
    EXPECT_EQ(Components((2 * Vector<double, 2>(1.5, -4.0))), (std::array<double, 2>{3.0, -8.0}));
}

// C++ leaves the evaluation order of the four arguments open, so one seed may fill the components
// in a different order under another compiler. The callers compute their expectations from the
// vector they got, so this does no harm.
Vec4 RandomVec4(std::mt19937& rng) {
    return Vec4(RandomFloat(rng), RandomFloat(rng), RandomFloat(rng), RandomFloat(rng));
}

TEST(Vector, FourFloatSumsAndDifferencesAreTheFloatOperations) {
    std::mt19937 rng(6);
    for (int i = 0; i < 10000; ++i) {
        const Vec4 a = RandomVec4(rng);
        const Vec4 b = RandomVec4(rng);
        const Vec4 sum = a + b;
        const Vec4 difference = a - b;
        for (u32 j = 0; j < 4; ++j) {
            // ASSERT stops at the first mismatch instead of reporting thousands of them.
            ASSERT_EQ(std::bit_cast<u32>(sum.v[j]), std::bit_cast<u32>(a.v[j] + b.v[j]));
            ASSERT_EQ(std::bit_cast<u32>(difference.v[j]), std::bit_cast<u32>(a.v[j] - b.v[j]));
        }
    }
}

TEST(Vector, FourFloatArithmeticNeedsNoAlignment) {
    struct Unaligned {
        // Aligning lead to 16 bytes puts a at offset 4 and b at offset 20, so neither is on a
        // 16-byte boundary. Four-float loads or stores that demand such alignment could fault
        // here.
        alignas(16) float lead;
        Vec4 a, b, sum, difference;
    };
    // Guards the layout itself: if Vec4 became 16-byte aligned, the members would move onto
    // boundaries and the test would no longer test anything.
    static_assert(offsetof(Unaligned, a) % 16 != 0 && offsetof(Unaligned, b) % 16 != 0);
    Unaligned u = {};
    u.a = Vec4(1.0, 2.0, 3.0, 4.0);
    u.b = Vec4(4.0, 3.0, 2.0, 1.0);
    u.sum = u.a + u.b;
    u.difference = u.a - u.b;
    EXPECT_EQ(Components(u.sum), (std::array<float, 4>{5, 5, 5, 5}));
    EXPECT_EQ(Components(u.difference), (std::array<float, 4>{-3, -1, 1, 3}));
}

TEST(Vector, ScalingRoundsTheDoubleProductOnce) {
    // 9 × 0.1 in double rounds to the float nearest 0.9; in float it would not.
    ASSERT_NE(9.0f * 0.1f, 0.9f);
    EXPECT_EQ(Bits(0.1 * Vec4(9.0)), Bits(Vec4(0.9f)));

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> scale(-1e3, 1e3);
    for (int i = 0; i < 10000; ++i) {
        const double t = scale(rng);
        const Vec4 x = RandomVec4(rng);
        const Vec4 scaled = t * x;
        for (u32 j = 0; j < 4; ++j) {
            // The expected value widens the component, multiplies in double and narrows once.
            // Narrowing t to float first would add a second rounding and break the match on some
            // inputs.
            ASSERT_EQ(std::bit_cast<u32>(scaled.v[j]),
                      std::bit_cast<u32>(static_cast<float>(static_cast<double>(x.v[j]) * t)));
        }
    }
}

TEST(Vector, MixInterpolatesWithoutClampingT) {
    const Vec4 m0(0.0);
    const Vec4 m1(10.0);
    struct Case {
        double t;
        float expected;
    };
    // Values of t outside 0 to 1 extrapolate: from 0 to 10, t = 2 gives 20 and t = -1 gives -10.
    const Case cases[] = {{0.0, 0.0f},  {1.0, 10.0f}, {0.5, 5.0f},
                          {0.75, 7.5f}, {2.0, 20.0f}, {-1.0, -10.0f}};
    for (const Case& c : cases) {
        EXPECT_EQ(Components(quor::Mix(m0, m1, c.t)), Components(Vec4(c.expected))) << "t " << c.t;
    }
    EXPECT_EQ(Components(quor::Mix(Vector<float, 2>(1.0, 2.0), Vector<float, 2>(3.0, 6.0), 0.5)),
              (std::array<float, 2>{2.0f, 4.0f}));
}

TEST(Vector, MixIsTheSumOfTheRoundedSteps) {
    // b - a rounds to -1 here, so t = 1 lands on 0, not on b.
    EXPECT_EQ(Components(quor::Mix(Vec4(1.0), Vec4(1e-08), 1.0)), Components(Vec4(0.0)));

    std::mt19937 rng(8);
    std::uniform_real_distribution<double> fraction(-0.5, 1.5);
    for (int i = 0; i < 10000; ++i) {
        const Vec4 a = RandomVec4(rng);
        const Vec4 b = RandomVec4(rng);
        const double t = fraction(rng);
        const Vec4 mixed = quor::Mix(a, b, t);
        for (u32 j = 0; j < 4; ++j) {
            // Mix is pinned to these steps: a float difference, a double product rounded to float,
            // then a float sum. A form such as a * (1 - t) + b * t is equal on paper but rounds
            // differently and would fail the bit comparison.
            const float d = b.v[j] - a.v[j];
            const float s = static_cast<float>(t * static_cast<double>(d));
            ASSERT_EQ(std::bit_cast<u32>(mixed.v[j]), std::bit_cast<u32>(a.v[j] + s));
        }
    }
}

TEST(Vector, FloatClampLandsOnTheBoundsAndChecksThem) {
    const Vec4 low(-5.0);
    const Vec4 high(5.0);
    EXPECT_EQ(Components(quor::Clamp(Vec4(-500.0), low, high)), Components(low));
    EXPECT_EQ(Components(quor::Clamp(Vec4(500.0), low, high)), Components(high));
    // A NaN value passes through, since it is neither below the lower bound nor above the upper
    // one, while infinities land on the bounds.
    const Vec4 clamped = quor::Clamp(Vec4(NAN_F, 2.5f, -INF_F, INF_F), low, high);
    EXPECT_TRUE(std::isnan(clamped.x()));
    EXPECT_EQ(clamped.y(), 2.5f);
    EXPECT_EQ(clamped.z(), -5.0f);
    EXPECT_EQ(clamped.w(), 5.0f);

    Vec4 nan_high = high;
    // A NaN bound must fail like crossed bounds do. A check written as low > high would let it
    // through, because that comparison is false for NaN; low <= high has to hold instead.
    nan_high.z() = NAN_F;
    ExpectClampFailure([&] { quor::Clamp(Vec4(0.0), low, nan_high); });
    Vec4 crossed_low = low;
    crossed_low.z() = 6.0f;
    ExpectClampFailure([&] { quor::Clamp(Vec4(0.0), crossed_low, high); });
}

// ---------------------------------------------------------------------------
// Integer arithmetic

TEST(VectorIntegers, ArithmeticWrapsInsteadOfOverflowing) {
    constexpr i32 MAX = std::numeric_limits<i32>::max();
    constexpr i32 MIN = std::numeric_limits<i32>::min();
    using IVec2 = Vector<i32, 2>;
    EXPECT_EQ(Components(IVec2(MAX, 1) + IVec2(1, 1)), (std::array<i32, 2>{MIN, 2}));
    EXPECT_EQ(Components(IVec2(MIN, 0) - IVec2(1, 5)), (std::array<i32, 2>{MAX, -5}));
    // MAX * 2 is 2^32 - 2, which wraps to -2 in 32 bits.
    EXPECT_EQ(Components(IVec2(MAX, 3) * IVec2(2, -4)), (std::array<i32, 2>{-2, -12}));
    EXPECT_EQ(Components(-IVec2(MIN, 7)), (std::array<i32, 2>{MIN, -7}));
    // MIN / -1 would be 2^31, one more than i32 can hold. Plain division is undefined there and
    // traps on x86, so the operator has to handle this pair separately to return MIN.
    EXPECT_EQ(Components(IVec2(MIN, -7) / -1), (std::array<i32, 2>{MIN, 7}));
    EXPECT_EQ(Components(IVec2(-7, 7) / IVec2(2, -2)), (std::array<i32, 2>{-3, -3}));  // toward zero
    EXPECT_EQ(quor::Dot(Vector<i64, 3>(1, 2, 3), Vector<i64, 3>(4, 5, 6)), 32);
    EXPECT_EQ(Components(quor::Cross(Vector<i32, 3>(1, 0, 0), Vector<i32, 3>(0, 1, 0))),
              (std::array<i32, 3>{0, 0, 1}));
    // Narrow types wrap in their own width; u16 products do not overflow int on the way.
    EXPECT_EQ(Components(Vector<u16, 2>(u16{65535}, u16{300}) * Vector<u16, 2>(u16{65535}, u16{300})),
              (std::array<u16, 2>{1, static_cast<u16>(90000 % 65536)}));
    EXPECT_EQ(Components(Vector<u8, 2>(u32{250}) + Vector<u8, 2>(u32{10})), (std::array<u8, 2>{4, 4}));
}

TEST(VectorIntegers, DivisionByZeroRaises) {
    const auto expect_failure = [](auto divide) {
        try {
            divide();
            ADD_FAILURE() << "no failure";
        } catch (const quor::AssertError& e) {
            EXPECT_EQ(e.msg, quor::VECTOR_DIVISION_MSG);
        }
    };
    // The three calls cover a zero scalar, a single zero among nonzero divisors, and the compound
    // form.
    expect_failure([] { (void)(Vector<i32, 2>(4, 5) / 0); });
    expect_failure([] { (void)(Vector<u8, 3>(u32{9}) / Vector<u8, 3>(u8{1}, u8{0}, u8{1})); });
    expect_failure([] {
        Vector<i64, 4> v(i64{1});
        v /= i64{0};
    });
    // Floats divide by zero as IEEE 754 does.
    const Vec3 q = Vec3(1.0, -1.0, 0.0) / 0.0f;
    EXPECT_EQ(q.x(), INF_F);
    EXPECT_EQ(q.y(), -INF_F);
    EXPECT_TRUE(std::isnan(q.z()));
}

// ---------------------------------------------------------------------------
// Lengths and normalization

TEST(VectorLengths, NormalizeHandlesEveryMagnitude) {
    // Squaring these under- or overflows a float; the results must still be unit vectors.
    for (float scale : {1e-30f, 1e-20f, 1.0f, 1e20f, 3e38f, std::numeric_limits<float>::denorm_min()}) {
        // With two equal components the unit vector is 1/√2 in each, whatever the scale. Squared
        // directly, 1e-30 would give 0 and 3e38 infinity, and the length would be useless.
        const Vec3 v(scale, scale, 0.0f);
        const Vec3 n = quor::Normalize(v);
        EXPECT_NEAR(n.x(), 0.70710678f, 1e-7f) << scale;
        EXPECT_NEAR(n.y(), 0.70710678f, 1e-7f) << scale;
        EXPECT_EQ(n.z(), 0.0f) << scale;
        const quor::DVec3 d = quor::Normalize(quor::DVec3(static_cast<double>(scale), 0.0, 0.0));
        EXPECT_EQ(d.x(), 1.0) << scale;
    }
    // The same check at the limits of double, where 1e300 squared overflows as well.
    for (double scale : {1e-300, 1e300, std::numeric_limits<double>::denorm_min()}) {
        const quor::DVec2 d = quor::Normalize(quor::DVec2(scale, -scale));
        EXPECT_NEAR(d.x(), 0.7071067811865476, 1e-15) << scale;
        EXPECT_NEAR(d.y(), -0.7071067811865476, 1e-15) << scale;
    }
    EXPECT_EQ(quor::Length(Vec4(1.0, 2.0, 2.0, 4.0)), 5.0f);
    EXPECT_EQ(quor::Distance(Vec2(1.0, 1.0), Vec2(4.0, 5.0)), 5.0f);
}

TEST(VectorLengths, ZeroAndNonFiniteVectors) {
    for (float e : quor::Normalize(Vec3(0.0)).v) EXPECT_TRUE(std::isnan(e));
    // All three components must be NaN. Dividing by an infinite length would give NaN only for x
    // and 0 for the other two.
    for (float e : quor::Normalize(Vec3(INF_F, 0.0f, 0.0f)).v) EXPECT_TRUE(std::isnan(e));
    for (float e : quor::Normalize(Vec3(NAN_F, 1.0f, 0.0f)).v) EXPECT_TRUE(std::isnan(e));
    constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();
    constexpr double INF_D = std::numeric_limits<double>::infinity();
    for (const quor::DVec3& v : {quor::DVec3(0.0), quor::DVec3(NAN_D, 1.0, 0.0), quor::DVec3(1.0, -INF_D, 2.0)}) {
        for (double e : quor::Normalize(v).v) EXPECT_TRUE(std::isnan(e));
    }
    EXPECT_EQ(Components(quor::NormalizeOrZero(Vec3(0.0))), Components(Vec3(0.0)));
    EXPECT_EQ(Components(quor::NormalizeOrZero(Vec3(-0.0f, 0.0f, -0.0f))), Components(Vec3(0.0)));
    // For a zero vector the second argument comes back as the result, here a unit vector along w.
    EXPECT_EQ(Components(quor::NormalizeOr(Vec4(0.0), Vec4(0.0, 0.0, 0.0, 1.0))),
              (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(Components(quor::NormalizeOr(quor::DVec2(0.0), quor::DVec2(1.0, 0.0))),
              (std::array<double, 2>{1, 0}));
    // A tiny vector is not the zero vector.
    const Vec2 tiny = quor::NormalizeOrZero(Vec2(0.0f, std::numeric_limits<float>::denorm_min()));
    EXPECT_EQ(Components(tiny), (std::array<float, 2>{0, 1}));
}

TEST(VectorLengths, MinMaxKeepTheFirstOnTiesAndNan) {
    const Vec4 a(1.0f, NAN_F, -0.0f, 3.0f);
    const Vec4 b(2.0f, 5.0f, 0.0f, NAN_F);
    // The second operand wins only when it compares strictly better, so the tie of -0.0 with 0.0
    // and both NaN cases keep the element of a. Swapping the arguments can therefore change the
    // result.
    EXPECT_EQ(Bits(quor::Min(a, b)), Bits(Vec4(1.0f, NAN_F, -0.0f, 3.0f)));
    EXPECT_EQ(Bits(quor::Max(a, b)), Bits(Vec4(2.0f, NAN_F, -0.0f, 3.0f)));
    // The magnitude of the lowest i32 does not fit in i32, so Abs wraps back to the same negative
    // value.
    EXPECT_EQ(Components(quor::Abs(Vector<i32, 2>(-3, std::numeric_limits<i32>::min()))),
              (std::array<i32, 2>{3, std::numeric_limits<i32>::min()}));
    EXPECT_EQ(Components(quor::Floor(Vec3(-1.5, 2.5, -0.0))), (std::array<float, 3>{-2, 2, -0.0f}));
    EXPECT_EQ(Components(quor::Lerp(Vec2(1.0, 3.0), Vec2(5.0, -1.0), 0.0f)), (std::array<float, 2>{1, 3}));
    EXPECT_EQ(Components(quor::Lerp(Vec2(1.0, 3.0), Vec2(5.0, -1.0), 1.0f)), (std::array<float, 2>{5, -1}));
}

// ---------------------------------------------------------------------------
// The module's self-check suite

TEST(MathSuite, RunsToItsEndEveryTime) {
    // The second run starts from whatever state the first one left, and it still takes place if
    // the first one fails.
    for (int run = 0; run < 2; ++run) {
        try {
            quor::QuorTestMath();
        } catch (const quor::Failure& f) {
            ADD_FAILURE() << f.type << "@" << f.file << "(" << f.line << "): " << f.msg;
        }
    }
}

}  // namespace

// Every NaN an operation returns is the one NaN, 0x7FC00000 (0x7FF8000000000000
// for double), whether it was made from numbers (x86-64 would give 0xFFC00000)
// or passed on from NaN operands with other payloads and signs.
TEST(MathNaN, EveryOperationGivesTheOneNaN) {
    const float inf = std::numeric_limits<float>::infinity();
    // Both inputs differ from the expected pattern in their payload, and this one also in its
    // sign, so an operation that merely passed an operand on would be caught.
    const float payload = std::bit_cast<float>(0xFFC12345u);
    const float other_payload = std::bit_cast<float>(0x7F812345u);  // signalling
    const double dinf = std::numeric_limits<double>::infinity();
    const double dpayload = std::bit_cast<double>(0xFFF8000000012345ull);
    const quor::Mat4 singular;  // zero
    const quor::Quat zero_quat(0.0f, 0.0f, 0.0f, 0.0f);
    // Each case fills one of the two lists and leaves the other empty, so one table serves both
    // widths.
    struct Case {
        const char* name;
        std::vector<float> floats;
        std::vector<double> doubles;
    };
    const auto f4 = [](const Vec4& v) { return std::vector<float>(v.v, v.v + 4); };
    const auto f3 = [](const Vec3& v) { return std::vector<float>(v.v, v.v + 3); };
    const auto m4 = [](const quor::Mat4& m) { return std::vector<float>(m.v, m.v + 16); };
    // Each listed value must be NaN, so a case lists whole results only where NaN reaches every
    // component. Identity times (inf, payload, 0, 1) qualifies because even its zero entries meet
    // inf, and 0 * inf is NaN. For Cross only y is taken, which is 0 * inf - inf * 0.
    const Case cases[] = {
        {"inf - inf", f4(Vec4(inf) - Vec4(inf)), {}},
        {"inf + -inf", f4(Vec4(inf) + Vec4(-inf)), {}},
        {"0 * inf", f4(Vec4(0.0f) * Vec4(inf)), {}},
        {"0 / 0", f3(Vec3(0.0f) / Vec3(0.0f)), {}},
        {"NaN operands of two payloads", f4(Vec4(payload) + Vec4(other_payload)), {}},
        {"NaN times a number", f3(Vec3(payload) * 2.0f), {}},
        {"scaled in double", f4(0.0 * Vec4(inf)), {}},
        {"Dot", {quor::Dot(Vec3(inf, 0.0f, 0.0f), Vec3(0.0f, 1.0f, 1.0f))}, {}},
        {"Cross", {quor::Cross(Vec3(inf, 0.0f, 0.0f), Vec3(inf, 0.0f, 0.0f)).y()}, {}},
        {"Length of a NaN vector", {quor::Length(Vec3(payload))}, {}},
        {"Normalize of zero", f4(quor::Normalize(Vec4(0.0f))), {}},
        {"Normalize of NaN", f3(quor::Normalize(Vec3(payload))), {}},
        {"Mat4 * Vec4", f4(quor::Identity() * Vec4(inf, payload, 0.0f, 1.0f)), {}},
        {"Mat4 * Mat4", m4(singular * quor::Matrix<float, 4>(inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf,
                                                            inf, inf, inf, inf, inf)),
         {}},
        {"Inverse of a singular matrix", m4(quor::Inverse(singular)), {}},
        {"InverseAffine of a NaN translation",
         {quor::InverseAffine(quor::Translate(Vec3(payload, 0.0f, 0.0f))).v[12]}, {}},
        {"LookAt from a NaN eye", [&] {
             // The lambda is called on the spot, so the matrix is built once and selected entries
             // can be listed; the others are not checked.
             const quor::Mat4 m = quor::LookAt(Vec3(payload, 0.0f, 0.0f), Vec3(0.0f), Vec3(0.0f, 1.0f, 0.0f));
             return std::vector<float>{m.v[0], m.v[2], m.v[6], m.v[10], m.v[12], m.v[13], m.v[14]};
         }(), {}},
        {"Quat Inverse of zero", {quor::Inverse(zero_quat).v[0], quor::Inverse(zero_quat).v[3]}, {}},
        {"QuatFromAxisAngle of a NaN angle", [&] {
             const quor::Quat q = quor::QuatFromAxisAngle(Vec3(0.0f, 0.0f, 1.0f), payload);
             return std::vector<float>(q.v, q.v + 4);
         }(), {}},
        {"Slerp of NaN", {quor::Slerp(quor::Quat(payload, 0.0f, 0.0f, 0.0f), quor::QuatIdentity(), 0.5f).v[3]}, {}},
        {"double inf - inf", {}, {(quor::DVec3(dinf) - quor::DVec3(dinf)).v[0]}},
        {"double NaN payload", {}, {(quor::DVec3(dpayload) * quor::DVec3(1.0)).v[1]}},
        {"double Dot", {}, {quor::Dot(quor::DVec3(dinf, 0.0, 0.0), quor::DVec3(0.0, 1.0, 1.0))}},
        {"double Normalize of zero", {}, {quor::Normalize(quor::DVec3(0.0)).v[0]}},
    };
    for (const Case& c : cases) {
        // The patterns are compared as integers, since NaN == NaN is false and std::isnan would
        // accept other payloads and signs.
        for (float f : c.floats) EXPECT_EQ(std::bit_cast<u32>(f), 0x7FC00000u) << c.name;
        for (double d : c.doubles) EXPECT_EQ(std::bit_cast<u64>(d), 0x7FF8000000000000ull) << c.name;
    }
}
