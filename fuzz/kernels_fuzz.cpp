// Each vector kernel of this build against its portable twin on the input's
// bytes: the first byte picks the kernel, the rest are its bytes, floats and
// lengths as they come. The two must write the same bytes and give the same
// float bits, every NaN as one (which NaN operand's payload a result keeps
// depends on the operand order the compiler picked). A build with only the
// portable kernels has nothing to compare.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "quor/arch/kernels.h"
#include "quor/bytes.h"

namespace {

#if QUOR_ARCH_SSE2 || QUOR_ARCH_NEON
using quor::u32;
using quor::u64;
using quor::u8;

[[noreturn]] void Fail(const char* kernel) {
    std::fprintf(stderr, "%s differs from its portable twin\n", kernel);
    std::abort();
}

void ExpectSame(const void* got, const void* want, u64 size, const char* kernel) {
    if (std::memcmp(got, want, size) != 0) Fail(kernel);
}

// ExpectSame for `count` floats or doubles, every NaN as one.
template <typename T>
void ExpectSameFloats(const T* got, const T* want, u64 count, const char* kernel) {
    for (u64 i = 0; i < count; ++i) {
        if (got[i] != got[i] && want[i] != want[i]) continue;
        ExpectSame(got + i, want + i, sizeof(T), kernel);
    }
}

#if QUOR_ARCH_SSE2
namespace vec = quor::detail::sse2;
#else
namespace vec = quor::detail::neon;
#endif
namespace ref = quor::detail::portable;

// The input after its selector: its first 128 bytes (padded with zeros) as two
// groups of 16 floats, and all of it as bytes.
struct Operands {
    std::array<float, 16> a;
    std::array<float, 16> b;
    std::vector<u8> bytes;
};

Operands ReadOperands(const u8* data, u64 size) {
    Operands in = {};
    std::array<u8, 128> padded = {};
    std::memcpy(padded.data(), data, size < padded.size() ? size : padded.size());
    std::memcpy(in.a.data(), padded.data(), sizeof in.a);
    std::memcpy(in.b.data(), padded.data() + sizeof in.a, sizeof in.b);
    in.bytes.assign(data, data + size);
    return in;
}

// Every long-copy kernel the processor runs against the portable copy (and its
// long copy, what MemCpy calls, above MEMCPY_INLINE_MAX bytes), and
// every clearing kernel against a memset, over the input's bytes: the copy at
// a destination offset the first byte picks, the clear over as many 64-byte
// rows as the input holds at a 16-byte aligned start.
void CompareLongKernels(const Operands& in) {
    const u64 n = in.bytes.size();
    const u64 offset = n > 0 ? in.bytes[0] % 64 : 0;
    std::vector<u8> got(64 + n + 64, 0xEE), want(64 + n + 64, 0xEE);
    ref::CopyBytes(want.data() + offset, in.bytes.data(), n);
    for (const quor::detail::CopyKernel& kernel : quor::detail::CopyKernels()) {
        std::fill(got.begin(), got.end(), 0xEE);
        kernel.copy(got.data() + offset, in.bytes.data(), n);
        ExpectSame(got.data(), want.data(), got.size(), kernel.name);
        if (n <= quor::detail::MEMCPY_INLINE_MAX) continue;
        std::fill(got.begin(), got.end(), 0xEE);
        kernel.copy_long(got.data() + offset, in.bytes.data(), n);
        ExpectSame(got.data(), want.data(), got.size(), kernel.name);
    }
    const u64 rows = n / 64 * 64;
    if (rows == 0) return;
    // Heap blocks are 16-byte aligned, so the start is too.
    const u64 start = 16 * (offset / 16);
    std::vector<u8> cleared_want(start + rows + 64, 0xEE);
    std::memset(cleared_want.data() + start, 0, rows);
    for (const quor::detail::ClearKernel& kernel : quor::detail::ClearKernels()) {
        std::vector<u8> cleared(cleared_want.size(), 0xEE);
        kernel.clear(cleared.data() + start, rows);
        ExpectSame(cleared.data(), cleared_want.data(), cleared.size(), kernel.name);
    }
}

void CompareBytes(const Operands& in) {
    const u64 n = in.bytes.size();
    std::vector<u8> got(n + 32, 0xEE), want(n + 32, 0xEE);
    vec::CopyBytes(got.data() + 16, in.bytes.data(), n);
    ref::CopyBytes(want.data() + 16, in.bytes.data(), n);
    ExpectSame(got.data(), want.data(), got.size(), "CopyBytes");
    const u64 short_n = n < 32 ? n : 32;
    vec::WriteShortBytes(got.data(), vec::ReadShortBytes(in.bytes.data(), short_n), short_n);
    ref::WriteShortBytes(want.data(), ref::ReadShortBytes(in.bytes.data(), short_n), short_n);
    ExpectSame(got.data(), want.data(), got.size(), "ShortBytes");
    for (u64 i = 0; i + 16 <= n; i += 16) {
        if (vec::ZeroBytes16(in.bytes.data() + i) != ref::ZeroBytes16(in.bytes.data() + i)) Fail("ZeroBytes16");
    }
    CompareLongKernels(in);
}

template <u32 N>
void CompareLengths(const Operands& in) {
    const double d_vec = vec::SquaredLengthInDouble<N>(in.a.data());
    const double d_ref = ref::SquaredLengthInDouble<N>(in.a.data());
    ExpectSameFloats(&d_vec, &d_ref, 1, "SquaredLengthInDouble");
    float got[N] = {}, want[N] = {};
    if (vec::NormalizeLanes<N>(in.a.data(), got) != ref::NormalizeLanes<N>(in.a.data(), want)) Fail("NormalizeLanes");
    ExpectSameFloats(got, want, N, "NormalizeLanes");
}

void CompareLanes(const Operands& in) {
    float got[4], want[4];
    vec::Add4(in.a.data(), in.b.data(), got);
    ref::Add4(in.a.data(), in.b.data(), want);
    ExpectSameFloats(got, want, 4, "Add4");
    vec::Sub4(in.a.data(), in.b.data(), got);
    ref::Sub4(in.a.data(), in.b.data(), want);
    ExpectSameFloats(got, want, 4, "Sub4");
    double scale;
    std::memcpy(&scale, in.b.data() + 4, sizeof scale);
    vec::ScaleInDouble4(scale, in.a.data(), got);
    ref::ScaleInDouble4(scale, in.a.data(), want);
    ExpectSameFloats(got, want, 4, "ScaleInDouble4");
    vec::Mix4(in.a.data(), in.b.data(), scale, got);
    ref::Mix4(in.a.data(), in.b.data(), scale, want);
    ExpectSameFloats(got, want, 4, "Mix4");
    const float root_vec = vec::Sqrt(in.b[0]), root_ref = ref::Sqrt(in.b[0]);
    ExpectSameFloats(&root_vec, &root_ref, 1, "Sqrt");
    double pair_vec[2], pair_ref[2];
    vec::InverseSqrtPair(scale, in.b[1], pair_vec);
    ref::InverseSqrtPair(scale, in.b[1], pair_ref);
    ExpectSameFloats(pair_vec, pair_ref, 2, "InverseSqrtPair");
    CompareLengths<2>(in);
    CompareLengths<3>(in);
    CompareLengths<4>(in);
}

struct Point {
    float v[3];
};

void CompareProducts(const Operands& in) {
    float got[4], want[4];
    vec::Mat4MulVec4(in.a.data(), in.b.data(), got);
    ref::Mat4MulVec4(in.a.data(), in.b.data(), want);
    ExpectSameFloats(got, want, 4, "Mat4MulVec4");
    std::array<Point, 5> points_vec, points_ref;
    std::memcpy(points_vec.data(), in.b.data(), sizeof points_vec);
    points_ref = points_vec;
    vec::TransformPoints(std::span<Point>(points_vec), in.a.data(), in.b[15]);
    ref::TransformPoints(std::span<Point>(points_ref), in.a.data(), in.b[15]);
    for (u64 i = 0; i < points_vec.size(); ++i) ExpectSameFloats(points_vec[i].v, points_ref[i].v, 3, "TransformPoints");
    float inverse_vec[16], inverse_ref[16];
    vec::InverseInDouble(in.a.data(), inverse_vec);
    ref::InverseInDouble(in.a.data(), inverse_ref);
    ExpectSameFloats(inverse_vec, inverse_ref, 16, "InverseInDouble");
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if QUOR_ARCH_SSE2 || QUOR_ARCH_NEON
    if (size == 0) return 0;
    const Operands in = ReadOperands(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: CompareBytes(in); break;
        case 1: CompareLanes(in); break;
        default: CompareProducts(in); break;
    }
#else
    (void)data, (void)size;
#endif
    return 0;
}
