// quor/tree_watcher.cpp - the tree watcher: WatchTree, ViewTreeChanges and
// CloseTree, which keep one inotify watch on every directory below a root and
// report changes with paths relative to it.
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

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "quor/internal/watch_records.h"
#include "quor/math.h"
#include "quor/platform.h"
#include "quor/xxhash.h"

namespace quor {
namespace detail {
namespace {

// What every watch of a tree asks for besides the caller's kinds: creations,
// moves and deletions keep the model in line, IN_MOVE_SELF says which
// directory moved, and the root's own records end the watch.
constexpr u32 TREE_OWN_MASK =
    IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The root's parent is watched for one thing: a directory deleted in it, which
// may be the root. IN_MASK_ADD keeps what a tree watch on the same directory
// asks for.
constexpr u32 PARENT_MASK = IN_DELETE | IN_ONLYDIR | IN_MASK_ADD;
constexpr u64 TREE_NODES_ARENA_SIZE = MB(1);
constexpr u64 LISTING_SIZE = KB(32);
constexpr u64 TABLE_MIN_SIZE = 64;
constexpr u64 MIN_EVENT_CAPACITY = 256;
// The records of one rename (and of one exchange) are queued one after the
// other; only a record of another operation on another processor can come
// between them.
constexpr u64 MOVE_WINDOW = 64;
constexpr u64 HEADER = RECORD_HEADER;
constexpr u64 MAX_RECORD = HEADER + NAME_MAX + 1;
constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr std::string_view WATCH_LIMIT_FILE = "/proc/sys/fs/inotify/max_user_watches";

// Marks a removed entry of the descriptor table, so that probing goes on past it.
TreeNode g_removed_node = {};
// A directory the kernel says moved whose watch the model no longer has.
TreeNode g_unknown_dir = {};

// The events of one ViewTreeChanges and the first failure met, which is raised
// once descriptors are closed.
struct TreeBatch {
    TreeWatchEvent* events;
    u64 count;
    u64 capacity;
    bool report;   // changes are reported (not while WatchTree lists the tree)
    bool scanned;  // a directory was listed since the last read
    int error;
    std::span<const u8> error_path;
};

// A directory entry met by a listing.
struct ListedEntry {
    const u8* name;
    u32 length;
    bool is_dir;
};

std::span<const u8> NodeName(const TreeNode* node) { return {node->name, node->name_length}; }

std::span<const u8> CopyToArena(Arena* arena, std::span<const u8> bytes) {
    u8* copy = AllocAlign(arena, bytes.size(), 1);
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    return {copy, bytes.size()};
}

// ---- Descriptor table: watch descriptor -> node, open addressing.

u64 TableSlot(i32 wd, u64 size) {
    // Descriptors are handed out in sequence; an odd multiplier spreads them.
    return (static_cast<u64>(static_cast<u32>(wd)) * 0x9E3779B97F4A7C15ULL) & (size - 1);
}

TreeNode* FindNode(const TreeWatcher* tw, i32 wd) {
    if (wd < 0) return nullptr;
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

void RemoveFromTable(TreeWatcher* tw, const TreeNode* node) {
    const u64 size = tw->table.size();
    for (u64 i = TableSlot(node->wd, size); tw->table[i] != nullptr; i = (i + 1) & (size - 1)) {
        if (tw->table[i] == node) {
            tw->table[i] = &g_removed_node;
            return;
        }
    }
}

// Gives `node` the watch `wd`, which no other node has.
void SetWatch(TreeWatcher* tw, TreeNode* node, i32 wd) {
    node->wd = wd;
    ++tw->dir_count;
    if ((tw->table_used + 1) * 2 > tw->table.size()) RebuildTable(tw);
    PutInTable(tw->table, node);
    ++tw->table_used;
}

// Forgets the node's watch, removing it from the kernel when `remove` is set
// (it is not when the kernel has dropped it already).
void DropWatch(TreeWatcher* tw, TreeNode* node, bool remove) {
    if (node->wd < 0) return;
    if (remove) inotify_rm_watch(tw->handle, node->wd);
    RemoveFromTable(tw, node);
    node->wd = -1;
    --tw->dir_count;
}

// ---- Name table: (parent, name) -> node, chained buckets

// XXH64 of the name seeded with the parent's id; the thread's hash state is
// the caller's and stays untouched.
u64 NameHash(u64 parent_id, std::span<const u8> name) { return XXHash64Pure(name.data(), name.size(), parent_id); }

TreeNode** Bucket(const TreeWatcher* tw, u64 parent_id, std::span<const u8> name) {
    return &tw->names[NameHash(parent_id, name) & (tw->names.size() - 1)];
}

// Twice the buckets, once there are more entries than buckets.
void GrowNames(TreeWatcher* tw) {
    const std::span<TreeNode*> old = tw->names;
    tw->names = Alloc<TreeNode*>(&tw->nodes, Max(TABLE_MIN_SIZE, 2 * old.size()));
    for (TreeNode* chain : old) {
        for (TreeNode *node = chain, *next; node != nullptr; node = next) {
            next = node->next_named;
            TreeNode** bucket = Bucket(tw, node->parent->id, NodeName(node));
            node->next_named = *bucket;
            *bucket = node;
        }
    }
}

void LinkName(TreeWatcher* tw, TreeNode* node) {
    if (tw->node_count > tw->names.size()) GrowNames(tw);
    TreeNode** bucket = Bucket(tw, node->parent->id, NodeName(node));
    node->next_named = *bucket;
    *bucket = node;
}

void UnlinkName(TreeWatcher* tw, const TreeNode* node) {
    for (TreeNode** at = Bucket(tw, node->parent->id, NodeName(node)); *at != nullptr; at = &(*at)->next_named) {
        if (*at == node) {
            *at = node->next_named;
            return;
        }
    }
}

// The model's entry `name` in `dir`, or null.
TreeNode* Child(const TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name) {
    for (TreeNode* node = *Bucket(tw, dir->id, name); node != nullptr; node = node->next_named) {
        if (node->parent == dir && SameBytes(NodeName(node), name)) return node;
    }
    return nullptr;
}

// ---- Nodes

// Copies `name` into the node, reusing its name memory when it is long enough.
void SetNodeName(TreeWatcher* tw, TreeNode* node, std::span<const u8> name) {
    if (name.size() > node->name_capacity) {
        node->name = AllocAlign(&tw->nodes, name.size(), 1);
        node->name_capacity = static_cast<u32>(name.size());
    }
    if (!name.empty()) std::memcpy(node->name, name.data(), name.size());
    node->name_length = static_cast<u32>(name.size());
}

// Puts the detached `node` into `parent` as `name`.
void Attach(TreeWatcher* tw, TreeNode* node, TreeNode* parent, std::span<const u8> name) {
    SetNodeName(tw, node, name);
    node->parent = parent;
    node->prev_sibling = nullptr;
    node->next_sibling = parent->first_child;
    if (parent->first_child != nullptr) parent->first_child->prev_sibling = node;
    parent->first_child = node;
    LinkName(tw, node);
}

void Detach(TreeWatcher* tw, TreeNode* node) {
    UnlinkName(tw, node);
    if (node->prev_sibling != nullptr) {
        node->prev_sibling->next_sibling = node->next_sibling;
    } else {
        node->parent->first_child = node->next_sibling;
    }
    if (node->next_sibling != nullptr) node->next_sibling->prev_sibling = node->prev_sibling;
    node->parent = node->next_sibling = node->prev_sibling = nullptr;
}

TreeNode* NewNode(TreeWatcher* tw, TreeNode* parent, std::span<const u8> name, bool is_dir) {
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
    node->wd = -1;
    node->is_dir = is_dir;
    node->id = tw->next_id++;
    ++tw->node_count;
    if (parent != nullptr) Attach(tw, node, parent, name);
    return node;
}

void Recycle(TreeWatcher* tw, TreeNode* node) {
    node->next_sibling = tw->free_nodes;
    tw->free_nodes = node;
}

// A node in the scan queue or on the pending list is recycled when it is taken
// off; until then its zero id tells that it is gone.
void FreeNode(TreeWatcher* tw, TreeNode* node) {
    DropWatch(tw, node, true);
    Detach(tw, node);
    --tw->node_count;
    node->id = 0;
    node->first_child = nullptr;
    if (!node->queued) Recycle(tw, node);
}

// Drops `top` and every node below it, children first, without recursion.
void DropSubtree(TreeWatcher* tw, TreeNode* top) {
    for (TreeNode* node = top;;) {
        while (node->first_child != nullptr) node = node->first_child;
        TreeNode* const parent = node->parent;
        const bool last = node == top;
        FreeNode(tw, node);
        if (last) return;
        node = parent;
    }
}

// True when `node` is `dir` or one of its ancestors.
bool IsAncestorOrSelf(const TreeNode* node, const TreeNode* dir) {
    for (const TreeNode* n = dir; n != nullptr; n = n->parent) {
        if (n == node) return true;
    }
    return false;
}

// ---- Paths

u64 PathLength(const TreeNode* dir) {
    u64 length = 0;
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) length += n->name_length + 1;
    return length == 0 ? 0 : length - 1;
}

// Writes the path of `name` in `dir`, relative to the root, so that it ends at
// `end`; `end` - `out` is the length EntryPathLength gives.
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

std::span<const u8> NodePath(TreeWatcher* tw, const TreeNode* node) { return BuildPath(&tw->arena, node, {}); }

// ---- Batch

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

void Emit(TreeWatcher* tw, TreeBatch* b, WatchEventType type, std::span<const u8> from, std::span<const u8> to) {
    if (b->count == b->capacity) [[unlikely]] ReserveEvents(tw, b, 1);
    b->events[b->count++] = {type, {from, to}};
}

bool Wanted(const TreeWatcher* tw, u32 kernel_bits) { return (static_cast<u32>(tw->type) & kernel_bits) != 0; }

// True when the batch reports changes of the kind the kernel bits ask for.
bool Reports(const TreeWatcher* tw, const TreeBatch* b, u32 kernel_bits) { return b->report && Wanted(tw, kernel_bits); }

// ---- Changes to the model, each reported as it is made

void Enqueue(TreeWatcher* tw, TreeNode* dir, bool deep);

// A new entry `name` in `dir`, created or moved in; a directory is queued to be
// watched and listed.
TreeNode* AddEntry(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir,
                   bool moved_in) {
    TreeNode* node = NewNode(tw, dir, name, is_dir);
    if (moved_in && Reports(tw, b, IN_MOVED_TO)) {
        Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Moved, {}, NodePath(tw, node));
    } else if (!moved_in && Reports(tw, b, IN_CREATE)) {
        Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Created, NodePath(tw, node), {});
    }
    if (is_dir) Enqueue(tw, node, false);
    return node;
}

// The entry and everything below it left the model, deleted or moved out.
void RemoveEntry(TreeWatcher* tw, TreeBatch* b, TreeNode* node, bool moved_out) {
    if (moved_out && Reports(tw, b, IN_MOVED_FROM)) {
        Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Moved, NodePath(tw, node), {});
    } else if (!moved_out && Reports(tw, b, IN_DELETE)) {
        Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Deleted, NodePath(tw, node), {});
    }
    DropSubtree(tw, node);
}

