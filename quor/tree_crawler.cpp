// quor/tree_crawler.cpp - the tree watcher's crawler: opens a directory by its
// path in the model without following links, watches it, reads its entries
// whole and hands them to the model, for every directory queued.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "quor/internal/tree_model.h"

namespace quor::detail {

// ---- Opening directories by their path in the model

// False once openat2 has answered ENOSYS (kernels before 5.6, and emulators
// such as qemu-user that do not pass it on).
static std::atomic<bool> g_has_openat2 = true;

// The directory `path` (components separated by "/") below `dir_fd`, opened one
// component at a time with O_NOFOLLOW: what openat2 with RESOLVE_NO_SYMLINKS
// does in one call.
static int OpenByComponents(int dir_fd, const char* path, int flags) {
    int at = dir_fd;
    for (const char* part = path;;) {
        const char* const slash = std::strchr(part, '/');
        const bool last = slash == nullptr;
        char name[NAME_MAX + 1];
        const u64 length = last ? std::strlen(part) : static_cast<u64>(slash - part);
        if (length > NAME_MAX) {
            if (at != dir_fd) close(at);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(name, part, length);
        name[length] = '\0';
        const int step_flags = (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd;
        do {
            fd = openat(at, name, step_flags);
        } while (fd < 0 && errno == EINTR);
        const int error = errno;
        if (at != dir_fd) close(at);
        errno = error;
        if (fd < 0 || last) return fd;
        at = fd;
        part = slash + 1;
    }
}

// openat2 that follows no symbolic link on the way: a link put where the model
// has a directory must not lead a listing elsewhere.
static int OpenBeneath(int dir_fd, const char* path, int flags) {
    if (g_has_openat2.load(std::memory_order_relaxed)) {
        open_how how = {};
        how.flags = static_cast<u64>(flags | O_DIRECTORY | O_CLOEXEC);
        how.resolve = RESOLVE_NO_SYMLINKS;
        for (;;) {
            const long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
            if (fd >= 0 || (errno != EINTR && errno != ENOSYS)) return static_cast<int>(fd);
            if (errno == ENOSYS) break;
        }
        g_has_openat2.store(false, std::memory_order_relaxed);
    }
    return OpenByComponents(dir_fd, path, flags);
}

// The root, from the descriptor kept of it or opened at its absolute path.
// That path follows links, so the directory it leads to is checked to be the
// root: one that is not (an ancestor moved, or swapped for a link) gives -1
// with ESTALE, and is never listed.
static int OpenRootBase(const TreeWatcher* tw) {
    if (tw->root_fd >= 0) return tw->root_fd;
    const int fd = open(reinterpret_cast<const char*>(tw->root_dir.data()), PATH_FLAGS);
    if (fd < 0) return -1;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_dev != tw->root_device || st.st_ino != tw->root_inode) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Opens the directory at the path the model gives `dir` with `flags` (O_RDONLY
// or O_PATH), in pieces shorter than PATH_MAX. -1 with errno set.
static int OpenModelDir(TreeWatcher* tw, const TreeNode* dir, int flags) {
    u64 depth = 0;
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) ++depth;
    const std::span<const TreeNode*> chain =
        depth > 0 ? Alloc<const TreeNode*>(&tw->scan, depth) : std::span<const TreeNode*>{};
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) chain[--depth] = n;
    int at = OpenRootBase(tw);
    if (at < 0) return -1;
    char path[PATH_MAX];
    u64 length = 0;
    for (u64 i = 0;; ++i) {
        const bool last = i == chain.size();
        if (last || length + 1 + chain[i]->name_length >= sizeof path) {
            if (length == 0) path[length++] = '.';
            path[length] = '\0';
            const int fd = OpenBeneath(at, path, last ? flags : O_PATH);
            const int error = errno;
            if (at != tw->root_fd) close(at);
            errno = error;
            if (fd < 0 || last) return fd;
            at = fd;
            length = 0;
        }
        if (length > 0) path[length++] = '/';
        std::memcpy(path + length, chain[i]->name, chain[i]->name_length);
        length += chain[i]->name_length;
    }
}

// Adds the tree's watch to the directory open at `fd`: exactly the directory
// that is then listed. The descriptor of a directory already watched is given
// again.
int WatchOpenDir(const TreeWatcher* tw, int fd, u32 mask) {
    char proc_path[32] = "/proc/self/fd/";
    const u64 prefix = std::strlen(proc_path);
    *std::to_chars(proc_path + prefix, proc_path + sizeof proc_path - 1, fd).ptr = '\0';
    return inotify_add_watch(tw->handle, proc_path, mask);
}

// ---- Listing

// What tells a change of the file `name` in the directory open at `fd`; zero
// when it cannot be read (it is gone already).
static TreeFile StatAt(int fd, const char* name) {
    struct stat st = {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    TreeFile state = {};
    state.inode = st.st_ino;
    state.size = static_cast<u64>(st.st_size);
    state.mtime_ns = static_cast<i64>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return state;
}

// StatAt for the file `name` in `dir` at the path the model gives it. Called
// for records, never during a listing: the scan arena is free to rewind.
TreeFile StatFile(TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name) {
    char zname[NAME_MAX + 1];
    if (name.size() > NAME_MAX) return {};
    Reset(&tw->scan);
    std::memcpy(zname, name.data(), name.size());
    zname[name.size()] = '\0';
    const int fd = OpenModelDir(tw, dir, O_PATH);
    if (fd < 0) return {};
    const TreeFile state = StatAt(fd, zname);
    close(fd);
    return state;
}

// Reads every entry of the directory open at `fd` into the scan arena.
static std::span<ListedEntry> ReadEntries(TreeWatcher* tw, TreeBatch* b, TreeNode* node, int fd) {
    std::span<ListedEntry> entries = Alloc<ListedEntry>(&tw->scan, 64);
    u64 count = 0;
    for (;;) {
        u8* const bytes = AllocAlign(&tw->scan, LISTING_SIZE, DEFAULT_ALIGNMENT);
        const ssize_t got = getdents64(fd, bytes, LISTING_SIZE);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != ENOENT) Fail(tw, b, errno, node, {});
        if (got <= 0) return entries.first(count);
        for (ssize_t at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent64*>(bytes + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            bool dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st = {};
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                dir = S_ISDIR(st.st_mode);
            }
            if (count == entries.size()) {
                const std::span<ListedEntry> more = Alloc<ListedEntry>(&tw->scan, 2 * count);
                std::memcpy(more.data(), entries.data(), count * sizeof(ListedEntry));
                entries = more;
            }
            entries[count++] = {reinterpret_cast<const u8*>(name), static_cast<u32>(std::strlen(name)), dir,
                                !dir && KeepsFiles(tw) ? StatAt(fd, name) : TreeFile{}};
        }
    }
}

// True when the directory watched as `wd` is still at the path the model gives
// `known`: met at another path as well, it is reachable at two (a bind mount).
static bool StillAtItsPath(TreeWatcher* tw, const TreeNode* known, i32 wd) {
    const int fd = OpenModelDir(tw, known, O_PATH);
    if (fd < 0) return false;
    const int there = WatchOpenDir(tw, fd, tw->mask);
    close(fd);
    if (there >= 0 && there != wd && FindNode(tw, there) == nullptr) RemoveKernelWatch(tw, there);
    return there == wd;
}

// Watches the directory at the path of `node` (checking that it is the one the
// model has there), reads its entries, closes it, and compares them with the
// model's. A directory the model has at another path, and still there, is
// listed at that path only: at this one it is a directory with nothing below
// it, as one that refuses a watch.
void BeginListing(TreeWatcher* tw, TreeBatch* b) {
    Reset(&tw->scan);
    b->scanned = true;
    ++tw->mark;
}

static void ListDir(TreeWatcher* tw, TreeBatch* b, TreeNode* node, bool deep) {
    BeginListing(tw, b);
    const int fd = OpenModelDir(tw, node, O_RDONLY);
    if (fd < 0) {
        NotListed(tw, b, node, deep, errno);
        return;
    }
    const int wd = WatchOpenDir(tw, fd, tw->mask);
    if (wd < 0) {
        const int error = errno;
        close(fd);
        NotListed(tw, b, node, deep, error);
        return;
    }
    if (TreeNode* known = FindNode(tw, wd); known != node) {
        if (known != nullptr && !IsAncestorOrSelf(known, node) && StillAtItsPath(tw, known, wd)) {
            close(fd);
            MarkUnwatched(tw, b, node);
            return;
        }
        node = OtherDirAtPath(tw, b, node, known, wd, deep);
        if (node == nullptr) {
            close(fd);
            return;
        }
    }
    const std::span<ListedEntry> entries = ReadEntries(tw, b, node, fd);
    close(fd);
    if (b->error == 0) CompareListing(tw, b, node, entries, deep);
}

void RunQueue(TreeWatcher* tw, TreeBatch* b) {
    while (b->error == 0 && !tw->ended) {
        TreeNode* node = Dequeue(tw);
        if (node == nullptr) {
            RemoveUnfound(tw, b);  // the rescan's listings are over
            return;
        }
        const bool deep = node->deep;
        node->deep = false;
        if (node->id == 0) {
            Recycle(tw, node);
        } else if (!node->unwatched) {
            ListDir(tw, b, node, deep);
        }
    }
}

}  // namespace quor::detail
