// quor/bytes.cpp - MemCpy's copies of MEMCPY_LARGE bytes and more, and the
// clearing of large records: each is chosen once, at its first call, between
// the AVX2 kernels and the build's own (SSE2 or portable), and the processor
// query behind that choice.
#include "quor/bytes.h"

#include <atomic>

#if QUOR_ARCH_AVX2
#include "quor/arch/avx2.h"
#endif

namespace quor::detail {

#if QUOR_ARCH_SSE2
void MemCpySse2(void* dst_p, const void* src_p, u64 length) {
    sse2::CopyBytes(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}
#endif

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

#if QUOR_ARCH_AVX2

[[gnu::target("avx2")]] void MemCpyAvx2(void* dst_p, const void* src_p, u64 length) {
    avx2::CopyBytes(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}

namespace {

using CopyFunction = void (*)(void*, const void*, u64);

void ChooseAndCopy(void* dst_p, const void* src_p, u64 length);

// The copy MemCpyLarge calls; ChooseAndCopy replaces itself here at the first call.
std::atomic<CopyFunction> g_copy_large{ChooseAndCopy};

void ChooseAndCopy(void* dst_p, const void* src_p, u64 length) {
    const CopyFunction copy = HasAvx2() ? MemCpyAvx2 : MemCpySse2;
    g_copy_large.store(copy, std::memory_order_relaxed);
    copy(dst_p, src_p, length);
}

}  // namespace

void MemCpyLarge(void* dst_p, const void* src_p, u64 length) {
    g_copy_large.load(std::memory_order_relaxed)(dst_p, src_p, length);
}

namespace {

using ClearFunction = void (*)(u8*, u64);

[[gnu::target("avx2")]] void ClearRowsAvx2(u8* p, u64 length) { avx2::ClearRows(p, length); }
void ClearRowsSse2(u8* p, u64 length) { sse2::ClearRows(p, length); }

void ChooseAndClear(u8* p, u64 length);

// The clearing ClearLargeRows calls; ChooseAndClear replaces itself at the first call.
std::atomic<ClearFunction> g_clear_large{ChooseAndClear};

void ChooseAndClear(u8* p, u64 length) {
    const ClearFunction clear = HasAvx2() ? ClearRowsAvx2 : ClearRowsSse2;
    g_clear_large.store(clear, std::memory_order_relaxed);
    clear(p, length);
}

}  // namespace

void sse2::ClearLargeRows(u8* p, u64 length) { g_clear_large.load(std::memory_order_relaxed)(p, length); }

#else

void MemCpyLarge(void* dst_p, const void* src_p, u64 length) {
    arch::CopyBytes(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}

#if QUOR_ARCH_SSE2
void sse2::ClearLargeRows(u8* p, u64 length) { sse2::ClearRows(p, length); }
#endif

#endif

}  // namespace quor::detail
