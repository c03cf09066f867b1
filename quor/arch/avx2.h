// quor/arch/avx2.h - the AVX2 kernels, for processors that have AVX2: long byte
// copies in 32-byte moves and the clearing of large records in 32-byte stores. Compiled for AVX2 function by function, so that the
// rest of the program keeps the default x86-64 flags; the library calls them only
// where its run-time check finds AVX2 (bytes.cpp), and below 128 bytes they
// hand over to the SSE2 copy. Their portable twin is portable::CopyBytes.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "quor/arch/sse2.h"
#include "quor/base.h"

namespace quor::detail::avx2 {

[[gnu::target("avx2")]] inline __m256i Load32(const u8* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] inline void Store32(u8* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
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
    const u8* src_tail = src + length - 128;
    const __m256i a = Load32(src), b = Load32(src + 32), c = Load32(src + 64), d = Load32(src + 96);
    const __m256i e = Load32(src_tail), f = Load32(src_tail + 32), g = Load32(src_tail + 64),
                  h = Load32(src_tail + 96);
    u8* dst_tail = dst + length - 128;
    Store32(dst, a);
    Store32(dst + 32, b);
    Store32(dst + 64, c);
    Store32(dst + 96, d);
    Store32(dst_tail, e);
    Store32(dst_tail + 32, f);
    Store32(dst_tail + 64, g);
    Store32(dst_tail + 96, h);
}

// More than 256 bytes: the first 32 bytes, then 128-byte blocks stored at
// 32-byte aligned destinations (no store splits a cache line), then the last
// 128 bytes, which cover whatever the blocks left; the head and the tail are
// loaded first and overlap bytes of the blocks with the same values.
[[gnu::target("avx2")]] inline void CopyOver256(u8* dst, const u8* src, u64 length) {
    const __m256i head = Load32(src);
    const u8* src_tail = src + length - 128;
    const __m256i e = Load32(src_tail), f = Load32(src_tail + 32), g = Load32(src_tail + 64),
                  h = Load32(src_tail + 96);
    const u64 skip = (0 - reinterpret_cast<std::uintptr_t>(dst)) & 31;
    u8* d = dst + skip;
    const u8* s = src + skip;
    for (u8* const end = dst + length - 128; d < end; d += 128, s += 128) {
        const __m256i a = Load32(s), b = Load32(s + 32), c = Load32(s + 64), x = Load32(s + 96);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d), a);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 32), b);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 64), c);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 96), x);
    }
    u8* dst_tail = dst + length - 128;
    Store32(dst_tail, e);
    Store32(dst_tail + 32, f);
    Store32(dst_tail + 64, g);
    Store32(dst_tail + 96, h);
    Store32(dst, head);
}

// Clears `length` bytes (a multiple of 64) at `p`, 16-byte aligned: 32-byte
// stores, at 32-byte aligned addresses after a first 16 bytes where `p` is not,
// so that no store splits a cache line. The empty asm keeps GCC from turning the
// loop into memset.
[[gnu::target("avx2")]] inline void ClearRows(u8* p, u64 length) {
    u8* end = p + length;
    if (reinterpret_cast<std::uintptr_t>(p) & 16) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm_setzero_si128());
        _mm_store_si128(reinterpret_cast<__m128i*>(end - 16), _mm_setzero_si128());
        p += 16;
        end -= 16;
    }
    const __m256i zero = _mm256_setzero_si256();
    for (; p != end; p += 32) {
        asm("" : "+r"(p));
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), zero);
    }
}

// Copies `length` bytes: below 128 as sse2::CopyBytes, 128 as two overlapping
// 64-byte halves, up to 256 as one overlapping pair of 128-byte blocks, longer
// in aligned 128-byte blocks.
[[gnu::target("avx2")]] inline void CopyBytes(u8* dst, const u8* src, u64 length) {
    if (length < 128) {
        sse2::CopyBytes(dst, src, length);
    } else if (length == 128) {
        CopyUpTo128(dst, src, length);
    } else if (length <= 256) {
        CopyUpTo256(dst, src, length);
    } else {
        CopyOver256(dst, src, length);
    }
}

}  // namespace quor::detail::avx2
