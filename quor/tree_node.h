// quor/tree_node.h - detail::TreeNode, an entry of the tree watcher's model;
// TreeWatcher (quor/platform.h) holds pointers to them. Internal to the
// library: callers use the TreeWatcher functions only.
#pragma once

#include "quor/base.h"

namespace quor {

namespace detail {

// An entry of the watched tree as the caller knows it: the root (no parent,
// empty name), a directory, or any other entry ("file").
struct TreeNode {
    TreeNode* parent;
    TreeNode* first_child;
    TreeNode* next_sibling;
    TreeNode* prev_sibling;
    TreeNode* next_named;   // the next node in the same bucket of the name table
    TreeNode* next_queued;  // the next node in the scan queue or pending list
    u8* name;
    u32 name_length;
    u32 name_capacity;
    i32 wd;    // the watch; -1 for a file or a directory not watched (yet)
    u32 mark;  // the listing that last found this entry on disk
    u64 id;    // never reused, unlike the node's memory; 0 once freed
    bool is_dir;
    bool queued;      // in the scan queue or on the pending list
    bool deep;        // its listing goes on into directories already watched
    bool unwatched;   // refused a watch; tried again only when it appears anew
};

}  // namespace detail

}  // namespace quor