// Moves `node` to `name` in `dir`, replacing what the model has there.
void MoveEntry(TreeWatcher* tw, TreeBatch* b, TreeNode* node, TreeNode* dir, std::span<const u8> name) {
    TreeNode* const replaced = Child(tw, dir, name);
    if (replaced == node) return;
    if (Reports(tw, b, IN_MOVED_FROM | IN_MOVED_TO)) {
        Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Moved, NodePath(tw, node),
             BuildPath(&tw->arena, dir, name));
    }
    // Copied out: the name may be the replaced node's own.
    const std::span<const u8> new_name = CopyToArena(&tw->arena, name);
    if (replaced != nullptr) DropSubtree(tw, replaced);
    Detach(tw, node);
    Attach(tw, node, dir, new_name);
}

// Reports everything below `top` as created, parents first.
void ReportSubtreeCreated(TreeWatcher* tw, TreeBatch* b, const TreeNode* top) {
    if (!Reports(tw, b, IN_CREATE)) return;
    for (const TreeNode* node = top->first_child; node != nullptr;) {
        Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Created, NodePath(tw, node), {});
        if (node->first_child != nullptr) {
            node = node->first_child;
            continue;
        }
        while (node != top && node->next_sibling == nullptr) node = node->parent;
        node = node == top ? nullptr : node->next_sibling;
    }
}

