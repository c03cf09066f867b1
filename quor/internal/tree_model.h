// quor/internal/tree_model.h - what the tree watcher's parts share (not
// installed): its constants, the batch being built, a listed entry, and the
// functions one part calls in another. tree_model.cpp holds the model (nodes,
// their tables and paths, the batch, the scan queue and the pending list, and
// listings compared with the model), tree_crawler.cpp opens and lists
// directories, tree_records.cpp applies inotify records, tree_watcher.cpp holds
// the public functions.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>

#include <cstring>
#include <span>
#include <string_view>

#include "quor/internal/watch_records.h"
#include "quor/platform.h"

namespace quor::detail {

// What every watch of a tree asks for besides the caller's kinds: creations,
// moves and deletions keep the model in line, IN_MOVE_SELF says which
// directory moved, and the root's own records end the watch.
inline constexpr u32 TREE_OWN_MASK =
    IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The root's parent is watched for one thing: a directory deleted in it, which
// may be the root. IN_MASK_ADD keeps what a tree watch on the same directory
// asks for.
inline constexpr u32 PARENT_MASK = IN_DELETE | IN_ONLYDIR | IN_MASK_ADD;
inline constexpr u64 TREE_NODES_ARENA_SIZE = MB(1);
inline constexpr u64 LISTING_SIZE = KB(32);
inline constexpr u64 TABLE_MIN_SIZE = 64;
inline constexpr u64 MIN_EVENT_CAPACITY = 256;
// The records of one rename (and of one exchange) are queued one after the
// other; only a record of another operation on another processor can come
// between them.
inline constexpr u64 MOVE_WINDOW = 64;
inline constexpr u64 MAX_RECORD = RECORD_HEADER + NAME_MAX + 1;
inline constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
inline constexpr std::string_view WATCH_LIMIT_FILE = "/proc/sys/fs/inotify/max_user_watches";

// A file known to the model before a rescan, found by its inode.
struct InodeSlot {
    u64 inode;
    TreeNode* node;
    u64 id;  // the node's id then: a node freed since has another
};

// A file a rescan's listing did not find at its name, removed once the
// rescan is over unless another listing finds it moved (by its inode).
struct UnfoundFile {
    TreeNode* node;
    u64 id;
    u32 mark;  // the listing that did not find it
};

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
    // With TreeOption::KeepFiles, after an overflow: the first listing of the
    // rescan (0 when there is none), the model's files by inode (built when
    // first needed), and the files not found so far.
    u32 rescan_mark;
    std::span<InodeSlot> inodes;
    UnfoundFile* unfound;
    u64 unfound_count;
    u64 unfound_capacity;
};

// A directory entry met by a listing; `file` is read only with TreeOption::KeepFiles.
struct ListedEntry {
    const u8* name;
    u32 length;
    bool is_dir;
    TreeFile file;
};

inline std::span<const u8> NodeName(const TreeNode* node) { return {node->name, node->name_length}; }

// The node after `node` in a walk of the nodes below `top`, parents first
// (from top->first_child), or null at the end. No recursion, no stack.
template <typename Node>
Node* NextBelow(Node* node, const TreeNode* top) {
    if (node->first_child != nullptr) return node->first_child;
    while (node != top && node->next_sibling == nullptr) node = node->parent;
    return node == top ? nullptr : node->next_sibling;
}

inline std::span<const u8> CopyToArena(Arena* arena, std::span<const u8> bytes) {
    u8* copy = AllocAlign(arena, bytes.size(), 1);
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    return {copy, bytes.size()};
}

// The model (tree_model.cpp): no system calls.
TreeNode* FindNode(const TreeWatcher* tw, i32 wd);
void SetWatch(TreeWatcher* tw, TreeNode* node, i32 wd);
void DropWatch(TreeWatcher* tw, TreeNode* node, bool remove);
TreeNode* Child(const TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name);

// The slot of a table of `size` (a power of two) where the search for `key`
// starts. Keys handed out in sequence (descriptors, inodes) are spread by an
// odd multiplier.
inline u64 SpreadSlot(u64 key, u64 size) { return (key * 0x9E3779B97F4A7C15ULL) & (size - 1); }

// The slot of the descriptor table of `size` where the search for `wd` starts.
inline u64 TableSlot(i32 wd, u64 size) { return SpreadSlot(static_cast<u32>(wd), size); }

