// quor/internal/tree_model.h - what the tree watcher's parts share (not
// installed): its constants, its nodes, the state a TreeWatcher points to, the
// batch being built, and the functions one part calls in another.
// tree_model.cpp holds the model (nodes, their tables and paths, the batch,
// the scan queue and the pending list, and listings compared with the model),
// tree_crawler.cpp lists directories, tree_records.cpp applies inotify
// records, tree_kernel.cpp makes the system calls (quor/internal/tree_kernel.h)
// and tree_watcher.cpp holds the public functions. A record goes from the
// kernel to the record reader to the model; the model and the crawler reach
// the kernel through the seam only, and nothing calls back into the reader.
#pragma once

#include <limits.h>
#include <sys/inotify.h>

#include <cstring>
#include <span>
#include <string_view>

#include "quor/alloc.h"
#include "quor/internal/tree_kernel.h"
#include "quor/internal/watch_records.h"
#include "quor/tree_watcher.h"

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
inline constexpr std::string_view WATCH_LIMIT_FILE = "/proc/sys/fs/inotify/max_user_watches";

// A name in a directory: the directory's watch and the name's hash (a
// collision costs a listing, no more). All zero: none.
struct TreeMovedName {
    i32 wd;
    u64 name;
};

// What a read's last move record leaves, which the next read may go on with as
// the second half of an exchange (quor/tree_records.cpp): the name it is
// about, the name that half would move back to (the rename's old name; none
// when not known), and the record's cookie.
struct TreeLastMove {
    TreeMovedName name;
    TreeMovedName back;
    u32 cookie;
};

// An entry of the watched tree as the caller knows it: the root (no parent,
// empty name), a directory, or any other entry ("file").
struct TreeNode {
    TreeNode* parent;
    TreeNode* first_child;
    TreeNode* next_sibling;
    TreeNode* prev_sibling;
    TreeNode* next_named;  // the next node in the same bucket of the name table
    union {
        TreeNode* next_queued;  // a directory: the next node in the scan queue or pending list
        TreeFile* file;         // a file, with TreeOption::KeepFiles: its record, or null
    };
    u8* name;
    u32 name_length;
    u32 name_capacity;
    i32 wd;    // the watch; -1 for a file or a directory not watched (yet)
    u32 mark;  // the listing that last found this entry on disk
    u64 id;    // never reused, unlike the node's memory; 0 once freed
    bool is_dir;
    bool queued;      // in the scan queue or on the pending list
    bool pending;     // on the pending list
    bool deep;        // its listing goes on into directories already watched
    bool unwatched;   // refused a watch; tried again only when it appears anew
    bool excluded;    // left alone by the watcher's directory filter
};

// Everything a TreeWatcher holds but its descriptor and stop gate, behind its
// `state`. `arena` holds the latest batch's events and paths; `nodes` the
// model, its names and tables; `scan` one listing.
struct TreeState {
    const TreeKernel* kernel;
    Arena arena;
    Arena nodes;
    Arena scan;
    std::span<u8> buffer;
    i32 handle;
    WatchType type;
    TreeOption options;
    TreeDirFilter filter;  // no function: every directory is watched
    u32 mask;  // what each watch asks of the kernel
    TreeNode* root;
    TreeNode* free_nodes;
    TreeFile* free_files;          // file records given back, with TreeOption::KeepFiles
    std::span<TreeNode*> table;    // open addressing by watch descriptor
    u64 table_used;                // live entries and tombstones
    std::span<TreeNode*> names;    // buckets by (parent, name)
    u64 node_count;                // entries in the model, the root included
    u64 dir_count;                 // watched directories, the root included
    u64 next_id;
    u32 mark;         // the latest listing's number, which marks the entries it found
    u32 listed_mark;  // `mark` when the latest read's records were applied
    TreeNode* queue_head;  // directories to list, in order
    TreeNode* queue_tail;
    TreeNode* pending;  // directories not found at their path yet
    TreeLastMove last_moved;  // what the latest read's last move was about
    std::span<const u8> root_path;  // as given, a copy in `nodes`, for failure messages
    // Where directories are opened from: the root's descriptor (O_PATH) when
    // one is kept, else its absolute path with no symbolic link in it, and the
    // identity a directory found there must have to be listed.
    TreeRootPlace root_place;
    i32 parent_wd;  // the watch on the root's parent, or -1
    // The root's watch while the watch goes on, -1 once it has ended: the one
    // field StopTree reads from another thread, always atomically.
    i32 root_wd;
    bool blocking;
    bool ended;
};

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
TreeNode* FindNode(const TreeState* tw, i32 wd);
void SetWatch(TreeState* tw, TreeNode* node, i32 wd);
void DropWatch(TreeState* tw, TreeNode* node, bool remove);
TreeNode* Child(const TreeState* tw, const TreeNode* dir, std::span<const u8> name);

