// quor/tree_watcher.cpp - the tree watcher: WatchTree, ViewTreeChanges and
// CloseTree, which keep one inotify watch on every directory below a root and
// report changes with paths relative to it.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "quor/math.h"
#include "quor/platform.h"

namespace quor {

// Copies `path` into `buf` with a terminating zero; false when it does not fit
// or holds a zero byte, which would silently cut it short.
static bool CopyPath(std::string_view path, std::span<char> buf) {
    if (path.size() >= buf.size() || path.find('\0') != std::string_view::npos) return false;
    std::memcpy(buf.data(), path.data(), path.size());
    buf[path.size()] = '\0';
    return true;
}

namespace detail {
namespace {

// What every watch of a tree asks for besides the caller's kinds: creations and
// moves show where directories appear and go, deletions drop their nodes, and
// the root's own records end the watch.
constexpr u32 TREE_OWN_MASK =
    IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Records about the root itself that end the watch.
constexpr u32 ROOT_END_MASK = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr u64 TREE_NODES_ARENA_SIZE = MB(1);
constexpr u64 LISTING_SIZE = KB(16);
constexpr u64 TABLE_MIN_SIZE = 64;
constexpr u64 MIN_EVENT_CAPACITY = 256;
// The two halves of a rename are queued one after the other; only a record of
// another operation on another processor can come between them.
constexpr u64 MOVE_WINDOW = 64;
constexpr u64 HEADER = sizeof(inotify_event);
constexpr u64 MAX_RECORD = HEADER + NAME_MAX + 1;
constexpr std::string_view WATCH_LIMIT_FILE = "/proc/sys/fs/inotify/max_user_watches";

// Marks a removed entry of the descriptor table, so that probing goes on past it.
TreeNode g_removed_node = {};

// A name or path the scan reported in the current batch, so that the kernel's
// record of the same creation is not reported a second time.
struct SeenEntry {
    u64 hash;  // 0: empty slot, 1: removed, otherwise the key's hash
    u64 dir_id;
    std::span<const u8> name;
};

// The events of one ViewTreeChanges, its deduplication set, and the first
// failure met, which is raised once descriptors are closed.
struct TreeBatch {
    TreeWatchEvent* events;
    u64 count;
    u64 capacity;
    SeenEntry* seen;
    u64 seen_capacity;
    u64 seen_used;  // live entries and removed ones
    u64 seen_live;
    bool report;    // scans report what they find
    bool resync;    // a rescan after an overflow: known directories are kept
    bool scanned;   // a directory was scanned since the last read
    int error;
    std::span<const u8> error_path;
};

std::span<const u8> NodeName(const TreeNode* node) { return {node->name, node->name_length}; }

bool SameName(std::span<const u8> a, std::span<const u8> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// ---- Descriptor table: watch descriptor -> node, open addressing.

u64 TableSlot(i32 wd, u64 size) {
    // Descriptors are handed out in sequence; an odd multiplier spreads them.
    return (static_cast<u64>(static_cast<u32>(wd)) * 0x9E3779B97F4A7C15ULL) & (size - 1);
}

TreeNode* FindNode(const TreeWatcher* tw, i32 wd) {
    const u64 size = tw->table.size();
    for (u64 i = TableSlot(wd, size);; i = (i + 1) & (size - 1)) {
        TreeNode* node = tw->table[i];
        if (node == nullptr) return nullptr;
        if (node != &g_removed_node && node->wd == wd) return node;
    }
}

void PutInTable(std::span<TreeNode*> table, TreeNode* node) {
    for (u64 i = TableSlot(node->wd, table.size());; i = (i + 1) & (table.size() - 1)) {
        if (table[i] == nullptr) {
            table[i] = node;
            return;
        }
    }
}

// A new table at most a quarter full with the live nodes; the old one stays in
// the node arena, which never gives memory back one allocation at a time.
void RebuildTable(TreeWatcher* tw) {
    const u64 size = Max(TABLE_MIN_SIZE, std::bit_ceil(4 * (tw->dir_count + 1)));
    const std::span<TreeNode*> table = Alloc<TreeNode*>(&tw->nodes, size);
    for (TreeNode* node : tw->table) {
        if (node != nullptr && node != &g_removed_node) PutInTable(table, node);
    }
    tw->table = table;
    tw->table_used = tw->dir_count;
}

void AddToTable(TreeWatcher* tw, TreeNode* node) {
    if ((tw->table_used + 1) * 2 > tw->table.size()) RebuildTable(tw);
    PutInTable(tw->table, node);
    ++tw->table_used;
}

void RemoveFromTable(TreeWatcher* tw, const TreeNode* node) {
    const u64 size = tw->table.size();
    for (u64 i = TableSlot(node->wd, size); tw->table[i] != nullptr; i = (i + 1) & (size - 1)) {
        if (tw->table[i] == node) {
            tw->table[i] = &g_removed_node;
            return;
        }
    }
}

// ---- Nodes

void LinkChild(TreeNode* parent, TreeNode* child) {
    child->parent = parent;
    child->prev_sibling = nullptr;
    child->next_sibling = parent->first_child;
    if (parent->first_child != nullptr) parent->first_child->prev_sibling = child;
    parent->first_child = child;
}

void UnlinkChild(TreeNode* child) {
    if (child->prev_sibling != nullptr) {
        child->prev_sibling->next_sibling = child->next_sibling;
    } else if (child->parent != nullptr) {
        child->parent->first_child = child->next_sibling;
    }
    if (child->next_sibling != nullptr) child->next_sibling->prev_sibling = child->prev_sibling;
    child->parent = child->next_sibling = child->prev_sibling = nullptr;
}

// Copies `name` into the node, reusing its name memory when it is long enough.
void SetNodeName(TreeWatcher* tw, TreeNode* node, std::span<const u8> name) {
    if (name.size() > node->name_capacity) {
        node->name = AllocAlign(&tw->nodes, name.size(), 1);
        node->name_capacity = static_cast<u32>(name.size());
    }
    if (!name.empty()) std::memcpy(node->name, name.data(), name.size());
    node->name_length = static_cast<u32>(name.size());
}

TreeNode* NewNode(TreeWatcher* tw, TreeNode* parent, std::span<const u8> name, i32 wd) {
    TreeNode* node = tw->free_nodes;
    if (node != nullptr) {
        tw->free_nodes = node->next_sibling;
    } else {
        node = Alloc<TreeNode>(&tw->nodes);
    }
    u8* const name_memory = node->name;
    const u32 capacity = node->name_capacity;
    *node = {};
    node->name = name_memory;
    node->name_capacity = capacity;
    SetNodeName(tw, node, name);
    node->wd = wd;
    node->mark = tw->mark;
    node->id = tw->next_id++;
    if (parent != nullptr) LinkChild(parent, node);
    ++tw->dir_count;
    AddToTable(tw, node);
    return node;
}

TreeNode* FindChild(const TreeNode* parent, std::span<const u8> name) {
    for (TreeNode* child = parent->first_child; child != nullptr; child = child->next_sibling) {
        if (SameName(NodeName(child), name)) return child;
    }
    return nullptr;
}

void FreeNode(TreeWatcher* tw, TreeNode* node, bool remove_watch) {
    if (remove_watch) inotify_rm_watch(tw->handle, node->wd);
    RemoveFromTable(tw, node);
    UnlinkChild(node);
    node->id = 0;  // pending directories below it see that it is gone
    node->first_child = nullptr;
    node->next_sibling = tw->free_nodes;
    tw->free_nodes = node;
    --tw->dir_count;
}

// Drops `top` and every node below it, children first, without recursion.
void DropSubtree(TreeWatcher* tw, TreeNode* top, bool remove_watches) {
    for (TreeNode* node = top;;) {
        while (node->first_child != nullptr) node = node->first_child;
        TreeNode* const parent = node->parent;
        const bool last = node == top;
        FreeNode(tw, node, remove_watches);
        if (last) return;
        node = parent;
    }
}

// ---- Paths

u64 PathLength(const TreeNode* dir) {
    u64 length = 0;
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) length += n->name_length + 1;
    return length == 0 ? 0 : length - 1;
}

// Writes the path of `name` in `dir`, relative to the root, so that it ends at
// `end`; `end` - `out` is the length PathLength gives plus the name's.
void WritePath(u8* end, const TreeNode* dir, std::span<const u8> name) {
    u8* at = end;
    if (!name.empty()) {
        at -= name.size();
        std::memcpy(at, name.data(), name.size());
        if (dir->parent != nullptr) *--at = '/';
    }
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) {
        at -= n->name_length;
        if (n->name_length > 0) std::memcpy(at, n->name, n->name_length);
        if (n->parent->parent != nullptr) *--at = '/';
    }
}

u64 EntryPathLength(const TreeNode* dir, std::span<const u8> name) {
    const u64 dir_length = PathLength(dir);
    if (name.empty()) return dir_length;
    return dir_length + (dir_length > 0 ? 1 : 0) + name.size();
}

// The path of `name` in `dir` (of `dir` itself when `name` is empty), in `arena`.
std::span<const u8> BuildPath(Arena* arena, const TreeNode* dir, std::span<const u8> name) {
    const u64 length = EntryPathLength(dir, name);
    if (length == 0) return {};
    u8* out = AllocAlign(arena, length, 1);
    WritePath(out + length, dir, name);
    return {out, length};
}

// ---- Batch

std::span<const u8> CopyToArena(Arena* arena, std::span<const u8> bytes) {
    u8* copy = AllocAlign(arena, bytes.size(), 1);
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    return {copy, bytes.size()};
}

void Fail(TreeWatcher* tw, TreeBatch* b, int error, const TreeNode* dir, std::span<const u8> name) {
    if (b->error != 0) return;
    b->error = error;
    b->error_path = dir != nullptr ? BuildPath(&tw->arena, dir, name) : std::span<const u8>{};
}

// Makes room for `more` events past those of the batch so far; the old array
// stays behind in the arena.
void ReserveEvents(TreeWatcher* tw, TreeBatch* b, u64 more) {
    if (b->capacity - b->count >= more) return;
    const u64 capacity = Max(MIN_EVENT_CAPACITY, 2 * b->capacity, b->count + more);
    auto* events = reinterpret_cast<TreeWatchEvent*>(
        AllocAlign(&tw->arena, detail::ByteSize(capacity, sizeof(TreeWatchEvent)), DEFAULT_ALIGNMENT));
    if (b->count > 0) std::memcpy(events, b->events, b->count * sizeof(TreeWatchEvent));
    b->events = events;
    b->capacity = capacity;
}

TreeWatchEvent* Emit(TreeWatcher* tw, TreeBatch* b, WatchEventType type, std::span<const u8> from,
                     std::span<const u8> to) {
    if (b->count == b->capacity) [[unlikely]] ReserveEvents(tw, b, 1);
    TreeWatchEvent* ev = &b->events[b->count++];
    *ev = {type, {from, to}};
    return ev;
}

bool Wanted(const TreeWatcher* tw, u32 kernel_bits) { return (static_cast<u32>(tw->type) & kernel_bits) != 0; }

WatchEventType SubjectOf(bool dir) { return dir ? WatchEventType::Dir : WatchEventType::File; }

// The kind of an entry's record, for the kinds that need no bookkeeping.
WatchEventType PlainKind(u32 mask) {
    if (mask & IN_ACCESS) return WatchEventType::Accessed;
    if (mask & IN_ATTRIB) return WatchEventType::Metadata;
    if (mask & IN_MODIFY) return WatchEventType::Modified;
    return WatchEventType::None;
}

u64 SeenHash(u64 dir_id, std::span<const u8> name) {
    u64 h = 0xCBF29CE484222325ULL ^ (dir_id * 0x9E3779B97F4A7C15ULL);
    for (const u8 byte : name) h = (h ^ byte) * 0x100000001B3ULL;
    return h | 2;  // 0 and 1 mark empty and removed slots
}

// The low two bits of a hash are the slot marks, so the slot comes from the rest.
u64 SeenSlot(u64 hash, u64 size) { return (hash >> 2) & (size - 1); }

void PutSeen(std::span<SeenEntry> table, const SeenEntry& entry) {
    for (u64 i = SeenSlot(entry.hash, table.size());; i = (i + 1) & (table.size() - 1)) {
        if (table[i].hash == 0) {
            table[i] = entry;
            return;
        }
    }
}

void AddSeen(TreeWatcher* tw, TreeBatch* b, const TreeNode* dir, std::span<const u8> name) {
    if ((b->seen_used + 1) * 2 > b->seen_capacity) {
        const u64 capacity = Max(u64{64}, std::bit_ceil(4 * (b->seen_live + 1)));
        const std::span<SeenEntry> table = Alloc<SeenEntry>(&tw->arena, capacity);
        for (u64 i = 0; i < b->seen_capacity; ++i) {
            if (b->seen[i].hash > 1) PutSeen(table, b->seen[i]);
        }
        b->seen = table.data();
        b->seen_capacity = capacity;
        b->seen_used = b->seen_live;
    }
    PutSeen({b->seen, b->seen_capacity}, {SeenHash(dir->id, name), dir->id, CopyToArena(&tw->arena, name)});
    ++b->seen_used;
    ++b->seen_live;
}

// True when a scan of this batch reported `name` in `dir`; forgets it, so that
// a later creation under the same name is reported again.
bool TakeSeen(TreeBatch* b, const TreeNode* dir, std::span<const u8> name) {
    if (b->seen_live == 0) return false;
    const u64 hash = SeenHash(dir->id, name);
    const u64 size = b->seen_capacity;
    for (u64 i = SeenSlot(hash, size); b->seen[i].hash != 0; i = (i + 1) & (size - 1)) {
        SeenEntry& e = b->seen[i];
        if (e.hash == hash && e.dir_id == dir->id && SameName(e.name, name)) {
            e.hash = 1;
            --b->seen_live;
            return true;
        }
    }
    return false;
}

// ---- Scanning

// Errors that mean the directory is gone or is no longer a directory; the
// kernel reports that change by itself.
bool VanishedError(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// True when `node` is `dir` or one of its ancestors.
bool IsAncestorOrSelf(const TreeNode* node, const TreeNode* dir) {
    for (const TreeNode* n = dir; n != nullptr; n = n->parent) {
        if (n == node) return true;
    }
    return false;
}

// Watches the directory open at `fd`, which is `name` in `parent` (or the root,
// with no parent), and returns its node, or null on a failure recorded in `b`
// and for a directory not to descend into. The watch goes through the
// descriptor, so it is on exactly the directory that will be scanned. A
// directory already watched elsewhere has been moved here by records not yet
// read (or lost in an overflow): its node moves here with it.
TreeNode* WatchOpenDir(TreeWatcher* tw, TreeBatch* b, int fd, TreeNode* parent, std::span<const u8> name) {
    char proc_path[32] = "/proc/self/fd/";
    const u64 prefix = std::strlen(proc_path);
    *std::to_chars(proc_path + prefix, proc_path + sizeof proc_path - 1, fd).ptr = '\0';
    const int wd = inotify_add_watch(tw->handle, proc_path, tw->mask);
    if (wd < 0) {
        Fail(tw, b, errno, parent, name);
        return nullptr;
    }
    TreeNode* known = tw->root != nullptr ? FindNode(tw, wd) : nullptr;
    if (known == nullptr) return NewNode(tw, parent, name, wd);
    // A directory mounted inside itself, or one a rescan has found already.
    if (IsAncestorOrSelf(known, parent) || (b->resync && known->mark == tw->mark)) return nullptr;
    UnlinkChild(known);
    SetNodeName(tw, known, name);
    LinkChild(parent, known);
    known->mark = tw->mark;
    return known;
}

Listing* ListingAt(TreeWatcher* tw, Listing** slot) {
    if (*slot == nullptr) {
        *slot = Alloc<Listing>(&tw->scan);
        (*slot)->bytes = AllocAlign(&tw->scan, LISTING_SIZE, DEFAULT_ALIGNMENT);
    }
    return *slot;
}

void ScanDir(TreeWatcher* tw, TreeBatch* b, TreeNode* node, int fd, Listing** level);

// Opens, watches and scans the subdirectory `name` of `parent`, whose
// directory is open at `parent_fd`.
void ScanChild(TreeWatcher* tw, TreeBatch* b, TreeNode* parent, int parent_fd, const char* name,
               std::span<const u8> name_bytes, Listing** level) {
    const int fd = openat(parent_fd, name, DIR_FLAGS);
    if (fd < 0) {
        if (!VanishedError(errno)) Fail(tw, b, errno, parent, name_bytes);
        return;
    }
    TreeNode* child = WatchOpenDir(tw, b, fd, parent, name_bytes);
    if (child != nullptr) ScanDir(tw, b, child, fd, level);
    close(fd);
}

// Reports (when the batch asks for it) every entry of the directory open at
// `fd`, and watches and scans each subdirectory as it is met, so parents come
// before children. Depth-first: one descriptor is open per level.
void ScanDir(TreeWatcher* tw, TreeBatch* b, TreeNode* node, int fd, Listing** level) {
    b->scanned = true;
    u8* const bytes = ListingAt(tw, level)->bytes;
    while (b->error == 0) {
        const ssize_t got = getdents64(fd, bytes, LISTING_SIZE);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != ENOENT) Fail(tw, b, errno, node, {});
        if (got <= 0) return;
        for (ssize_t at = 0; at < got && b->error == 0;) {
            const auto* entry = reinterpret_cast<const dirent64*>(bytes + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            const std::span<const u8> name_bytes(reinterpret_cast<const u8*>(name), std::strlen(name));
            bool dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st = {};
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                dir = S_ISDIR(st.st_mode);
            }
            if (b->report) {
                if (Wanted(tw, IN_CREATE)) {
                    Emit(tw, b, SubjectOf(dir) | WatchEventType::Created, BuildPath(&tw->arena, node, name_bytes), {});
                }
                AddSeen(tw, b, node, name_bytes);
            }
            if (dir) ScanChild(tw, b, node, fd, name, name_bytes, &(*level)->deeper);
        }
    }
}

int OpenRoot(const TreeWatcher* tw) {
    return open(reinterpret_cast<const char*>(tw->root_dir.data()), DIR_FLAGS);
}

// Opens `dir` itself one component at a time from the root; for paths too
// long for one call. -1 with errno set.
int OpenByComponents(const TreeWatcher* tw, const TreeNode* dir) {
    if (dir->parent == nullptr) return OpenRoot(tw);
    const int parent_fd = OpenByComponents(tw, dir->parent);
    if (parent_fd < 0) return -1;
    char name[NAME_MAX + 1];
    std::memcpy(name, dir->name, dir->name_length);
    name[dir->name_length] = '\0';
    const int fd = openat(parent_fd, name, DIR_FLAGS);
    const int error = errno;
    close(parent_fd);
    errno = error;
    return fd;
}

// Opens the directory `name` in `dir` by its path from the root; -1 with errno set.
int OpenBelow(const TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name) {
    const u64 below = EntryPathLength(dir, name);
    const u64 length = tw->root_dir.size() + 1 + below;
    char path[PATH_MAX];
    if (length < sizeof path) {
        std::memcpy(path, tw->root_dir.data(), tw->root_dir.size());
        path[tw->root_dir.size()] = '/';
        WritePath(reinterpret_cast<u8*>(path) + length, dir, name);
        path[length] = '\0';
        return open(path, DIR_FLAGS);
    }
    const int dir_fd = OpenByComponents(tw, dir);
    if (dir_fd < 0) return -1;
    std::memcpy(path, name.data(), name.size());  // a name is at most NAME_MAX bytes
    path[name.size()] = '\0';
    const int fd = openat(dir_fd, path, DIR_FLAGS);
    const int error = errno;
    close(dir_fd);
    errno = error;
    return fd;
}

// Watches and scans the directory `name` that appeared in `dir`, reporting
// what it holds. One that cannot be opened yet waits on the pending list.
void AddDir(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name);

void AddPending(TreeWatcher* tw, TreeNode* dir, std::span<const u8> name) {
    PendingDir* p = tw->free_pending;
    if (p != nullptr) {
        tw->free_pending = p->next;
    } else {
        p = Alloc<PendingDir>(&tw->nodes);
    }
    if (p->name.size() < name.size()) p->name = {AllocAlign(&tw->nodes, name.size(), 1), name.size()};
    std::memcpy(p->name.data(), name.data(), name.size());
    *p = {dir->id, dir, p->name.first(name.size()), tw->pending};
    tw->pending = p;
}

// Takes the pending directory `p` (whose predecessor is `prev`) off the list.
void DropPending(TreeWatcher* tw, PendingDir* prev, PendingDir* p) {
    (prev != nullptr ? prev->next : tw->pending) = p->next;
    p->next = tw->free_pending;
    tw->free_pending = p;
}

void ForgetPending(TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name) {
    for (PendingDir *prev = nullptr, *p = tw->pending; p != nullptr; prev = p, p = p->next) {
        if (p->parent == dir && p->parent_id == dir->id && SameName(p->name, name)) {
            DropPending(tw, prev, p);
            return;
        }
    }
}

void WatchAndScan(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, int fd) {
    TreeNode* child = WatchOpenDir(tw, b, fd, dir, name);
    if (child != nullptr) ScanDir(tw, b, child, fd, &tw->listings);
    close(fd);
}

void AddDir(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name) {
    b->scanned = true;
    const int fd = OpenBelow(tw, dir, name);
    if (fd >= 0) {
        WatchAndScan(tw, b, dir, name, fd);
    } else if (errno == ENOENT) {
        AddPending(tw, dir, name);
    } else if (!VanishedError(errno)) {
        Fail(tw, b, errno, dir, name);
    }
}

// Tries the pending directories again: an ancestor's rename processed since
// may have given them their true path.
void RetryPending(TreeWatcher* tw, TreeBatch* b) {
    for (PendingDir *prev = nullptr, *p = tw->pending, *next; p != nullptr && b->error == 0; p = next) {
        next = p->next;
        if (p->parent->id != p->parent_id) {
            DropPending(tw, prev, p);
            continue;
        }
        const int fd = OpenBelow(tw, p->parent, p->name);
        if (fd < 0 && errno == ENOENT) {
            prev = p;
            continue;
        }
        TreeNode* const parent = p->parent;
        // Copied out: the entry goes back to the free list before the scan.
        const std::span<const u8> name = CopyToArena(&tw->arena, p->name);
        DropPending(tw, prev, p);
        if (fd >= 0) {
            b->scanned = true;
            WatchAndScan(tw, b, parent, name, fd);
        } else if (!VanishedError(errno)) {
            Fail(tw, b, errno, parent, name);
        }
    }
}

// After an overflow: every directory on disk is watched again (the kernel
// gives a directory already watched its old descriptor, so its node is kept
// and moved to where it is now), and nodes of directories no longer found are
// dropped.
void Resync(TreeWatcher* tw, TreeBatch* b) {
    while (tw->pending != nullptr) DropPending(tw, nullptr, tw->pending);
    ++tw->mark;
    tw->root->mark = tw->mark;
    const int fd = OpenRoot(tw);
    if (fd < 0) {
        Fail(tw, b, errno, tw->root, {});
        return;
    }
    const bool report = b->report;
    b->report = false;
    b->resync = true;
    ScanDir(tw, b, tw->root, fd, &tw->listings);
    b->report = report;
    b->resync = false;
    close(fd);
    if (b->error != 0) return;
    for (u64 i = 0; i < tw->table.size(); ++i) {
        TreeNode* node = tw->table[i];
        if (node == nullptr || node == &g_removed_node || node->mark == tw->mark) continue;
        // The top of an unvisited subtree: every node below it is unvisited too.
        if (node->parent->mark == tw->mark) DropSubtree(tw, node, true);
    }
}

// ---- Records

u32 RecordNameLength(const u8* name, u32 len) {
    const void* zero = std::memchr(name, 0, len);
    return zero == nullptr ? len : static_cast<u32>(static_cast<const u8*>(zero) - name);
}

// The record at `at` in `records`, copied out: records may be unaligned.
inotify_event RecordAt(std::span<const u8> records, u64 at) {
    inotify_event rec;
    std::memcpy(&rec, records.data() + at, HEADER);
    return rec;
}

// Offset of the IN_MOVED_TO record with `cookie` among the next records after
// `from`, or 0 when there is none.
u64 FindMoveTo(std::span<const u8> records, u64 from, u32 cookie) {
    for (u64 at = from, n = 0; n < MOVE_WINDOW && records.size() - at >= HEADER; ++n) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > records.size() - at - HEADER) return 0;
        if ((rec.mask & IN_MOVED_TO) && rec.cookie == cookie) return at;
        at += HEADER + rec.len;
    }
    return 0;
}

