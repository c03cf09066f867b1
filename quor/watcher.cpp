// quor/watcher.cpp - the flat directory watcher's life: WatchDirectory,
// ViewChanges, StopWatcher, CloseWatcher and EndsWatch. Its records parser is
// quor/watch_records.cpp.
#include "quor/watcher.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "quor/internal/paths.h"
#include "quor/internal/stop_gate.h"

namespace quor {

Watcher WatchDirectory(std::string_view dir, WatchType type, bool blocking) {
    Assert(!dir.empty());
    Watcher watcher = {};
    watcher.handle = -1;
    watcher.dir_handle = -1;
    watcher.arena = CreateArena(WATCH_ARENA_SIZE);
    // The receive buffer, then the watcher's own copy of the directory text.
    const std::span<u8> block = Alloc<u8>(WATCH_BUFFER_SIZE + dir.size());
    if (block.empty()) {
        ReleaseArena(&watcher.arena);
        Assert(false, WATCH_INIT_MSG);
    }
    std::memcpy(block.data() + WATCH_BUFFER_SIZE, dir.data(), dir.size());
    watcher.buffer = block.first(WATCH_BUFFER_SIZE);
    watcher.watched_dir = block.subspan(WATCH_BUFFER_SIZE);
    watcher.blocking = blocking;

    // Close-on-exec, so that the descriptor does not leak into child processes.
    watcher.handle = inotify_init1(IN_CLOEXEC);
    if (watcher.handle < 0) {
        CloseWatcher(&watcher);
        Assert(false, WATCH_INIT_MSG);
    }
    if (!blocking) {
        const int flags = fcntl(watcher.handle, F_GETFL);
        fcntl(watcher.handle, F_SETFL, flags | O_NONBLOCK);
    }
    char path[PATH_MAX];
    // The mask goes to the kernel as the caller gave it: an empty one is refused there.
    watcher.dir_handle =
        detail::CopyPath(dir, path) ? inotify_add_watch(watcher.handle, path, static_cast<u32>(type)) : -1;
    // A refused watch holds nothing: the first ViewChanges reports it.
    if (watcher.dir_handle < 0) {
        CloseWatcher(&watcher);
    } else {
        detail::OpenGate(&watcher.stop);
    }
    return watcher;
}

bool EndsWatch(const WatchEvent& ev) {
    return ev.type == WatchEventType::SelfDeleted && ev.names[0].empty() && ev.names[1].empty();
}

// A watcher holds its descriptor only while it holds its receive buffer: a zero
// record (as a move leaves behind) has handle 0 but owns no descriptor.
static bool HoldsDescriptor(const Watcher* watcher) {
    return watcher->buffer.data() != nullptr && watcher->handle >= 0;
}

std::span<WatchEvent> ViewChanges(Watcher* watcher) {
    Assert(HoldsDescriptor(watcher) && watcher->dir_handle >= 0, VIEW_CHANGES_HANDLES_MSG);
    Reset(&watcher->arena);
    const ssize_t length = read(watcher->handle, watcher->buffer.data(), watcher->buffer.size());
    if (length <= 0) return {};
    const std::span<WatchEvent> events =
        ParseWatchRecords(&watcher->arena, watcher->buffer.first(static_cast<u64>(length)),
                          watcher->dir_handle, watcher->watched_dir);
    // The watch is over: every later call fails at once instead of waiting or
    // returning nothing forever.
    if (!events.empty() && EndsWatch(events.back())) {
        std::atomic_ref<i32>(watcher->dir_handle).store(-1, std::memory_order_relaxed);
    }
    return events;
}

void StopWatcher(Watcher* watcher) {
    // Another thread may be reading the watcher: only the watch descriptor is
    // shared with it, read atomically, and the inotify descriptor, which stays
    // open while the gate lets this stop in. Removing the watch makes the
    // kernel queue IN_IGNORED, which wakes a blocked read and ends the watch as
    // a deletion does.
    if (!detail::EnterStop(&watcher->stop)) return;
    const i32 dir_handle = std::atomic_ref<i32>(watcher->dir_handle).load(std::memory_order_relaxed);
    if (dir_handle >= 0) inotify_rm_watch(watcher->handle, dir_handle);
    detail::LeaveStop(&watcher->stop);
}

void CloseWatcher(Watcher* watcher) {
    detail::ShutGate(&watcher->stop);
    if (HoldsDescriptor(watcher)) close(watcher->handle);
    std::free(watcher->buffer.data());
    ReleaseArena(&watcher->arena);
    const bool blocking = watcher->blocking;
    *watcher = {};
    watcher->handle = -1;
    watcher->dir_handle = -1;
    watcher->blocking = blocking;
}

}  // namespace quor
