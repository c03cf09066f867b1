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

// The cache descriptions of leaf 4 (Intel) and leaf 0x8000001D (AMD), which
// share one layout: one sub-leaf per cache, a type of 0 after the last.
constexpr unsigned CACHE_LEAVES[] = {4, 0x8000001D};
constexpr unsigned CACHE_TYPE_DATA = 1;
constexpr unsigned CACHE_TYPE_UNIFIED = 3;

// Reads the L1 data and L2 sizes from `leaf`; false when it describes no cache.
bool ReadCacheSizes(unsigned leaf, CpuFeatures* features) {
    bool found = false;
    for (unsigned sub_leaf = 0; sub_leaf < 16; ++sub_leaf) {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid_count(leaf, sub_leaf, &eax, &ebx, &ecx, &edx)) break;
        const unsigned type = eax & 31;
        if (type == 0) break;
        found = true;
        const unsigned level = (eax >> 5) & 7;
        // Ways × partitions × line size × sets, each stored less one.
        const u64 size = u64{(ebx >> 22) + 1} * (((ebx >> 12) & 1023) + 1) * ((ebx & 4095) + 1) * (u64{ecx} + 1);
        if (level == 1 && type == CACHE_TYPE_DATA) features->l1d_bytes = size;
        if (level == 2 && (type == CACHE_TYPE_UNIFIED || type == CACHE_TYPE_DATA)) features->l2_bytes = size;
    }
    return found;
}

CpuFeatures ReadFeatures() {
    // Like "avx2", "fma" also needs the system to save the 32-byte registers.
    CpuFeatures features = {.offered = OfferedLevel(),
                            .chosen = CpuLevel::Base,
                            .erms = false,
                            .fsrm = false,
                            .l1d_bytes = DEFAULT_L1D_BYTES,
                            .l2_bytes = DEFAULT_L2_BYTES,
                            .fma = __builtin_cpu_supports("fma") != 0};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        features.erms = (ebx & LEAF7_EBX_ERMS) != 0;
        features.fsrm = (edx & LEAF7_EDX_FSRM) != 0;
    }
    for (const unsigned leaf : CACHE_LEAVES) {
        if (ReadCacheSizes(leaf, &features)) break;
    }
    return features;
}

#else

CpuFeatures ReadFeatures() {
    return {.offered = CpuLevel::Base,
            .chosen = CpuLevel::Base,
            .erms = false,
            .fsrm = false,
            .l1d_bytes = DEFAULT_L1D_BYTES,
            .l2_bytes = DEFAULT_L2_BYTES,
            .fma = false};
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
