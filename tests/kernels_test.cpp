// The vector kernels of this build against the portable kernels, bit for bit
// (every NaN as one): every kernel of quor/arch/portable.h has a twin in each
// instruction set's kernel set, which must write the same bytes and give the
// same floats. A
// portable build has no twin to compare, and these tests say so and skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quor/arch/kernels.h"
#include "quor/bytes.h"
#include "quor/scalar.h"
#include "random_float.h"

namespace {

using quor::u32;
using quor::u64;
using quor::u8;

namespace ref = quor::detail::portable;
// The kernel set compared with the portable one; a new instruction set adds
// its branch here and in quor/arch/kernels.h.
#if QUOR_ARCH_SSE2
namespace vec = quor::detail::sse2;
constexpr bool HAS_VECTOR_KERNELS = true;
#elif QUOR_ARCH_NEON
namespace vec = quor::detail::neon;
constexpr bool HAS_VECTOR_KERNELS = true;
#else
namespace vec = quor::detail::portable;
constexpr bool HAS_VECTOR_KERNELS = false;
#endif

#define SKIP_WITHOUT_VECTOR_KERNELS() \
    if (!HAS_VECTOR_KERNELS) GTEST_SKIP() << "this build has only the portable kernels"

constexpr u8 GUARD = 0xEE;

// Random bytes, about one in four of them zero.
std::vector<u8> RandomBytes(std::mt19937& rng, u64 size) {
    std::vector<u8> bytes(size);
    for (u8& b : bytes) b = (rng() & 3) == 0 ? 0 : static_cast<u8>(rng());
    return bytes;
}

// Floats of every kind: any bit pattern (NaN, infinities, subnormals, zeros
// included) for a quarter of them, the rest spread over many binades.
float AnyFloat(std::mt19937& rng) {
    return (rng() & 3) == 0 ? std::bit_cast<float>(static_cast<u32>(rng())) : RandomFloat(rng);
}

std::array<float, 16> AnyFloats(std::mt19937& rng) {
    std::array<float, 16> x;
    for (float& f : x) f = AnyFloat(rng);
    return x;
}

// The bits of each float, every NaN as one: which NaN operand's payload a
// result keeps depends on the operand order the compiler picked (in either
// kernel), not on the kernel.
template <typename T, std::size_t N>
std::array<u64, N> Bits(const std::array<T, N>& x) {
    std::array<u64, N> bits;
    for (std::size_t i = 0; i < N; ++i) {
        if (x[i] != x[i]) {
            bits[i] = ~u64{0};
        } else if constexpr (sizeof(T) == 4) {
            bits[i] = std::bit_cast<u32>(x[i]);
        } else {
            bits[i] = std::bit_cast<u64>(x[i]);
        }
    }
    return bits;
}

// The bytes `write` leaves in a guarded buffer of `length` bytes.
template <typename Write>
std::vector<u8> Written(u64 length, Write write) {
    std::vector<u8> buf(16 + length + 16, GUARD);
    write(buf.data() + 16);
    return buf;
}

constexpr int ROUNDS = 2000;

// ---------------------------------------------------------------------------
// Bytes

TEST(Kernels, CopyBytesWritesWhatThePortableCopyWrites) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    std::mt19937 rng(1);
    for (u64 length = 0; length <= 300; ++length) {
        const std::vector<u8> src = RandomBytes(rng, length + 7);
        for (u64 offset : {0u, 1u, 7u}) {
            const auto copy = [&](auto kernel) {
                return Written(length, [&](u8* dst) { kernel(dst, src.data() + offset, length); });
            };
            const std::vector<u8> want = copy(ref::CopyBytes);
            ASSERT_EQ(copy(vec::CopyBytes), want) << "length " << length << " offset " << offset;
        }
    }
}