// The slot of a table of `size` (a power of two) where the search for `key`
// starts. Keys handed out in sequence (descriptors, inodes) are spread by an
// odd multiplier.
inline u64 SpreadSlot(u64 key, u64 size) { return (key * 0x9E3779B97F4A7C15ULL) & (size - 1); }

// The slot of the descriptor table of `size` where the search for `wd` starts.
inline u64 TableSlot(i32 wd, u64 size) { return SpreadSlot(static_cast<u32>(wd), size); }

// The slot where FindNode starts looking for `wd`: the one that holds its node
// unless another descriptor took it first.
inline TreeNode* const* FirstSlot(const TreeState* tw, i32 wd) { return &tw->table[TableSlot(wd, tw->table.size())]; }
void Attach(TreeState* tw, TreeNode* node, TreeNode* parent, std::span<const u8> name);
void Detach(TreeState* tw, TreeNode* node);
TreeNode* NewNode(TreeState* tw, TreeNode* parent, std::span<const u8> name, bool is_dir);
void Recycle(TreeState* tw, TreeNode* node);
void DropSubtree(TreeState* tw, TreeNode* top);
bool IsAncestorOrSelf(const TreeNode* node, const TreeNode* dir);
std::span<const u8> BuildPath(Arena* arena, const TreeNode* dir, std::span<const u8> name);
std::span<const u8> NodePath(TreeState* tw, const TreeNode* node);
void Fail(TreeState* tw, TreeBatch* b, int error, const TreeNode* dir, std::span<const u8> name);
void ReserveEvents(TreeState* tw, TreeBatch* b, u64 more);
void Emit(TreeState* tw, TreeBatch* b, WatchEventType type, std::span<const u8> from, std::span<const u8> to);
bool Wanted(const TreeState* tw, u32 kernel_bits);
bool Reports(const TreeState* tw, const TreeBatch* b, u32 kernel_bits);
void Enqueue(TreeState* tw, TreeNode* dir, bool deep);
TreeNode* AddEntry(TreeState* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir, bool moved_in);
void RemoveEntry(TreeState* tw, TreeBatch* b, TreeNode* node, bool moved_out);
void MoveEntry(TreeState* tw, TreeBatch* b, TreeNode* node, TreeNode* dir, std::span<const u8> name);
void ReportSubtreeCreated(TreeState* tw, TreeBatch* b, const TreeNode* top);
void MarkUnwatched(TreeState* tw, TreeBatch* b, TreeNode* node);
TreeNode* Dequeue(TreeState* tw);
void AddPending(TreeState* tw, TreeNode* dir, bool deep);
void RetryPending(TreeState* tw);
void NotListed(TreeState* tw, TreeBatch* b, TreeNode* node, bool deep, int error);
TreeNode* OtherDirAtPath(TreeState* tw, TreeBatch* b, TreeNode* node, TreeNode* known, i32 wd, bool deep);
void CompareListing(TreeState* tw, TreeBatch* b, TreeNode* node, std::span<const ListedEntry> entries, bool deep);
bool KeepsFiles(const TreeState* tw);
void KeepFile(TreeState* tw, TreeNode* node, const TreeFile& state);
void RemoveUnfound(TreeState* tw, TreeBatch* b);

// Removes the kernel's watch `wd`.
void RemoveKernelWatch(const TreeState* tw, i32 wd);
// The names from the root to `dir`, in `arena`: what the kernel opens it by.
std::span<const std::span<const u8>> NameChain(Arena* arena, const TreeNode* dir);
// Ends the watch with one event of `type` (SelfDeleted, or SelfMoved).
void EndTree(TreeState* tw, TreeBatch* b, WatchEventType type);

// The crawler (tree_crawler.cpp).
// Starts a listing: its number is the new `tw->mark`, which marks the entries
// it finds (CompareListing).
void BeginListing(TreeState* tw, TreeBatch* b);
void RunQueue(TreeState* tw, TreeBatch* b);

// The records (tree_records.cpp).
bool WatchRootParent(TreeState* tw);
// The records of one read that can be applied now: when the queue holds more,
// those from the first record of a rename or exchange among the last
// MOVE_WINDOW are kept for the next read, which brings the rest of its records.
u64 RecordsToApply(std::span<const u8> records);
// True when the last whole record is a move out: a read that came between a
// rename's two records (or an entry moved out of the tree).
bool EndsInMoveOut(std::span<const u8> records);
// Applies the records that start before `end`; those after it are only looked
// at, as the later halves of renames and exchanges that start before it.
void ProcessRecords(TreeState* tw, TreeBatch* b, std::span<u8> records, u64 end);
void AnnounceTree(TreeState* tw, TreeBatch* b);

// The public functions' core (tree_watcher.cpp), over any kernel: the fuzz
// target runs the whole watcher over a kernel of its own.
TreeWatcher WatchTreeOver(const TreeKernel* kernel, std::string_view root, WatchType type, bool blocking,
                          TreeOption options, TreeDirFilter filter);

}  // namespace quor::detail
