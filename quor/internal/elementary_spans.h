// quor/internal/elementary_spans.h - the span kernels of the float elementary
// functions by level (not installed), for the tests that compare every kernel
// the processor can run with the per-element functions.
#pragma once

#include "quor/base.h"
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

}  // namespace quor::detail
