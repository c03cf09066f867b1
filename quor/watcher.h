// quor/watcher.h - a directory watcher over Linux inotify: the watch kinds and
// event types the tree watcher shares, and the record parser.
//
// Lifetimes: `ViewChanges` results, and the names in them, are valid until the
// next `ViewChanges` or `CloseWatcher` on the same watcher. A watcher holds its
// descriptor, buffer and arena until `CloseWatcher`.
//
// Threading: a watcher and its results belong to one thread at a time; only
// `StopWatcher` may be called from another.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include "quor/alloc.h"
#include "quor/base.h"
#include "quor/bit_set.h"

namespace quor {


// Kinds of change a watch asks for: inotify mask bits, combined with `|`.
enum class WatchType : i32 {
    None = 0,
    Access = 1,       // IN_ACCESS
    Modify = 2,       // IN_MODIFY
    Metadata = 4,     // IN_ATTRIB
    CloseWrite = 8,   // IN_CLOSE_WRITE: a file open for writing was closed
    Moved = 192,      // IN_MOVED_FROM | IN_MOVED_TO
    Create = 256,     // IN_CREATE
    Delete = 512,     // IN_DELETE
    MoveSelf = 2048,  // IN_MOVE_SELF: the watched directory itself was moved
};
template <>
inline constexpr bool detail::IS_BIT_SET<WatchType> = true;

// One reported change: a subject bit and a kind bit, or `Overflow` alone.
enum class WatchEventType : i32 {
    None = 0,
    // subjects
    File = 1,
    Dir = 2,
    Self = 4,  // an entry named exactly like the watched path text
    // kinds
    Created = 8,
    Modified = 16,
    Deleted = 32,
    Moved = 64,
    Metadata = 128,
    Accessed = 256,
    // The kernel's queue overflowed and changes were lost: rescan the directory.
    Overflow = 512,
    // A tree watcher could not watch this directory (its permissions refuse
    // it): nothing below it is reported.
    Unwatched = 1024,
    // A file open for writing was closed: its content is complete.
    Written = 2048,
    // A tree watcher's entry present when watching started (TreeOption::Existing).
    Existing = 4096,

    FileCreated = File | Created,
    FileModified = File | Modified,
    FileDeleted = File | Deleted,
    FileMoved = File | Moved,
    FileMetadata = File | Metadata,
    FileAccessed = File | Accessed,
    DirCreated = Dir | Created,
    DirModified = Dir | Modified,
    DirDeleted = Dir | Deleted,
    DirMoved = Dir | Moved,
    DirMetadata = Dir | Metadata,
    DirAccessed = Dir | Accessed,
    DirUnwatched = Dir | Unwatched,
    SelfCreated = Self | Created,
    SelfModified = Self | Modified,
    SelfDeleted = Self | Deleted,
    SelfMoved = Self | Moved,
    SelfMetadata = Self | Metadata,
    SelfAccessed = Self | Accessed,
    FileWritten = File | Written,
    DirWritten = Dir | Written,
    SelfWritten = Self | Written,
    FileExisting = File | Existing,
    DirExisting = Dir | Existing,
};
template <>
inline constexpr bool detail::IS_BIT_SET<WatchEventType> = true;

namespace detail {
// Keeps a stop from another thread (StopWatcher, StopTree) apart from the
// watcher's release: a stop runs only while the gate is open, and a release
// shuts it and waits for a stop in progress before it closes the descriptor,
// so that no stop reaches a descriptor number the watcher no longer owns. Its
// state is only ever touched atomically: a move carries it, and assigning a
// fresh record (closed) stores 0.
struct StopGate {
    u32 state = 0;  // GATE_OPEN while stops may run, plus the stops running