// The short bytes (a hash's buffered tail, up to a whole 32-byte stripe), read
// and written back at every length and source offset.
TEST(Kernels, ShortBytesWriteWhatThePortableShortBytesWrite) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    std::mt19937 rng(5);
    for (u64 length = 0; length <= 32; ++length) {
        const std::vector<u8> src = RandomBytes(rng, length + 15);
        for (u64 offset = 0; offset < 16; ++offset) {
            const u8* from = src.data() + offset;
            const std::vector<u8> want = Written(length, [&](u8* dst) {
                ref::WriteShortBytes(dst, ref::ReadShortBytes(from, length), length);
            });
            const std::vector<u8> got = Written(length, [&](u8* dst) {
                vec::WriteShortBytes(dst, vec::ReadShortBytes(from, length), length);
            });
            ASSERT_EQ(got, want) << "length " << length << " offset " << offset;
        }
    }
}

// Every long-copy kernel the processor runs (each vector level, with and
// without `rep movsb`, and `rep movsb` alone) against the portable copy, at
// every length to 1100 and at the lengths where `rep movsb` takes over; its
// long copy, what MemCpy calls, at those lengths above MEMCPY_INLINE_MAX.
TEST(Kernels, EveryLongCopyKernelWritesWhatThePortableCopyWrites) {
    std::mt19937 rng(7);
    std::vector<u64> lengths(1101);
    for (u64 i = 0; i < lengths.size(); ++i) lengths[i] = i;
    const u64 rep_above = quor::detail::RepMovsbAbove();
    if (rep_above < 1u << 20) lengths.insert(lengths.end(), {rep_above, rep_above + 1, rep_above + 65});
    for (const quor::detail::CopyKernel& kernel : quor::detail::CopyKernels()) {
        for (u64 length : lengths) {
            const std::vector<u8> src = RandomBytes(rng, length + 63);
            const u64 offset = rng() % 64;
            const auto copy = [&](auto copy_kernel) {
                return Written(length, [&](u8* dst) { copy_kernel(dst, src.data() + offset, length); });
            };
            const std::vector<u8> want = copy(ref::CopyBytes);
            ASSERT_EQ(copy(kernel.copy), want) << kernel.name << ", length " << length;
            if (length > quor::detail::MEMCPY_INLINE_MAX) {
                ASSERT_EQ(copy(kernel.copy_long), want) << kernel.name << " (long copy), length " << length;
            }
        }
    }
}

// Every clearing kernel the processor runs against the portable clear (a
// memset), at every 16-byte aligned start in a cache line and lengths from one
// row to past the L2 cache, where `rep stosb` takes over.
TEST(Kernels, EveryClearKernelClearsWhatThePortableClearClears) {
    std::vector<u64> lengths;
    for (u64 rows = 1; rows <= 40; ++rows) lengths.push_back(64 * rows);
    const u64 rep_above = quor::detail::RepStosbAbove();
    lengths.push_back(rep_above < u64{1} << 23 ? (rep_above + 128) / 64 * 64 : u64{1} << 20);
    for (const quor::detail::ClearKernel& kernel : quor::detail::ClearKernels()) {
        for (u64 length : lengths) {
            for (u64 start = 0; start < 64; start += 16) {
                // Guards of a line on both sides, the start `start` bytes past a line.
                std::vector<u8> want(64 + 64 + length + 64 + 64, GUARD);
                std::vector<u8> got = want;
                const u64 at = 64 + ((0 - reinterpret_cast<std::uintptr_t>(got.data())) & 63) + start;
                std::memset(want.data() + at, 0, length);
                kernel.clear(got.data() + at, length);
                ASSERT_EQ(got, want) << kernel.name << ", length " << length << " at +" << start;
            }
        }
    }
}

template <u64 SIZE>
void ExpectClearedAsPortable() {
    alignas(16) std::array<u8, SIZE + 16> want, got;
    want.fill(GUARD);
    got.fill(GUARD);
    ref::ClearRecord<SIZE>(want.data());
    vec::ClearRecord<SIZE>(got.data());
    ASSERT_EQ(got, want) << SIZE;
}

