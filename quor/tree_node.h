// quor/tree_node.h - detail::TreeNode, an entry of the tree watcher's model;
// TreeWatcher (quor/platform.h) holds pointers to them. Internal to the
// library: callers use the TreeWatcher functions only.
#pragma once

#include "quor/base.h"

namespace quor {

namespace detail {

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
};

}  // namespace detail

}  // namespace quor