    StopGate() = default;
    StopGate(const StopGate&) = delete;
    StopGate& operator=(const StopGate&) = delete;
    StopGate(StopGate&& from) noexcept : state(std::atomic_ref<u32>(from.state).load(std::memory_order_acquire)) {}
    StopGate& operator=(StopGate&& from) noexcept {
        const u32 moved = std::atomic_ref<u32>(from.state).load(std::memory_order_acquire);
        std::atomic_ref<u32>(state).store(moved, std::memory_order_release);
        return *this;
    }
};
}  // namespace detail

// `names[0]`: the entry's name, or a move's old name; `names[1]`: a move's new
// name. Names are views into the watcher's receive buffer; absent ones are empty.
struct WatchEvent {
    WatchEventType type;
    std::span<const u8> names[2];
};

// A watch on one directory. `watched_dir` is the watcher's own copy of the
// directory text, kept behind the receive buffer in the same heap block.
struct Watcher {
    Arena arena;
    std::span<u8> buffer;
    i32 handle;
    i32 dir_handle;
    std::span<const u8> watched_dir;
    bool blocking;
    detail::StopGate stop = {};  // StopWatcher against CloseWatcher
    [[no_unique_address]] detail::NoCopy<Watcher> no_copy = {};
};

// A move half waiting for its partner within one batch; exactly one of `to` and
// `from` is an event index, the other −1.
struct Moved {
    u32 cookie;
    i64 to;
    i64 from;
};

inline constexpr u64 WATCH_ARENA_SIZE = MB(4);
inline constexpr u64 WATCH_BUFFER_SIZE = MB(1);

inline constexpr std::string_view WATCH_INIT_MSG = "WatchDirectory failure: unable to initialize";
inline constexpr std::string_view VIEW_CHANGES_HANDLES_MSG =
    "ViewChanges failure: handles are not valid";

// A watcher of `dir` (not empty) for the kinds in `type`; its descriptor is
// close-on-exec. A watch the kernel refuses gives a watcher that holds nothing
// and has negative handles, which the first `ViewChanges` reports.
QUOR_API Watcher WatchDirectory(std::string_view dir, WatchType type, bool blocking);

// The changes queued since the previous call, fetched in one read; empty when
// none are queued (a blocking watcher waits for one). Rewinds the watcher's arena.
// When the directory is deleted or its file system unmounted, the batch ends
// with one `SelfDeleted` event with empty names, and the watcher is ended:
// every later call raises "ViewChanges failure: handles are not valid". A move
// of the directory, when `MoveSelf` was asked for, is one `SelfMoved` event with
// empty names, and watching goes on where the directory went.
QUOR_API std::span<WatchEvent> ViewChanges(Watcher* watcher);

// Closes the watcher's descriptor (dropping its watch) and gives back its
// receive buffer and arena; using it again raises the handles failure.
QUOR_API void CloseWatcher(Watcher* watcher);

// Ends the watch from any thread, waking a thread blocked in `ViewChanges` on
// it: that call (or the next one) returns the end event, `SelfDeleted` with
// empty names, and the watcher is ended. Close the watcher once both threads
// are done with it (after joining the one that used it, say). A stop that meets
// `CloseWatcher` waits for it or does nothing, and never touches a descriptor
// the watcher no longer owns. Does nothing on an ended or closed watcher.
QUOR_API void StopWatcher(Watcher* watcher);

// True for the event after which nothing more can come: `SelfDeleted` without names.
QUOR_API bool EndsWatch(const WatchEvent& ev);

// Turns inotify records, as one read delivered them, into events in `arena`.
// Records of other watches are skipped, an overflow record gives an `Overflow`
// event, rename halves are paired by cookie, and a record cut short ends the
// batch. A record saying the watch ended (IN_DELETE_SELF, IN_UNMOUNT or
// IN_IGNORED: `SelfDeleted`, names empty) is the batch's last event; records
// after it are dropped. IN_MOVE_SELF gives `SelfMoved` with empty names.
QUOR_API std::span<WatchEvent> ParseWatchRecords(Arena* arena, std::span<const u8> records, i32 dir_handle,
                                        std::span<const u8> watched_dir);

// ORs into `ev->type` the kind bit of the first of Access, Metadata, Create,
// Modify, Delete, CloseWrite found in `mask`, or nothing.
QUOR_API void SetEventType(WatchEvent* ev, u32 mask);

}  // namespace quor