// A directory that refuses a watch: reported, kept without what is below it.
void MarkUnwatched(TreeWatcher* tw, TreeBatch* b, TreeNode* node) {
    while (node->first_child != nullptr) DropSubtree(tw, node->first_child);
    DropWatch(tw, node, true);
    node->unwatched = true;
    Emit(tw, b, WatchEventType::DirUnwatched, NodePath(tw, node), {});
}

// ---- The scan queue and the pending list

void Enqueue(TreeWatcher* tw, TreeNode* dir, bool deep) {
    dir->deep = dir->deep || deep;
    if (dir->queued) return;
    dir->queued = true;
    dir->next_queued = nullptr;
    (tw->queue_tail != nullptr ? tw->queue_tail->next_queued : tw->queue_head) = dir;
    tw->queue_tail = dir;
}

TreeNode* Dequeue(TreeWatcher* tw) {
    TreeNode* node = tw->queue_head;
    if (node == nullptr) return nullptr;
    tw->queue_head = node->next_queued;
    if (tw->queue_head == nullptr) tw->queue_tail = nullptr;
    node->queued = false;
    return node;
}

// A directory not found at the path the model gives it, most likely because
// records not yet read moved it or an ancestor: tried again after the next read.
void AddPending(TreeWatcher* tw, TreeNode* dir, bool deep) {
    dir->queued = true;
    dir->deep = deep;
    dir->next_queued = tw->pending;
    tw->pending = dir;
}

void RetryPending(TreeWatcher* tw) {
    for (TreeNode *node = tw->pending, *next; node != nullptr; node = next) {
        next = node->next_queued;
        node->queued = false;
        Enqueue(tw, node, false);
    }
    tw->pending = nullptr;
}

// ---- Opening directories by their path in the model

