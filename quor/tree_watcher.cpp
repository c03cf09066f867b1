// quor/tree_watcher.cpp - the tree watcher's public functions: WatchTree,
// ViewTreeChanges, StopTree and CloseTree, with the root's watch, the state
// behind the handle and the failures they raise. They keep one inotify watch on every directory below a root and
// report changes with paths relative to it. The model, the crawler and the
// record handling are its siblings (quor/internal/tree_model.h says which
// holds what).
//
// The watcher keeps a model of the tree as the caller knows it from the events
// so far. The kernel's records are applied to it in order, each as the change
// it describes (a creation makes the entry exist, a deletion makes it absent, a
// rename moves what the model has at the old name), and every event is built
// from the model as it stands just before the change, so each one applies to
// the caller's tree. A listing of a directory is compared with the model and
// reports the difference. Records of changes made before a listing may still be
// queued: applied afterwards they take the model through the states the
// directory went through, and the last one leaves what the disk has. A watched
// directory's identity is its watch descriptor: inotify_add_watch on a
// directory already watched gives its descriptor again, so a listing knows a
// directory it meets elsewhere, and the IN_MOVE_SELF record that follows a
// rename says which directory moved.
#include <limits.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quor/bytes.h"
#include "quor/internal/stop_gate.h"
#include "quor/internal/tree_model.h"
#include "quor/tree_watcher.h"

