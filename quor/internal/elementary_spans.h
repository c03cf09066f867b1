// quor/internal/elementary_spans.h - the span kernels of the float elementary
// functions by level, and the per-element paths with and without fused
// multiply-add (not installed), for the tests that compare every kernel and
// path the processor can run with the per-element functions.
#pragma once

#include "quor/base.h"
#include "quor/elementary.h"
#include "quor/internal/cpu.h"

namespace quor::detail {

using ElementarySpanKernel = void (*)(const float* x, float* out, u64 n);
using SinCosSpanKernel = void (*)(const float* x, float* sin_out, float* cos_out, u64 n);

// One kernel set: out[i] is the per-element function of x[i] for i < n.
struct ElementarySpanKernels {
    const char* name;
    ElementarySpanKernel sin;
    ElementarySpanKernel cos;
    ElementarySpanKernel tan;
    ElementarySpanKernel acos;
    SinCosSpanKernel sin_cos;
};

// The kernels of `level` in this build (SSE2, AVX2 and AVX-512 on x86-64, the
// wider two with FMA; NEON as the base on aarch64, the portable ones as the
// base elsewhere or with QUOR_PORTABLE), or null when the build has none at
// that level or the processor does not offer it (or, above the base, FMA).
QUOR_API const ElementarySpanKernels* ElementarySpanKernelsAt(CpuLevel level);

// The reference: a loop over the per-element functions.
QUOR_API const ElementarySpanKernels& PortableElementarySpanKernels();

// The set the span functions use: the widest at or below ChosenLevel().
QUOR_API const ElementarySpanKernels& ChosenElementarySpanKernels();

// The per-element float functions of one path.
struct FloatElementaryFunctions {
    float (*sin)(float);
    float (*cos)(float);
    float (*tan)(float);
    float (*acos)(float);
    SinCosResult<float> (*sin_cos)(float);
};

// The path without fused multiply-add (`fused` false), or the one with it
// (null where the build has none or the processor lacks FMA); the public
// functions take the second where UseFused in quor/elementary.cpp says so.
QUOR_API const FloatElementaryFunctions* FloatElementaryFunctionsAt(bool fused);

// The double functions of one path, alike: the careful path with Dekker's
// products, or with fused multiply-add (the same bits).
struct DoubleElementaryFunctions {
    double (*sin)(double);
    double (*cos)(double);
    double (*tan)(double);
    double (*acos)(double);
    SinCosResult<double> (*sin_cos)(double);
};

QUOR_API const DoubleElementaryFunctions* DoubleElementaryFunctionsAt(bool fused);

}  // namespace quor::detail