// Errors that mean the directory is not (or no longer) at the path; the records
// of the change are queued, or the directory is gone.
bool VanishedError(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// Errors of a directory whose permissions refuse it to this user.
bool RefusedError(int error) { return error == EACCES || error == EPERM; }

// openat2 that follows no symbolic link on the way: a link put where the model
// has a directory must not lead a listing elsewhere.
int OpenBeneath(int dir_fd, const char* path, int flags) {
    open_how how = {};
    how.flags = static_cast<u64>(flags | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
        if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
    }
}

int OpenRootBase(const TreeWatcher* tw) {
    if (tw->root_fd >= 0) return tw->root_fd;
    return open(reinterpret_cast<const char*>(tw->root_dir.data()), PATH_FLAGS);
}

// Opens, for reading, the directory at the path the model gives `dir`, in
// pieces shorter than PATH_MAX. -1 with errno set.
int OpenModelDir(TreeWatcher* tw, const TreeNode* dir) {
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
            const int fd = OpenBeneath(at, path, last ? O_RDONLY : O_PATH);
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

// What to do with a directory that could not be opened or watched.
void NotListed(TreeWatcher* tw, TreeBatch* b, TreeNode* node, bool deep, int error) {
    if (VanishedError(error)) {
        AddPending(tw, node, deep);
    } else if (RefusedError(error) && node->parent != nullptr) {
        MarkUnwatched(tw, b, node);
    } else {
        Fail(tw, b, error, node, {});
    }
}

// The listing opened, at the path of `node`, the directory watched as `wd`,
// which is not the one the model has there. Returns the node to list, or null.
TreeNode* OtherDirAtPath(TreeWatcher* tw, TreeBatch* b, TreeNode* node, TreeNode* known, i32 wd, bool deep) {
    if (node->wd < 0 && known != nullptr && IsAncestorOrSelf(known, node)) {
        return nullptr;  // a directory mounted inside itself: not descended into
    }
    if (node->wd < 0 && known != nullptr) {
        // A watched directory moved here by records not yet read, or lost, or
        // not telling an exchange: what took its old place is found by
        // listing the directory it left again.
        Enqueue(tw, known->parent, false);
        MoveEntry(tw, b, known, node->parent, NodeName(node));
        return deep ? known : nullptr;
    }
    if (node->wd < 0) {
        SetWatch(tw, node, wd);
        return node;
    }
    if (known == nullptr) inotify_rm_watch(tw->handle, wd);  // added by this listing
    if (!deep || node->parent == nullptr) {
        // Records not yet read will bring the model to this directory.
        AddPending(tw, node, deep);
        return nullptr;
    }
    // After an overflow: what the model has at the path is gone from it.
    TreeNode* const parent = node->parent;
    const std::span<const u8> name = CopyToArena(&tw->arena, NodeName(node));
    const bool known_stays = known != nullptr && !IsAncestorOrSelf(node, known);
    RemoveEntry(tw, b, node, false);
    if (known_stays && !IsAncestorOrSelf(known, parent)) {
        Enqueue(tw, known->parent, false);
        MoveEntry(tw, b, known, parent, name);
        return known;
    }
    AddEntry(tw, b, parent, name, true, false);
    return nullptr;
}

// Reads every entry of the directory open at `fd` into the scan arena.
std::span<ListedEntry> ReadEntries(TreeWatcher* tw, TreeBatch* b, TreeNode* node, int fd) {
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
            entries[count++] = {reinterpret_cast<const u8*>(name), static_cast<u32>(std::strlen(name)), dir};
        }
    }
}

// Brings the model's entries of `node` in line with the listing. Directories
// found new are queued; with `deep`, the known ones too, to be listed in turn.
void CompareListing(TreeWatcher* tw, TreeBatch* b, TreeNode* node, std::span<const ListedEntry> entries,
                    bool deep) {
    const u32 mark = ++tw->mark;
    for (const ListedEntry& e : entries) {
        const std::span<const u8> name(e.name, e.length);
        TreeNode* child = Child(tw, node, name);
        if (child != nullptr && child->is_dir != e.is_dir) {
            RemoveEntry(tw, b, child, false);
            child = nullptr;
        }
        if (child == nullptr) child = AddEntry(tw, b, node, name, e.is_dir, false);
        // A new directory may turn out to be a known one moved here: after an
        // overflow what the model has below it is listed again too.
        if (deep && child->is_dir && !child->unwatched) Enqueue(tw, child, true);
        child->mark = mark;
    }
    for (TreeNode *child = node->first_child, *next; child != nullptr; child = next) {
        next = child->next_sibling;
        if (child->mark != mark) RemoveEntry(tw, b, child, false);
    }
}

// Watches the directory at the path of `node` (checking that it is the one the
// model has there), reads its entries, closes it, and compares them with the
// model's.
void ListDir(TreeWatcher* tw, TreeBatch* b, TreeNode* node, bool deep) {
    Reset(&tw->scan);
    b->scanned = true;
    const int fd = OpenModelDir(tw, node);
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
    while (b->error == 0) {
        TreeNode* node = Dequeue(tw);
        if (node == nullptr) return;
        const bool deep = node->deep;
        node->deep = false;
        if (node->id == 0) {
            Recycle(tw, node);
        } else if (!node->unwatched) {
            ListDir(tw, b, node, deep);
        }
    }
}

// ---- Records

