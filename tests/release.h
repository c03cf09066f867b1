// tests/release.h - byte-slice text for comparisons, and giving back what
// arenas and watchers took, which the library itself never does.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string>

#include "quor/platform.h"

// The bytes of `bytes` as a string, for comparisons and messages.
inline std::string Text(std::span<const quor::u8> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Frees every pool of `arena`; each pool record starts its own heap block.
inline void FreeArena(quor::Arena* arena) {
    for (quor::ArenaPool* pool = arena->first; pool != nullptr;) {
        quor::ArenaPool* next = pool->next;
        std::free(pool);
        pool = next;
    }
}

// Closes the watcher's descriptor and frees its receive buffer and arena.
inline void Release(quor::Watcher* watcher) {
    close(watcher->handle);
    std::free(watcher->buffer.data());
    FreeArena(&watcher->arena);
}