TEST(Kernels, ClearRecordClearsWhatThePortableClearClears) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    ExpectClearedAsPortable<1>();
    ExpectClearedAsPortable<15>();
    ExpectClearedAsPortable<16>();
    ExpectClearedAsPortable<17>();
    ExpectClearedAsPortable<96>();
    ExpectClearedAsPortable<256>();
    ExpectClearedAsPortable<257>();
    ExpectClearedAsPortable<320>();
    ExpectClearedAsPortable<600>();
    ExpectClearedAsPortable<1024>();
    ExpectClearedAsPortable<1040>();
    ExpectClearedAsPortable<4096>();
    ExpectClearedAsPortable<4096 + 48>();
}

TEST(Kernels, ZeroBytes16MarksThePortableScansZeros) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    std::mt19937 rng(3);
    for (int round = 0; round < ROUNDS; ++round) {
        const std::vector<u8> bytes = RandomBytes(rng, 16);
        ASSERT_EQ(vec::ZeroBytes16(bytes.data()), ref::ZeroBytes16(bytes.data())) << round;
    }
}

// ---------------------------------------------------------------------------
// Float lanes

TEST(Kernels, SquareRootsMatchThePortableOnes) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    std::mt19937 rng(4);
    for (int round = 0; round < ROUNDS; ++round) {
        const float f = AnyFloat(rng);
        const double d = std::bit_cast<double>(static_cast<u64>(rng()) << 32 | rng());
        ASSERT_EQ(Bits(std::array{vec::Sqrt(f)}), Bits(std::array{ref::Sqrt(f)})) << f;
        ASSERT_EQ(Bits(std::array{vec::Sqrt(d)}), Bits(std::array{ref::Sqrt(d)})) << d;
        double got[2], want[2];
        vec::InverseSqrtPair(quor::Abs(d), f, got);
        ref::InverseSqrtPair(quor::Abs(d), f, want);
        ASSERT_EQ(Bits(std::to_array(got)), Bits(std::to_array(want))) << d << " " << f;
    }
}

// Runs `kernel` of both sets on the same four-float inputs and compares the
// four floats they write.
template <typename Vec, typename Ref>
void ExpectLanesAsPortable(Vec vec_kernel, Ref ref_kernel) {
    std::mt19937 rng(5);
    for (int round = 0; round < ROUNDS; ++round) {
        const std::array<float, 16> a = AnyFloats(rng), b = AnyFloats(rng);
        std::array<float, 16> got = {}, want = {};
        vec_kernel(a.data(), b.data(), got.data());
        ref_kernel(a.data(), b.data(), want.data());
        ASSERT_EQ(Bits(got), Bits(want)) << "round " << round;
    }
}

TEST(Kernels, FourLaneArithmeticMatchesThePortableOne) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    ExpectLanesAsPortable(vec::Add4, ref::Add4);
    ExpectLanesAsPortable(vec::Sub4, ref::Sub4);
    const auto scale = [](auto kernel) {
        return [kernel](const float* a, const float* b, float* out) { kernel(static_cast<double>(b[0]) * 1e-3, a, out); };
    };
    ExpectLanesAsPortable(scale(vec::ScaleInDouble4), scale(ref::ScaleInDouble4));
}

// A t for Mix from the floats at `b`: a float (which takes the lanes' float
// multiplication), or a double of any bits made of two of them.
double MixWeight(const float* b) {
    if (std::bit_cast<u32>(b[6]) % 2 == 0) return static_cast<double>(b[4]);
    double t;
    std::memcpy(&t, b + 4, sizeof t);
    return t;
}

