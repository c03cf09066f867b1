// The span forms of the float elementary functions against the per-element
// functions, on the input's bytes: the first byte picks the function and how
// the output lies (apart from the input or on it) and the input's alignment,
// the rest are the floats as they come (every bit pattern: NaNs, infinities,
// subnormals, huge and tiny values). Every kernel set this processor can run
// must give the per-element function's bits for every element.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quor/elementary.h"
#include "quor/internal/elementary_spans.h"

namespace {

using quor::u32;
using quor::u64;
using quor::u8;
using quor::detail::CpuLevel;
using quor::detail::ElementarySpanKernels;

[[noreturn]] void Fail(const char* kernels, const char* function, float x) {
    std::fprintf(stderr, "%s %s(%a) differs from the per-element function\n", kernels, function, static_cast<double>(x));
    std::abort();
}

bool SameBits(float a, float b) {
    u32 ua, ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    return ua == ub;
}

// One kernel set on `x` (copied `offset` floats into a buffer), compared with
// the per-element functions.
void Check(const ElementarySpanKernels& k, const std::vector<float>& x, u32 selector) {
    const u64 n = x.size();
    const u64 offset = (selector >> 4) & 3;
    const bool in_place = (selector & 8) != 0;
    std::vector<float> buffer(offset + n), other(n), second(n);
    float* in = buffer.data() + offset;
    std::copy(x.begin(), x.end(), in);
    float* out = in_place ? in : other.data();
    switch (selector % 5) {
        case 0:
            k.sin(in, out, n);
            for (u64 i = 0; i < n; ++i) if (!SameBits(out[i], quor::Sin(x[i]))) Fail(k.name, "Sin", x[i]);
            break;
        case 1:
            k.cos(in, out, n);
            for (u64 i = 0; i < n; ++i) if (!SameBits(out[i], quor::Cos(x[i]))) Fail(k.name, "Cos", x[i]);
            break;
        case 2:
            k.tan(in, out, n);
            for (u64 i = 0; i < n; ++i) if (!SameBits(out[i], quor::Tan(x[i]))) Fail(k.name, "Tan", x[i]);
            break;
        case 3:
            k.acos(in, out, n);
            for (u64 i = 0; i < n; ++i) if (!SameBits(out[i], quor::Acos(x[i]))) Fail(k.name, "Acos", x[i]);
            break;
        default:
            k.sin_cos(in, out, second.data(), n);
            for (u64 i = 0; i < n; ++i) {
                const quor::SinCosResult<float> sc = quor::SinCos(x[i]);
                if (!SameBits(out[i], sc.sin) || !SameBits(second[i], sc.cos)) Fail(k.name, "SinCos", x[i]);
            }
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0) return 0;
    const u32 selector = data[0];
    std::vector<float> x((size - 1) / sizeof(float));
    if (!x.empty()) std::memcpy(x.data(), data + 1, x.size() * sizeof(float));
    Check(quor::detail::PortableElementarySpanKernels(), x, selector);
    for (CpuLevel level : {CpuLevel::Base, CpuLevel::Avx2, CpuLevel::Avx512}) {
        if (const ElementarySpanKernels* k = quor::detail::ElementarySpanKernelsAt(level)) Check(*k, x, selector);
    }
    return 0;
}