namespace quor {
namespace detail {
namespace {

// ---- Failures and release

// Gives back what the state holds, and the state.
static void ReleaseState(TreeState* tw) {
    const TreeKernel* const kernel = tw->kernel;
    if (tw->handle >= 0) kernel->close(kernel->context, tw->handle);
    if (tw->root_place.fd >= 0) kernel->close(kernel->context, tw->root_place.fd);
    std::free(tw->buffer.data());
    ReleaseArena(&tw->arena);
    ReleaseArena(&tw->nodes);
    ReleaseArena(&tw->scan);
    std::free(tw);
}

// Shuts the stop gate, then gives back the state: the watcher is ended.
static void ReleaseTree(TreeWatcher* watcher) {
    ShutGate(&watcher->stop);
    if (watcher->state != nullptr) ReleaseState(watcher->state);
    watcher->state = nullptr;
    watcher->handle = -1;
    watcher->ended = true;
    watcher->announce = false;
}

// Appends `text` to the message at `*at`, cutting it at `end` with "...".
static void AppendText(char** at, char* end, std::string_view text) {
    const u64 room = static_cast<u64>(end - *at);
    if (text.size() <= room) {
        std::memcpy(*at, text.data(), text.size());
        *at += text.size();
        return;
    }
    std::memcpy(*at, text.data(), room);
    std::memcpy(end - 3, "...", 3);
    *at = end;
}

// Gives back the watcher and raises the batch's failure: the reason first, so
// that a cut keeps it, then the directory.
[[noreturn]] static void RaiseTreeFailure(TreeWatcher* watcher, const TreeBatch* b, std::string_view operation) {
    const TreeState* const tw = watcher->state;
    // The failure keeps FAILURE_MSG_CAPACITY bytes of it; one more lets it see
    // that a longer message was cut.
    char message[FAILURE_MSG_CAPACITY + 1];
    char* at = message;
    char* const end = message + sizeof message;
    AppendText(&at, end, operation);
    AppendText(&at, end, " failure: ");
    if (b->error == ENOSPC) {
        AppendText(&at, end, "the inotify watch limit (");
        AppendText(&at, end, WATCH_LIMIT_FILE);
        AppendText(&at, end, ") is reached");
    } else {
        AppendText(&at, end, std::strerror(b->error));
    }
    AppendText(&at, end, "; cannot watch ");
    AppendText(&at, end, AsText(tw->root_path));
    if (!b->error_path.empty()) {
        AppendText(&at, end, "/");
        AppendText(&at, end, AsText(b->error_path));
    }
    const std::string_view msg(message, static_cast<u64>(at - message));
    ReleaseTree(watcher);
    detail::RaiseAssert(msg, __FILE__, __LINE__);
}

// How long a read that ends in a move out waits for its move in. The kernel
// queues a rename's two records in one call, microseconds apart, and a read
// woken by the first often comes before the second; an entry moved out of the
// tree waits this long for nothing.
constexpr int MOVE_IN_WAIT_MS = 1;

// Reads made at most before queued listings run, so that a batch ends while
// changes go on.
constexpr u64 READS_BEFORE_LISTING = 4;

// True when directories wait to be listed, or to be found at their path.
static bool ListingsWait(const detail::TreeState* tw) { return tw->queue_head != nullptr || tw->pending != nullptr; }

// Opens the root and puts its watch in place; false with `b->error` set.
static bool WatchRoot(TreeState* tw, TreeBatch* b, std::string_view root) {
    const TreeKernel* const kernel = tw->kernel;
    char path[PATH_MAX];
    if (root.size() >= sizeof path || root.find('\0') != std::string_view::npos) {
        b->error = ENAMETOOLONG;
        return false;
    }
    std::memcpy(path, root.data(), root.size());
    path[root.size()] = '\0';
    const int fd = kernel->open_root(kernel->context, path, &tw->nodes, &tw->root_place);
    if (fd < 0) {
        b->error = errno;
        tw->root_place.fd = -1;
        return false;
    }
    tw->root = NewNode(tw, nullptr, {}, true);
    const int wd = kernel->watch_dir(kernel->context, tw->handle, fd, tw->mask);
    if (wd < 0) {
        b->error = errno;
        kernel->close(kernel->context, fd);
        tw->root_place.fd = -1;
        return false;
    }
    SetWatch(tw, tw->root, wd);
    tw->root_wd = wd;
    if (kernel->is_mount_root(kernel->context, fd) || !WatchRootParent(tw)) {
        tw->root_place.fd = -1;
        kernel->close(kernel->context, fd);
    }
    return true;
}

// A state with its buffer and arenas, and an inotify instance; null when one
// cannot be had.
static TreeState* NewState(const TreeKernel* kernel, std::string_view root, WatchType type, bool blocking,
                           TreeOption options, TreeDirFilter filter) {
    TreeState* const tw = Alloc<TreeState>(1).data();
    if (tw == nullptr) return nullptr;
    tw->kernel = kernel;
    tw->handle = -1;
    tw->root_place.fd = -1;
    tw->parent_wd = -1;
    tw->root_wd = -1;
    tw->type = type;
    tw->options = options;
    tw->filter = filter;
    tw->mask = static_cast<u32>(type) | TREE_OWN_MASK;
    tw->blocking = blocking;
    tw->next_id = 1;
    tw->arena = CreateArena(WATCH_ARENA_SIZE);
    tw->nodes = CreateArena(TREE_NODES_ARENA_SIZE);
    tw->scan = CreateArena(LISTING_SIZE * 4);
    tw->buffer = Alloc<u8>(WATCH_BUFFER_SIZE);
    tw->root_path = CopyToArena(&tw->nodes, {reinterpret_cast<const u8*>(root.data()), root.size()});
    tw->handle = kernel->init(kernel->context);
    if (tw->buffer.empty() || tw->handle < 0) {
        ReleaseState(tw);
        return nullptr;
    }
    tw->table = Alloc<TreeNode*>(&tw->nodes, TABLE_MIN_SIZE);
    tw->names = Alloc<TreeNode*>(&tw->nodes, TABLE_MIN_SIZE);
    return tw;
}

}  // namespace

TreeWatcher WatchTreeOver(const TreeKernel* kernel, std::string_view root, WatchType type, bool blocking,
                          TreeOption options, TreeDirFilter filter) {
    Assert(!root.empty());
    TreeWatcher watcher = {};
    watcher.state = NewState(kernel, root, type, blocking, options, filter);
    if (watcher.state == nullptr) Assert(false, WATCH_TREE_INIT_MSG);
    TreeState* const tw = watcher.state;
    watcher.handle = tw->handle;
    TreeBatch b = {};
    if (WatchRoot(tw, &b, root)) {
        OpenGate(&watcher.stop);
        Enqueue(tw, tw->root, false);
        RunQueue(tw, &b);
    }
    if (b.error != 0) RaiseTreeFailure(&watcher, &b, "WatchTree");
    // Only refused directories are reported while listing at setup.
    watcher.announce = b.count > 0 || (options & TreeOption::Existing) == TreeOption::Existing;
    watcher.ended = tw->ended;
    Reset(&tw->arena);
    return watcher;
}

}  // namespace detail

TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking) {
    return WatchTree(root, type, blocking, TreeOption::None);
}

TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking, TreeOption options) {
    return WatchTree(root, type, blocking, options, TreeDirFilter{});
}

TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking, TreeOption options,
                      TreeDirFilter filter) {
    return detail::WatchTreeOver(&detail::LINUX_TREE_KERNEL, root, type, blocking, options, filter);
}

std::span<TreeWatchEvent> ViewTreeChanges(TreeWatcher* watcher) {
    using namespace detail;
    TreeState* const tw = watcher->state;
    Assert(tw != nullptr && !tw->ended, VIEW_CHANGES_HANDLES_MSG);
    const TreeKernel* const kernel = tw->kernel;
    Reset(&tw->arena);
    TreeBatch b = {};
    b.report = true;
    if (watcher->announce) {
        AnnounceTree(tw, &b);
        watcher->announce = false;
    }
    if (tw->blocking && b.count == 0 && !kernel->wait_records(kernel->context, tw->handle, -1)) return {};
    // The kernel queues a record when a change is made, so once a listing is
    // over the records of every change it saw are queued. Reading on until a
    // read after the last listing has taken the whole queue brings them into
    // this batch. A rename or exchange whose records a full buffer would split
    // is kept whole: its records move to the buffer's start, the next read
    // follows them, and no listing runs between its halves. So is a rename
    // whose move in comes just after the read. Listings wait until a read finds
    // the queue empty (or a few reads more): a listing reports only what it
    // finds, so the records of changes made before it, read first, keep each
    // event as the kernel gave it.
    u64 carried = 0;
    u64 reads_ahead = 0;  // reads made while listings wait
    for (bool waited = false;;) {
        const i64 got = kernel->read_records(kernel->context, tw->handle, tw->buffer.data() + carried,
                                             tw->buffer.size() - carried);
        const u64 length = carried + (got > 0 ? static_cast<u64>(got) : 0);
        if (length == 0 && reads_ahead == 0) break;
        const bool queue_left = got > 0 && length > tw->buffer.size() - MAX_RECORD;
        b.scanned = false;
        if (length > 0) {
            const std::span<u8> records = tw->buffer.first(length);
            if (got > 0 && !queue_left && !waited && EndsInMoveOut(records) &&
                kernel->wait_records(kernel->context, tw->handle, MOVE_IN_WAIT_MS)) {
                waited = true;
                carried = length;
                continue;
            }
            waited = false;
            const u64 apply = queue_left ? RecordsToApply(records) : length;
            ProcessRecords(tw, &b, records, apply);
            carried = length - apply;
            if (carried > 0) std::memmove(records.data(), records.data() + apply, carried);
        }
        if (b.error == 0 && !tw->ended && carried == 0) {
            if (got > 0 && ListingsWait(tw) && reads_ahead < READS_BEFORE_LISTING) {
                ++reads_ahead;
                continue;
            }
            reads_ahead = 0;
            RetryPending(tw);
            RunQueue(tw, &b);
        }
        if (b.error != 0) RaiseTreeFailure(watcher, &b, "ViewTreeChanges");
        if (tw->ended || !(b.scanned || queue_left)) break;
    }
    watcher->ended = tw->ended;
    return {b.events, b.count};
}

void StopTree(TreeWatcher* watcher) {
    // Another thread may be reading the watcher: only the root's watch is
    // shared with it, read atomically, and the inotify descriptor, which stays
    // open while the gate lets this stop in (a failing read releases the
    // watcher, and waits for it); the state stays too. Removing the watch
    // makes the kernel queue IN_IGNORED for the root, which wakes a blocked
    // read and ends the watch as the root's deletion does.
    if (!detail::EnterStop(&watcher->stop)) return;
    detail::TreeState* const tw = watcher->state;
    const i32 root_wd = std::atomic_ref<i32>(tw->root_wd).load(std::memory_order_relaxed);
    if (root_wd >= 0) tw->kernel->remove_watch(tw->kernel->context, tw->handle, root_wd);
    detail::LeaveStop(&watcher->stop);
}

void CloseTree(TreeWatcher* watcher) {
    // Closed already, or never opened: nothing to give back.
    if (watcher->state == nullptr) {
        watcher->ended = true;
        return;
    }
    detail::ReleaseTree(watcher);
}

}  // namespace quor
