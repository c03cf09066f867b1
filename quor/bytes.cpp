// quor/bytes.cpp - the kernels of MemCpy's long copies and of the clearing of
// large records, and the one run-time choice between them, made from what
// quor/internal/cpu.h reports: the widest vector level chosen (SSE2, AVX2 or
// AVX-512), and `rep movsb` / `rep stosb` for ranges the caches cannot hold
// where the processor reports them fast (ERMS).
#include "quor/bytes.h"

#include <vector>

#include "quor/internal/cpu.h"

#if QUOR_ARCH_AVX2
#include "quor/arch/avx2.h"
#include "quor/arch/avx512.h"
#include "quor/arch/erms.h"
#endif

namespace quor::detail {

#if QUOR_ARCH_AVX2

namespace {

// The ranges from which the string instructions take over, where the processor
// reports ERMS. Vector moves win while source and destination fit the L1 data
// cache together; beyond it `rep movsb` writes whole lines without reading them
// first, which vector stores must do. Clearing reads nothing, so vector stores
// win as long as the range fits the L2 cache. Under AddressSanitizer the string
// instructions are never chosen, as it cannot see their accesses.
struct StringLimits {
    u64 copy_above;
    u64 clear_above;
};

constexpr u64 NEVER = ~u64{0};

StringLimits StringLimitsFor(const CpuFeatures& cpu) {
    if (!cpu.erms || QUOR_ASAN) return {NEVER, NEVER};
    return {cpu.l1d_bytes / 2, cpu.l2_bytes};
}

// Set once, before the first chosen kernel runs; NEVER until then, so that a
// kernel run directly before the choice keeps to its vector moves.
constinit std::atomic<u64> g_copy_rep_above = NEVER;
constinit std::atomic<u64> g_clear_rep_above = NEVER;

// True when a copy of `length` bytes takes `rep movsb` in the kernels that may.
bool CopiedByRepMovsb(u64 length) { return length > g_copy_rep_above.load(std::memory_order_relaxed); }

// Each level's copy, with `rep movsb` for the longest copies where REP_MOVSB.
// The length is tested for it only past the copies without a loop, which
// stay as short as they can be.
template <bool REP_MOVSB>
void CopySse2(void* dst_p, const void* src_p, u64 length) {
    auto* dst = static_cast<u8*>(dst_p);
    const auto* src = static_cast<const u8*>(src_p);
    if (REP_MOVSB && CopiedByRepMovsb(length)) {
        erms::CopyBytes(dst, src, length);
        return;
    }
    sse2::CopyBytes(dst, src, length);
}

// The AVX2 and AVX-512 copies of more than MEMCPY_INLINE_MAX bytes, which
// MemCpy calls: the shortest first, each with one length test more than the
// one before, and up to 128 bytes after one test, the first instruction. Below
// the loops, one overlapping pair of blocks of 64, 128 or 256 bytes (AVX2: 64
// and 128) copies the range. The entries are 64-byte aligned, so that the path
// to 128 bytes lies in one cache line.
template <bool REP_MOVSB>
[[gnu::target("avx2"), gnu::aligned(64)]] void CopyLongAvx2(void* dst_p, const void* src_p, u64 length) {
    auto* dst = static_cast<u8*>(dst_p);
    const auto* src = static_cast<const u8*>(src_p);
    if (length <= 128) [[likely]] {
        avx2::CopyUpTo128(dst, src, length);
    } else if (length <= 256) {
        avx2::CopyUpTo256(dst, src, length);
    } else if (REP_MOVSB && CopiedByRepMovsb(length)) {
        erms::CopyBytes(dst, src, length);
    } else {
        avx2::CopyOver256(dst, src, length);
    }
}

template <bool REP_MOVSB>
[[QUOR_AVX512_TARGET, gnu::aligned(64)]] void CopyLongAvx512(void* dst_p, const void* src_p, u64 length) {
    auto* dst = static_cast<u8*>(dst_p);
    const auto* src = static_cast<const u8*>(src_p);
    if (length <= 128) [[likely]] {
        avx512::CopyUpTo128(dst, src, length);
    } else if (length <= 256) {
        avx512::CopyUpTo256(dst, src, length);
    } else if (length <= 512) {
        avx512::CopyUpTo512(dst, src, length);
    } else if (REP_MOVSB && CopiedByRepMovsb(length)) {
        erms::CopyBytes(dst, src, length);
    } else {
        avx512::CopyOver512(dst, src, length);
    }
}

// COPY_LONG at any length: what it leaves to MemCpy's inline path as MemCpy
// copies it.
template <void (*COPY_LONG)(void*, const void*, u64)>
void CopyAnyLength(void* dst, const void* src, u64 length) {
    if (length <= MEMCPY_INLINE_MAX) {
        sse2::CopyBytes(static_cast<u8*>(dst), static_cast<const u8*>(src), length);
        return;
    }
    COPY_LONG(dst, src, length);
}

void CopyRepMovsb(void* dst, const void* src, u64 length) {
    erms::CopyBytes(static_cast<u8*>(dst), static_cast<const u8*>(src), length);
}

void ClearSse2(u8* p, u64 length) { sse2::ClearRows(p, length); }
[[gnu::target("avx2")]] void ClearAvx2(u8* p, u64 length) { avx2::ClearRows(p, length); }
[[QUOR_AVX512_TARGET]] void ClearAvx512(u8* p, u64 length) { avx512::ClearRows(p, length); }
void ClearRepStosb(u8* p, u64 length) { erms::ClearBytes(p, length); }

// CLEAR below the range `rep stosb` takes.
template <void (*CLEAR)(u8*, u64)>
void ClearOrRepStosb(u8* p, u64 length) {
    if (length > g_clear_rep_above.load(std::memory_order_relaxed)) [[unlikely]] {
        ClearRepStosb(p, length);
        return;
    }
    CLEAR(p, length);
}

// Every kernel, by the level it needs and whether it takes the string
// instructions for long ranges; the choice picks one row of each.
template <typename Kernel>
struct KernelRow {
    CpuLevel level;
    bool string_instructions;
    Kernel kernel;
};

// A copy whose long form copies any length too.
constexpr CopyKernel AnyLength(const char* name, void (*copy)(void*, const void*, u64)) {
    return {name, copy, copy};
}

// A long copy of more than MEMCPY_INLINE_MAX bytes, with its any-length form.
template <void (*COPY_LONG)(void*, const void*, u64)>
constexpr CopyKernel Long(const char* name) {
    return {name, CopyAnyLength<COPY_LONG>, COPY_LONG};
}

constexpr KernelRow<CopyKernel> COPY_ROWS[] = {
    {CpuLevel::Base, false, AnyLength("sse2", CopySse2<false>)},
    {CpuLevel::Base, true, AnyLength("sse2 + rep movsb", CopySse2<true>)},
    {CpuLevel::Avx2, false, Long<CopyLongAvx2<false>>("avx2")},
    {CpuLevel::Avx2, true, Long<CopyLongAvx2<true>>("avx2 + rep movsb")},
    {CpuLevel::Avx512, false, Long<CopyLongAvx512<false>>("avx512")},
    {CpuLevel::Avx512, true, Long<CopyLongAvx512<true>>("avx512 + rep movsb")},
};

constexpr KernelRow<ClearKernel> CLEAR_ROWS[] = {
    {CpuLevel::Base, false, {"sse2", ClearSse2}},
    {CpuLevel::Base, true, {"sse2 + rep stosb", ClearOrRepStosb<ClearSse2>}},
    {CpuLevel::Avx2, false, {"avx2", ClearAvx2}},
    {CpuLevel::Avx2, true, {"avx2 + rep stosb", ClearOrRepStosb<ClearAvx2>}},
    {CpuLevel::Avx512, false, {"avx512", ClearAvx512}},
    {CpuLevel::Avx512, true, {"avx512 + rep stosb", ClearOrRepStosb<ClearAvx512>}},
};

// The string instructions alone, at every length: not chosen, but tested as
// every kernel is, since the chosen rows run them.
constexpr CopyKernel REP_MOVSB = AnyLength("rep movsb", CopyRepMovsb);
constexpr ClearKernel REP_STOSB = {"rep stosb", ClearRepStosb};

template <typename Kernel, std::size_t N>
const Kernel& KernelFor(const KernelRow<Kernel> (&rows)[N], CpuLevel level, bool string_instructions) {
    for (const KernelRow<Kernel>& row : rows) {
        if (row.level == level && row.string_instructions == string_instructions) return row.kernel;
    }
    return rows[0].kernel;
}

// Every kernel of `rows` the processor can run, and the string kernel.
template <typename Kernel, std::size_t N>
std::vector<Kernel> RunnableKernels(const KernelRow<Kernel> (&rows)[N], const Kernel& string_kernel) {
    std::vector<Kernel> kernels;
    for (const KernelRow<Kernel>& row : rows) {
        if (row.level <= Cpu().offered) kernels.push_back(row.kernel);
    }
    kernels.push_back(string_kernel);
    return kernels;
}

// The choice, made once: the thresholds are stored before the kernels are
// handed out.
struct Choice {
    const CopyKernel* copy;
    const ClearKernel* clear;
};

Choice MakeChoice() {
    const CpuFeatures& cpu = Cpu();
    const StringLimits limits = StringLimitsFor(cpu);
    g_copy_rep_above.store(limits.copy_above, std::memory_order_relaxed);
    g_clear_rep_above.store(limits.clear_above, std::memory_order_relaxed);
    return {&KernelFor(COPY_ROWS, cpu.chosen, limits.copy_above != NEVER),
            &KernelFor(CLEAR_ROWS, cpu.chosen, limits.clear_above != NEVER)};
}

const Choice& TheChoice() {
    static const Choice g_choice = MakeChoice();
    return g_choice;
}

void ChooseAndCopy(void* dst, const void* src, u64 length) {
    const auto copy = TheChoice().copy->copy_long;
    g_long_copy.store(copy, std::memory_order_relaxed);
    copy(dst, src, length);
}

void ChooseAndClear(u8* p, u64 length) {
    const auto clear = TheChoice().clear->clear;
    sse2::g_large_clear.store(clear, std::memory_order_relaxed);
    clear(p, length);
}

}  // namespace

constinit std::atomic<void (*)(void*, const void*, u64)> g_long_copy = ChooseAndCopy;
constinit std::atomic<void (*)(u8*, u64)> sse2::g_large_clear = ChooseAndClear;

std::span<const CopyKernel> CopyKernels() {
    TheChoice();
    static const std::vector<CopyKernel> g_kernels = RunnableKernels(COPY_ROWS, REP_MOVSB);
    return g_kernels;
}

std::span<const ClearKernel> ClearKernels() {
    TheChoice();
    static const std::vector<ClearKernel> g_kernels = RunnableKernels(CLEAR_ROWS, REP_STOSB);
    return g_kernels;
}

const CopyKernel& ChosenCopyKernel() { return *TheChoice().copy; }
const ClearKernel& ChosenClearKernel() { return *TheChoice().clear; }

u64 RepMovsbAbove() {
    TheChoice();
    return g_copy_rep_above.load(std::memory_order_relaxed);
}

u64 RepStosbAbove() {
    TheChoice();
    return g_clear_rep_above.load(std::memory_order_relaxed);
}

#else

// One kernel, the build's own.
namespace {

#if QUOR_ARCH_NEON
constexpr const char* BUILD_KERNELS = "neon";
#elif QUOR_ARCH_SSE2
constexpr const char* BUILD_KERNELS = "sse2";
#else
constexpr const char* BUILD_KERNELS = "portable";
#endif

void ClearBuild(u8* p, u64 length) {
#if QUOR_ARCH_SSE2
    sse2::ClearRows(p, length);
#else
    std::memset(p, 0, length);
#endif
}

constexpr CopyKernel COPY = {BUILD_KERNELS, CopyLong, CopyLong};
constexpr ClearKernel CLEAR = {BUILD_KERNELS, ClearBuild};

}  // namespace

void CopyLong(void* dst_p, const void* src_p, u64 length) {
    arch::CopyBytes(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}

#if QUOR_ARCH_SSE2
constinit std::atomic<void (*)(u8*, u64)> sse2::g_large_clear = ClearBuild;
#endif

std::span<const CopyKernel> CopyKernels() { return {&COPY, 1}; }
std::span<const ClearKernel> ClearKernels() { return {&CLEAR, 1}; }
const CopyKernel& ChosenCopyKernel() { return COPY; }
const ClearKernel& ChosenClearKernel() { return CLEAR; }
u64 RepMovsbAbove() { return ~u64{0}; }
u64 RepStosbAbove() { return ~u64{0}; }

#endif

}  // namespace quor::detail
