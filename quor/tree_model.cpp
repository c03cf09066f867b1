// quor/tree_model.cpp - the tree watcher's model of the caller's tree, with no
// system call: nodes and their two tables (by watch descriptor, open
// addressing; by parent and name, chained buckets), paths, the batch of
// events, each change to the model reported as it is made, the scan queue and
// the pending list, and listings compared with the model. The kernel's watch
// of a node dropped is removed through tree_records.cpp.
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "quor/internal/tree_model.h"
#include "quor/scalar.h"
#include "quor/xxhash.h"

namespace quor::detail {

// Marks a removed entry of the descriptor table, so that probing goes on past it.
TreeNode g_removed_node = {};

// ---- Descriptor table: watch descriptor -> node, open addressing.

TreeNode* FindNode(const TreeState* tw, i32 wd) {
    if (wd < 0) return nullptr;
    const u64 size = tw->table.size();
    for (u64 i = TableSlot(wd, size);; i = (i + 1) & (size - 1)) {
        TreeNode* node = tw->table[i];
        if (node == nullptr) return nullptr;
        if (node != &g_removed_node && node->wd == wd) return node;
    }
}

static void PutInTable(std::span<TreeNode*> table, TreeNode* node) {
    for (u64 i = TableSlot(node->wd, table.size());; i = (i + 1) & (table.size() - 1)) {
        if (table[i] == nullptr) {
            table[i] = node;
            return;
        }
    }
}

// A new table at most a quarter full with the live nodes; the old one stays in
// the node arena, which never gives memory back one allocation at a time.
static void RebuildTable(TreeState* tw) {
    const u64 size = Max(TABLE_MIN_SIZE, std::bit_ceil(4 * (tw->dir_count + 1)));
    const std::span<TreeNode*> table = Alloc<TreeNode*>(&tw->nodes, size);
    for (TreeNode* node : tw->table) {
        if (node != nullptr && node != &g_removed_node) PutInTable(table, node);
    }
    tw->table = table;
    tw->table_used = tw->dir_count;
}

static void RemoveFromTable(TreeState* tw, const TreeNode* node) {
    const u64 size = tw->table.size();
    for (u64 i = TableSlot(node->wd, size); tw->table[i] != nullptr; i = (i + 1) & (size - 1)) {
        if (tw->table[i] == node) {
            tw->table[i] = &g_removed_node;
            return;
        }
    }
}

// Gives `node` the watch `wd`, which no other node has.
void SetWatch(TreeState* tw, TreeNode* node, i32 wd) {
    node->wd = wd;
    ++tw->dir_count;
    if ((tw->table_used + 1) * 2 > tw->table.size()) RebuildTable(tw);
    PutInTable(tw->table, node);
    ++tw->table_used;
}

void RemoveKernelWatch(const TreeState* tw, i32 wd) { tw->kernel->remove_watch(tw->kernel->context, tw->handle, wd); }

// Forgets the node's watch, removing it from the kernel when `remove` is set
// (it is not when the kernel has dropped it already).
void DropWatch(TreeState* tw, TreeNode* node, bool remove) {
    if (node->wd < 0) return;
    if (remove) RemoveKernelWatch(tw, node->wd);
    RemoveFromTable(tw, node);
    node->wd = -1;
    --tw->dir_count;
}

// ---- Name table: (parent, name) -> node, chained buckets

// XXH64 of the name seeded with the parent's id; the thread's hash state is
// the caller's and stays untouched.
static u64 NameHash(u64 parent_id, std::span<const u8> name) { return XXHash64Pure(name.data(), name.size(), parent_id); }

static TreeNode** Bucket(const TreeState* tw, u64 parent_id, std::span<const u8> name) {
    return &tw->names[NameHash(parent_id, name) & (tw->names.size() - 1)];
}

// Twice the buckets, once there are more entries than buckets.
static void GrowNames(TreeState* tw) {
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

static void LinkName(TreeState* tw, TreeNode* node) {
    if (tw->node_count > tw->names.size()) GrowNames(tw);
    TreeNode** bucket = Bucket(tw, node->parent->id, NodeName(node));
    node->next_named = *bucket;
    *bucket = node;
}

static void UnlinkName(TreeState* tw, const TreeNode* node) {
    for (TreeNode** at = Bucket(tw, node->parent->id, NodeName(node)); *at != nullptr; at = &(*at)->next_named) {
        if (*at == node) {
            *at = node->next_named;
            return;
        }
    }
}

// The model's entry `name` in `dir`, or null.
TreeNode* Child(const TreeState* tw, const TreeNode* dir, std::span<const u8> name) {
    for (TreeNode* node = *Bucket(tw, dir->id, name); node != nullptr; node = node->next_named) {
        if (node->parent == dir && SameBytes(NodeName(node), name)) return node;
    }
    return nullptr;
}

// ---- Nodes

// Copies `name` into the node, reusing its name memory when it is long enough.
static void SetNodeName(TreeState* tw, TreeNode* node, std::span<const u8> name) {
    if (name.size() > node->name_capacity) {
        node->name = AllocAlign(&tw->nodes, name.size(), 1);
        node->name_capacity = static_cast<u32>(name.size());
    }
    if (!name.empty()) std::memcpy(node->name, name.data(), name.size());
    node->name_length = static_cast<u32>(name.size());
}

// Puts the detached `node` into `parent` as `name`.
void Attach(TreeState* tw, TreeNode* node, TreeNode* parent, std::span<const u8> name) {
    SetNodeName(tw, node, name);
    node->parent = parent;
    node->prev_sibling = nullptr;
    node->next_sibling = parent->first_child;
    if (parent->first_child != nullptr) parent->first_child->prev_sibling = node;
    parent->first_child = node;
    LinkName(tw, node);
}

void Detach(TreeState* tw, TreeNode* node) {
    UnlinkName(tw, node);
    if (node->prev_sibling != nullptr) {
        node->prev_sibling->next_sibling = node->next_sibling;
    } else {
        node->parent->first_child = node->next_sibling;
    }
    if (node->next_sibling != nullptr) node->next_sibling->prev_sibling = node->prev_sibling;
    node->parent = node->next_sibling = node->prev_sibling = nullptr;
}

TreeNode* NewNode(TreeState* tw, TreeNode* parent, std::span<const u8> name, bool is_dir) {
    TreeNode* node = tw->free_nodes;
    if (node != nullptr) {
        // The next node to reuse is wanted soon, and has likely left the caches.
        tw->free_nodes = node->next_sibling;
        __builtin_prefetch(tw->free_nodes);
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

void Recycle(TreeState* tw, TreeNode* node) {
    node->next_sibling = tw->free_nodes;
    tw->free_nodes = node;
}

// A node in the scan queue or on the pending list is recycled when it is taken
// off; until then its zero id tells that it is gone.
static void FreeNode(TreeState* tw, TreeNode* node) {
    if (!node->is_dir && node->file != nullptr) {
        node->file->next_free = tw->free_files;
        tw->free_files = node->file;
        node->file = nullptr;
    }
    DropWatch(tw, node, true);
    Detach(tw, node);
    --tw->node_count;
    node->id = 0;
    node->first_child = nullptr;
    if (!node->queued) Recycle(tw, node);
}

// Drops `top` and every node below it, children first, without recursion.
void DropSubtree(TreeState* tw, TreeNode* top) {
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

static u64 PathLength(const TreeNode* dir) {
    u64 length = 0;
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) length += n->name_length + 1;
    return length == 0 ? 0 : length - 1;
}

// Writes the path of `name` in `dir`, relative to the root, so that it ends at
// `end`; `end` - `out` is the length EntryPathLength gives.
static void WritePath(u8* end, const TreeNode* dir, std::span<const u8> name) {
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

static u64 EntryPathLength(const TreeNode* dir, std::span<const u8> name) {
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

std::span<const u8> NodePath(TreeState* tw, const TreeNode* node) { return BuildPath(&tw->arena, node, {}); }

std::span<const std::span<const u8>> NameChain(Arena* arena, const TreeNode* dir) {
    u64 depth = 0;
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) ++depth;
    if (depth == 0) return {};
    const std::span<std::span<const u8>> chain = Alloc<std::span<const u8>>(arena, depth);
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) chain[--depth] = NodeName(n);
    return chain;
}

// ---- Batch

void Fail(TreeState* tw, TreeBatch* b, int error, const TreeNode* dir, std::span<const u8> name) {
    if (b->error != 0) return;
    b->error = error;
    b->error_path = dir != nullptr ? BuildPath(&tw->arena, dir, name) : std::span<const u8>{};
}

// Makes room for `more` events past those of the batch so far; the old array
// stays behind in the arena.
void ReserveEvents(TreeState* tw, TreeBatch* b, u64 more) {
    if (b->capacity - b->count >= more) return;
    const u64 capacity = Max(MIN_EVENT_CAPACITY, 2 * b->capacity, b->count + more);
    auto* events = reinterpret_cast<TreeWatchEvent*>(
        AllocAlign(&tw->arena, detail::ByteSize(capacity, sizeof(TreeWatchEvent)), DEFAULT_ALIGNMENT));
    if (b->count > 0) std::memcpy(events, b->events, b->count * sizeof(TreeWatchEvent));
    b->events = events;
    b->capacity = capacity;
}

void Emit(TreeState* tw, TreeBatch* b, WatchEventType type, std::span<const u8> from, std::span<const u8> to) {
    if (b->count == b->capacity) [[unlikely]] ReserveEvents(tw, b, 1);
    b->events[b->count++] = {type, {from, to}};
}

void EndTree(TreeState* tw, TreeBatch* b, WatchEventType type) {
    Emit(tw, b, type, {}, {});
    tw->ended = true;
    std::atomic_ref<i32>(tw->root_wd).store(-1, std::memory_order_relaxed);  // StopTree reads it
}

bool Wanted(const TreeState* tw, u32 kernel_bits) { return (static_cast<u32>(tw->type) & kernel_bits) != 0; }

// True when the batch reports changes of the kind the kernel bits ask for.
bool Reports(const TreeState* tw, const TreeBatch* b, u32 kernel_bits) { return b->report && Wanted(tw, kernel_bits); }

// ---- Changes to the model, each reported as it is made

// A new entry `name` in `dir`, created or moved in; a directory is queued to be
// watched and listed.
TreeNode* AddEntry(TreeState* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir,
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
void RemoveEntry(TreeState* tw, TreeBatch* b, TreeNode* node, bool moved_out) {
    if (moved_out && Reports(tw, b, IN_MOVED_FROM)) {
        Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Moved, NodePath(tw, node), {});
    } else if (!moved_out && Reports(tw, b, IN_DELETE)) {
        Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Deleted, NodePath(tw, node), {});
    }
    DropSubtree(tw, node);
}

// Moves `node` to `name` in `dir`, replacing what the model has there.
void MoveEntry(TreeState* tw, TreeBatch* b, TreeNode* node, TreeNode* dir, std::span<const u8> name) {
    TreeNode* const replaced = Child(tw, dir, name);
    if (replaced == node) return;
    if (Reports(tw, b, IN_MOVED_FROM | IN_MOVED_TO)) {
        Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Moved, NodePath(tw, node),
             BuildPath(&tw->arena, dir, name));
    }
    // Copied out: the name may be the replaced node's own.
    const std::span<const u8> new_name = CopyToArena(&tw->arena, name);
    // A directory queued to be listed whole is so that the listing checks the
    // directory at its path: what takes its place there is checked instead.
    const bool check = replaced != nullptr && replaced->is_dir && replaced->queued && replaced->deep;
    // Detached first, so that dropping what it replaces never frees it.
    Detach(tw, node);
    if (replaced != nullptr) DropSubtree(tw, replaced);
    Attach(tw, node, dir, new_name);
    if (check && node->is_dir) Enqueue(tw, node, true);
}

// Reports everything below `top` as created, parents first.
void ReportSubtreeCreated(TreeState* tw, TreeBatch* b, const TreeNode* top) {
    if (!Reports(tw, b, IN_CREATE)) return;
    for (const TreeNode* node = top->first_child; node != nullptr; node = NextBelow(node, top)) {
        Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Created, NodePath(tw, node), {});
    }
}

// A directory that refuses a watch: reported, kept without what is below it.
void MarkUnwatched(TreeState* tw, TreeBatch* b, TreeNode* node) {
    while (node->first_child != nullptr) DropSubtree(tw, node->first_child);
    DropWatch(tw, node, true);
    node->unwatched = true;
    Emit(tw, b, WatchEventType::DirUnwatched, NodePath(tw, node), {});
}

// ---- The scan queue and the pending list

// Takes the pending `dir` off the pending list.
static void TakeOffPending(TreeState* tw, TreeNode* dir) {
    for (TreeNode** at = &tw->pending; *at != nullptr; at = &(*at)->next_queued) {
        if (*at == dir) {
            *at = dir->next_queued;
            break;
        }
    }
    dir->pending = false;
    dir->queued = false;
}

void Enqueue(TreeState* tw, TreeNode* dir, bool deep) {
    dir->deep = dir->deep || deep;
    // A pending directory asked for again has been found where the model now
    // puts it: it is listed in this batch, not after a read that may never come.
    if (dir->pending) TakeOffPending(tw, dir);
    if (dir->queued) return;
    dir->queued = true;
    dir->next_queued = nullptr;
    (tw->queue_tail != nullptr ? tw->queue_tail->next_queued : tw->queue_head) = dir;
    tw->queue_tail = dir;
}

TreeNode* Dequeue(TreeState* tw) {
    TreeNode* node = tw->queue_head;
    if (node == nullptr) return nullptr;
    tw->queue_head = node->next_queued;
    if (tw->queue_head == nullptr) tw->queue_tail = nullptr;
    node->queued = false;
    return node;
}

// A directory not found at the path the model gives it, most likely because
// records not yet read moved it or an ancestor: tried again after the next read.
void AddPending(TreeState* tw, TreeNode* dir, bool deep) {
    dir->queued = true;
    dir->pending = true;
    dir->deep = deep;
    dir->next_queued = tw->pending;
    tw->pending = dir;
}

void RetryPending(TreeState* tw) {
    for (TreeNode *node = tw->pending, *next; node != nullptr; node = next) {
        next = node->next_queued;
        node->queued = false;
        node->pending = false;
        Enqueue(tw, node, false);
    }
    tw->pending = nullptr;
}

// ---- Listings compared with the model

// Errors that mean the directory is not (or no longer) at the path; the records
// of the change are queued, or the directory is gone.
static bool VanishedError(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// Errors of a directory whose permissions refuse it to this user.
static bool RefusedError(int error) { return error == EACCES || error == EPERM; }

// What to do with a directory that could not be opened or watched.
void NotListed(TreeState* tw, TreeBatch* b, TreeNode* node, bool deep, int error) {
    if (error == ESTALE && b->report) {
        EndTree(tw, b, WatchEventType::SelfMoved);  // the root's path no longer leads to it
    } else if (VanishedError(error)) {
        AddPending(tw, node, deep);
    } else if (RefusedError(error) && node->parent != nullptr) {
        MarkUnwatched(tw, b, node);
    } else {
        Fail(tw, b, error, node, {});
    }
}

// The listing opened, at the path of `node`, the directory watched as `wd`,
// which is not the one the model has there. Returns the node to list, or null.
TreeNode* OtherDirAtPath(TreeState* tw, TreeBatch* b, TreeNode* node, TreeNode* known, i32 wd, bool deep) {
    if (node->wd < 0 && known != nullptr && IsAncestorOrSelf(known, node)) {
        return nullptr;  // a directory mounted inside itself: not descended into
    }
    if (node->wd < 0 && known != nullptr) {
        // A watched directory moved here by records not yet read, or lost, or
        // not telling an exchange: what took its old place is found by
        // listing the directory it left again.
        Enqueue(tw, known->parent, false);
        MoveEntry(tw, b, known, node->parent, NodeName(node));
        if (deep) return known;
        // After an overflow in this batch the records of what changed inside
        // it may be lost, and the rescan may not reach it at its new place.
        if (b->rescan_mark != 0) Enqueue(tw, known, true);
        return nullptr;
    }
    if (node->wd < 0) {
        SetWatch(tw, node, wd);
        return node;
    }
    if (known == nullptr) RemoveKernelWatch(tw, wd);  // added by this listing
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

// ---- Files kept with TreeOption::KeepFiles

bool KeepsFiles(const TreeState* tw) { return (tw->options & TreeOption::KeepFiles) == TreeOption::KeepFiles; }

// Records are taken from the node arena this many at a time, so that they
// cost their own size, not that rounded up to the arena's alignment.
inline constexpr u64 FILE_RECORDS_AT_ONCE = 64;

// Gives the file `node` its record, taken from the free list.
void KeepFile(TreeState* tw, TreeNode* node, const TreeFile& state) {
    if (node->file == nullptr && tw->free_files == nullptr) {
        for (TreeFile& record : Alloc<TreeFile>(&tw->nodes, FILE_RECORDS_AT_ONCE)) {
            record.next_free = tw->free_files;
            tw->free_files = &record;
        }
    }
    if (node->file == nullptr) {
        node->file = tw->free_files;
        tw->free_files = tw->free_files->next_free;
    }
    *node->file = state;
}

static bool SameFile(const TreeFile& a, const TreeFile& b) {
    return a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// A file whose content a listing found new to the caller (in a directory that
// appeared, or changed during an overflow) is also reported as written, after
// its creation or modification, when `Written` is asked for: no record of its
// closing may come, as it was closed before the watch, or in the overflow.
static void ReportListedContent(TreeState* tw, TreeBatch* b, const TreeNode* file) {
    if (Reports(tw, b, IN_CLOSE_WRITE)) Emit(tw, b, WatchEventType::FileWritten, NodePath(tw, file), {});
}

// The listing found the model's file `node` as `state`: a change since the
// model's record is reported as a modification.
static void CompareFile(TreeState* tw, TreeBatch* b, TreeNode* node, const TreeFile& state) {
    if (!KeepsFiles(tw)) return;
    if (node->file != nullptr && !SameFile(*node->file, state)) {
        if (Reports(tw, b, IN_MODIFY)) Emit(tw, b, WatchEventType::FileModified, NodePath(tw, node), {});
        ReportListedContent(tw, b, node);
    }
    KeepFile(tw, node, state);
}

// The model's files by inode, in the batch's arena, at most half full.
static void IndexInodes(TreeState* tw, TreeBatch* b) {
    b->inodes = Alloc<InodeSlot>(&tw->arena, std::bit_ceil(2 * tw->node_count + 2));
    for (TreeNode* node = tw->root->first_child; node != nullptr; node = NextBelow(node, tw->root)) {
        if (!node->is_dir && node->file != nullptr && node->file->inode != 0) {
            u64 i = SpreadSlot(node->file->inode, b->inodes.size());
            while (b->inodes[i].node != nullptr) i = (i + 1) & (b->inodes.size() - 1);
            b->inodes[i] = {node->file->inode, node, node->id};
        }
    }
}

// The model's file with `inode` that no listing of the rescan has found at its
// name (it was moved during the overflow), or null.
static TreeNode* MovedFile(TreeState* tw, TreeBatch* b, u64 inode) {
    if (inode == 0) return nullptr;
    if (b->inodes.empty()) IndexInodes(tw, b);
    for (u64 i = SpreadSlot(inode, b->inodes.size()); b->inodes[i].node != nullptr;
         i = (i + 1) & (b->inodes.size() - 1)) {
        TreeNode* const node = b->inodes[i].node;
        if (b->inodes[i].inode == inode && node->id == b->inodes[i].id && node->file != nullptr &&
            node->file->inode == inode && node->mark < b->rescan_mark) {
            return node;
        }
    }
    return nullptr;
}

// A file of a rescan's listing not in the model at its name: the model's file
// with its inode moved there, or a new one.
static TreeNode* FileFound(TreeState* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name,
                           const TreeFile& state) {
    TreeNode* const moved = b->rescan_mark != 0 && KeepsFiles(tw) ? MovedFile(tw, b, state.inode) : nullptr;
    if (moved == nullptr) {
        TreeNode* const node = AddEntry(tw, b, dir, name, false, false);
        ReportListedContent(tw, b, node);
        if (KeepsFiles(tw)) KeepFile(tw, node, state);
        return node;
    }
    MoveEntry(tw, b, moved, dir, name);
    CompareFile(tw, b, moved, state);
    return moved;
}

// Keeps the file `node`, which the listing `mark` did not find, until the
// rescan is over.
static void AddUnfound(TreeState* tw, TreeBatch* b, TreeNode* node, u32 mark) {
    if (b->unfound_count == b->unfound_capacity) {
        const u64 capacity = Max<u64>(64, 2 * b->unfound_capacity);
        const std::span<UnfoundFile> more = Alloc<UnfoundFile>(&tw->arena, capacity);
        if (b->unfound_count > 0) std::memcpy(more.data(), b->unfound, b->unfound_count * sizeof(UnfoundFile));
        b->unfound = more.data();
        b->unfound_capacity = capacity;
    }
    b->unfound[b->unfound_count++] = {node, node->id, mark};
}

// Removes the files the rescan did not find, once its listings are over; one
// that a later listing found, at its name or moved, stays.
void RemoveUnfound(TreeState* tw, TreeBatch* b) {
    for (u64 i = 0; i < b->unfound_count; ++i) {
        const UnfoundFile& u = b->unfound[i];
        if (u.node->id == u.id && u.node->mark < u.mark) RemoveEntry(tw, b, u.node, false);
    }
    b->unfound_count = 0;
}

// ---- A listing compared with the model

// Brings the model's entries of `node` in line with the listing. Directories
// found new are queued; with `deep`, the known ones too, to be listed in turn.
// After an overflow, with TreeOption::KeepFiles, a file not found at its name
// is removed only once the rescan is over: another listing may find it moved.
void CompareListing(TreeState* tw, TreeBatch* b, TreeNode* node, std::span<const ListedEntry> entries,
                    bool deep) {
    const u32 mark = tw->mark;
    // The entries the model has, of the same kind, first: a file the listing
    // does not find at its name may have been moved to one of the new names.
    for (const ListedEntry& e : entries) {
        TreeNode* const child = Child(tw, node, {e.name, e.length});
        if (child == nullptr || child->is_dir != e.is_dir) continue;
        child->mark = mark;
        if (!child->is_dir) CompareFile(tw, b, child, e.file);
        // After an overflow what the model has below it is listed again too.
        if (deep && child->is_dir && !child->unwatched && !child->excluded) Enqueue(tw, child, true);
    }
    for (const ListedEntry& e : entries) {
        const std::span<const u8> name(e.name, e.length);
        TreeNode* child = Child(tw, node, name);
        if (child != nullptr && child->mark == mark) continue;
        if (child != nullptr) RemoveEntry(tw, b, child, false);  // another kind of entry
        child = e.is_dir ? AddEntry(tw, b, node, name, true, false) : FileFound(tw, b, node, name, e.file);
        // A new directory may turn out to be a known one moved here.
        if (deep && child->is_dir) Enqueue(tw, child, true);
        child->mark = mark;
    }
    const bool defer = deep && b->rescan_mark != 0 && KeepsFiles(tw);
    for (TreeNode *child = node->first_child, *next; child != nullptr; child = next) {
        next = child->next_sibling;
        if (child->mark == mark) continue;
        if (defer && !child->is_dir) {
            AddUnfound(tw, b, child, mark);
        } else {
            RemoveEntry(tw, b, child, false);
        }
    }
}

}  // namespace quor::detail
