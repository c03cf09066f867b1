// tests/starve.h - leaves the process's heap unable to supply blocks, for the
// failure paths that must work when memory runs out. For forked children only:
// nothing is given back.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

// The process's current address-space size in bytes, from /proc/self/statm.
inline unsigned long AddressSpaceBytes() {
    unsigned long pages = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) std::abort();
    if (std::fscanf(f, "%lu", &pages) != 1) std::abort();
    std::fclose(f);
    return pages * 4096;
}

// Caps the address space a little above what the process uses, then takes
// every block the heap can still supply down to `smallest` bytes, so that any
// request of `smallest` bytes or more is refused from here on; smaller ones may
// still be served from what is left.
inline void StarveHeap(unsigned long smallest) {
    const unsigned long cap = AddressSpaceBytes() + (8ul << 20);
    const rlimit limit = {cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::abort();
    for (unsigned long size = 1ul << 20; size >= smallest; size /= 2) {
        // The empty asm uses each block, so that the compiler cannot drop the calls.
        for (void* p = std::malloc(size); p != nullptr; p = std::malloc(size)) asm volatile("" : : "r"(p));
    }
}

// True when the heap still supplies a block of `size` bytes (which is kept).
inline bool HeapGives(unsigned long size) {
    void* p = std::malloc(size);
    asm volatile("" : : "r"(p));  // the compiler may not assume the call succeeded
    return p != nullptr;
}
