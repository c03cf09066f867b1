// tests/release.h - byte-slice text for comparisons, and giving back what
// arenas and watchers took.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "quor/platform.h"

// `text` with every run of digits replaced by one "#", for comparing reports
// whose line numbers or counts vary.
inline std::string MaskDigits(std::string_view text) {
    std::string masked;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) {
            masked += c;
        } else if (masked.empty() || masked.back() != '#') {
            masked += '#';
        }
    }
    return masked;
}

// The bytes of `bytes` as a string, for comparisons and messages.
inline std::string Text(std::span<const quor::u8> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives every pool of `arena` back to the heap.
inline void FreeArena(quor::Arena* arena) { quor::ReleaseArena(arena); }

// Closes the watcher's descriptor and gives back its receive buffer and arena.
inline void Release(quor::Watcher* watcher) { quor::CloseWatcher(watcher); }
