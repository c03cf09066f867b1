// quor/internal/tree_probe.h - what the tests and benchmarks read of a tree
// watcher's state: its counts, its memory, the root's descriptor, the parent's
// watch, and the buffer its reads fill, which tests shorten to end a read at a
// chosen record.
#pragma once

#include "quor/internal/tree_model.h"

namespace quor::detail {

// Watched directories, the root included; 0 once closed.
inline u64 TreeDirCount(const TreeWatcher& tw) { return tw.state != nullptr ? tw.state->dir_count : 0; }

// Entries in the model, the root included; 0 once closed.
inline u64 TreeNodeCount(const TreeWatcher& tw) { return tw.state != nullptr ? tw.state->node_count : 0; }

// Bytes the model takes from its arena (nodes, names, tables, file records).
inline u64 TreeModelBytes(const TreeWatcher& tw) {
    u64 bytes = 0;
    if (tw.state == nullptr) return 0;
    for (const ArenaPool* pool = tw.state->nodes.first; pool != nullptr; pool = pool->next) bytes += pool->pos;
    return bytes;
}

// The root's O_PATH descriptor, or -1 when none is kept.
inline int TreeRootFd(const TreeWatcher& tw) { return tw.state != nullptr ? tw.state->root_place.fd : -1; }

// The watch on the root's parent, or -1.
inline i32 TreeParentWatch(const TreeWatcher& tw) { return tw.state != nullptr ? tw.state->parent_wd : -1; }

// True while directories wait to be found at their path (records not read yet
// will bring the model to them).
inline bool TreeHasPending(const TreeWatcher& tw) { return tw.state != nullptr && tw.state->pending != nullptr; }

// The buffer each read fills: a test may shorten it, within its block, and
// gives it back whole before closing.
inline std::span<u8>& TreeReceiveBuffer(TreeWatcher* tw) { return tw->state->buffer; }

}  // namespace quor::detail
