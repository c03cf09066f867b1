// Each vector kernel of this build against its portable twin on the input's
// bytes, and each batch kernel set of the processor against the portable set:
// the first byte picks the kernels, the rest are their bytes, floats and
// lengths as they come. The two must write the same bytes and give the same
// float bits, every NaN as one (which NaN operand's payload a result keeps
// depends on the operand order the compiler picked). A build with only the
// portable kernels has nothing to compare.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quor/arch/kernels.h"
#include "quor/bytes.h"
#include "quor/internal/cpu.h"
#include "quor/internal/math_batch.h"
#include "quor/math.h"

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
    vec::Mix<4>(in.a.data(), in.b.data(), scale, got);
    ref::Mix<4>(in.a.data(), in.b.data(), scale, want);
    ExpectSameFloats(got, want, 4, "Mix");
    vec::Mix<3>(in.a.data(), in.b.data(), static_cast<double>(in.b[4]), got);
    ref::Mix<3>(in.a.data(), in.b.data(), static_cast<double>(in.b[4]), want);
    ExpectSameFloats(got, want, 3, "Mix (float t)");
    vec::Lerp<4>(in.a.data(), in.b.data(), in.b[6], got);
    ref::Lerp<4>(in.a.data(), in.b.data(), in.b[6], want);
    ExpectSameFloats(got, want, 4, "Lerp");
    const float dot_vec = vec::Dot<4>(in.a.data(), in.b.data()), dot_ref = ref::Dot<4>(in.a.data(), in.b.data());
    ExpectSameFloats(&dot_vec, &dot_ref, 1, "Dot");
    vec::Cross(in.a.data(), in.b.data(), got);
    ref::Cross(in.a.data(), in.b.data(), want);
    ExpectSameFloats(got, want, 3, "Cross");
    vec::QuatProduct(in.a.data(), in.b.data(), got);
    ref::QuatProduct(in.a.data(), in.b.data(), want);
    ExpectSameFloats(got, want, 4, "QuatProduct");
    vec::QuatRotate(in.a.data(), in.b.data(), got);
    ref::QuatRotate(in.a.data(), in.b.data(), want);
    ExpectSameFloats(got, want, 3, "QuatRotate");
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

// Every batch kernel set the processor has against the portable one, on 37
// vectors, quaternions and points (a full block of 16 and more) made of the
// operands' 32 floats cycled.
void CompareBatches(const Operands& in) {
    constexpr u64 COUNT = 37;
    const auto cycled = [&in](u64 i) { return i % 32 < 16 ? in.a[i % 16] : in.b[i % 16]; };
    std::array<quor::Vec3, COUNT> p, q;
    std::array<quor::Quat, COUNT> r, s;
    for (u64 i = 0; i < COUNT; ++i) {
        for (u32 c = 0; c < 3; ++c) p[i].v[c] = cycled(3 * i + c), q[i].v[c] = cycled(3 * i + c + 7);
        for (u32 c = 0; c < 4; ++c) r[i].v[c] = cycled(4 * i + c + 3), s[i].v[c] = cycled(4 * i + c + 11);
    }
    quor::Mat4 m;
    std::memcpy(m.v, in.a.data(), sizeof m.v);
    const quor::detail::MathBatchKernels& ref_set = quor::detail::PortableMathBatchKernels();
    for (quor::detail::CpuLevel level :
         {quor::detail::CpuLevel::Base, quor::detail::CpuLevel::Avx2, quor::detail::CpuLevel::Avx512}) {
        if (level > quor::detail::Cpu().offered) break;
        const quor::detail::MathBatchKernels& set = quor::detail::MathBatchKernelsOf(level);
        std::array<quor::Vec3, COUNT> got3, want3;
        set.transform_points(m, in.b[15], p.data(), got3.data(), COUNT);
        ref_set.transform_points(m, in.b[15], p.data(), want3.data(), COUNT);
        ExpectSameFloats(got3.data()->v, want3.data()->v, 3 * COUNT, "batch TransformPoints");
        set.cross(p.data(), q.data(), got3.data(), COUNT);
        ref_set.cross(p.data(), q.data(), want3.data(), COUNT);
        ExpectSameFloats(got3.data()->v, want3.data()->v, 3 * COUNT, "batch Cross");
        set.normalize3(p.data(), got3.data(), COUNT);
        ref_set.normalize3(p.data(), want3.data(), COUNT);
        ExpectSameFloats(got3.data()->v, want3.data()->v, 3 * COUNT, "batch Normalize");
        set.rotate(r.data(), p.data(), got3.data(), COUNT);
        ref_set.rotate(r.data(), p.data(), want3.data(), COUNT);
        ExpectSameFloats(got3.data()->v, want3.data()->v, 3 * COUNT, "batch Rotate");
        std::array<quor::Quat, COUNT> got4, want4;
        set.quat_multiply(r.data(), s.data(), got4.data(), COUNT);
        ref_set.quat_multiply(r.data(), s.data(), want4.data(), COUNT);
        ExpectSameFloats(got4.data()->v, want4.data()->v, 4 * COUNT, "batch quaternion product");
        set.slerp(r.data(), s.data(), in.b[14], got4.data(), COUNT);
        ref_set.slerp(r.data(), s.data(), in.b[14], want4.data(), COUNT);
        ExpectSameFloats(got4.data()->v, want4.data()->v, 4 * COUNT, "batch Slerp");
    }
}

void CompareProducts(const Operands& in) {
    float got[4], want[4];
    vec::Mat4MulVec4(in.a.data(), in.b.data(), got);
    ref::Mat4MulVec4(in.a.data(), in.b.data(), want);
    ExpectSameFloats(got, want, 4, "Mat4MulVec4");
    float matrix_vec[16], matrix_ref[16];
    vec::Mat4MulMat4(in.a.data(), in.b.data(), matrix_vec);
    ref::Mat4MulMat4(in.a.data(), in.b.data(), matrix_ref);
    ExpectSameFloats(matrix_vec, matrix_ref, 16, "Mat4MulMat4");
    vec::QuatToMat4(in.a.data(), matrix_vec);
    ref::QuatToMat4(in.a.data(), matrix_ref);
    ExpectSameFloats(matrix_vec, matrix_ref, 16, "QuatToMat4");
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
    switch (data[0] % 4) {
        case 0: CompareBytes(in); break;
        case 1: CompareLanes(in); break;
        case 2: CompareProducts(in); break;
        default: CompareBatches(in); break;
    }
#else
    (void)data, (void)size;
#endif
    return 0;
}
