// quor/internal/tree_kernel.h - the tree watcher's kernel seam (not
// installed): every system call the tree watcher makes goes through one
// TreeKernel, a record of plain function pointers. quor/tree_kernel.cpp holds
// the Linux one, the only unit that calls the kernel; the model, the record
// reader and the crawler take and return plain data, and the fuzz target runs
// them over a kernel of its own. Each call is a system call or more, so the
// indirect call costs nothing beside it.
#pragma once

#include <span>

#include "quor/alloc.h"
#include "quor/base.h"

namespace quor::detail {

// What tells a change of a file's content (TreeOption::KeepFiles), as the
// latest listing or record of the file found it; zero when it could not be
// read. Kept beside the node, so that a tree watched without the option pays
// nothing for it.
struct TreeFile {
    union {
        u64 inode;
        TreeFile* next_free;  // once given back, the next on the watcher's free list
    };
    u64 size;
    i64 mtime_ns;
};

// A directory entry met by a listing; `file` is read only with TreeOption::KeepFiles.
struct ListedEntry {
    const u8* name;
    u32 length;
    bool is_dir;
    TreeFile file;
};

// Where the tree's directories are opened from: a descriptor of the root when
// one is kept, otherwise the root's absolute path, checked against the
// identity the root had.
struct TreeRootPlace {
    int fd;                    // O_PATH descriptor of the root, or -1
    std::span<const u8> path;  // absolute, no symbolic link in it, followed by a zero byte
    u64 device;
    u64 inode;
};

// How a directory is opened: to be listed, or only as a place to look up names in.
enum class DirOpen : u32 { List, Look };

struct TreeKernel {
    void* context;  // handed to every function; null for the Linux kernel
    // A new inotify instance, non-blocking and close-on-exec; -1 with errno.
    int (*init)(void* context);
    void (*close)(void* context, int fd);
    // Whole records queued on `handle`, as many as fit `size` bytes: their
    // length, 0 or -1 when none are queued.
    i64 (*read_records)(void* context, int handle, u8* buffer, u64 size);
    // Waits until `handle` has records, up to `timeout_ms` (-1: for ever);
    // false when none came or a signal ended the wait.
    bool (*wait_records)(void* context, int handle, int timeout_ms);
    // The watch (`mask`) of the directory open at `fd`, exactly the one open:
    // a directory watched already gives its watch again. -1 with errno.
    i32 (*watch_dir)(void* context, int handle, int fd, u32 mask);
    // The same for the directory holding the one open at `fd`.
    i32 (*watch_parent)(void* context, int handle, int fd, u32 mask);
    void (*remove_watch)(void* context, int handle, i32 wd);
    // Opens the root at `path` (zero-terminated) as O_PATH and fills `place`:
    // its fd, its absolute path (in `arena`), device and inode. -1 with errno.
    int (*open_root)(void* context, const char* path, Arena* arena, TreeRootPlace* place);
    // True for the root of a mount: it cannot be moved, and a descriptor kept
    // open would keep its file system from being unmounted.
    bool (*is_mount_root)(void* context, int fd);
    // True when the directory open at `fd` has been deleted (no link left).
    bool (*deleted)(void* context, int fd);
    // The directory reached from the root by `names`, following no symbolic
    // link, opened as `how` says; -1 with errno, ESTALE when the root's path
    // leads to another directory than the root. `names` lives in `scratch`,
    // which the call may use too.
    int (*open_dir)(void* context, const TreeRootPlace* root, std::span<const std::span<const u8>> names,
                    DirOpen how, Arena* scratch);
    // Every entry of the directory open at `fd` (not "." and ".."), in
    // `arena`, the files stated when `stat_files`; 0, or the errno of a
    // failed read (ENOENT: the directory was deleted meanwhile, no entries).
    int (*read_entries)(void* context, int fd, Arena* arena, bool stat_files, std::span<ListedEntry>* entries);
    // What tells a change of the file `name` in the directory open at `fd`
    // (not following a link); zero when it cannot be read.
    TreeFile (*stat_entry)(void* context, int fd, std::span<const u8> name);
};

// The kernel the library's tree watchers use.
extern const TreeKernel LINUX_TREE_KERNEL;

}  // namespace quor::detail
