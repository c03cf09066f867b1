// tests/release.h - byte-slice text for comparisons, and giving back what
// arenas and watchers took.
#pragma once

#include <span>
#include <string>

#include "quor/platform.h"

// The bytes of `bytes` as a string, for comparisons and messages.
inline std::string Text(std::span<const quor::u8> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives every pool of `arena` back to the heap.
inline void FreeArena(quor::Arena* arena) { quor::ReleaseArena(arena); }

// Closes the watcher's descriptor and gives back its receive buffer and arena.
inline void Release(quor::Watcher* watcher) { quor::CloseWatcher(watcher); }
