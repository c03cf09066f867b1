// quor/tree_watcher.h - a watcher of a directory and every directory below
// it, reporting changes by path relative to its root.
//
// Lifetimes: `ViewTreeChanges` results, and the paths in them, are valid until
// the next `ViewTreeChanges` or `CloseTree` on the same watcher, which holds
// its descriptors, buffer and arenas until `CloseTree`.
//
// Threading: a watcher and its results belong to one thread at a time; only
// `StopTree` may be called from another.
#pragma once

#include <span>
#include <string_view>

#include "quor/base.h"
#include "quor/bit_set.h"
#include "quor/watcher.h"

namespace quor {

// Watches a directory and every directory below it, keeping a model of the
// tree as the caller knows it from the events so far (every entry, files too).
// The guarantee: a caller that starts from the tree as it was at `WatchTree`
// and applies every event in order has, once the tree is quiet and the events
// are read, the tree on disk; and each event of a batch applies to the tree as
// the events before it left it. Applying an event:
// - `Created`, or `Moved` with an empty `paths[0]` (moved in): the entry is at
//   `paths[1]` (at `paths[0]` for `Created`); a directory comes with nothing in
//   it, and what it holds follows as events of its own, parents first.
// - `Deleted`, or `Moved` with an empty `paths[1]` (moved out): the entry and
//   everything below it are gone.
// - `Moved` with both paths: the entry and everything below it move; what was
//   at the new path is replaced, as rename(2) replaces it.
// - `Existing` (with TreeOption::Existing, for a caller that starts from an
//   empty tree): as `Created`.
// - `DirUnwatched`: the directory exists but cannot be watched (its
//   permissions refuse it); it stays in the tree, and nothing below it is
//   known or reported until it appears anew (created, or moved in).
// - `Overflow`: the kernel lost changes. The events after it in the batch
//   bring the caller's tree in line with the disk, and with
//   TreeOption::KeepFiles report the files changed meanwhile as modified (a
//   caller may instead rescan the tree and skip the rest of that batch).
// Modified, Metadata and Accessed events name entries the caller has.
// inotify watches one directory at a time: the watcher adds a watch to each
// directory as it appears, then lists it, reading a directory's entries whole
// and closing it before going deeper, so depth is limited by memory only.
// Two directories swapped in one call (RENAME_EXCHANGE) are told from a rename
// over one and back by the watches on them, and reported as the second moved
// out, the first moved to its place and the second moved in at the first's
// place, with its content reported again as created. The kernel's records of a
// swap of two files (or of directories that are not watched) are those of a
// rename over the other and back: both moves are reported, and the listing of
// the directories that follows reports the second name as created.
// Symbolic links are not followed; file systems mounted inside the tree are
// watched like any directory, and one unmounted there is reported as the
// removal of what it held. The root deleted or unmounted ends the watch with
// one `SelfDeleted` event. The root moved is reported as `SelfMoved` (with
// empty paths, when `MoveSelf` was asked for) and watching goes on: paths are
// relative to the root. For that the watcher keeps a descriptor of the root
// (O_PATH) and a watch on the root's parent, which tells it when the root is
// deleted (the kernel holds back the root's own deletion record while a
// descriptor is open); the root's file system cannot be unmounted meanwhile.
// A root that is a mount point cannot be moved, and no descriptor is kept; nor
// when its parent cannot be watched, and then the root moved ends the watch
// with one `SelfMoved` event.

// One change in a watched tree. `paths[0]`: the entry's path relative to the
// root, or a move's old path (empty for a move into the tree); `paths[1]`: a
// move's new path (empty for a move out of the tree). Paths are bytes, as names
// are in WatchEvent, and live in the watcher's arena.
struct TreeWatchEvent {
    WatchEventType type;
    std::span<const u8> paths[2];
};

// Options of a tree watch, combined with `|`.
enum class TreeOption : u32 {
    None = 0,
    // The first batch reports every entry present when watching starts, as
    // `FileExisting` or `DirExisting` with its path, parents before children
    // and before any other event. There is no gap: an entry made after the
    // watch began is reported once, as existing or as created, never both. A
    // caller that starts from an empty tree and applies every event in order
    // (an existing entry as one created) has the tree on disk.
    Existing = 1,
    // The model keeps, for every file, its inode, size and modification time.
    // The rescan after an `Overflow` then also reports each file whose size
    // or modification time changed as `FileModified` (when `Modify` was asked
    // for), and a file renamed during the overflow as moved when its inode
    // shows it, so that applying the events leaves the caller's tree equal to
    // the disk, files' contents included. It cannot see a change that keeps a
    // file's size and modification time (a rewrite within the file system's
    // timestamp granularity, or one that sets the time back).
    KeepFiles = 2,
};
template <>
inline constexpr bool detail::IS_BIT_SET<TreeOption> = true;

namespace detail {
// The model, buffers and arenas of a tree watcher (quor/internal/tree_model.h).
struct TreeState;
}  // namespace detail

// A watch on a directory tree. What it holds (the model of the tree, the
// receive buffer, the arenas of the batch and of the model) is behind `state`;
// the record itself is a handle, moved but never copied.
struct TreeWatcher {
    detail::TreeState* state;  // null once closed
    // The inotify descriptor: a caller may wait for changes with poll or epoll.
    i32 handle;
    // The watch has ended (the root deleted, unmounted or lost, or StopTree):
    // the next ViewTreeChanges raises the handles failure.
    bool ended;
    // The first batch holds what WatchTree found (TreeOption::Existing, or
    // directories refused a watch): read it before waiting for the descriptor.
    bool announce;
    detail::StopGate stop = {};  // StopTree against the watcher's release
    [[no_unique_address]] detail::NoCopy<TreeWatcher> no_copy = {};
};

inline constexpr std::string_view WATCH_TREE_INIT_MSG = "WatchTree failure: unable to initialize";

// A watcher of `root` and every directory below it, for the kinds in `type`.
// Raises AssertError when the root cannot be watched, or the watch limit
// (/proc/sys/fs/inotify/max_user_watches) or another system failure stops a
// directory below it: "WatchTree failure: REASON; cannot watch DIR", the
// reason first. A directory below the root whose permissions refuse a watch is
// reported as `DirUnwatched` by the first `ViewTreeChanges`.
QUOR_API TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking);
// The same, with the options in `options`.
QUOR_API TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking, TreeOption options);

