// The library's own elementary functions beside glibc's on the same arguments:
// moderate ones (|x| < 100), huge ones (Payne-Hanek) and [-1, 1] for acos,
// over an array (independent calls), over a long array whose quadrants no branch
// predictor learns, and as a chain of dependent calls (latency). The span forms
// beside SLEEF's deterministic vector functions of the same width: quor's
// kernel of each level called directly, SLEEF's in both accuracy classes (u10:
// within 1 ULP, u35: within 3.5 ULP). quor's results are correctly rounded and
// flag-independent; glibc's pick their code by processor.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sleef.h>

#include <cmath>
#include <random>
#include <vector>

#include "quor/elementary.h"
#include "quor/internal/elementary_spans.h"

// sleef.h declares its AVX2 and AVX-512 functions only to code built for those
// instruction sets; this file is not (its kernels take [[gnu::target]]), so they
// are declared here as sleef.h declares them.
struct SleefFloat8Pair {
    // Stands in for the record SLEEF returns by value, so the order and size of the fields must
    // match the library's: x at byte 0 holds the sines and y at byte 32 the cosines, which is how
    // SLEEF_SINCOS_SPAN stores them.
    __m256 x, y;
};
struct SleefFloat16Pair {
    // The same layout with 16 floats a vector, so y starts at byte 64.
    __m512 x, y;
};
extern "C" {
// With C linkage the linker matches these by name alone, so a wrong parameter or return type here
// would still link and then misbehave. Call them only from functions whose target attribute
// enables the same instruction set, because the vectors are passed in that set's wide registers.
__m256 Sleef_finz_sinf8_u10avx2(__m256);
__m512 Sleef_finz_sinf16_u10avx512f(__m512);
__m256 Sleef_finz_sinf8_u35avx2(__m256);
__m512 Sleef_finz_sinf16_u35avx512f(__m512);
__m256 Sleef_finz_cosf8_u10avx2(__m256);
__m512 Sleef_finz_cosf16_u10avx512f(__m512);
__m256 Sleef_finz_cosf8_u35avx2(__m256);
__m512 Sleef_finz_cosf16_u35avx512f(__m512);
__m256 Sleef_finz_tanf8_u10avx2(__m256);
__m512 Sleef_finz_tanf16_u10avx512f(__m512);
__m256 Sleef_finz_tanf8_u35avx2(__m256);
__m512 Sleef_finz_tanf16_u35avx512f(__m512);
__m256 Sleef_finz_acosf8_u10avx2(__m256);
__m512 Sleef_finz_acosf16_u10avx512f(__m512);
__m256 Sleef_finz_acosf8_u35avx2(__m256);
__m512 Sleef_finz_acosf16_u35avx512f(__m512);
SleefFloat8Pair Sleef_finz_sincosf8_u10avx2(__m256);
SleefFloat16Pair Sleef_finz_sincosf16_u10avx512f(__m512);
SleefFloat8Pair Sleef_finz_sincosf8_u35avx2(__m256);
SleefFloat16Pair Sleef_finz_sincosf16_u35avx512f(__m512);
}

