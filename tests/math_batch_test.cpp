// The batch forms of the math operations against the per-element operations,
// bit for bit, for every kernel set this processor can run (the portable one,
// and SSE2, AVX2 and AVX-512 or NEON as far as it goes), over the golden
// inputs (NaNs of every kind, zeros, subnormals, infinities and huge values
// among ordinary ones) in spans of every length around the block sizes; and the
// checks of the spans.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "golden_inputs.h"
#include "quor/internal/cpu.h"
#include "quor/internal/math_batch.h"
#include "quor/math.h"

namespace {

using quor::Mat4;
using quor::Quat;
using quor::u32;
using quor::u64;
using quor::Vec3;
using quor::Vec4;
using quor::detail::CpuLevel;
using quor::detail::MathBatchKernels;

// Every kernel set the processor can run, each once: the portable set, then
// those of the levels up to the offered one.
std::vector<const MathBatchKernels*> KernelSets() {
    // Starting with the portable set keeps the list non-empty, which the call to sets.back() below
    // relies on.
    std::vector<const MathBatchKernels*> sets = {&quor::detail::PortableMathBatchKernels()};
    for (CpuLevel level : {CpuLevel::Base, CpuLevel::Avx2, CpuLevel::Avx512}) {
        // The levels are listed in rising order, so the first one above the offered level ends the
        // search; the later ones would be out of reach too.
        if (level > quor::detail::Cpu().offered) break;
        const MathBatchKernels* set = &quor::detail::MathBatchKernelsOf(level);
        // Two levels may share one table, and comparing addresses with the last entry drops the
        // repeat. That is enough only while levels sharing a table stand next to each other in the
        // list.
        if (set != sets.back()) sets.push_back(set);
    }
    return sets;
}

// The inputs: the golden values, or only signed zeros and ones, among which a
// zero that loses its sign in some lane shows.
enum class Inputs { GOLDEN, SIGNED_ZEROS_AND_ONES };

// Read by RandomFloat below and set by ExpectPerElementResults, which puts GOLDEN back when it is
// done. Tests that draw without that helper count on finding GOLDEN here.
Inputs g_inputs = Inputs::GOLDEN;

// The draws in this file go through this function instead of golden::RandomFloat, so that g_inputs
// governs vectors, matrices and quaternions alike. Either kind of input advances the golden
// sequence by one step per float.
float RandomFloat() {
    if (g_inputs == Inputs::GOLDEN) return golden::RandomFloat();
    constexpr float VALUES[] = {0.0f, -0.0f, 1.0f, -1.0f};
    return VALUES[golden::Next() % 4];
}

// The golden namespace has a function of the same name, but that one ignores g_inputs; the same
// holds for RandomMat and RandomQuat below.
template <u32 N>
quor::Vector<float, N> RandomVec() {
    quor::Vector<float, N> x;
    for (float& c : x.v) c = RandomFloat();
    return x;
}

Mat4 RandomMat() {
    Mat4 m;
    for (float& e : m.v) e = RandomFloat();
    return m;
}

Quat RandomQuat() {
    Quat q;
    for (float& c : q.v) c = RandomFloat();
    return q;
}

// Span lengths around every block size (4, 8 and 16 elements, and 1 to 4
// matrices' worth of columns) and one long span.
constexpr u64 LENGTHS[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 100, 1000};

// Calls `draw` once per element, in index order. Since the draws share one global sequence, the
// number and order of calls decide the values; a count of 0 leaves the sequence where it was.
template <typename T, typename Draw>
std::vector<T> Draws(u64 count, Draw draw) {
    std::vector<T> values(count);
    for (T& value : values) value = draw();
    return values;
}

// Fails at the first element of `got` whose bytes are not those of `want`.
template <typename T>
void ExpectSameBits(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
    // The sizes must agree before the loop, which indexes `want` by the length of `got`. A failed
    // ASSERT returns from this function only, so the caller goes on with its next case.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (u64 i = 0; i < got.size(); ++i) {
        // Comparing bytes is stricter than ==: 0.0f and -0.0f (0x80000000) count as different, and
        // a NaN matches only a NaN with the same sign and payload.
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(T)), 0) << what << ": element " << i << " of " << got.size();
    }
}

