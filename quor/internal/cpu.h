// quor/internal/cpu.h - what the processor offers the run-time kernel choices
// (not installed). Every module that picks a kernel at run time asks here, so
// that one setting caps them all.
#pragma once

#include "quor/base.h"

namespace quor::detail {

// The kernel levels a run-time choice picks from, narrowest first. `Base` is
// the build's own kernel set (SSE2 on x86-64, NEON on aarch64, the portable
// kernels elsewhere or with QUOR_PORTABLE); the others exist only on x86-64.
enum class CpuLevel : u32 {
    Base,
    Avx2,    // AVX2, with the operating system saving the 32-byte registers
    Avx512,  // AVX-512 F, BW, DQ and VL, with the 64-byte registers saved
};

// What the processor reports, read once.
struct CpuFeatures {
    CpuLevel offered;  // the widest level the processor and the system support
    CpuLevel chosen;   // `offered`, capped by QUOR_KERNELS when it is set
    bool erms;         // `rep movsb` is fast for long copies (Enhanced REP MOVSB)
    bool fsrm;         // `rep movsb` is fast for short copies too (Fast Short REP MOV)
    u64 l1d_bytes;     // the size of one core's L1 data cache
    u64 l2_bytes;      // the size of one core's L2 cache
    bool fma;          // fused multiply-add (FMA3), with the 32-byte registers saved
};

// Cache sizes assumed where the processor does not report its own.
inline constexpr u64 DEFAULT_L1D_BYTES = u64{32} << 10;
inline constexpr u64 DEFAULT_L2_BYTES = u64{256} << 10;

// The processor's features, read at the first call and kept. The environment
// variable QUOR_KERNELS, when it holds "base", "avx2" or "avx512", caps
// `chosen` at that level (never above `offered`); any other value is ignored.
// Results never depend on it: every level gives the same bits.
QUOR_API const CpuFeatures& Cpu();

// `offered` capped at the level `setting` names ("base", "avx2" or "avx512");
// `offered` when `setting` is null or names no level.
QUOR_API CpuLevel CapLevel(CpuLevel offered, const char* setting);

// The level the run-time choices use: `Cpu().chosen`.
inline CpuLevel ChosenLevel() { return Cpu().chosen; }

}  // namespace quor::detail
