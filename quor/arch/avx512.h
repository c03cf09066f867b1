// quor/arch/avx512.h - the AVX-512 kernels, for processors that have AVX-512
// (F, BW, DQ and VL): long byte copies in 64-byte moves and the clearing of
// large records in 64-byte stores. Compiled for AVX-512 function by function,
// so that the rest of the program keeps the default x86-64 flags; the library
// calls them only where its run-time choice picked AVX-512 (bytes.cpp). Their
// portable twins are portable::CopyBytes and a memset of zeros.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "quor/arch/sse2.h"
#include "quor/base.h"

// The subset quor/internal/cpu.h checks for at run time.
#define QUOR_AVX512_TARGET gnu::target("avx512f,avx512bw,avx512dq,avx512vl")

namespace quor::detail::avx512 {

[[QUOR_AVX512_TARGET]] inline __m512i Load64(const u8* p) { return _mm512_loadu_si512(p); }

[[QUOR_AVX512_TARGET]] inline void Store64(u8* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Writes `v` to the 64 bytes at `p`, a multiple of 64.
[[QUOR_AVX512_TARGET]] inline void StoreAligned64(u8* p, __m512i v) { _mm512_store_si512(p, v); }

// 64 to 128 bytes: the first and the last 64, overlapping in the middle, both
// loaded before either is stored.
[[QUOR_AVX512_TARGET]] inline void CopyUpTo128(u8* dst, const u8* src, u64 length) {
    const __m512i head = Load64(src), tail = Load64(src + length - 64);
    Store64(dst, head);
    Store64(dst + length - 64, tail);
}

// 128 to 256 bytes: the first and the last 128, overlapping in the middle, all
// loaded before anything is stored.
[[QUOR_AVX512_TARGET]] inline void CopyUpTo256(u8* dst, const u8* src, u64 length) {
    const u8* src_tail = src + length - 128;
    const __m512i a = Load64(src), b = Load64(src + 64);
    const __m512i c = Load64(src_tail), d = Load64(src_tail + 64);
    u8* dst_tail = dst + length - 128;
    Store64(dst, a);
    Store64(dst + 64, b);
    Store64(dst_tail, c);
    Store64(dst_tail + 64, d);
}

// 256 to 512 bytes: the first and the last 256, overlapping in the middle, all
// loaded before anything is stored. The blocks are named registers: held in an
// array, GCC 12 copies them through the stack.
[[QUOR_AVX512_TARGET]] inline void CopyUpTo512(u8* dst, const u8* src, u64 length) {
    const u8* src_tail = src + length - 256;
    const __m512i a = Load64(src), b = Load64(src + 64), c = Load64(src + 128), d = Load64(src + 192);
    const __m512i e = Load64(src_tail), f = Load64(src_tail + 64), g = Load64(src_tail + 128),
                  h = Load64(src_tail + 192);
    u8* dst_tail = dst + length - 256;
    Store64(dst, a);
    Store64(dst + 64, b);
    Store64(dst + 128, c);
    Store64(dst + 192, d);
    Store64(dst_tail, e);
    Store64(dst_tail + 64, f);
    Store64(dst_tail + 128, g);
    Store64(dst_tail + 192, h);
}

// Copies `length` (at most 512) bytes: below 64 as sse2::CopyBytes, longer as
// one overlapping pair of blocks of 64, 128 or 256 bytes, with no loop. The
// shortest blocks come first and fall through to their stores: the library's
// own callers copy up to 64 bytes inline, and each longer class copies more
// than the branches around it cost.
[[QUOR_AVX512_TARGET]] inline void CopyAtMost512(u8* dst, const u8* src, u64 length) {
    if (length <= 128) [[likely]] {
        if (length < 64) [[unlikely]] {
            sse2::CopyBytes(dst, src, length);
            return;
        }
        CopyUpTo128(dst, src, length);
    } else if (length <= 256) {
        CopyUpTo256(dst, src, length);
    } else {
        CopyUpTo512(dst, src, length);
    }
}

// More than 512 bytes: every destination line whole, with 64-byte aligned
// stores, four per step and then one by one; the bytes before the first line
// and after the last one as the first and the last 64 bytes, stored unaligned
// (and only where the destination does not start or end on a line boundary).
// Nothing is stored twice but the overlap of those two stores with the lines,
// so that a misaligned copy pays for two split stores, not for one per line.
[[QUOR_AVX512_TARGET]] inline void CopyOver512(u8* dst, const u8* src, u64 length) {
    const __m512i head = Load64(src), tail = Load64(src + length - 64);
    const auto start = reinterpret_cast<std::uintptr_t>(dst);
    const u64 skip = (0 - start) & 63;
    u8* d = dst + skip;
    const u8* s = src + skip;
    u8* const end = dst + ((start + length) & ~std::uintptr_t{63}) - start;
    for (; end - d >= 256; d += 256, s += 256) {
        const __m512i a = Load64(s), b = Load64(s + 64), c = Load64(s + 128), x = Load64(s + 192);
        StoreAligned64(d, a);
        StoreAligned64(d + 64, b);
        StoreAligned64(d + 128, c);
        StoreAligned64(d + 192, x);
    }
    for (; d != end; d += 64, s += 64) StoreAligned64(d, Load64(s));
    if (skip != 0) Store64(dst, head);
    if (end != dst + length) Store64(dst + length - 64, tail);
}

// Copies `length` bytes: up to 512 with no loop, longer line by line.
[[QUOR_AVX512_TARGET]] inline void CopyBytes(u8* dst, const u8* src, u64 length) {
    if (length <= 512) {
        CopyAtMost512(dst, src, length);
    } else {
        CopyOver512(dst, src, length);
    }
}

// Clears `length` bytes (a multiple of 64, at least 64) at `p`, 16-byte
// aligned: one unaligned 64-byte store at each end where `p` is not 64-byte
// aligned, 64-byte aligned stores between them, so that no store splits a
// cache line. The empty asm keeps GCC from turning the loop into memset.
[[QUOR_AVX512_TARGET]] inline void ClearRows(u8* p, u64 length) {
    const __m512i zero = _mm512_setzero_si512();
    u8* end = p + length;
    if (const u64 misalignment = reinterpret_cast<std::uintptr_t>(p) & 63; misalignment != 0) {
        Store64(p, zero);
        Store64(end - 64, zero);
        p += 64 - misalignment;
        end -= misalignment;
    }
    for (; p != end; p += 64) {
        asm("" : "+r"(p));
        StoreAligned64(p, zero);
    }
}

}  // namespace quor::detail::avx512