// A record already handled with an earlier one.
void ClearRecord(std::span<u8> records, u64 at) {
    const u32 no_mask = 0;
    std::memcpy(records.data() + at + offsetof(inotify_event, mask), &no_mask, sizeof no_mask);
}

// Offset of the first record among the next ones after `from` whose mask has
// a bit of `bits`, or 0; the search ends at a record with a bit of `stop`.
u64 FindRecord(std::span<const u8> records, u64 from, u32 bits, u32 stop) {
    for (u64 at = from, n = 0; n < MOVE_WINDOW && records.size() - at >= HEADER; ++n) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > records.size() - at - HEADER) return 0;
        if (rec.mask & bits) return at;
        if (rec.mask & stop) return 0;
        at += HEADER + rec.len;
    }
    return 0;
}

// Offset of the IN_MOVED_TO record with `cookie` among the next records, or 0.
u64 FindMoveTo(std::span<const u8> records, u64 from, u32 cookie) {
    for (u64 at = from; (at = FindRecord(records, at, IN_MOVED_TO, 0)) != 0;) {
        if (RecordAt(records, at).cookie == cookie) return at;
        at += HEADER + RecordAt(records, at).len;
    }
    return 0;
}

u64 RecordEnd(std::span<const u8> records, u64 at) { return at + HEADER + RecordAt(records, at).len; }

// The directory a rename moved, from the IN_MOVE_SELF record that follows the
// rename's records from `from` (before another rename's): its node,
// &g_unknown_dir when the model no longer has its watch, or null when there is
// no such record (a file, or a directory not watched).
TreeNode* MovedDir(const TreeWatcher* tw, std::span<const u8> records, u64 from) {
    const u64 at = FindRecord(records, from, IN_MOVE_SELF, IN_MOVED_FROM | IN_MOVED_TO);
    if (at == 0) return nullptr;
    TreeNode* const node = FindNode(tw, RecordAt(records, at).wd);
    return node != nullptr ? node : &g_unknown_dir;
}

bool KnownDir(const TreeNode* moved) { return moved != nullptr && moved != &g_unknown_dir; }

// `name` in `dir` arrived from outside the tree (or from a place the model
// does not know), replacing what the model has there.
void MovedIn(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir) {
    TreeNode* const there = Child(tw, dir, name);
    if (there != nullptr && !there->is_dir && !is_dir) {
        if (Reports(tw, b, IN_MOVED_TO)) {
            Emit(tw, b, WatchEventType::FileMoved, {}, BuildPath(&tw->arena, dir, name));
        }
        return;
    }
    const std::span<const u8> new_name = CopyToArena(&tw->arena, name);
    if (there != nullptr) DropSubtree(tw, there);
    AddEntry(tw, b, dir, new_name, is_dir, true);
}

// `name` left `dir` for a place outside the tree, or for a directory not
// watched yet; `moved` is what MovedDir gives. When what the model has there
// is not what left (another kind of entry, or another directory: a listing has
// seen the name after this record), it stays, and a listing settles it.
void MovedOut(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir,
              const TreeNode* moved) {
    TreeNode* const there = Child(tw, dir, name);
    if (there == nullptr) return;
    if (there->is_dir != is_dir || (moved != nullptr && moved != there)) {
        Enqueue(tw, dir, false);
        return;
    }
    RemoveEntry(tw, b, there, true);
}

// `from_name` in `from_dir` was renamed to `to_name` in `to_dir`; `moved` is
// the directory the kernel says moved, when it is watched.
void Renamed(TreeWatcher* tw, TreeBatch* b, TreeNode* from_dir, std::span<const u8> from_name,
             TreeNode* to_dir, std::span<const u8> to_name, bool is_dir, TreeNode* moved) {
    TreeNode* there = Child(tw, from_dir, from_name);
    if (moved != nullptr && moved != there) {
        // The model has the moved directory elsewhere (a listing found it
        // there after this rename, or an exchange that could not be told put
        // it there), or no longer has it. What the model has at the old name,
        // and what is at the new one, are settled by listings.
        Enqueue(tw, from_dir, false);
        Enqueue(tw, to_dir, false);
        return;
    }
    if (there != nullptr && IsAncestorOrSelf(there, to_dir)) {
        // Not a move the disk can make: the model is behind the records.
        RemoveEntry(tw, b, there, true);
        Enqueue(tw, from_dir, false);
        return;
    }
    if (there != nullptr && there->is_dir != is_dir) {
        RemoveEntry(tw, b, there, true);
        there = nullptr;
    }
    if (there == nullptr) {
        MovedIn(tw, b, to_dir, to_name, is_dir);
        return;
    }
    MoveEntry(tw, b, there, to_dir, to_name);
}

// One side of an exchange as the kernel's records give it: the entry's place,
// whether it is a directory, and the directory the kernel says moved.
struct ExchangeSide {
    TreeNode* dir;
    std::span<const u8> name;
    bool is_dir;
    TreeNode* moved;
};