// The entry `name` left `dir`, deleted or moved out of the tree (the record's
// bit `how`, reported as `kind`): it is no longer pending or seen, and a
// directory's subtree is dropped.
void EntryGone(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir,
               u32 how, WatchEventType kind) {
    TakeSeen(b, dir, name);
    ForgetPending(tw, dir, name);
    if (Wanted(tw, how)) Emit(tw, b, SubjectOf(is_dir) | kind, BuildPath(&tw->arena, dir, name), {});
    if (!is_dir) return;
    if (TreeNode* child = FindChild(dir, name)) DropSubtree(tw, child, true);
}

void MovedIn(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir) {
    if (TakeSeen(b, dir, name)) return;  // a scan has reported it, with its content
    if (Wanted(tw, IN_MOVED_TO)) {
        Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Moved, {}, BuildPath(&tw->arena, dir, name));
    }
    if (is_dir) AddDir(tw, b, dir, name);
}

void Renamed(TreeWatcher* tw, TreeBatch* b, TreeNode* from_dir, std::span<const u8> from_name,
             TreeNode* to_dir, std::span<const u8> to_name, bool is_dir) {
    const bool to_seen = TakeSeen(b, to_dir, to_name);
    const bool from_seen = TakeSeen(b, from_dir, from_name);
    ForgetPending(tw, from_dir, from_name);
    if (!to_seen && Wanted(tw, IN_MOVED_FROM | IN_MOVED_TO)) {
        Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Moved, BuildPath(&tw->arena, from_dir, from_name),
             BuildPath(&tw->arena, to_dir, to_name));
    } else if (to_seen && from_seen && Wanted(tw, IN_DELETE)) {
        // The scan reported both names; only the new one is left.
        Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Deleted, BuildPath(&tw->arena, from_dir, from_name), {});
    }
    if (!is_dir) return;
    TreeNode* child = FindChild(from_dir, from_name);
    if (child == nullptr) {
        if (!to_seen) AddDir(tw, b, to_dir, to_name);  // never watched: watch it where it is now
        return;
    }
    // A directory renamed over an empty one replaces it.
    if (TreeNode* replaced = FindChild(to_dir, to_name); replaced != nullptr && replaced != child) {
        DropSubtree(tw, replaced, true);
    }
    UnlinkChild(child);
    SetNodeName(tw, child, to_name);
    LinkChild(to_dir, child);
}

