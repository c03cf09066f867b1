// quor/elementary_spans.cpp - the span forms of the float elementary
// functions: the kernel set is chosen once, at the first call, at the level
// quor/internal/cpu.h reports (SSE2, AVX2 or AVX-512 on x86-64, NEON on
// aarch64, the portable loop elsewhere or with QUOR_PORTABLE).
// GCC 12 takes the placeholder operand that AVX-512 intrinsics pass to their
// instructions (_mm512_undefined_pd) for a read of an uninitialised value once
// they are inlined into target-pragma code; nothing reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <atomic>
#include <cstdint>

#include "quor/elementary.h"
#include "quor/internal/elementary_spans.h"

#if !defined(QUOR_PORTABLE) && defined(__x86_64__)
#include "quor/arch/elementary_avx2.h"
#include "quor/arch/elementary_avx512.h"
#include "quor/arch/elementary_sse2.h"
#define QUOR_ELEMENTARY_X86 1
#elif !defined(QUOR_PORTABLE) && defined(__aarch64__) && defined(__ARM_NEON)
#include "quor/arch/elementary_neon.h"
#define QUOR_ELEMENTARY_NEON 1
#endif

namespace quor {

namespace detail {

namespace {

template <float (*ONE)(float)>
void PortableSpan(const float* x, float* out, u64 n) {
    for (u64 i = 0; i < n; ++i) out[i] = ONE(x[i]);
}

void PortableSinCosSpan(const float* x, float* sin_out, float* cos_out, u64 n) {
    for (u64 i = 0; i < n; ++i) {
        const SinCosResult<float> sc = SinCos(x[i]);
        sin_out[i] = sc.sin;
        cos_out[i] = sc.cos;
    }
}

constexpr ElementarySpanKernels PORTABLE = {"portable", PortableSpan<Sin>, PortableSpan<Cos>, PortableSpan<Tan>,
                                            PortableSpan<Acos>, PortableSinCosSpan};

#if defined(QUOR_ELEMENTARY_X86)
constexpr ElementarySpanKernels BASE = {"sse2", elementary_sse2::SinSpan, elementary_sse2::CosSpan,
                                        elementary_sse2::TanSpan, elementary_sse2::AcosSpan,
                                        elementary_sse2::SinCosSpan};
constexpr ElementarySpanKernels AVX2 = {"avx2", elementary_avx2::SinSpan, elementary_avx2::CosSpan,
                                        elementary_avx2::TanSpan, elementary_avx2::AcosSpan,
                                        elementary_avx2::SinCosSpan};
constexpr ElementarySpanKernels AVX512 = {"avx512", elementary_avx512::SinSpan, elementary_avx512::CosSpan,
                                          elementary_avx512::TanSpan, elementary_avx512::AcosSpan,
                                          elementary_avx512::SinCosSpan};
#elif defined(QUOR_ELEMENTARY_NEON)
constexpr ElementarySpanKernels BASE = {"neon", elementary_neon::SinSpan, elementary_neon::CosSpan,
                                        elementary_neon::TanSpan, elementary_neon::AcosSpan,
                                        elementary_neon::SinCosSpan};
#else
constexpr const ElementarySpanKernels& BASE = PORTABLE;
#endif

// The AVX2 and AVX-512 kernels fuse multiply-adds: a processor with AVX2 but
// no FMA (none is known) takes the base kernels.
const ElementarySpanKernels* Choose() {
    const CpuLevel level = Cpu().fma ? ChosenLevel() : CpuLevel::Base;
#if defined(QUOR_ELEMENTARY_X86)
    if (level >= CpuLevel::Avx512) return &AVX512;
    if (level >= CpuLevel::Avx2) return &AVX2;
#endif
    (void)level;
    return &BASE;
}

}  // namespace

const ElementarySpanKernels* ElementarySpanKernelsAt(CpuLevel level) {
    if (level > Cpu().offered || (level > CpuLevel::Base && !Cpu().fma)) return nullptr;
    switch (level) {
        case CpuLevel::Base: return &BASE;
#if defined(QUOR_ELEMENTARY_X86)
        case CpuLevel::Avx2: return &AVX2;
        case CpuLevel::Avx512: return &AVX512;
#endif
        default: return nullptr;
    }
}

const ElementarySpanKernels& PortableElementarySpanKernels() { return PORTABLE; }

// Chosen at the first call and kept; the pointer is constant-initialised, so
// reading it needs no guard.
const ElementarySpanKernels& ChosenElementarySpanKernels() {
    static std::atomic<const ElementarySpanKernels*> g_chosen = nullptr;
    const ElementarySpanKernels* chosen = g_chosen.load(std::memory_order_relaxed);
    if (chosen == nullptr) [[unlikely]] {
        chosen = Choose();
        g_chosen.store(chosen, std::memory_order_relaxed);
    }
    return *chosen;
}

}  // namespace detail

namespace {

// Whether two spans of n floats share no float.
bool Apart(const float* a, const float* b, u64 n) {
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a), b_begin = reinterpret_cast<std::uintptr_t>(b);
    const std::uintptr_t bytes = n * sizeof(float);
    return a_begin + bytes <= b_begin || b_begin + bytes <= a_begin;
}

// An output lies exactly on its input (in place) or apart from it.
bool SameOrApart(const float* a, const float* b, u64 n) { return a == b || Apart(a, b, n); }

void CheckSpans(std::span<const float> x, std::span<float> out) {
    Assert(out.size() == x.size(), ELEMENTARY_SPAN_SIZE_MSG);
    Assert(SameOrApart(x.data(), out.data(), x.size()), ELEMENTARY_SPAN_OVERLAP_MSG);
}

}  // namespace

void Sin(std::span<const float> x, std::span<float> out) {
    CheckSpans(x, out);
    detail::ChosenElementarySpanKernels().sin(x.data(), out.data(), x.size());
}

void Cos(std::span<const float> x, std::span<float> out) {
    CheckSpans(x, out);
    detail::ChosenElementarySpanKernels().cos(x.data(), out.data(), x.size());
}

void Tan(std::span<const float> x, std::span<float> out) {
    CheckSpans(x, out);
    detail::ChosenElementarySpanKernels().tan(x.data(), out.data(), x.size());
}

void Acos(std::span<const float> x, std::span<float> out) {
    CheckSpans(x, out);
    detail::ChosenElementarySpanKernels().acos(x.data(), out.data(), x.size());
}

void SinCos(std::span<const float> x, std::span<float> sin_out, std::span<float> cos_out) {
    CheckSpans(x, sin_out);
    CheckSpans(x, cos_out);
    Assert(Apart(sin_out.data(), cos_out.data(), x.size()), ELEMENTARY_SPAN_OVERLAP_MSG);
    detail::ChosenElementarySpanKernels().sin_cos(x.data(), sin_out.data(), cos_out.data(), x.size());
}

}  // namespace quor
