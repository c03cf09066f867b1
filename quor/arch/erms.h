// quor/arch/erms.h - copies and clears with the x86-64 string instructions
// `rep movsb` and `rep stosb`. Every x86-64 processor runs them; the library
// chooses them (bytes.cpp) only where the processor reports them fast (ERMS)
// and only for ranges too large for the caches their callers' vector kernels
// win in: there they write whole cache lines without reading them first.
// Their portable twins are portable::CopyBytes and a memset of zeros.
#pragma once

#include "quor/base.h"

namespace quor::detail::erms {

// Copies `length` bytes with `rep movsb`; the ranges do not overlap.
inline void CopyBytes(u8* dst, const u8* src, u64 length) {
    asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(length) : : "memory");
}

// Clears `length` bytes at `p` with `rep stosb`.
inline void ClearBytes(u8* p, u64 length) {
    asm volatile("rep stosb" : "+D"(p), "+c"(length) : "a"(0) : "memory");
}

}  // namespace quor::detail::erms