// True when `name` in `dir` is a directory on disk now.
bool DirOnDisk(const TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name) {
    const int fd = OpenBelow(tw, dir, name);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Two directories swapped in one call (RENAME_EXCHANGE) give two renames, the
// second from the first one's new name back to its old name. A rename over a
// directory followed by a rename back gives the same records, but leaves only
// one of the names on disk. For a swap, clears the second rename's records and
// returns true.
bool TakeSwapHalf(const TreeWatcher* tw, std::span<u8> records, u64 from, const TreeNode* a_dir,
                  std::span<const u8> a_name, const TreeNode* b_dir, std::span<const u8> b_name) {
    for (u64 at = from, n = 0; n < MOVE_WINDOW && records.size() - at >= HEADER; ++n) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > records.size() - at - HEADER) return false;
        const u8* name_start = records.data() + at + HEADER;
        const u64 next = at + HEADER + rec.len;
        if ((rec.mask & IN_MOVED_FROM) && (rec.mask & IN_ISDIR) && rec.wd == b_dir->wd &&
            SameName({name_start, RecordNameLength(name_start, rec.len)}, b_name)) {
            const u64 to_at = FindMoveTo(records, next, rec.cookie);
            if (to_at == 0) return false;
            const inotify_event to = RecordAt(records, to_at);
            const u8* to_name_start = records.data() + to_at + HEADER;
            if (to.wd != a_dir->wd || !SameName({to_name_start, RecordNameLength(to_name_start, to.len)}, a_name) ||
                !DirOnDisk(tw, a_dir, a_name) || !DirOnDisk(tw, b_dir, b_name)) {
                return false;
            }
            const u32 no_mask = 0;
            std::memcpy(records.data() + at + offsetof(inotify_event, mask), &no_mask, sizeof no_mask);
            std::memcpy(records.data() + to_at + offsetof(inotify_event, mask), &no_mask, sizeof no_mask);
            return true;
        }
        at = next;
    }
    return false;
}

