// quor/bytes.cpp - MemCpy's copies of MEMCPY_LARGE bytes and more, and the
// clearing of large records: each is chosen once, at its first call, between
// the AVX2 kernels and the build's own (SSE2 or portable), at the level
// quor/internal/cpu.h reports.
#include "quor/bytes.h"

#include <atomic>

#include "quor/internal/cpu.h"

#if QUOR_ARCH_AVX2
#include "quor/arch/avx2.h"
#endif

namespace quor::detail {

#if QUOR_ARCH_SSE2
void MemCpySse2(void* dst_p, const void* src_p, u64 length) {
    sse2::CopyBytes(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}
#endif

bool HasAvx2() { return Cpu().offered >= CpuLevel::Avx2; }

#if QUOR_ARCH_AVX2

[[gnu::target("avx2")]] void MemCpyAvx2(void* dst_p, const void* src_p, u64 length) {
    avx2::CopyBytes(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}

namespace {

[[gnu::target("avx2")]] void ClearRowsAvx2(u8* p, u64 length) { avx2::ClearRows(p, length); }
void ClearRowsSse2(u8* p, u64 length) { sse2::ClearRows(p, length); }

// Calls AVX2 where the chosen level has AVX2, SSE2 otherwise; the choice is made at
// the first call and kept. The pointer is constant-initialised, so reading it
// needs no guard.
template <auto AVX2, auto SSE2, typename... Args>
void CallChosen(Args... args) {
    using Function = void (*)(Args...);
    static std::atomic<Function> g_chosen = nullptr;
    Function chosen = g_chosen.load(std::memory_order_relaxed);
    if (chosen == nullptr) [[unlikely]] {
        chosen = ChosenLevel() >= CpuLevel::Avx2 ? AVX2 : SSE2;
        g_chosen.store(chosen, std::memory_order_relaxed);
    }
    chosen(args...);
}

}  // namespace

void MemCpyLarge(void* dst_p, const void* src_p, u64 length) {
    CallChosen<MemCpyAvx2, MemCpySse2, void*, const void*, u64>(dst_p, src_p, length);
}

void sse2::ClearLargeRows(u8* p, u64 length) { CallChosen<ClearRowsAvx2, ClearRowsSse2, u8*, u64>(p, length); }

#else

void MemCpyLarge(void* dst_p, const void* src_p, u64 length) {
    arch::CopyBytes(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}

#if QUOR_ARCH_SSE2
void sse2::ClearLargeRows(u8* p, u64 length) { sse2::ClearRows(p, length); }
#endif

#endif

}  // namespace quor::detail
