// quor/tree_kernel.cpp - the tree watcher's Linux kernel (LINUX_TREE_KERNEL):
// the only unit of the tree watcher that makes system calls. inotify
// instances, watches and their records; directories opened below the root
// without following links, their entries read whole, entries stated.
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
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "quor/internal/tree_kernel.h"

namespace quor::detail {
namespace {

inline constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
inline constexpr u64 LISTING_BYTES = KB(32);

int Init(void*) { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

void Close(void*, int fd) { close(fd); }

i64 ReadRecords(void*, int handle, u8* buffer, u64 size) { return read(handle, buffer, size); }

bool WaitRecords(void*, int handle, int timeout_ms) {
    pollfd ready = {handle, POLLIN, 0};
    return poll(&ready, 1, timeout_ms) > 0;
}

// "/proc/self/fd/N" followed by `tail`, in `path`.
void ProcPath(char (&path)[48], int fd, const char* tail) {
    constexpr char PREFIX[] = "/proc/self/fd/";
    std::memcpy(path, PREFIX, sizeof PREFIX - 1);
    char* const end = std::to_chars(path + sizeof PREFIX - 1, path + sizeof path - 8, fd).ptr;
    std::memcpy(end, tail, std::strlen(tail) + 1);
}

// Watches the directory open at `fd` through its /proc link: exactly the
// directory open, whatever is at its path by now.
i32 WatchDir(void*, int handle, int fd, u32 mask) {
    char path[48];
    ProcPath(path, fd, "");
    return inotify_add_watch(handle, path, mask);
}

i32 WatchParent(void*, int handle, int fd, u32 mask) {
    char path[48];
    ProcPath(path, fd, "/..");
    return inotify_add_watch(handle, path, mask);
}

void RemoveWatch(void*, int handle, i32 wd) { inotify_rm_watch(handle, wd); }

int OpenRoot(void*, const char* path, Arena* arena, TreeRootPlace* place) {
    char resolved[PATH_MAX];
    const int fd = open(path, PATH_FLAGS);
    if (fd < 0 || realpath(path, resolved) == nullptr) {
        const int error = errno;
        if (fd >= 0) close(fd);
        errno = error;
        return -1;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    const u64 length = std::strlen(resolved);
    u8* const copy = AllocAlign(arena, length + 1, 1);
    std::memcpy(copy, resolved, length + 1);
    *place = {fd, {copy, length}, st.st_dev, st.st_ino};
    return fd;
}

bool IsMountRoot(void*, int fd) {
    struct statx stx = {};
    return statx(fd, "", AT_EMPTY_PATH, 0, &stx) == 0 && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool Deleted(void*, int fd) {
    struct stat st = {};
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// ---- Opening directories below the root

// False once openat2 has answered ENOSYS (kernels before 5.6, and emulators
// such as qemu-user that do not pass it on).
std::atomic<bool> g_has_openat2 = true;

// The directory `path` (components separated by "/") below `dir_fd`, opened one
// component at a time with O_NOFOLLOW: what openat2 with RESOLVE_NO_SYMLINKS
// does in one call.
int OpenByComponents(int dir_fd, const char* path, int flags) {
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
int OpenBeneath(int dir_fd, const char* path, int flags) {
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
int OpenRootBase(const TreeRootPlace* root) {
    if (root->fd >= 0) return root->fd;
    const int fd = open(reinterpret_cast<const char*>(root->path.data()), PATH_FLAGS);
    if (fd < 0) return -1;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_dev != root->device || st.st_ino != root->inode) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// Opens the directory reached by `names` in pieces shorter than PATH_MAX.
int OpenDir(void*, const TreeRootPlace* root, std::span<const std::span<const u8>> names, DirOpen how,
            Arena*) {
    const int flags = how == DirOpen::List ? O_RDONLY : O_PATH;
    int at = OpenRootBase(root);
    if (at < 0) return -1;
    char path[PATH_MAX];
    u64 length = 0;
    for (u64 i = 0;; ++i) {
        const bool last = i == names.size();
        if (last || length + 1 + names[i].size() >= sizeof path) {
            if (length == 0) path[length++] = '.';
            path[length] = '\0';
            const int fd = OpenBeneath(at, path, last ? flags : O_PATH);
            const int error = errno;
            if (at != root->fd) close(at);
            errno = error;
            if (fd < 0 || last) return fd;
            at = fd;
            length = 0;
        }
        if (length > 0) path[length++] = '/';
        std::memcpy(path + length, names[i].data(), names[i].size());
        length += names[i].size();
    }
}

// ---- Entries

TreeFile StatAt(int fd, const char* name) {
    struct stat st = {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    TreeFile state = {};
    state.inode = st.st_ino;
    state.size = static_cast<u64>(st.st_size);
    state.mtime_ns = static_cast<i64>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return state;
}

TreeFile StatEntry(void*, int fd, std::span<const u8> name) {
    char zname[NAME_MAX + 1];
    if (name.size() > NAME_MAX) return {};
    std::memcpy(zname, name.data(), name.size());
    zname[name.size()] = '\0';
    return StatAt(fd, zname);
}

int ReadEntries(void*, int fd, Arena* arena, bool stat_files, std::span<ListedEntry>* out) {
    std::span<ListedEntry> entries = Alloc<ListedEntry>(arena, 64);
    u64 count = 0;
    for (;;) {
        u8* const bytes = AllocAlign(arena, LISTING_BYTES, DEFAULT_ALIGNMENT);
        const ssize_t got = getdents64(fd, bytes, LISTING_BYTES);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != ENOENT) return errno;
        if (got <= 0) {
            *out = entries.first(count);
            return 0;
        }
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
                const std::span<ListedEntry> more = Alloc<ListedEntry>(arena, 2 * count);
                std::memcpy(more.data(), entries.data(), count * sizeof(ListedEntry));
                entries = more;
            }
            entries[count++] = {reinterpret_cast<const u8*>(name), static_cast<u32>(std::strlen(name)), dir,
                                !dir && stat_files ? StatAt(fd, name) : TreeFile{}};
        }
    }
}

}  // namespace

const TreeKernel LINUX_TREE_KERNEL = {
    nullptr,     Init,        Close,   ReadRecords, WaitRecords, WatchDir,    WatchParent, RemoveWatch,
    OpenRoot,    IsMountRoot, Deleted, OpenDir,     ReadEntries, StatEntry,
};

}  // namespace quor::detail