// The directories `a_name` in `a_dir` and `b_name` in `b_dir` changed places.
void Swapped(TreeWatcher* tw, TreeBatch* b, TreeNode* a_dir, std::span<const u8> a_name, TreeNode* b_dir,
             std::span<const u8> b_name) {
    const std::span<const u8> a_path = BuildPath(&tw->arena, a_dir, a_name);
    const std::span<const u8> b_path = BuildPath(&tw->arena, b_dir, b_name);
    if (Wanted(tw, IN_MOVED_FROM | IN_MOVED_TO)) {
        Emit(tw, b, WatchEventType::DirMoved, a_path, b_path);
        Emit(tw, b, WatchEventType::DirMoved, b_path, a_path);
    }
    TreeNode* const a = FindChild(a_dir, a_name);
    TreeNode* const other = FindChild(b_dir, b_name);
    for (const auto& [node, dir, name] : {std::tuple{a, b_dir, b_name}, std::tuple{other, a_dir, a_name}}) {
        if (node == nullptr) {
            AddDir(tw, b, dir, name);
            continue;
        }
        UnlinkChild(node);
        SetNodeName(tw, node, name);
        LinkChild(dir, node);
    }
}

void EndTree(TreeWatcher* tw, TreeBatch* b, WatchEventType type) {
    Emit(tw, b, type, {}, {});
    tw->ended = true;
}