// True when the model has at the side's place the entry the records describe.
bool ModelHolds(const TreeWatcher* tw, const ExchangeSide& side, const TreeNode* entry) {
    return entry != nullptr && entry->is_dir == side.is_dir && (side.moved == nullptr || side.moved == entry) &&
           Child(tw, side.dir, side.name) == entry;
}

// The entries of sides `x` and `y` changed places in one call
// (RENAME_EXCHANGE): the second is reported moved out, the first moved to its
// place, and the second moved in at the first's place with what it holds.
void Exchanged(TreeWatcher* tw, TreeBatch* b, const ExchangeSide& x, const ExchangeSide& y) {
    TreeNode* const a_dir = x.dir;
    TreeNode* const b_dir = y.dir;
    const std::span<const u8> a_name = x.name;
    const std::span<const u8> b_name = y.name;
    TreeNode* const a = Child(tw, a_dir, a_name);
    TreeNode* const other = Child(tw, b_dir, b_name);
    if (!ModelHolds(tw, x, a) || !ModelHolds(tw, y, other) || IsAncestorOrSelf(a, b_dir) ||
        IsAncestorOrSelf(other, a_dir)) {
        // The model does not hold the pair as the kernel saw it (a listing
        // has seen one side after the exchange): both leave it, and the
        // listings of both directories settle what is there.
        Enqueue(tw, a_dir, false);
        Enqueue(tw, b_dir, false);
        TreeNode* first = a;
        TreeNode* second = other;
        if (first != nullptr && second != nullptr && IsAncestorOrSelf(first, second)) second = nullptr;
        if (first != nullptr && second != nullptr && IsAncestorOrSelf(second, first)) first = nullptr;
        if (first != nullptr) RemoveEntry(tw, b, first, true);
        if (second != nullptr) RemoveEntry(tw, b, second, true);
        return;
    }
    if (Reports(tw, b, IN_MOVED_FROM)) {
        Emit(tw, b, SubjectOf(other->is_dir) | WatchEventType::Moved, NodePath(tw, other), {});
    }
    const std::span<const u8> a_copy = CopyToArena(&tw->arena, a_name);
    const std::span<const u8> b_copy = CopyToArena(&tw->arena, b_name);
    Detach(tw, other);
    MoveEntry(tw, b, a, b_dir, b_copy);
    Attach(tw, other, a_dir, a_copy);
    if (Reports(tw, b, IN_MOVED_TO)) {
        Emit(tw, b, SubjectOf(other->is_dir) | WatchEventType::Moved, {}, NodePath(tw, other));
    }
    ReportSubtreeCreated(tw, b, other);
}

// Handles the IN_MOVED_FROM record at `at` (already read past, `next` is the
// record after it) of `name` in `dir`.
void MoveFromRecord(TreeWatcher* tw, TreeBatch* b, std::span<u8> records, u64 at, u64 next, TreeNode* dir,
                    std::span<const u8> name) {
    const inotify_event from = RecordAt(records, at);
    const bool is_dir = from.mask & IN_ISDIR;
    const u64 to_at = FindMoveTo(records, next, from.cookie);
    TreeNode* const to_dir = to_at != 0 ? FindNode(tw, RecordAt(records, to_at).wd) : nullptr;
    if (to_dir == nullptr) {
        MovedOut(tw, b, dir, name, is_dir, is_dir ? MovedDir(tw, records, next) : nullptr);
        return;
    }
    ClearRecord(records, to_at);
    const std::span<const u8> to_name = RecordName(records, to_at, RecordAt(records, to_at).len);
    const u64 to_end = RecordEnd(records, to_at);
    TreeNode* const moved = is_dir ? MovedDir(tw, records, to_end) : nullptr;
    // An exchange gives a second rename, from the new name back to the old. So
    // does a rename over an entry followed by the rename back; the watches
    // tell the two apart when both are directories (the exchange moves two of
    // them), and an entry swapped with one of the other kind.
    const u64 back_at = FindRecord(records, to_end, IN_MOVED_FROM, IN_MOVED_TO);
    if (back_at != 0) {
        const inotify_event back = RecordAt(records, back_at);
        const u64 back_to_at = FindMoveTo(records, RecordEnd(records, back_at), back.cookie);
        if (back.wd == to_dir->wd && SameBytes(RecordName(records, back_at, back.len), to_name) && back_to_at != 0 &&
            RecordAt(records, back_to_at).wd == dir->wd &&
            SameBytes(RecordName(records, back_to_at, RecordAt(records, back_to_at).len), name)) {
            const bool back_is_dir = back.mask & IN_ISDIR;
            TreeNode* const back_moved =
                back_is_dir ? MovedDir(tw, records, RecordEnd(records, back_to_at)) : nullptr;
            if (is_dir != back_is_dir || (KnownDir(moved) && KnownDir(back_moved) && moved != back_moved)) {
                ClearRecord(records, back_at);
                ClearRecord(records, back_to_at);
                Exchanged(tw, b, {dir, name, is_dir, moved}, {to_dir, to_name, back_is_dir, back_moved});
                return;
            }
            if (!KnownDir(moved) || !KnownDir(back_moved)) {
                // Files, or directories not watched: an exchange cannot be told
                // from the rename back. Both renames are applied, and listings
                // find the entry an exchange left; for directories, the one the
                // model keeps is listed whole, which checks that it is the
                // directory now at its path.
                Enqueue(tw, dir, false);
                Enqueue(tw, to_dir, false);
                TreeNode* const kept = Child(tw, dir, name);
                if (is_dir && kept != nullptr) Enqueue(tw, kept, true);
            }
        }
    }
    Renamed(tw, b, dir, name, to_dir, to_name, is_dir, moved);
}

