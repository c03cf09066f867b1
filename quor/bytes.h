// quor/bytes.h - byte helpers and views: `MemSet` and `MemCpy` over raw byte
// ranges, and `Str`, `AsText`, `CastStr` and `CastArr`, which view memory as
// another element type. `MemSet` and `MemCpy` need no alignment; `MemCpy`
// ranges must not overlap. The views copy nothing: their results share memory
// with their input.
#pragma once

#include <atomic>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "quor/arch/kernels.h"
#include "quor/base.h"

namespace quor {

// Sets `count` bytes at `dst_p` to the low 8 bits of `ch`.
inline void MemSet(void* dst_p, i32 ch, u64 count) {
    std::memset(dst_p, ch & 0xFF, count);
}

namespace detail {

// A kernel of MemCpy's long copies, with the name reports give it: `copy`
// copies any length, `copy_long` only lengths above MEMCPY_INLINE_MAX, which
// is what MemCpy calls (the same bytes, without the test for shorter copies).
struct CopyKernel {
    const char* name;
    void (*copy)(void* dst, const void* src, u64 length);
    void (*copy_long)(void* dst, const void* src, u64 length);
};

// A kernel that clears `length` bytes (a multiple of 64, at least 64) at a
// 16-byte aligned `p`: the clearing of large records (arch::ClearRecord).
struct ClearKernel {
    const char* name;
    void (*clear)(u8* p, u64 length);
};

// Every long-copy and clearing kernel of this build that the processor can run,
// whatever QUOR_KERNELS says, narrowest first; each writes the same bytes as the
// others.
QUOR_API std::span<const CopyKernel> CopyKernels();
QUOR_API std::span<const ClearKernel> ClearKernels();

// The kernels MemCpy's long copies and the clearing of large records run on this
// processor, chosen once from what quor/internal/cpu.h reports (QUOR_KERNELS
// included).
QUOR_API const CopyKernel& ChosenCopyKernel();
QUOR_API const ClearKernel& ChosenClearKernel();

// The lengths above which the chosen kernels take `rep movsb` and `rep stosb`
// (the largest u64 where they never do).
QUOR_API u64 RepMovsbAbove();
QUOR_API u64 RepStosbAbove();

#if QUOR_ARCH_AVX2
// Copies longer than this call the kernel chosen at run time; shorter ones are
// inline 16-byte moves, which beat any call.
inline constexpr u64 MEMCPY_INLINE_MAX = 64;

// What MemCpy calls for copies longer than MEMCPY_INLINE_MAX: at first a
// function that stores ChosenCopyKernel's copy_long here and runs it, so that
// every later long copy is one indirect call.
extern QUOR_API std::atomic<void (*)(void*, const void*, u64)> g_long_copy;

inline void CopyLong(void* dst_p, const void* src_p, u64 length) {
    g_long_copy.load(std::memory_order_relaxed)(dst_p, src_p, length);
}
#else
// Copies longer than this call the build's kernel out of line.
inline constexpr u64 MEMCPY_INLINE_MAX = 127;

// The build's kernel, the only one it has (CopyKernels()[0]).
QUOR_API void CopyLong(void* dst_p, const void* src_p, u64 length);
#endif

}  // namespace detail

// Copies `length` bytes from `src_p` to `dst_p`; exactly the range's bytes are
// written. Copies up to MEMCPY_INLINE_MAX bytes are inline; longer ones call
// the copy the library chose for the processor. The call is marked likely for
// the register allocation it gets: marked unlikely, GCC keeps the caller's
// values in registers a call may clobber and saves them around every long
// copy, while the inline path is as short either way.
inline void MemCpy(void* dst_p, const void* src_p, u64 length) {
    if (length > detail::MEMCPY_INLINE_MAX) [[likely]] {
        detail::CopyLong(dst_p, src_p, length);
        return;
    }
    detail::arch::CopyBytes(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}

// `arr` viewed as text: same start, same length.
constexpr std::string_view Str(std::span<const char> arr) { return {arr.data(), arr.size()}; }

// The bytes of `bytes` viewed as text: same start, same length, nothing copied
// or checked. This is how a watcher event's name, a loaded file or
// `ExecLocation<u8>()` reads as text.
inline std::string_view AsText(std::span<const u8> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes of `str` viewed as one-byte elements of T: same start, same length.
template <typename T>
    requires(sizeof(T) == 1)
std::span<const T> CastStr(std::string_view str) {
    return {reinterpret_cast<const T*>(str.data()), str.size()};
}

// `input_array` viewed as elements of T, a type of the same size: same start,
// same length. A view of const elements stays const.
template <typename T, typename U>
    requires(sizeof(T) == sizeof(U) && (std::is_const_v<T> || !std::is_const_v<U>))
std::span<T> CastArr(std::span<U> input_array) {
    return {reinterpret_cast<T*>(input_array.data()), input_array.size()};
}

namespace detail {
// The character types: text whose elements are these is formatted and hashed
// as text.
template <typename T>
inline constexpr bool IS_CHARACTER = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                                     std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                     std::is_same_v<T, char32_t>;
}  // namespace detail

}  // namespace quor
