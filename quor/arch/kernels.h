// quor/arch/kernels.h - the one choice of kernels: `detail::arch` names the
// kernel set of the instruction set this build targets, chosen at compile time.
// Every module calls its vector kernels as `detail::arch::Name` and includes no
// intrinsics header itself.
//
// - QUOR_PORTABLE defined (the CMake option of that name): the portable kernels
//   everywhere, whatever the processor.
// - x86-64 (SSE2): quor/arch/sse2.h; long copies and the clearing of large
//   records also choose at run time among the AVX2 and AVX-512 kernels of
//   quor/arch/avx2.h and quor/arch/avx512.h and the string instructions of
//   quor/arch/erms.h (quor/bytes.cpp).
// - aarch64 (NEON): quor/arch/neon.h, which has NEON kernels for copies and
//   the float lanes and the portable ones for the rest.
// - any other processor: the portable kernels.
//
// A new instruction set adds quor/arch/<set>.h with the names of
// quor/arch/portable.h (same results, bit for bit), a branch below that selects
// it from the compiler's macro (for Arm, `__ARM_NEON`), and its kernel set to
// the comparisons with the portable twins (tests/kernels_test.cpp,
// fuzz/kernels_fuzz.cpp).
#pragma once

#include "quor/arch/portable.h"

#if !defined(QUOR_PORTABLE) && defined(__SSE2__)
#include "quor/arch/sse2.h"
// The SSE2 kernels are in this build (quor::detail::sse2).
#define QUOR_ARCH_SSE2 1
namespace quor::detail {
namespace arch = sse2;
}  // namespace quor::detail
#define QUOR_ARCH_NEON 0
#elif !defined(QUOR_PORTABLE) && defined(__aarch64__) && defined(__ARM_NEON)
#include "quor/arch/neon.h"
// The NEON kernels are in this build (quor::detail::neon).
#define QUOR_ARCH_SSE2 0
#define QUOR_ARCH_NEON 1
namespace quor::detail {
namespace arch = neon;
}  // namespace quor::detail
#else
#define QUOR_ARCH_SSE2 0
#define QUOR_ARCH_NEON 0
namespace quor::detail {
namespace arch = portable;
}  // namespace quor::detail
#endif

// The AVX2 and AVX-512 kernels may be chosen at run time (x86-64 builds without
// QUOR_PORTABLE).
#if QUOR_ARCH_SSE2 && defined(__x86_64__)
#define QUOR_ARCH_AVX2 1
#else
#define QUOR_ARCH_AVX2 0
#endif
