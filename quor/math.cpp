/*
 * Checks the vector, matrix and scalar operations of the math header against results worked out by
 * hand, and is compiled only when QUOR_SELF_CHECK is defined. QuorTestMath runs the four groups;
 * each builds its own local values, so their order does not matter.
 */
#include "quor/math.h"

#ifdef QUOR_SELF_CHECK

#include "selfcheck/suites.h"

namespace quor {

// Vectors, matrices and quaternions built from arrays and numbers.
static void CheckConstruction() {
    const u32 arr[4] = {1, 2, 3, 4};
    const Vector<float, 4> vec(arr);
    Assert(vec == Vector<float, 4>(1.0, 2.0, 3.0, 4.0));

    [[maybe_unused]] const Matrix<float, 2> mat(1.0, 0.0, 0.0, 1.0);

    float floats[16];
    for (float& f : floats) f = 22.0f;
    const Matrix<float, 4> mat4(floats);
    for (u32 i = 0; i < 16; ++i) Assert(mat4.v[i] == floats[i]);

    // Nothing is asserted on these two; they show only that both constructors compile and run.
    [[maybe_unused]] const Quat quat(1.0, 1.0, 1.0, 1.0);
    [[maybe_unused]] const Quat quat2;
}

static void CheckTransform() {
    Vector<float, 3> vec(1.0, 2.0, 3.0);
    const Matrix<float, 4> mat(1.0, 1.0, 1.0, 1.0, 2.0, 2.0, 2.0, 2.0, 3.0, 3.0, 3.0, 3.0, 4.0, 4.0, 4.0, 4.0);
    // Each column holds one repeated number and 1.0 stands in as the fourth component, so every
    // result is 1*1 + 2*2 + 3*3 + 4*1 = 18. Reading the sixteen numbers as rows would give 10
    // times the row's number instead.
    Transform(&vec, mat, 1.0);
    Assert(vec == Vector<float, 3>(18.0));
}

static void CheckClampAndMix() {
    const Vector<float, 4> low(-5.0);
    const Vector<float, 4> high(5.0);
    Vector<float, 4> test(-500.0);
    test = Clamp(test, low, high);
    Assert(test == low);

    test = Vector<float, 4>(500.0);
    test = Clamp(test, low, high);
    Assert(test == high);

    const Vector<float, 4> m0(0.0);
    const Vector<float, 4> m1(10.0);
    Assert(Mix(m0, m1, 0.0) == m0);
    Assert(Mix(m0, m1, 1.0) == m1);
    Assert(Mix(m0, m1, 0.5) == Vector<float, 4>(5.0));
    // 0 + (10 - 0) * 0.75 = 7.5, which a float holds exactly, so == is enough.
    Assert(Mix(m0, m1, 0.75) == Vector<float, 4>(7.5));
}

static void CheckScalars() {
    // Mixes int and double arguments; the result is converted to u32.
    const u32 max = Max(50, 33, 123.0);
    Assert(max == 123);

    const Vector<float, 2> v0(u32{50});
    Assert(Abs(static_cast<double>(v0.x()) - 50.0) < 0.0009 && Abs(static_cast<double>(v0.y()) - 50.0) < 0.0009);

    const Vector<u8, 2> v1(u32{55});
    Assert(v1.x() == 55 && v1.y() == 55);

    Assert(Ceil(10.5) == 11.0);
    Assert(Floor(100.33) == 100.0);
    Assert(Abs(-500) == 500);
    Assert(Abs(-500.0) == 500.0);
    Assert(Clamp(55, 10, 40) == 40);
    Assert(Clamp(-20, -5, 55) == -5);
}

void QuorTestMath() {
    CheckConstruction();
    CheckTransform();
    CheckClampAndMix();
    CheckScalars();
}

}  // namespace quor

#endif  // QUOR_SELF_CHECK