// For every kernel set and length: `run(set, count)` gives the batch results,
// `want(count)` the per-element ones (both from the same draws after
// golden::ResetInputs), compared bit for bit.
template <typename Run, typename Want>
void ExpectPerElementResults(const char* operation, Run run, Want want) {
    // Both kinds of input go through every kernel set and every length, and the failure message
    // names all three, so that a failing case can be found again.
    for (Inputs inputs : {Inputs::GOLDEN, Inputs::SIGNED_ZEROS_AND_ONES}) {
        g_inputs = inputs;
        for (const MathBatchKernels* set : KernelSets()) {
            for (u64 count : LENGTHS) {
                // The sequence restarts before each side, so `run` and `want` see equal inputs
                // only if they make the same draws in the same order. The tests ensure this by
                // calling one shared draw function, with the same count, from both lambdas.
                golden::ResetInputs();
                const auto got = run(*set, count);
                golden::ResetInputs();
                ExpectSameBits(got, want(count),
                               std::string(operation) + " (" + set->name + ", " + std::to_string(count) + " elements" +
                                   (inputs == Inputs::GOLDEN ? "" : ", signed zeros and ones") + ")");
            }
        }
    }
    // Reached even after a mismatch, because the failing ASSERT leaves only ExpectSameBits.
    g_inputs = Inputs::GOLDEN;
}

TEST(MathBatch, PointTransformsAreThePerElementTransform) {
    // The last value, 0x7f800000, is positive infinity; the others are one, zero and an ordinary
    // negative number.
    for (float last : {1.0f, 0.0f, -2.5f, std::bit_cast<float>(0x7f800000u)}) {
        const auto draw = [](u64 count) {
            const Mat4 m = RandomMat();
            // The matrix is drawn in a statement of its own, before the points. Two draws written
            // as arguments of one call would have no specified order.
            return std::pair(m, Draws<Vec3>(count, RandomVec<3>));
        };
        ExpectPerElementResults(
            "TransformPoints",
            [&](const MathBatchKernels& set, u64 count) {
                const auto [m, points] = draw(count);
                std::vector<Vec3> out(count);
                set.transform_points(m, last, points.data(), out.data(), count);
                return out;
            },
            [&](u64 count) {
                auto [m, points] = draw(count);
                // Transform overwrites the point it is given, so the drawn points turn into the
                // expected results.
                for (Vec3& p : points) quor::Transform(&p, m, last);
                return points;
            });
    }
}

TEST(MathBatch, Vec4TransformsAreMat4MulVec4) {
    const auto draw = [](u64 count) {
        const Mat4 m = RandomMat();
        return std::pair(m, Draws<Vec4>(count, RandomVec<4>));
    };
    ExpectPerElementResults(
        "Transform",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [m, in] = draw(count);
            std::vector<Vec4> out(count);
            set.transform(m, in.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            auto [m, in] = draw(count);
            // The product is complete before it is assigned, so overwriting the input vector does
            // not disturb its own calculation.
            for (Vec4& v : in) v = m * v;
            return in;
        });
}

TEST(MathBatch, MatrixProductsAreMat4TimesMat4) {
    const auto draw = [](u64 count) {
        // All left operands are drawn before the first right one; as a named variable, `a` is
        // finished before the draws for `b` begin.
        std::vector<Mat4> a = Draws<Mat4>(count, RandomMat);
        return std::pair(a, Draws<Mat4>(count, RandomMat));
    };
    ExpectPerElementResults(
        "Multiply",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [a, b] = draw(count);
            std::vector<Mat4> out(count);
            set.multiply(a.data(), b.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            auto [a, b] = draw(count);
            for (u64 i = 0; i < count; ++i) a[i] = a[i] * b[i];
            return a;
        });
    // One operand kept: the first of each draw.
    ExpectPerElementResults(
        "Multiply, one left operand",
        [&](const MathBatchKernels& set, u64 count) {
            // One more matrix than the span needs is drawn on each side, so a[0] exists even at
            // count 0. The per-element lambda must ask for count + 1 as well, or its `b` would
            // start at another place in the sequence.
            const auto [a, b] = draw(count + 1);
            std::vector<Mat4> out(count);
            set.multiply_fixed_a(a[0], b.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            const auto [a, b] = draw(count + 1);
            std::vector<Mat4> out(count);
            for (u64 i = 0; i < count; ++i) out[i] = a[0] * b[i];
            return out;
        });
    ExpectPerElementResults(
        "Multiply, one right operand",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [a, b] = draw(count + 1);
            std::vector<Mat4> out(count);
            // The mirror of the case above: b[0] stays fixed while `a` advances. Matrix products
            // do not commute, so neither case stands in for the other.
            set.multiply_fixed_b(a.data(), b[0], out.data(), count);
            return out;
        },
        [&](u64 count) {
            const auto [a, b] = draw(count + 1);
            std::vector<Mat4> out(count);
            for (u64 i = 0; i < count; ++i) out[i] = a[i] * b[0];
            return out;
        });
}