void ProcessRecords(TreeWatcher* tw, TreeBatch* b, std::span<u8> records) {
    const u64 size = records.size();
    // Records give at most one event each; only scans add more.
    ReserveEvents(tw, b, size / HEADER);
    for (u64 offset = 0; size - offset >= HEADER && !tw->ended && b->error == 0;) {
        const inotify_event rec = RecordAt(records, offset);
        if (rec.len > size - offset - HEADER) break;
        const u8* name_start = records.data() + offset + HEADER;
        offset += HEADER + rec.len;

        if (rec.wd == -1) {
            if (rec.mask & IN_Q_OVERFLOW) {
                Emit(tw, b, WatchEventType::Overflow, {}, {});
                Resync(tw, b);
            }
            continue;
        }
        if (rec.mask == 0) continue;  // the second half of a rename already handled
        TreeNode* node = FindNode(tw, rec.wd);
        if (node == nullptr) continue;  // a watch dropped earlier
        if (node == tw->root && (rec.mask & ROOT_END_MASK)) {
            EndTree(tw, b, (rec.mask & IN_MOVE_SELF) ? WatchEventType::SelfMoved : WatchEventType::SelfDeleted);
            return;
        }
        if (rec.mask & IN_UNMOUNT) {
            // A file system mounted inside the tree went away: the directory
            // now seen at its path is watched instead, and what it holds reported.
            TreeNode* const parent = node->parent;
            const std::span<const u8> name = CopyToArena(&tw->arena, NodeName(node));
            DropSubtree(tw, node, true);
            AddDir(tw, b, parent, name);
            continue;
        }
        if (rec.mask & IN_IGNORED) {
            DropSubtree(tw, node, true);
            continue;
        }
        if (rec.len == 0) continue;  // about a subdirectory itself: its parent reports it
        const std::span<const u8> name(name_start, RecordNameLength(name_start, rec.len));
        const bool is_dir = rec.mask & IN_ISDIR;
        if (rec.mask & IN_MOVED_FROM) {
            if (const u64 to_at = FindMoveTo(records, offset, rec.cookie); to_at != 0) {
                const inotify_event to = RecordAt(records, to_at);
                const u8* to_name_start = records.data() + to_at + HEADER;
                const u32 no_mask = 0;
                std::memcpy(records.data() + to_at + offsetof(inotify_event, mask), &no_mask, sizeof no_mask);
                if (TreeNode* to_dir = FindNode(tw, to.wd)) {
                    const std::span<const u8> to_name(to_name_start, RecordNameLength(to_name_start, to.len));
                    if (is_dir && FindChild(to_dir, to_name) != nullptr &&
                        TakeSwapHalf(tw, records, to_at + HEADER + to.len, node, name, to_dir, to_name)) {
                        Swapped(tw, b, node, name, to_dir, to_name);
                    } else {
                        Renamed(tw, b, node, name, to_dir, to_name, is_dir);
                    }
                    continue;
                }
            }
            EntryGone(tw, b, node, name, is_dir, IN_MOVED_FROM, WatchEventType::Moved);
        } else if (rec.mask & IN_MOVED_TO) {
            MovedIn(tw, b, node, name, is_dir);
        } else if (rec.mask & IN_CREATE) {
            if (TakeSeen(b, node, name)) continue;
            if (Wanted(tw, IN_CREATE)) {
                Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Created, BuildPath(&tw->arena, node, name), {});
            }
            if (is_dir) AddDir(tw, b, node, name);
        } else if (rec.mask & IN_DELETE) {
            EntryGone(tw, b, node, name, is_dir, IN_DELETE, WatchEventType::Deleted);
        } else if (const WatchEventType kind = PlainKind(rec.mask); kind != WatchEventType::None) {
            if (Wanted(tw, rec.mask)) Emit(tw, b, SubjectOf(is_dir) | kind, BuildPath(&tw->arena, node, name), {});
        }
    }
}

