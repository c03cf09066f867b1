// quor/cpu.cpp - the processor query behind every run-time kernel choice, and
// the QUOR_KERNELS cap on it.
#include "quor/internal/cpu.h"

#include <cstdlib>
#include <string_view>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace quor::detail {

namespace {

#if defined(__x86_64__)

// Bits of cpuid leaf 7, sub-leaf 0.
constexpr u32 LEAF7_EBX_ERMS = 1u << 9;
constexpr u32 LEAF7_EDX_FSRM = 1u << 4;

CpuLevel OfferedLevel() {
    // __builtin_cpu_supports also checks that the system saves the registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
        return CpuLevel::Avx512;
    }
    return __builtin_cpu_supports("avx2") ? CpuLevel::Avx2 : CpuLevel::Base;
}

CpuFeatures ReadFeatures() {
    // Like "avx2", "fma" also needs the system to save the 32-byte registers.
    CpuFeatures features = {.offered = OfferedLevel(),
                            .chosen = CpuLevel::Base,
                            .erms = false,
                            .fsrm = false,
                            .fma = __builtin_cpu_supports("fma") != 0};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        features.erms = (ebx & LEAF7_EBX_ERMS) != 0;
        features.fsrm = (edx & LEAF7_EDX_FSRM) != 0;
    }
    return features;
}

#else

CpuFeatures ReadFeatures() {
    return {.offered = CpuLevel::Base, .chosen = CpuLevel::Base, .erms = false, .fsrm = false, .fma = false};
}

#endif

CpuFeatures ChooseFeatures() {
    CpuFeatures features = ReadFeatures();
    features.chosen = CapLevel(features.offered, std::getenv("QUOR_KERNELS"));
    return features;
}

}  // namespace

CpuLevel CapLevel(CpuLevel offered, const char* setting) {
    if (setting == nullptr) return offered;
    const std::string_view name = setting;
    CpuLevel cap = offered;
    if (name == "base") cap = CpuLevel::Base;
    if (name == "avx2") cap = CpuLevel::Avx2;
    if (name == "avx512") cap = CpuLevel::Avx512;
    return cap < offered ? cap : offered;
}

const CpuFeatures& Cpu() {
    static const CpuFeatures g_features = ChooseFeatures();
    return g_features;
}

}  // namespace quor::detail