// Handles the IN_MOVED_TO record at `at` with no partner before it.
void MoveToRecord(TreeWatcher* tw, TreeBatch* b, std::span<u8> records, u64 next, TreeNode* dir,
                  std::span<const u8> name, bool is_dir) {
    // An exchange with an entry outside the tree gives the move in before the
    // move out of the same name.
    const u64 out_at = FindRecord(records, next, IN_MOVED_FROM, IN_MOVED_TO);
    if (out_at != 0) {
        const inotify_event out = RecordAt(records, out_at);
        if (out.wd == dir->wd && SameBytes(RecordName(records, out_at, out.len), name) &&
            FindMoveTo(records, RecordEnd(records, out_at), out.cookie) == 0) {
            TreeNode* const there = Child(tw, dir, name);
            TreeNode* const moved = MovedDir(tw, records, RecordEnd(records, out_at));
            if (there != nullptr && moved == there) {
                ClearRecord(records, out_at);
                MovedOut(tw, b, dir, name, true, moved);
            } else {
                // Files: a move in and a move out of the same name, or an
                // exchange; the listing tells.
                Enqueue(tw, dir, false);
            }
        }
    }
    MovedIn(tw, b, dir, name, is_dir);
}

void EndTree(TreeWatcher* tw, TreeBatch* b, WatchEventType type) {
    Emit(tw, b, type, {}, {});
    tw->ended = true;
}

// True when the root, held open, has been deleted.
bool RootDeleted(const TreeWatcher* tw) {
    struct stat st = {};
    return tw->root_fd >= 0 && fstat(tw->root_fd, &st) == 0 && st.st_nlink == 0;
}

// Watches the directory the root is in now; false when it cannot be watched.
bool WatchRootParent(TreeWatcher* tw) {
    char parent_path[48] = "/proc/self/fd/";
    const u64 prefix = std::strlen(parent_path);
    char* end = std::to_chars(parent_path + prefix, parent_path + sizeof parent_path - 4, tw->root_fd).ptr;
    std::memcpy(end, "/..", 4);
    const int wd = inotify_add_watch(tw->handle, parent_path, PARENT_MASK);
    if (wd < 0) return false;
    if (tw->parent_wd >= 0 && tw->parent_wd != wd && FindNode(tw, tw->parent_wd) == nullptr) {
        inotify_rm_watch(tw->handle, tw->parent_wd);
    }
    tw->parent_wd = wd;
    return true;
}

void RootMoved(TreeWatcher* tw, TreeBatch* b) {
    if (tw->root_fd < 0 || !WatchRootParent(tw)) {
        EndTree(tw, b, WatchEventType::SelfMoved);  // the root cannot be followed
        return;
    }
    if (Wanted(tw, IN_MOVE_SELF)) Emit(tw, b, WatchEventType::SelfMoved, {}, {});
    if (RootDeleted(tw)) EndTree(tw, b, WatchEventType::SelfDeleted);
}

void Overflowed(TreeWatcher* tw, TreeBatch* b) {
    Emit(tw, b, WatchEventType::Overflow, {}, {});
    RetryPending(tw);
    Enqueue(tw, tw->root, true);
}

// A record of the directory `node` itself (no name).
void DirRecord(TreeWatcher* tw, TreeBatch* b, TreeNode* node, u32 mask) {
    if (node == tw->root) {
        if (mask & IN_MOVE_SELF) {
            RootMoved(tw, b);
        } else if (mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) {
            EndTree(tw, b, WatchEventType::SelfDeleted);
        }
        return;
    }
    if (mask & IN_UNMOUNT) {
        // A file system mounted inside the tree went away: the directory now
        // seen at its path is watched instead and compared with the model.
        DropWatch(tw, node, false);
        Enqueue(tw, node, false);
    } else if (mask & IN_IGNORED) {
        // Deleted: its name's record follows from the parent.
        DropWatch(tw, node, false);
    }
}