// Any N other than 3 would take the Vec4 label and kernel, so this is meant for 3 and 4 alone.
template <u32 N>
void ExpectNormalizedAsPerElement() {
    using V = quor::Vector<float, N>;
    ExpectPerElementResults(
        N == 3 ? "Normalize (Vec3)" : "Normalize (Vec4)",
        [](const MathBatchKernels& set, u64 count) {
            const std::vector<V> in = Draws<V>(count, RandomVec<N>);
            std::vector<V> out(count);
            if constexpr (N == 3) {
                set.normalize3(in.data(), out.data(), count);
            } else {
                set.normalize4(in.data(), out.data(), count);
            }
            return out;
        },
        [](u64 count) {
            std::vector<V> in = Draws<V>(count, RandomVec<N>);
            // Among the signed zeros and ones, half the components are zeros, so about one Vec3 in
            // eight and one Vec4 in sixteen is a zero vector, which has no direction to normalize.
            for (V& v : in) v = quor::Normalize(v);
            return in;
        });
}

TEST(MathBatch, NormalizeIsThePerElementNormalize) {
    ExpectNormalizedAsPerElement<3>();
    ExpectNormalizedAsPerElement<4>();
}

TEST(MathBatch, CrossAndDotAreThePerElementOnes) {
    // Turns a function that draws one vector into one that draws two lists. It captures `draw` by
    // value because the returned lambda outlives this call, and decltype(draw()) names the type
    // without running a draw.
    const auto pairs = [](auto draw) {
        return [draw](u64 count) {
            auto a = Draws<decltype(draw())>(count, draw);
            return std::pair(a, Draws<decltype(draw())>(count, draw));
        };
    };
    const auto draw3 = pairs(RandomVec<3>);
    const auto draw4 = pairs(RandomVec<4>);
    ExpectPerElementResults(
        "Cross",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [a, b] = draw3(count);
            std::vector<Vec3> out(count);
            set.cross(a.data(), b.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            auto [a, b] = draw3(count);
            // Each result replaces its left operand only after Cross has returned, so `a` can
            // serve as the expected output.
            for (u64 i = 0; i < count; ++i) a[i] = quor::Cross(a[i], b[i]);
            return a;
        });
    ExpectPerElementResults(
        "Dot (Vec3)",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [a, b] = draw3(count);
            // A dot product gives one float per pair, so the output holds `count` floats, not
            // vectors.
            std::vector<float> out(count);
            set.dot3(a.data(), b.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            const auto [a, b] = draw3(count);
            std::vector<float> out(count);
            for (u64 i = 0; i < count; ++i) out[i] = quor::Dot(a[i], b[i]);
            return out;
        });
    ExpectPerElementResults(
        "Dot (Vec4)",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [a, b] = draw4(count);
            std::vector<float> out(count);
            set.dot4(a.data(), b.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            const auto [a, b] = draw4(count);
            std::vector<float> out(count);
            for (u64 i = 0; i < count; ++i) out[i] = quor::Dot(a[i], b[i]);
            return out;
        });
}

