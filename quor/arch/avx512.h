// quor/arch/avx512.h - the AVX-512 kernels, for processors that have AVX-512
// (F, BW, DQ and VL): long byte copies in 64-byte moves and the clearing of
// large records in 64-byte stores. Compiled for AVX-512 function by function,
// so that the rest of the program keeps the default x86-64 flags; the library
// calls them only where its run-time choice picked AVX-512 (bytes.cpp), which
// copies up to 64 bytes with the SSE2 copy. Their portable twins are
// portable::CopyBytes and a memset of zeros.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "quor/base.h"

// The subset quor/internal/cpu.h checks for at run time.
#define QUOR_AVX512_TARGET gnu::target("avx512f,avx512bw,avx512dq,avx512vl")

namespace quor::detail::avx512 {

[[QUOR_AVX512_TARGET]] inline __m512i Load64(const u8* p) { return _mm512_loadu_si512(p); }

[[QUOR_AVX512_TARGET]] inline void Store64(u8* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Writes `v` to the 64 bytes at `p`, a multiple of 64.
[[QUOR_AVX512_TARGET]] inline void StoreAligned64(u8* p, __m512i v) { _mm512_store_si512(p, v); }

// The copies below keep their 64-byte blocks in zmm16-zmm31, which AVX-512
// adds: code that leaves ymm0-ymm15 alone needs no vzeroupper before it
// returns, and GCC and Clang emit none. Each block is a register variable that
// an empty asm takes as an operand, which is what puts it in the named
// register. A block has the same register in every copy below (the first 64
// bytes in zmm16, the last 64 in zmm17, and so on), so that a load the
// compiler shares between them needs no move.

// 64 to 128 bytes: the first and the last 64, overlapping in the middle, both
// loaded before either is stored.
[[QUOR_AVX512_TARGET]] inline void CopyUpTo128(u8* dst, const u8* src, u64 length) {
    register __m512i a asm("zmm16") = Load64(src);
    register __m512i z asm("zmm17") = Load64(src + length - 64);
    asm("" : "+v"(a), "+v"(z));
    Store64(dst, a);
    Store64(dst + length - 64, z);
}

// 128 to 256 bytes: the first and the last 128, overlapping in the middle, all
// loaded before anything is stored.
[[QUOR_AVX512_TARGET]] inline void CopyUpTo256(u8* dst, const u8* src, u64 length) {
    register __m512i a asm("zmm16") = Load64(src);
    register __m512i z asm("zmm17") = Load64(src + length - 64);
    register __m512i b asm("zmm18") = Load64(src + 64);
    register __m512i y asm("zmm19") = Load64(src + length - 128);
    asm("" : "+v"(a), "+v"(z), "+v"(b), "+v"(y));
    Store64(dst, a);
    Store64(dst + length - 64, z);
    Store64(dst + 64, b);
    Store64(dst + length - 128, y);
}

// 256 to 512 bytes: the first and the last 256, overlapping in the middle, all
// loaded before anything is stored.
[[QUOR_AVX512_TARGET]] inline void CopyUpTo512(u8* dst, const u8* src, u64 length) {
    register __m512i a asm("zmm16") = Load64(src);
    register __m512i z asm("zmm17") = Load64(src + length - 64);
    register __m512i b asm("zmm18") = Load64(src + 64);
    register __m512i y asm("zmm19") = Load64(src + length - 128);
    register __m512i c asm("zmm20") = Load64(src + 128);
    register __m512i x asm("zmm21") = Load64(src + length - 192);
    register __m512i d asm("zmm22") = Load64(src + 192);
    register __m512i w asm("zmm23") = Load64(src + length - 256);
    asm("" : "+v"(a), "+v"(z), "+v"(b), "+v"(y), "+v"(c), "+v"(x), "+v"(d), "+v"(w));
    Store64(dst, a);
    Store64(dst + length - 64, z);
    Store64(dst + 64, b);
    Store64(dst + length - 128, y);
    Store64(dst + 128, c);
    Store64(dst + length - 192, x);
    Store64(dst + 192, d);
    Store64(dst + length - 256, w);
}

// Copies the four 64-byte lines at `dst`, a multiple of 64, all loaded before
// anything is stored.
[[QUOR_AVX512_TARGET]] inline void CopyFourLines(u8* dst, const u8* src) {
    register __m512i a asm("zmm18") = Load64(src);
    register __m512i b asm("zmm19") = Load64(src + 64);
    register __m512i c asm("zmm20") = Load64(src + 128);
    register __m512i d asm("zmm21") = Load64(src + 192);
    asm("" : "+v"(a), "+v"(b), "+v"(c), "+v"(d));
    StoreAligned64(dst, a);
    StoreAligned64(dst + 64, b);
    StoreAligned64(dst + 128, c);
    StoreAligned64(dst + 192, d);
}

// Copies the 64-byte line at `dst`, a multiple of 64.
[[QUOR_AVX512_TARGET]] inline void CopyLine(u8* dst, const u8* src) {
    register __m512i a asm("zmm18") = Load64(src);
    asm("" : "+v"(a));
    StoreAligned64(dst, a);
}

// More than 512 bytes: every destination line whole, with 64-byte aligned
// stores, four per step and then one by one; the bytes before the first line
// and after the last one as the first and the last 64 bytes, stored unaligned
// (and only where the destination does not start or end on a line boundary).
// Nothing is stored twice but the overlap of those two stores with the lines,
// so that a misaligned copy pays for two split stores, not for one per line.
[[QUOR_AVX512_TARGET]] inline void CopyOver512(u8* dst, const u8* src, u64 length) {
    register __m512i head asm("zmm16") = Load64(src);
    register __m512i tail asm("zmm17") = Load64(src + length - 64);
    asm("" : "+v"(head), "+v"(tail));
    const auto start = reinterpret_cast<std::uintptr_t>(dst);
    const u64 skip = (0 - start) & 63;
    u8* d = dst + skip;
    const u8* s = src + skip;
    u8* const end = dst + ((start + length) & ~std::uintptr_t{63}) - start;
    for (; end - d >= 256; d += 256, s += 256) CopyFourLines(d, s);
    for (; d != end; d += 64, s += 64) CopyLine(d, s);
    asm("" : "+v"(head), "+v"(tail));  // still in zmm16 and zmm17
    if (skip != 0) Store64(dst, head);
    if (end != dst + length) Store64(dst + length - 64, tail);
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
