// quor/tree_watcher.cpp - the tree watcher's public functions: WatchTree,
// ViewTreeChanges and CloseTree, with the root's watch and the failures they
// raise. They keep one inotify watch on every directory below a root and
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
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "quor/internal/stop_gate.h"
#include "quor/internal/tree_model.h"
#include "quor/math.h"
#include "quor/platform.h"
#include "quor/xxhash.h"

namespace quor {
namespace detail {
namespace {

// ---- Failures and release

static void ReleaseTree(TreeWatcher* tw) {
    ShutGate(&tw->stop);
    if (tw->handle >= 0) close(tw->handle);
    if (tw->root_fd >= 0) close(tw->root_fd);
    std::free(tw->buffer.data());
    ReleaseArena(&tw->arena);
    ReleaseArena(&tw->nodes);
    ReleaseArena(&tw->scan);
    *tw = {};
    tw->handle = -1;
    tw->root_fd = -1;
    tw->parent_wd = -1;
    tw->root_wd = -1;
    tw->ended = true;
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
[[noreturn]] static void RaiseTreeFailure(TreeWatcher* tw, const TreeBatch* b, std::string_view operation) {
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
    ReleaseTree(tw);
    detail::RaiseAssert(msg, __FILE__, __LINE__);
}

// Waits until the descriptor has records; false when a signal ended the wait.
static bool WaitForRecords(int fd, int timeout_ms) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, timeout_ms) > 0;
}

// How long a read that ends in a move out waits for its move in. The kernel
// queues a rename's two records in one call, microseconds apart, and a read
// woken by the first often comes before the second; an entry moved out of the
// tree waits this long for nothing.
constexpr int MOVE_IN_WAIT_MS = 1;

// True for the root of a mount: it cannot be moved, and a descriptor kept
// open would keep its file system from being unmounted.
static bool IsMountRoot(int fd) {
    struct statx stx = {};
    return statx(fd, "", AT_EMPTY_PATH, 0, &stx) == 0 && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Opens the root and puts its watch in place; false with `b->error` set.
static bool WatchRoot(TreeWatcher* tw, TreeBatch* b, std::string_view root) {
    char path[PATH_MAX];
    char resolved[PATH_MAX];
    if (root.size() >= sizeof path || root.find('\0') != std::string_view::npos) {
        b->error = ENAMETOOLONG;
        return false;
    }
    std::memcpy(path, root.data(), root.size());
    path[root.size()] = '\0';
    const int fd = open(path, PATH_FLAGS);
    if (fd < 0 || realpath(path, resolved) == nullptr) {
        b->error = errno;
        if (fd >= 0) close(fd);
        return false;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
        b->error = errno;
        close(fd);
        return false;
    }
    tw->root_device = st.st_dev;
    tw->root_inode = st.st_ino;
    const u64 resolved_length = std::strlen(resolved);
    tw->root_dir = CopyToArena(&tw->nodes, {reinterpret_cast<const u8*>(resolved), resolved_length + 1})
                       .first(resolved_length);
    tw->root = NewNode(tw, nullptr, {}, true);
    const int wd = WatchOpenDir(tw, fd, tw->mask);
    if (wd < 0) {
        b->error = errno;
        close(fd);
        return false;
    }
    SetWatch(tw, tw->root, wd);
    tw->root_wd = wd;
    tw->root_fd = fd;
    if (IsMountRoot(fd) || !WatchRootParent(tw)) {
        tw->root_fd = -1;
        close(fd);
    }
    return true;
}

}  // namespace
}  // namespace detail

TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking) {
    return WatchTree(root, type, blocking, TreeOption::None);
}

TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking, TreeOption options) {
    using namespace detail;
    Assert(!root.empty());
    TreeWatcher tw = {};
    tw.handle = -1;
    tw.root_fd = -1;
    tw.parent_wd = -1;
    tw.root_wd = -1;
    tw.type = type;
    tw.options = options;
    tw.mask = static_cast<u32>(type) | TREE_OWN_MASK;
    tw.blocking = blocking;
    tw.next_id = 1;
    tw.arena = CreateArena(WATCH_ARENA_SIZE);
    tw.nodes = CreateArena(TREE_NODES_ARENA_SIZE);
    tw.scan = CreateArena(LISTING_SIZE * 4);
    tw.buffer = Alloc<u8>(WATCH_BUFFER_SIZE);
    tw.root_path = CopyToArena(&tw.nodes, {reinterpret_cast<const u8*>(root.data()), root.size()});
    tw.handle = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (tw.buffer.empty() || tw.handle < 0) {
        ReleaseTree(&tw);
        Assert(false, WATCH_TREE_INIT_MSG);
    }
    tw.table = Alloc<TreeNode*>(&tw.nodes, TABLE_MIN_SIZE);
    tw.names = Alloc<TreeNode*>(&tw.nodes, TABLE_MIN_SIZE);
    TreeBatch b = {};
    if (WatchRoot(&tw, &b, root)) {
        OpenGate(&tw.stop);
        Enqueue(&tw, tw.root, false);
        RunQueue(&tw, &b);
    }
    if (b.error != 0) RaiseTreeFailure(&tw, &b, "WatchTree");
    // Only refused directories are reported while listing at setup.
    tw.announce = b.count > 0 || (options & TreeOption::Existing) == TreeOption::Existing;
    Reset(&tw.arena);
    return tw;
}

std::span<TreeWatchEvent> ViewTreeChanges(TreeWatcher* watcher) {
    using namespace detail;
    Assert(!watcher->ended && watcher->root != nullptr, VIEW_CHANGES_HANDLES_MSG);
    Reset(&watcher->arena);
    TreeBatch b = {};
    b.report = true;
    if (watcher->announce) {
        AnnounceTree(watcher, &b);
        watcher->announce = false;
    }
    if (watcher->blocking && b.count == 0 && !WaitForRecords(watcher->handle, -1)) return {};
    // The kernel queues a record when a change is made, so once a listing is
    // over the records of every change it saw are queued. Reading on until a
    // read after the last listing has taken the whole queue brings them into
    // this batch. A rename or exchange whose records a full buffer would split
    // is kept whole: its records move to the buffer's start, the next read
    // follows them, and no listing runs between its halves. So is a rename
    // whose move in comes just after the read.
    u64 carried = 0;
    for (bool waited = false;;) {
        const ssize_t got =
            read(watcher->handle, watcher->buffer.data() + carried, watcher->buffer.size() - carried);
        if (got <= 0 && carried == 0) break;
        const u64 length = carried + (got > 0 ? static_cast<u64>(got) : 0);
        const bool queue_left = got > 0 && length > watcher->buffer.size() - MAX_RECORD;
        const std::span<u8> records = watcher->buffer.first(length);
        if (got > 0 && !queue_left && !waited && EndsInMoveOut(records) &&
            WaitForRecords(watcher->handle, MOVE_IN_WAIT_MS)) {
            waited = true;
            carried = length;
            continue;
        }
        waited = false;
        const u64 apply = queue_left ? RecordsToApply(records) : length;
        b.scanned = false;
        ProcessRecords(watcher, &b, records, apply);
        carried = length - apply;
        if (carried > 0) std::memmove(records.data(), records.data() + apply, carried);
        if (b.error == 0 && !watcher->ended && carried == 0) {
            RetryPending(watcher);
            RunQueue(watcher, &b);
        }
        if (b.error != 0) RaiseTreeFailure(watcher, &b, "ViewTreeChanges");
        if (watcher->ended || !(b.scanned || queue_left)) break;
    }
    return {b.events, b.count};
}

void StopTree(TreeWatcher* watcher) {
    // Another thread may be reading the watcher: only the root's watch is
    // shared with it, read atomically, and the inotify descriptor, which stays
    // open while the gate lets this stop in (a failing read releases the
    // watcher, and waits for it). Removing the watch makes the kernel queue
    // IN_IGNORED for the root, which wakes a blocked read and ends the watch
    // as the root's deletion does.
    if (!detail::EnterStop(&watcher->stop)) return;
    const i32 root_wd = std::atomic_ref<i32>(watcher->root_wd).load(std::memory_order_relaxed);
    if (root_wd >= 0) inotify_rm_watch(watcher->handle, root_wd);
    detail::LeaveStop(&watcher->stop);
}

void CloseTree(TreeWatcher* watcher) {
    if (watcher->root == nullptr) {
        // Closed already, or never opened: nothing to give back.
        watcher->ended = true;
        return;
    }
    detail::ReleaseTree(watcher);
}

}  // namespace quor