TEST(MathBatch, QuaternionProductsAndRotationsAreThePerElementOnes) {
    const auto draw_quats = [](u64 count) {
        auto a = Draws<Quat>(count, RandomQuat);
        return std::pair(a, Draws<Quat>(count, RandomQuat));
    };
    ExpectPerElementResults(
        "Multiply (Quat)",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [a, b] = draw_quats(count);
            std::vector<Quat> out(count);
            set.quat_multiply(a.data(), b.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            auto [a, b] = draw_quats(count);
            // The order of the factors matters, as quaternion products do not commute.
            for (u64 i = 0; i < count; ++i) a[i] = a[i] * b[i];
            return a;
        });
    const auto draw_rotations = [](u64 count) {
        // The extra quaternion, q[count], is the fixed one of the second comparison; the first
        // ignores it. At count 4 the list holds q[0] to q[4], and q[4] turns all four vectors; at
        // count 0, q[0] is still there to pass.
        auto q = Draws<Quat>(count + 1, RandomQuat);
        return std::pair(q, Draws<Vec3>(count, RandomVec<3>));
    };
    ExpectPerElementResults(
        "Rotate",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [q, v] = draw_rotations(count);
            std::vector<Vec3> out(count);
            set.rotate(q.data(), v.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            auto [q, v] = draw_rotations(count);
            for (u64 i = 0; i < count; ++i) v[i] = q[i] * v[i];
            return v;
        });
    ExpectPerElementResults(
        "Rotate, one quaternion",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [q, v] = draw_rotations(count);
            std::vector<Vec3> out(count);
            set.rotate_fixed(q[count], v.data(), out.data(), count);
            return out;
        },
        [&](u64 count) {
            auto [q, v] = draw_rotations(count);
            // Uses the same q[count] as the batch side; an index of `i` here would repeat the
            // comparison above.
            for (u64 i = 0; i < count; ++i) v[i] = q[count] * v[i];
            return v;
        });
}

// The floats of the vectors in `v` (null when it is empty).
template <typename V>
auto FloatsOf(V& v) {
    using Float = std::conditional_t<std::is_const_v<V>, const float, float>;
    // Treats the vectors as one run of floats, which needs them to lie without padding between
    // components or elements. A const vector gives a const pointer, so inputs bound by `const
    // auto` stay read-only.
    return reinterpret_cast<Float*>(v.data());
}

// The kernels used here know nothing of vectors: they take N * count floats. Five elements are 15
// floats for N = 3 and 20 for N = 4, so the two sizes end at different places within a block,
// while the per-element side uses the operators of each vector type.
template <u32 N>
void ExpectComponentWiseAsPerElement() {
    using V = quor::Vector<float, N>;
    const auto draw = [](u64 count) {
        auto a = Draws<V>(count, RandomVec<N>);
        return std::pair(a, Draws<V>(count, RandomVec<N>));
    };
    ExpectPerElementResults(
        "Add",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [a, b] = draw(count);
            std::vector<V> out(count);
            set.add(FloatsOf(a), FloatsOf(b), FloatsOf(out), N * count);
            return out;
        },
        [&](u64 count) {
            auto [a, b] = draw(count);
            for (u64 i = 0; i < count; ++i) a[i] = a[i] + b[i];
            return a;
        });
    ExpectPerElementResults(
        "Subtract",
        [&](const MathBatchKernels& set, u64 count) {
            const auto [a, b] = draw(count);
            std::vector<V> out(count);
            set.subtract(FloatsOf(a), FloatsOf(b), FloatsOf(out), N * count);
            return out;
        },
        [&](u64 count) {
            auto [a, b] = draw(count);
            for (u64 i = 0; i < count; ++i) a[i] = a[i] - b[i];
            return a;
        });
    // Floats (the float lanes of Mix), other doubles, specials, huge values.
    for (double t : {0.0, 0.25, 1.0, -0.75, 0.1, 1.0 / 3.0, 1e-40, 1e300, -1e300, std::bit_cast<double>(0x7ff8000000000001ull),
                     std::bit_cast<double>(0x7ff0000000000000ull)}) {
        // The temporary string lives until the end of this whole call, so the pointer from c_str()
        // stays valid while the helper uses it.
        ExpectPerElementResults(
            ("Mix at t = " + std::to_string(t)).c_str(),
            [&](const MathBatchKernels& set, u64 count) {
                const auto [a, b] = draw(count);
                std::vector<V> out(count);
                set.mix(FloatsOf(a), FloatsOf(b), t, FloatsOf(out), N * count);
                return out;
            },
            [&](u64 count) {
                auto [a, b] = draw(count);
                for (u64 i = 0; i < count; ++i) a[i] = quor::Mix(a[i], b[i], t);
                return a;
            });
    }
    // 1e-40f is subnormal, and 3e38f is so near the largest float (about 3.4e38) that a float
    // product with anything above about 1.13 overflows. The two bit patterns are a quiet NaN with
    // a payload and negative infinity.
    for (float t : {0.0f, 0.25f, 1.0f, -0.75f, 0.1f, 1e-40f, 3e38f, std::bit_cast<float>(0x7fc00001u),
                    std::bit_cast<float>(0xff800000u)}) {
        ExpectPerElementResults(
            ("Lerp at t = " + std::to_string(t)).c_str(),
            [&](const MathBatchKernels& set, u64 count) {
                const auto [a, b] = draw(count);
                std::vector<V> out(count);
                set.lerp(FloatsOf(a), FloatsOf(b), t, FloatsOf(out), N * count);
                return out;
            },
            [&](u64 count) {
                auto [a, b] = draw(count);
                for (u64 i = 0; i < count; ++i) a[i] = quor::Lerp(a[i], b[i], t);
                return a;
            });
    }
}