void ProcessRecords(TreeWatcher* tw, TreeBatch* b, std::span<u8> records) {
    const u64 size = records.size();
    // Records give at most one event each but for exchanges and listings,
    // which make room for themselves.
    ReserveEvents(tw, b, size / HEADER);
    for (u64 offset = 0; size - offset >= HEADER && !tw->ended && b->error == 0;) {
        const u64 at = offset;
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > size - offset - HEADER) break;
        offset += HEADER + rec.len;
        if (rec.wd == -1) {
            if (rec.mask & IN_Q_OVERFLOW) Overflowed(tw, b);
            continue;
        }
        if (rec.mask == 0) continue;  // handled with an earlier record
        if (rec.wd == tw->parent_wd && (rec.mask & IN_DELETE) && RootDeleted(tw)) {
            EndTree(tw, b, WatchEventType::SelfDeleted);
            return;
        }
        TreeNode* node = FindNode(tw, rec.wd);
        if (node == nullptr) continue;  // a watch dropped earlier, or the root's parent
        if (rec.len == 0) {
            DirRecord(tw, b, node, rec.mask);
            continue;
        }
        const std::span<const u8> name = RecordName(records, at, rec.len);
        const bool is_dir = rec.mask & IN_ISDIR;
        if (rec.mask & IN_MOVED_FROM) {
            MoveFromRecord(tw, b, records, at, offset, node, name);
        } else if (rec.mask & IN_MOVED_TO) {
            MoveToRecord(tw, b, records, offset, node, name, is_dir);
        } else if (rec.mask & IN_CREATE) {
            TreeNode* const there = Child(tw, node, name);
            if (there != nullptr && there->is_dir == is_dir) continue;  // a listing has it
            if (there != nullptr) RemoveEntry(tw, b, there, false);
            AddEntry(tw, b, node, name, is_dir, false);
        } else if (rec.mask & IN_DELETE) {
            TreeNode* const there = Child(tw, node, name);
            if (there != nullptr && there->is_dir != is_dir) {
                Enqueue(tw, node, false);  // not what was deleted: a listing settles it
            } else if (there != nullptr) {
                RemoveEntry(tw, b, there, false);
            }
        } else if (const WatchEventType kind = EventKind(rec.mask); kind != WatchEventType::None) {
            TreeNode* const there = Child(tw, node, name);
            if (there != nullptr && Wanted(tw, rec.mask)) Emit(tw, b, SubjectOf(is_dir) | kind, NodePath(tw, there), {});
        }
    }
}

// Reports the directories WatchTree found but could not watch.
void AnnounceUnwatched(TreeWatcher* tw, TreeBatch* b) {
    for (const TreeNode* node = tw->root->first_child; node != nullptr;) {
        if (node->unwatched) Emit(tw, b, WatchEventType::DirUnwatched, NodePath(tw, node), {});
        if (node->first_child != nullptr) {
            node = node->first_child;
            continue;
        }
        while (node != tw->root && node->next_sibling == nullptr) node = node->parent;
        node = node == tw->root ? nullptr : node->next_sibling;
    }
}

// ---- Failures and release

void ReleaseTree(TreeWatcher* tw) {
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

// Gives back the watcher and raises the batch's failure: the reason first, so
// that a cut keeps it, then the directory.
[[noreturn]] void RaiseTreeFailure(TreeWatcher* tw, const TreeBatch* b, std::string_view operation) {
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
bool WaitForRecords(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, -1) > 0;
}

// True for the root of a mount: it cannot be moved, and a descriptor kept
// open would keep its file system from being unmounted.
bool IsMountRoot(int fd) {
    struct statx stx = {};
    return statx(fd, "", AT_EMPTY_PATH, 0, &stx) == 0 && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Opens the root and puts its watch in place; false with `b->error` set.
bool WatchRoot(TreeWatcher* tw, TreeBatch* b, std::string_view root) {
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
    using namespace detail;
    Assert(!root.empty());
    TreeWatcher tw = {};
    tw.handle = -1;
    tw.root_fd = -1;
    tw.parent_wd = -1;
    tw.type = type;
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
        Enqueue(&tw, tw.root, false);
        RunQueue(&tw, &b);
    }
    if (b.error != 0) RaiseTreeFailure(&tw, &b, "WatchTree");
    tw.announce = b.count > 0;  // only refused directories are reported while listing at setup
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
        AnnounceUnwatched(watcher, &b);
        watcher->announce = false;
    }
    if (watcher->blocking && b.count == 0 && !WaitForRecords(watcher->handle)) return {};
    // The kernel queues a record when a change is made, so once a listing is
    // over the records of every change it saw are queued. Reading on until a
    // read after the last listing has taken the whole queue brings them into
    // this batch.
    for (;;) {
        const ssize_t got = read(watcher->handle, watcher->buffer.data(), watcher->buffer.size());
        if (got <= 0) break;
        const bool queue_left = static_cast<u64>(got) > watcher->buffer.size() - MAX_RECORD;
        b.scanned = false;
        ProcessRecords(watcher, &b, watcher->buffer.first(static_cast<u64>(got)));
        if (b.error == 0 && !watcher->ended) {
            RetryPending(watcher);
            RunQueue(watcher, &b);
        }
        if (b.error != 0) RaiseTreeFailure(watcher, &b, "ViewTreeChanges");
        if (watcher->ended || !(b.scanned || queue_left)) break;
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
