// quor/bytes.h - byte helpers and views: `MemSet` and `MemCpy` over raw byte
// ranges, and `Str`, `AsText`, `CastStr` and `CastArr`, which view memory as
// another element type. `MemSet` and `MemCpy` need no alignment; `MemCpy`
// ranges must not overlap. The views copy nothing: their results share memory
// with their input.
#pragma once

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

// Copies of this many bytes and more leave the inline path for the copy chosen
// once at run time.
inline constexpr u64 MEMCPY_LARGE = 128;

#if QUOR_ARCH_SSE2
// The 16-byte path at every length (the path of processors without AVX2).
QUOR_API void MemCpySse2(void* dst_p, const void* src_p, u64 length);
#endif

#if QUOR_ARCH_AVX2
// Copies of MEMCPY_LARGE bytes and more with 32-byte AVX2 moves, shorter ones as
// MemCpySse2; only for processors where HasAvx2 is true.
QUOR_API void MemCpyAvx2(void* dst_p, const void* src_p, u64 length);
#endif

// True when the processor and the operating system support AVX2 (never on
// processors of other families).
QUOR_API bool HasAvx2();

// Copies of MEMCPY_LARGE bytes and more: MemCpyAvx2 where the build has it and
// HasAvx2, else the build's kernel, chosen at the first call.
QUOR_API void MemCpyLarge(void* dst_p, const void* src_p, u64 length);

}  // namespace detail

// Copies `length` bytes from `src_p` to `dst_p`; exactly the range's bytes are
// written. Copies shorter than MEMCPY_LARGE are inline; longer ones call the
// copy the library chose for the processor.
inline void MemCpy(void* dst_p, const void* src_p, u64 length) {
    if (length >= detail::MEMCPY_LARGE) [[unlikely]] {
        detail::MemCpyLarge(dst_p, src_p, length);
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