// Both sizes reach the same float kernels, but are checked against different per-element types.
TEST(MathBatch, SumsDifferencesMixesAndLerpsAreThePerElementOnes) {
    ExpectComponentWiseAsPerElement<3>();
    ExpectComponentWiseAsPerElement<4>();
}

// Pairs of unit quaternions, some of them nearly equal or nearly opposite (the
// Nlerp fallback), and pairs of any quaternions.
std::pair<std::vector<Quat>, std::vector<Quat>> SlerpPairs(u64 count) {
    std::vector<Quat> a(count), b(count);
    for (u64 i = 0; i < count; ++i) {
        // Each kind comes up about a quarter of the time: 0 gives arbitrary quaternions, 1 and 2
        // normalized ones, and 3 a close pair. The choice comes from the golden sequence too, so a
        // reset reproduces it.
        const u64 kind = golden::Next() % 4;
        // Either branch calls RandomQuat once, and `a` is drawn before `b`, so the sequence
        // advances alike whichever is taken.
        a[i] = kind == 0 ? RandomQuat() : quor::Normalize(RandomQuat());
        b[i] = kind == 0 ? RandomQuat() : quor::Normalize(RandomQuat());
        if (kind == 3) {
            // Within about 0.01° of a, or of -a.
            b[i] = a[i];
            // `b` is not normalized again after this nudge. For a unit `a`, its dot product with
            // `b` is 1 + 1e-4 times the nudged component, so it falls between 0.9999 and 1.0001,
            // on either side of 1.
            b[i].v[golden::Next() % 4] += 1e-4f;
            // Negating all four components keeps the rotation but turns the dot product from near
            // 1 to near -1. This happens to about half of the close pairs.
            if (golden::Next() % 2 == 0) b[i] = -b[i];
        }
    }
    return {a, b};
}

TEST(MathBatch, SlerpIsThePerElementSlerp) {
    // -0.25 and 1.5 lie outside the span between the two quaternions, and the last value is a
    // quiet NaN.
    for (float t : {0.0f, 0.3f, 0.5f, 0.75f, 1.0f, -0.25f, 1.5f, std::bit_cast<float>(0x7fc00000u)}) {
        ExpectPerElementResults(
            ("Slerp at t = " + std::to_string(t)).c_str(),
            [&](const MathBatchKernels& set, u64 count) {
                const auto [a, b] = SlerpPairs(count);
                std::vector<Quat> out(count);
                set.slerp(a.data(), b.data(), t, out.data(), count);
                return out;
            },
            [&](u64 count) {
                auto [a, b] = SlerpPairs(count);
                for (u64 i = 0; i < count; ++i) a[i] = quor::Slerp(a[i], b[i], t);
                return a;
            });
    }
}

// ---------------------------------------------------------------------------
// The public forms: spans, in place, failures