// ---- Failures and release

void ReleaseTree(TreeWatcher* tw) {
    if (tw->handle >= 0) close(tw->handle);
    std::free(tw->buffer.data());
    ReleaseArena(&tw->arena);
    ReleaseArena(&tw->nodes);
    ReleaseArena(&tw->scan);
    *tw = {};
    tw->handle = -1;
    tw->ended = true;
}

// Appends `text` to the message at `*at`, cutting it at `end` with "...".
void AppendText(char** at, char* end, std::string_view text) {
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

// Gives back the watcher and raises the batch's failure, naming the directory.
[[noreturn]] void RaiseTreeFailure(TreeWatcher* tw, const TreeBatch* b, std::string_view operation) {
    // The failure keeps FAILURE_MSG_CAPACITY bytes of it; one more lets it see
    // that a longer message was cut.
    char message[FAILURE_MSG_CAPACITY + 1];
    char* at = message;
    char* const end = message + sizeof message;
    AppendText(&at, end, operation);
    if (b->error == ENOSPC) {
        AppendText(&at, end, " failure: the inotify watch limit (");
        AppendText(&at, end, WATCH_LIMIT_FILE);
        AppendText(&at, end, ") is reached; cannot watch ");
    } else {
        AppendText(&at, end, " failure: cannot watch ");
    }
    AppendText(&at, end, AsText(tw->root_path));
    if (!b->error_path.empty()) {
        AppendText(&at, end, "/");
        AppendText(&at, end, AsText(b->error_path));
    }
    if (b->error != ENOSPC) {
        AppendText(&at, end, ": ");
        AppendText(&at, end, std::strerror(b->error));
    }
    const std::string_view msg(message, static_cast<u64>(at - message));
    ReleaseTree(tw);
    detail::RaiseAssert(msg, __FILE__, __LINE__);
}

// Waits until the descriptor has records; false when a signal ended the wait.
bool WaitForRecords(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, -1) > 0;
}

}  // namespace
}  // namespace detail

TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking) {
    using namespace detail;
    Assert(!root.empty());
    TreeWatcher tw = {};
    tw.handle = -1;
    tw.type = type;
    tw.mask = static_cast<u32>(type) | TREE_OWN_MASK;
    tw.blocking = blocking;
    tw.mark = 1;
    tw.next_id = 1;
    tw.arena = CreateArena(WATCH_ARENA_SIZE);
    tw.nodes = CreateArena(TREE_NODES_ARENA_SIZE);
    tw.scan = CreateArena(LISTING_SIZE * 8);
    tw.buffer = Alloc<u8>(WATCH_BUFFER_SIZE);
    u8* root_copy = AllocAlign(&tw.nodes, root.size(), 1);
    std::memcpy(root_copy, root.data(), root.size());
    tw.root_path = {root_copy, root.size()};
    tw.handle = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (tw.buffer.empty() || tw.handle < 0) {
        ReleaseTree(&tw);
        Assert(false, WATCH_TREE_INIT_MSG);
    }
    TreeBatch b = {};
    char path[PATH_MAX];
    char resolved[PATH_MAX];
    if (!CopyPath(root, path)) {
        b.error = ENAMETOOLONG;
        RaiseTreeFailure(&tw, &b, "WatchTree");
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || realpath(path, resolved) == nullptr) {
        b.error = errno;
        if (fd >= 0) close(fd);
        RaiseTreeFailure(&tw, &b, "WatchTree");
    }
    const u64 resolved_length = std::strlen(resolved);
    tw.root_dir = CopyToArena(&tw.nodes, {reinterpret_cast<const u8*>(resolved), resolved_length + 1})
                      .first(resolved_length);
    tw.table = Alloc<TreeNode*>(&tw.nodes, TABLE_MIN_SIZE);
    tw.root = WatchOpenDir(&tw, &b, fd, nullptr, {});
    if (tw.root != nullptr) ScanDir(&tw, &b, tw.root, fd, &tw.listings);
    close(fd);
    if (b.error != 0) RaiseTreeFailure(&tw, &b, "WatchTree");
    Reset(&tw.arena);
    return tw;
}

