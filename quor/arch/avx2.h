// quor/arch/avx2.h - the AVX2 kernels, for processors that have AVX2: long byte
// copies in 32-byte moves and the clearing of large records in 32-byte stores.
// Compiled for AVX2 function by function, so that the rest of the program keeps
// the default x86-64 flags; the library calls them only where its run-time
// choice picked AVX2 (bytes.cpp), which copies up to 64 bytes with the SSE2
// copy. Their portable twins are portable::CopyBytes and a memset of zeros.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "quor/base.h"

namespace quor::detail::avx2 {

[[gnu::target("avx2")]] inline __m256i Load32(const u8* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] inline void Store32(u8* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Writes `v` to the 32 bytes at `p`, a multiple of 32.
[[gnu::target("avx2")]] inline void StoreAligned32(u8* p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// 64 to 128 bytes: the first and the last 64 bytes, overlapping in the middle,
// all loaded before anything is stored; at 128 bytes, four stores and no byte
// stored twice.
[[gnu::target("avx2")]] inline void CopyUpTo128(u8* dst, const u8* src, u64 length) {
    const __m256i a = Load32(src), b = Load32(src + 32);
    const __m256i c = Load32(src + length - 64), d = Load32(src + length - 32);
    Store32(dst, a);
    Store32(dst + 32, b);
    Store32(dst + length - 64, c);
    Store32(dst + length - 32, d);
}

// 128 to 256 bytes: the first and the last 128 bytes, overlapping in the middle,
// all loaded before anything is stored. The blocks are named registers: held in
// an array or a struct, GCC 12 copies them through the stack.
[[gnu::target("avx2")]] inline void CopyUpTo256(u8* dst, const u8* src, u64 length) {
    const __m256i a = Load32(src), b = Load32(src + 32), c = Load32(src + 64), d = Load32(src + 96);
    const __m256i e = Load32(src + length - 128), f = Load32(src + length - 96),
                  g = Load32(src + length - 64), h = Load32(src + length - 32);
    Store32(dst, a);
    Store32(dst + 32, b);
    Store32(dst + 64, c);
    Store32(dst + 96, d);
    Store32(dst + length - 128, e);
    Store32(dst + length - 96, f);
    Store32(dst + length - 64, g);
    Store32(dst + length - 32, h);
}

// More than 256 bytes: every 32-byte block of the destination whole, with
// aligned stores, four per step and then one by one; the bytes before the
// first block and after the last one as the first and the last 32 bytes,
// stored unaligned (and only where the destination does not start or end on a
// block boundary), so that a misaligned copy pays for two split stores, not
// for one per cache line. Each load is stored at once: with all four loads
// first, Zen 5 moves a fifth less per cycle. The source is read at one
// distance from the destination, so that one pointer steps through both and a
// step is four loads, four stores and three instructions more.
[[gnu::target("avx2")]] inline void CopyOver256(u8* dst, const u8* src, u64 length) {
    const __m256i head = Load32(src), tail = Load32(src + length - 32);
    const auto start = reinterpret_cast<std::uintptr_t>(dst);
    const u64 skip = (0 - start) & 31;
    const std::ptrdiff_t src_from_dst = src - dst;
    u8* d = dst + skip;
    u8* const end = dst + ((start + length) & ~std::uintptr_t{31}) - start;
    for (; d + 128 <= end; d += 128) {
        StoreAligned32(d, Load32(d + src_from_dst));
        StoreAligned32(d + 32, Load32(d + src_from_dst + 32));
        StoreAligned32(d + 64, Load32(d + src_from_dst + 64));
        StoreAligned32(d + 96, Load32(d + src_from_dst + 96));
    }
    for (; d != end; d += 32) StoreAligned32(d, Load32(d + src_from_dst));
    if (skip != 0) Store32(dst, head);
    if (end != dst + length) Store32(dst + length - 32, tail);
}

// Clears `length` bytes (a multiple of 64, at least 64) at `p`, 16-byte
// aligned: 32-byte stores at 32-byte aligned addresses, so that no store splits
// a cache line, after a first 16 bytes where `p` is not and before the last 16
// bytes then. Two stores per step: one per step would leave the loop's own
// instructions the limit. The empty asm keeps GCC from turning the loop into
// memset.
[[gnu::target("avx2")]] inline void ClearRows(u8* p, u64 length) {
    u8* end = p + length;
    if (reinterpret_cast<std::uintptr_t>(p) & 16) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm_setzero_si128());
        _mm_store_si128(reinterpret_cast<__m128i*>(end - 16), _mm_setzero_si128());
        p += 16;
        end -= 16;
        // 32 bytes short of a multiple of 64 now: one store evens it.
        StoreAligned32(p, _mm256_setzero_si256());
        p += 32;
    }
    const __m256i zero = _mm256_setzero_si256();
    for (; p != end; p += 64) {
        asm("" : "+r"(p));
        StoreAligned32(p, zero);
        StoreAligned32(p + 32, zero);
    }
}

}  // namespace quor::detail::avx2