// Directories a tree watcher leaves alone: `excludes` is asked, with the path
// relative to the root, about each directory below the root when the watcher
// first meets it (at set-up, created, or moved in from outside the tree). A
// directory it excludes stays in the tree as an entry (its creation, deletion
// and moves are reported) but is neither watched nor listed, so nothing below
// it is reported. A directory renamed within the tree keeps the answer it had.
struct TreeDirFilter {
    bool (*excludes)(void* context, std::span<const u8> path);
    void* context;
};

// The same, leaving alone the directories `filter` excludes.
QUOR_API TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking, TreeOption options,
                               TreeDirFilter filter);

// The changes in the tree since the previous call, valid until the next call;
// empty when none are queued (a blocking watcher waits for one). After the
// batch that ends the watch, raises "ViewChanges failure: handles are not
// valid". A directory that appears and cannot be watched because of its
// permissions is reported as `DirUnwatched`; the watch limit or another system
// failure raises "ViewTreeChanges failure: REASON; cannot watch DIR" and ends
// the watcher.
QUOR_API std::span<TreeWatchEvent> ViewTreeChanges(TreeWatcher* watcher);

// Closes the watcher's descriptors and gives back its buffer and arenas; the
// watcher is ended afterwards. Closing an ended or closed watcher is allowed.
QUOR_API void CloseTree(TreeWatcher* watcher);

// Ends the tree watch from any thread, waking a thread blocked in
// `ViewTreeChanges` on it: that call (or the next one) returns the end event,
// `SelfDeleted` with empty paths, after the changes queued before it, and the
// watcher is ended. Close the watcher once both threads are done with it
// (after joining the one that used it, say). A stop that meets the watcher's
// release (`CloseTree`, or a `ViewTreeChanges` that fails and gives the
// watcher back) waits for it or does nothing, and never touches a descriptor
// the watcher no longer owns. Does nothing on an ended or closed watcher.
QUOR_API void StopTree(TreeWatcher* watcher);

}  // namespace quor