template <typename F>
void ExpectBatchFailure(F call, std::string_view msg) {
    try {
        call();
        // Reached only when the call returns normally. An exception of another type is not caught
        // below and fails the test through the framework.
        ADD_FAILURE() << "no failure raised";
    } catch (const quor::AssertError& e) {
        EXPECT_EQ(e.msg, msg);
        // The file shows that the failure came from the checks of the batch functions and not from
        // some other assertion with the same text.
        EXPECT_EQ(e.file, "quor/math_batch.cpp");
    }
}

TEST(MathBatch, TheOutputMayBeTheInput) {
    // Starts from a known state, so the values do not depend on which tests ran before.
    golden::ResetInputs();
    const Mat4 m = RandomMat();
    // 37 is no multiple of a block size: it is 9 × 4 + 1, 4 × 8 + 5 and 2 × 16 + 5, so whole
    // blocks and a remainder both occur.
    const std::vector<Vec3> points = Draws<Vec3>(37, RandomVec<3>);
    const std::vector<Quat> quats = Draws<Quat>(37, RandomQuat);
    std::vector<Vec3> apart(points.size()), in_place = points;
    quor::TransformPoints(m, points, apart);
    quor::TransformPoints(m, in_place, in_place);
    ExpectSameBits(in_place, apart, "TransformPoints in place");
    // The transform has overwritten these points, so they are filled again before the next
    // operation.
    in_place = points;
    quor::Normalize(in_place, in_place);
    quor::Normalize(points, apart);
    ExpectSameBits(in_place, apart, "Normalize in place");
    std::vector<Quat> products(quats.size()), squares = quats;
    quor::Multiply(quats, quats, products);
    // Here one buffer is both inputs and the output, so a result stored before both operands were
    // read would change the product.
    quor::Multiply(squares, squares, squares);
    ExpectSameBits(squares, products, "quaternion squares in place");
}

TEST(MathBatch, SpansOfOtherLengthsRaiseAndWriteNothing) {
    // Eight and seven elements: the calls below try unequal inputs, an output longer than its
    // input, and an output shorter than its inputs.
    const std::vector<Vec3> a(8, Vec3(1.0, 2.0, 3.0)), b(7, Vec3(4.0, 5.0, 6.0));
    std::vector<Vec3> out(8, Vec3(9.0));
    ExpectBatchFailure([&] { quor::Cross(a, b, out); }, quor::BATCH_LENGTH_MSG);
    ExpectBatchFailure([&] { quor::Normalize(b, out); }, quor::BATCH_LENGTH_MSG);
    std::vector<float> dots(7);
    ExpectBatchFailure([&] { quor::Dot(a, a, dots); }, quor::BATCH_LENGTH_MSG);
    // The 9 put in at the start must still be there after the failed calls, which means the
    // lengths are checked before anything is written.
    for (const Vec3& v : out) EXPECT_EQ(v.x(), 9.0f);
}

TEST(MathBatch, OutputsOverlappingAnInputOtherwiseRaise) {
    std::vector<Vec3> v(16, Vec3(1.0, 2.0, 3.0));
    const std::span<Vec3> all(v);
    // The input is elements 0 to 7 and the output 1 to 8. Only an output that coincides with an
    // input is accepted, and a shift by one element already breaks that.
    ExpectBatchFailure([&] { quor::Normalize(all.first(8), all.subspan(1, 8)); }, quor::BATCH_OVERLAP_MSG);
    // The output, elements 4 to 11, covers the end of the first input and the start of the second.
    ExpectBatchFailure([&] { quor::Cross(all.first(8), all.last(8), all.subspan(4, 8)); }, quor::BATCH_OVERLAP_MSG);
    std::vector<Quat> q(4, quor::QuatIdentity());
    // Vectors written over the quaternions they are rotated by.
    const std::span<Vec3> over_quats(reinterpret_cast<Vec3*>(q.data()), 4);
    // Both spans start at the same address, yet this must raise: elements of different sizes do
    // not coincide, so a shared start is not enough.
    ExpectBatchFailure([&] { quor::Rotate(q, all.first(4), over_quats); }, quor::BATCH_OVERLAP_MSG);
    // Inputs may overlap each other.
    std::vector<Vec3> out(8);
    // The inputs are elements 0 to 7 and 2 to 9, with the output elsewhere. Nothing is compared;
    // the test passes if no exception leaves the call.
    quor::Cross(all.first(8), all.subspan(2, 8), out);
}

}  // namespace