// The slot where FindNode starts looking for `wd`: the one that holds its node
// unless another descriptor took it first.
inline TreeNode* const* FirstSlot(const TreeWatcher* tw, i32 wd) { return &tw->table[TableSlot(wd, tw->table.size())]; }
void Attach(TreeWatcher* tw, TreeNode* node, TreeNode* parent, std::span<const u8> name);
void Detach(TreeWatcher* tw, TreeNode* node);
TreeNode* NewNode(TreeWatcher* tw, TreeNode* parent, std::span<const u8> name, bool is_dir);
void Recycle(TreeWatcher* tw, TreeNode* node);
void DropSubtree(TreeWatcher* tw, TreeNode* top);
bool IsAncestorOrSelf(const TreeNode* node, const TreeNode* dir);
std::span<const u8> BuildPath(Arena* arena, const TreeNode* dir, std::span<const u8> name);
std::span<const u8> NodePath(TreeWatcher* tw, const TreeNode* node);
void Fail(TreeWatcher* tw, TreeBatch* b, int error, const TreeNode* dir, std::span<const u8> name);
void ReserveEvents(TreeWatcher* tw, TreeBatch* b, u64 more);
void Emit(TreeWatcher* tw, TreeBatch* b, WatchEventType type, std::span<const u8> from, std::span<const u8> to);
bool Wanted(const TreeWatcher* tw, u32 kernel_bits);
bool Reports(const TreeWatcher* tw, const TreeBatch* b, u32 kernel_bits);
void Enqueue(TreeWatcher* tw, TreeNode* dir, bool deep);
TreeNode* AddEntry(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir, bool moved_in);
void RemoveEntry(TreeWatcher* tw, TreeBatch* b, TreeNode* node, bool moved_out);
void MoveEntry(TreeWatcher* tw, TreeBatch* b, TreeNode* node, TreeNode* dir, std::span<const u8> name);
void ReportSubtreeCreated(TreeWatcher* tw, TreeBatch* b, const TreeNode* top);
void MarkUnwatched(TreeWatcher* tw, TreeBatch* b, TreeNode* node);
TreeNode* Dequeue(TreeWatcher* tw);
void AddPending(TreeWatcher* tw, TreeNode* dir, bool deep);
void RetryPending(TreeWatcher* tw);
void NotListed(TreeWatcher* tw, TreeBatch* b, TreeNode* node, bool deep, int error);
TreeNode* OtherDirAtPath(TreeWatcher* tw, TreeBatch* b, TreeNode* node, TreeNode* known, i32 wd, bool deep);
void CompareListing(TreeWatcher* tw, TreeBatch* b, TreeNode* node, std::span<const ListedEntry> entries, bool deep);
bool KeepsFiles(const TreeWatcher* tw);
void KeepFile(TreeWatcher* tw, TreeNode* node, const TreeFile& state);
void RemoveUnfound(TreeWatcher* tw, TreeBatch* b);

// The crawler (tree_crawler.cpp).
int WatchOpenDir(const TreeWatcher* tw, int fd, u32 mask);
// Starts a listing: its number is the new `tw->mark`, which marks the entries
// it finds (CompareListing).
void BeginListing(TreeWatcher* tw, TreeBatch* b);
void RunQueue(TreeWatcher* tw, TreeBatch* b);
TreeFile StatFile(TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name);

// The records (tree_records.cpp).
bool WatchRootParent(TreeWatcher* tw);
// The records of one read that can be applied now: when the queue holds more,
// those from the first record of a rename or exchange among the last
// MOVE_WINDOW are kept for the next read, which brings the rest of its records.
u64 RecordsToApply(std::span<const u8> records);
// True when the last whole record is a move out: a read that came between a
// rename's two records (or an entry moved out of the tree).
bool EndsInMoveOut(std::span<const u8> records);
// Applies the records that start before `end`; those after it are only looked
// at, as the later halves of renames and exchanges that start before it.
void ProcessRecords(TreeWatcher* tw, TreeBatch* b, std::span<u8> records, u64 end);
void AnnounceTree(TreeWatcher* tw, TreeBatch* b);
void RemoveKernelWatch(const TreeWatcher* tw, i32 wd);
// Ends the watch of a root that is not found at its path any more (it keeps no
// descriptor): one `SelfMoved` event, as for a root moved that cannot be followed.
void RootLost(TreeWatcher* tw, TreeBatch* b);

}  // namespace quor::detail