template <u32 N>
void ExpectInterpolationsAsPortable() {
    const auto mix = [](auto kernel) {
        return [kernel](const float* a, const float* b, float* out) { kernel(a, b, MixWeight(b), out); };
    };
    ExpectLanesAsPortable(mix(vec::Mix<N>), mix(ref::Mix<N>));
    const auto lerp = [](auto kernel) {
        return [kernel](const float* a, const float* b, float* out) { kernel(a, b, b[8], out); };
    };
    ExpectLanesAsPortable(lerp(vec::Lerp<N>), lerp(ref::Lerp<N>));
    const auto dot = [](auto kernel) {
        return [kernel](const float* a, const float* b, float* out) { out[0] = kernel(a, b); };
    };
    ExpectLanesAsPortable(dot(vec::Dot<N>), dot(ref::Dot<N>));
}

TEST(Kernels, InterpolationsAndDotsMatchThePortableOnes) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    ExpectInterpolationsAsPortable<2>();
    ExpectInterpolationsAsPortable<3>();
    ExpectInterpolationsAsPortable<4>();
}

TEST(Kernels, CrossAndQuaternionKernelsMatchThePortableOnes) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    ExpectLanesAsPortable(vec::Cross, ref::Cross);
    ExpectLanesAsPortable(vec::QuatProduct, ref::QuatProduct);
    ExpectLanesAsPortable(vec::QuatRotate, ref::QuatRotate);
    const auto to_matrix = [](auto kernel) { return [kernel](const float* q, const float*, float* m) { kernel(q, m); }; };
    ExpectLanesAsPortable(to_matrix(vec::QuatToMat4), to_matrix(ref::QuatToMat4));
}

template <u32 N>
void ExpectLengthsAsPortable() {
    const auto length_and_normalized = [](auto squared, auto normalize) {
        return [squared, normalize](const float* a, const float*, float* out) {
            const double d = squared(a);
            // As a float, so that a NaN compares as one whatever its payload.
            out[8] = static_cast<float>(d);
            std::memcpy(out + 10, &d, sizeof d);
            if (d != d) std::memset(out + 10, 0, sizeof d);
            out[12] = normalize(a, out) ? 1.0f : 0.0f;
        };
    };
    ExpectLanesAsPortable(length_and_normalized(vec::SquaredLengthInDouble<N>, vec::NormalizeLanes<N>),
                          length_and_normalized(ref::SquaredLengthInDouble<N>, ref::NormalizeLanes<N>));
}

TEST(Kernels, LengthsAndDivisionsMatchThePortableOnes) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    ExpectLengthsAsPortable<2>();
    ExpectLengthsAsPortable<3>();
    ExpectLengthsAsPortable<4>();
}

TEST(Kernels, MatrixProductsMatchThePortableOnes) {
    SKIP_WITHOUT_VECTOR_KERNELS();
    ExpectLanesAsPortable(vec::Mat4MulVec4, ref::Mat4MulVec4);
    ExpectLanesAsPortable(vec::Mat4MulMat4, ref::Mat4MulMat4);
    const auto transform = [](auto kernel) {
        return [kernel](const float* m, const float* p, float* out) {
            std::memcpy(out, p, 3 * sizeof(float));
            kernel(out, m, p[3]);
        };
    };
    ExpectLanesAsPortable(transform(vec::TransformPoint), transform(ref::TransformPoint));
    const auto inverse = [](auto kernel) { return [kernel](const float* m, const float*, float* out) { kernel(m, out); }; };
    ExpectLanesAsPortable(inverse(vec::InverseInDouble), inverse(ref::InverseInDouble));
    // Four doubles of any bits, each made of two of the floats.
    const auto narrow = [](auto kernel) {
        return [kernel](const float* a, const float*, float* out) {
            double d[4];
            std::memcpy(d, a, sizeof d);
            kernel(d[0], d[1], d[2], d[3], out);
        };
    };
    ExpectLanesAsPortable(narrow(vec::NarrowFourNumbers), narrow(ref::NarrowFourNumbers));
}

#ifdef QUOR_PORTABLE
TEST(Kernels, PortableBuildUsesThePortableKernels) {
    EXPECT_FALSE(QUOR_ARCH_SSE2);
    EXPECT_FALSE(QUOR_ARCH_AVX2);
}
#endif

}  // namespace