namespace {

// Must stay a multiple of 16: the SLEEF loops step by whole vectors of 4, 8 or 16 floats and have
// no tail loop, so any remainder would be read and written past the end of the arrays. 4096 floats
// make 256 calls at 16 lanes.
constexpr size_t COUNT = 4096;
// Beyond what a branch predictor learns of a sequence repeated every pass.
constexpr size_t LONG_COUNT = size_t{1} << 18;

// `count` arguments uniform in [lo, hi), times 2^exponent.
template <typename T>
std::vector<T> Arguments(double lo, double hi, int exponent, size_t count = COUNT) {
    // The fixed seed gives both sides of a pair, and each run of the same build, the same
    // arguments. It also makes a long array begin with the very values of its short counterpart.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<T> v(count);
    // The cast comes after the scaling, so T must be able to hold the scaled value. For float it
    // may round a draw just below hi up to hi itself, which for [-1, 1) gives 1, still a valid
    // argument of acos.
    for (T& x : v) x = static_cast<T>(std::ldexp(dist(rng), exponent));
    return v;
}

template <typename T>
const std::vector<T>& Moderate() {
    // Built on the first call and shared by every benchmark that names it. The benchmark bodies
    // call it before their timing loop, so generating the values is never timed.
    static const std::vector<T> values = Arguments<T>(-100, 100, 0);
    return values;
}
template <typename T>
const std::vector<T>& ModerateLong() {
    // 2^18 values take 1 MiB as float, so a pass over this array also moves more memory than one
    // over the 4096 values of Moderate.
    static const std::vector<T> values = Arguments<T>(-100, 100, 0, LONG_COUNT);
    return values;
}
template <typename T>
const std::vector<T>& UnitLong() {
    static const std::vector<T> values = Arguments<T>(-1, 1, 0, LONG_COUNT);
    return values;
}
template <typename T>
const std::vector<T>& Huge() {
    // Values from 2^900 up to 2^901 exist only in double; float ends just below 2^128, so this
    // must not be instantiated for float.
    static const std::vector<T> values = Arguments<T>(1, 2, 900);
    return values;
}
template <typename T>
const std::vector<T>& Unit() {
    // Kept within [-1, 1] because acos of anything outside it is NaN, and a run over such values
    // would not time the ordinary computation.
    static const std::vector<T> values = Arguments<T>(-1, 1, 0);
    return values;
}

// The function under test and its input are template arguments, so the callee is known at compile
// time and may be inlined into the loop. In is a function rather than an array so that the values
// are built only when a benchmark needs them.
template <typename T, T (*F)(T), const std::vector<T>& (*In)()>
void OverArray(benchmark::State& state) {
    const std::vector<T>& in = In();
    // Allocated and zero-filled before the timing loop, so neither the allocation nor the first
    // touch of its pages is counted.
    std::vector<T> out(in.size());
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) out[i] = F(in[i]);
        // Letting the pointer escape and then clobbering memory makes the compiler assume that the
        // results are read after each pass. Without the two together it could drop the stores, and
        // with them the calls.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // One iteration is a whole pass, so the reported time covers in.size() calls; the item count
    // lets the report give a rate per call, comparable between the short and the long arrays.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// Each call's argument depends on the previous result (by a term too small to
// change it), so the calls cannot overlap: the time is the latency.
template <typename T, T (*F)(T), const std::vector<T>& (*In)()>
void Chain(benchmark::State& state) {
    const std::vector<T>& in = In();
    // Declared outside the timing loop, so the dependency also runs from the last call of one pass
    // to the first call of the next.
    T y = 0;
    for (auto _ : state) {
        // For in[i] = 50 and y = 1 the added term is 2^-40, while neighbouring floats near 50 lie
        // 2^-18 apart, so the sum rounds back to 50. The compiler may not assume this under strict
        // floating-point rules and has to wait for y. The multiplication and addition are part of
        // the measured time, equally for both sides of a pair.
        for (size_t i = 0; i < in.size(); ++i) y = F(in[i] + y * static_cast<T>(0x1p-40));
        benchmark::DoNotOptimize(y);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// Written out because OverArray takes functions with a single result. Both outputs are stored and
// escape, so neither half of the computation can be dropped.
void QuorSinCosOverArray(benchmark::State& state) {
    const std::vector<float>& in = Moderate<float>();
    std::vector<float> s(in.size()), c(in.size());
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) {
            const quor::SinCosResult<float> sc = quor::SinCos(in[i]);
            s[i] = sc.sin;
            c[i] = sc.cos;
        }
        benchmark::DoNotOptimize(s.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void GlibcSinCosOverArray(benchmark::State& state) {
    const std::vector<float>& in = Moderate<float>();
    std::vector<float> s(in.size()), c(in.size());
    for (auto _ : state) {
        // sincosf is a GNU extension that writes its two results through pointers, where quor's
        // SinCos returns them in a record.
        for (size_t i = 0; i < in.size(); ++i) sincosf(in[i], &s[i], &c[i]);
        benchmark::DoNotOptimize(s.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// OverArray and Chain need a function of exactly the type T(T). These wrappers supply one, and the
// type of x selects the precision inside.
double QuorSin(double x) { return quor::Sin(x); }
double QuorCos(double x) { return quor::Cos(x); }
double QuorTan(double x) { return quor::Tan(x); }
double QuorAcos(double x) { return quor::Acos(x); }
float QuorSinf(float x) { return quor::Sin(x); }
float QuorCosf(float x) { return quor::Cos(x); }
float QuorTanf(float x) { return quor::Tan(x); }
float QuorAcosf(float x) { return quor::Acos(x); }
double GlibcSin(double x) { return std::sin(x); }
double GlibcCos(double x) { return std::cos(x); }
double GlibcTan(double x) { return std::tan(x); }
double GlibcAcos(double x) { return std::acos(x); }
// With a float argument std::sin resolves to its float overload, so this times glibc's
// single-precision function and not the double one followed by a conversion.
float GlibcSinf(float x) { return std::sin(x); }
float GlibcCosf(float x) { return std::cos(x); }
float GlibcTanf(float x) { return std::tan(x); }
float GlibcAcosf(float x) { return std::acos(x); }

// Each quor entry is followed by a glibc entry with the same template and the same input,
// differing only in the function and the middle part of the name. Keep the rest of the two names
// equal so that the pair can be matched.
BENCHMARK(OverArray<double, QuorSin, Moderate<double>>)->Name("sin/quor/double");
BENCHMARK(OverArray<double, GlibcSin, Moderate<double>>)->Name("sin/glibc/double");
BENCHMARK(OverArray<double, QuorSin, Huge<double>>)->Name("sin/quor/double_huge");
BENCHMARK(OverArray<double, GlibcSin, Huge<double>>)->Name("sin/glibc/double_huge");
BENCHMARK(OverArray<float, QuorSinf, Moderate<float>>)->Name("sin/quor/float");
BENCHMARK(OverArray<float, GlibcSinf, Moderate<float>>)->Name("sin/glibc/float");
BENCHMARK(OverArray<float, QuorSinf, ModerateLong<float>>)->Name("sin/quor/float_long");
BENCHMARK(OverArray<float, GlibcSinf, ModerateLong<float>>)->Name("sin/glibc/float_long");
BENCHMARK(Chain<float, QuorSinf, Moderate<float>>)->Name("sin/quor/float_latency");
BENCHMARK(Chain<float, GlibcSinf, Moderate<float>>)->Name("sin/glibc/float_latency");
BENCHMARK(OverArray<float, QuorCosf, Moderate<float>>)->Name("cos/quor/float");
BENCHMARK(OverArray<float, GlibcCosf, Moderate<float>>)->Name("cos/glibc/float");
BENCHMARK(OverArray<float, QuorCosf, ModerateLong<float>>)->Name("cos/quor/float_long");
BENCHMARK(OverArray<float, GlibcCosf, ModerateLong<float>>)->Name("cos/glibc/float_long");
BENCHMARK(Chain<float, QuorCosf, Moderate<float>>)->Name("cos/quor/float_latency");
BENCHMARK(Chain<float, GlibcCosf, Moderate<float>>)->Name("cos/glibc/float_latency");
BENCHMARK(QuorSinCosOverArray)->Name("sincos/quor/float");
BENCHMARK(GlibcSinCosOverArray)->Name("sincos/glibc/float");
BENCHMARK(OverArray<double, QuorCos, Moderate<double>>)->Name("cos/quor/double");
BENCHMARK(OverArray<double, GlibcCos, Moderate<double>>)->Name("cos/glibc/double");
BENCHMARK(OverArray<double, QuorTan, Moderate<double>>)->Name("tan/quor/double");
BENCHMARK(OverArray<double, GlibcTan, Moderate<double>>)->Name("tan/glibc/double");
BENCHMARK(OverArray<float, QuorTanf, Moderate<float>>)->Name("tan/quor/float");
BENCHMARK(OverArray<float, GlibcTanf, Moderate<float>>)->Name("tan/glibc/float");
BENCHMARK(Chain<float, QuorTanf, Moderate<float>>)->Name("tan/quor/float_latency");
BENCHMARK(Chain<float, GlibcTanf, Moderate<float>>)->Name("tan/glibc/float_latency");
// The acos entries take Unit and UnitLong in place of the Moderate arrays, whose values mostly lie
// outside the domain of acos.
BENCHMARK(OverArray<double, QuorAcos, Unit<double>>)->Name("acos/quor/double");
BENCHMARK(OverArray<double, GlibcAcos, Unit<double>>)->Name("acos/glibc/double");
BENCHMARK(OverArray<float, QuorAcosf, Unit<float>>)->Name("acos/quor/float");
BENCHMARK(OverArray<float, GlibcAcosf, Unit<float>>)->Name("acos/glibc/float");
BENCHMARK(OverArray<float, QuorAcosf, UnitLong<float>>)->Name("acos/quor/float_long");
BENCHMARK(OverArray<float, GlibcAcosf, UnitLong<float>>)->Name("acos/glibc/float_long");
BENCHMARK(Chain<float, QuorAcosf, Unit<float>>)->Name("acos/quor/float_latency");
BENCHMARK(Chain<float, GlibcAcosf, Unit<float>>)->Name("acos/glibc/float_latency");

// ---------------------------------------------------------------------------
// Span forms at each width against SLEEF's deterministic functions of that
// width (SSE2 without FMA; AVX2 and AVX-512 with it, as SLEEF builds them).

using quor::detail::CpuLevel;
using quor::detail::ElementarySpanKernel;
using quor::detail::ElementarySpanKernels;

// KERNEL is a pointer to a member of the kernel table and LEVEL picks the table, so one template
// covers each one-output function at each width.
template <ElementarySpanKernel ElementarySpanKernels::*KERNEL, CpuLevel LEVEL, const std::vector<float>& (*In)()>
void QuorSpan(benchmark::State& state) {
    // The lookup returns null for a level that cannot be used here. The test has to come before
    // the table is dereferenced, and returning right after SkipWithError keeps the timing loop
    // from being entered.
    const ElementarySpanKernels* kernels = quor::detail::ElementarySpanKernelsAt(LEVEL);
    if (kernels == nullptr) {
        state.SkipWithError("the processor lacks this level");
        return;
    }
    const std::vector<float>& in = In();
    std::vector<float> out(in.size());
    for (auto _ : state) {
        (kernels->*KERNEL)(in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// Separate from QuorSpan because sin_cos takes two output arrays and so has a different type from
// the kernels KERNEL can point to.
template <CpuLevel LEVEL>
void QuorSinCosSpan(benchmark::State& state) {
    const ElementarySpanKernels* kernels = quor::detail::ElementarySpanKernelsAt(LEVEL);
    if (kernels == nullptr) {
        state.SkipWithError("the processor lacks this level");
        return;
    }
    const std::vector<float>& in = Moderate<float>();
    std::vector<float> s(in.size()), c(in.size());
    for (auto _ : state) {
        kernels->sin_cos(in.data(), s.data(), c.data(), in.size());
        benchmark::DoNotOptimize(s.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// Relies on the levels being ordered, so that a processor offering Avx512 also passes for Base and
// Avx2. The SLEEF benchmarks need this test because they call the library directly, with no kernel
// table whose absence would stop them.
bool Offers(CpuLevel level) { return quor::detail::Cpu().offered >= level; }

// One SLEEF function over the array, W floats a call.
#define SLEEF_SPAN(NAME, TARGET, VEC, W, LOAD, STORE, FN, IN)                          \
    TARGET void NAME(benchmark::State& state) {                                      \
        if (!Offers(W == 4 ? CpuLevel::Base : W == 8 ? CpuLevel::Avx2 : CpuLevel::Avx512)) { \
            state.SkipWithError("the processor lacks this level");                   \
            return;                                                                  \
        }                                                                            \
        const std::vector<float>& in = IN<float>();                                  \
        std::vector<float> out(in.size());                                           \
        for (auto _ : state) {                                                       \
            for (size_t i = 0; i < in.size(); i += W) STORE(out.data() + i, FN(LOAD(in.data() + i))); \
            benchmark::DoNotOptimize(out.data());                                    \
            benchmark::ClobberMemory();                                              \
        }                                                                            \
        state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size())); \
    }                                                                                \
    BENCHMARK(NAME)

#define SSE2_TARGET
// The attribute lets a single function use these instructions in a file built without them.
// Nothing checks the processor at the call, so the generated body asks Offers first and returns
// before it reaches a vector instruction.
#define AVX2_TARGET [[gnu::target("avx2,fma")]]
#define AVX512_TARGET [[gnu::target("avx512f,avx512dq")]]
// The lane count, load, store and SLEEF function must all belong to the same width, since the
// count is both the loop step and what selects the required level. Loads and stores are the
// unaligned forms because std::vector does not promise vector alignment for floats.
#define SLEEF_SSE2(NAME, FN, IN) SLEEF_SPAN(NAME, SSE2_TARGET, __m128, 4, _mm_loadu_ps, _mm_storeu_ps, FN, IN)
#define SLEEF_AVX2(NAME, FN, IN) SLEEF_SPAN(NAME, AVX2_TARGET, __m256, 8, _mm256_loadu_ps, _mm256_storeu_ps, FN, IN)
#define SLEEF_AVX512(NAME, FN, IN) \
    SLEEF_SPAN(NAME, AVX512_TARGET, __m512, 16, _mm512_loadu_ps, _mm512_storeu_ps, FN, IN)

// SinCos returns both vectors in a record.
#define SLEEF_SINCOS_SPAN(NAME, TARGET, W, LOAD, STORE, FN)                             \
    TARGET void NAME(benchmark::State& state) {                                      \
        if (!Offers(W == 4 ? CpuLevel::Base : W == 8 ? CpuLevel::Avx2 : CpuLevel::Avx512)) { \
            state.SkipWithError("the processor lacks this level");                   \
            return;                                                                  \
        }                                                                            \
        const std::vector<float>& in = Moderate<float>();                            \
        std::vector<float> s(in.size()), c(in.size());                               \
        for (auto _ : state) {                                                       \
            for (size_t i = 0; i < in.size(); i += W) {                              \
                const auto sc = FN(LOAD(in.data() + i));                             \
                STORE(s.data() + i, sc.x);                                           \
                STORE(c.data() + i, sc.y);                                           \
            }                                                                        \
            benchmark::DoNotOptimize(s.data());                                      \
            benchmark::DoNotOptimize(c.data());                                      \
            benchmark::ClobberMemory();                                              \
        }                                                                            \
        state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size())); \
    }                                                                                \
    BENCHMARK(NAME)

// MEMBER names a field of ElementarySpanKernels, and GROUP must be a string literal, because the
// suffix is joined to it by literal concatenation. The last line has no semicolon; the place of
// use supplies it.
#define QUOR_SPANS(GROUP, MEMBER, IN)                                                              \
    BENCHMARK(QuorSpan<&ElementarySpanKernels::MEMBER, CpuLevel::Base, IN<float>>)->Name(GROUP "/quor/sse2"); \
    BENCHMARK(QuorSpan<&ElementarySpanKernels::MEMBER, CpuLevel::Avx2, IN<float>>)->Name(GROUP "/quor/avx2"); \
    BENCHMARK(QuorSpan<&ElementarySpanKernels::MEMBER, CpuLevel::Avx512, IN<float>>)->Name(GROUP "/quor/avx512")

// FN is pasted into both the benchmark's name and SLEEF's: sin gives SleefsinU10Sse2 and
// Sleef_cinz_sinf4_u10sse2. Using the macro twice with the same FN would therefore define the same
// functions twice. Name can follow each use because SLEEF_SPAN ends in an unterminated
// BENCHMARK(NAME).
#define SLEEF_SPANS(GROUP, FN, IN)                                                                 \
    SLEEF_SSE2(Sleef##FN##U10Sse2, Sleef_cinz_##FN##f4_u10sse2, IN)->Name(GROUP "/sleef_u10/sse2");           \
    SLEEF_SSE2(Sleef##FN##U35Sse2, Sleef_cinz_##FN##f4_u35sse2, IN)->Name(GROUP "/sleef_u35/sse2");           \
    SLEEF_AVX2(Sleef##FN##U10Avx2, Sleef_finz_##FN##f8_u10avx2, IN)->Name(GROUP "/sleef_u10/avx2");           \
    SLEEF_AVX2(Sleef##FN##U35Avx2, Sleef_finz_##FN##f8_u35avx2, IN)->Name(GROUP "/sleef_u35/avx2");           \
    SLEEF_AVX512(Sleef##FN##U10Avx512, Sleef_finz_##FN##f16_u10avx512f, IN)->Name(GROUP "/sleef_u10/avx512"); \
    SLEEF_AVX512(Sleef##FN##U35Avx512, Sleef_finz_##FN##f16_u35avx512f, IN)->Name(GROUP "/sleef_u35/avx512")

// The two macros of a group must be given the same input array, or their times would not be
// comparable.
QUOR_SPANS("sin_span", sin, Moderate);
SLEEF_SPANS("sin_span", sin, Moderate);
QUOR_SPANS("cos_span", cos, Moderate);
SLEEF_SPANS("cos_span", cos, Moderate);
QUOR_SPANS("tan_span", tan, Moderate);
SLEEF_SPANS("tan_span", tan, Moderate);
QUOR_SPANS("acos_span", acos, Unit);
SLEEF_SPANS("acos_span", acos, Unit);

// Reads the Moderate array, as SLEEF_SINCOS_SPAN does, so the whole sincos group works on the same
// arguments.
BENCHMARK(QuorSinCosSpan<CpuLevel::Base>)->Name("sincos_span/quor/sse2");
BENCHMARK(QuorSinCosSpan<CpuLevel::Avx2>)->Name("sincos_span/quor/avx2");
BENCHMARK(QuorSinCosSpan<CpuLevel::Avx512>)->Name("sincos_span/quor/avx512");
// Expands to a function definition followed by its registration, so it has to stand at namespace
// scope, and the Name on the next line applies to that registration.
SLEEF_SINCOS_SPAN(SleefSinCosU10Sse2, SSE2_TARGET, 4, _mm_loadu_ps, _mm_storeu_ps, Sleef_cinz_sincosf4_u10sse2)
    ->Name("sincos_span/sleef_u10/sse2");
SLEEF_SINCOS_SPAN(SleefSinCosU35Sse2, SSE2_TARGET, 4, _mm_loadu_ps, _mm_storeu_ps, Sleef_cinz_sincosf4_u35sse2)
    ->Name("sincos_span/sleef_u35/sse2");
SLEEF_SINCOS_SPAN(SleefSinCosU10Avx2, AVX2_TARGET, 8, _mm256_loadu_ps, _mm256_storeu_ps, Sleef_finz_sincosf8_u10avx2)
    ->Name("sincos_span/sleef_u10/avx2");
SLEEF_SINCOS_SPAN(SleefSinCosU35Avx2, AVX2_TARGET, 8, _mm256_loadu_ps, _mm256_storeu_ps, Sleef_finz_sincosf8_u35avx2)
    ->Name("sincos_span/sleef_u35/avx2");
// At 16 lanes each call yields 32 results, yet an item is still one argument, as in the other
// sincos benchmarks.
SLEEF_SINCOS_SPAN(SleefSinCosU10Avx512, AVX512_TARGET, 16, _mm512_loadu_ps, _mm512_storeu_ps,
                  Sleef_finz_sincosf16_u10avx512f)
    ->Name("sincos_span/sleef_u10/avx512");
SLEEF_SINCOS_SPAN(SleefSinCosU35Avx512, AVX512_TARGET, 16, _mm512_loadu_ps, _mm512_storeu_ps,
                  Sleef_finz_sincosf16_u35avx512f)
    ->Name("sincos_span/sleef_u35/avx512");

}  // namespace
