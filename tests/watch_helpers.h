// tests/watch_helpers.h - helpers the watcher and platform tests share: the
// kinds the watcher tests ask for, writing files, the kernel's inotify queue
// limit and the heap bytes in use.
#pragma once

#include <malloc.h>

#include <fstream>
#include <string>

#include "quor/alloc.h"
#include "quor/platform.h"

// Every kind of change the watcher tests ask for but access and close-write.
inline constexpr quor::WatchType ALL_KINDS = quor::WatchType::Create | quor::WatchType::Delete |
                                             quor::WatchType::Modify | quor::WatchType::Moved |
                                             quor::WatchType::Metadata;

// Creates `path` empty, or empties it.
inline void Touch(const std::string& path) { std::ofstream(path, std::ios::binary) << ""; }

// Writes `text` as the whole content of `path`.
inline void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The number in the /proc file `path`, 0 when it cannot be read.
inline quor::u64 ProcLimit(const char* path) {
    quor::u64 limit = 0;
    std::ifstream(path) >> limit;
    return limit;
}

// How many records the kernel queues for one inotify descriptor before it overflows.
inline quor::u64 MaxQueuedEvents() { return ProcLimit("/proc/sys/fs/inotify/max_queued_events"); }

// The bytes the heap has handed out and not taken back, from glibc's counters,
// and the pool blocks the arenas mapped from the kernel themselves.
inline quor::u64 HeapBytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd + quor::detail::MappedPoolBytes();
}