std::span<TreeWatchEvent> ViewTreeChanges(TreeWatcher* watcher) {
    using namespace detail;
    Assert(!watcher->ended && watcher->root != nullptr, VIEW_CHANGES_HANDLES_MSG);
    Reset(&watcher->arena);
    if (watcher->blocking && !WaitForRecords(watcher->handle)) return {};
    TreeBatch b = {};
    b.report = true;
    // The kernel queues a record when a change is made, so once a scan is over
    // the records of every creation it saw are queued. Reading on until a read
    // after the last scan has taken the whole queue brings them into this
    // batch, where the scan's own reports make them duplicates.
    for (bool read_on = false;;) {
        const ssize_t got = read(watcher->handle, watcher->buffer.data(), watcher->buffer.size());
        if (got <= 0) break;
        const bool queue_left = static_cast<u64>(got) > watcher->buffer.size() - MAX_RECORD;
        b.scanned = false;
        ProcessRecords(watcher, &b, watcher->buffer.first(static_cast<u64>(got)));
        if (b.error == 0 && !watcher->ended) RetryPending(watcher, &b);
        if (b.error != 0) RaiseTreeFailure(watcher, &b, "ViewTreeChanges");
        read_on = !watcher->ended && (b.scanned || (read_on && queue_left));
        if (!read_on) break;
    }
    return {b.events, b.count};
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
