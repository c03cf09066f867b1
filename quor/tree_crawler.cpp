// quor/tree_crawler.cpp - the tree watcher's crawler: for every directory
// queued, opens it by its path in the model through the kernel seam, watches
// it, reads its entries whole and hands them to the model.
#include "quor/internal/tree_model.h"

namespace quor::detail {

// The directory at the path the model gives `dir`, opened as `how` says; -1
// with errno set.
static int OpenModelDir(TreeState* tw, const TreeNode* dir, DirOpen how) {
    return tw->kernel->open_dir(tw->kernel->context, &tw->root_place, NameChain(&tw->scan, dir), how, &tw->scan);
}

static i32 WatchOpenDir(const TreeState* tw, int fd) {
    return tw->kernel->watch_dir(tw->kernel->context, tw->handle, fd, tw->mask);
}

static void CloseDir(const TreeState* tw, int fd) { tw->kernel->close(tw->kernel->context, fd); }

// True when the directory watched as `wd` is still at the path the model gives
// `known`: met at another path as well, it is reachable at two (a bind mount).
static bool StillAtItsPath(TreeState* tw, const TreeNode* known, i32 wd) {
    const int fd = OpenModelDir(tw, known, DirOpen::Look);
    if (fd < 0) return false;
    const i32 there = WatchOpenDir(tw, fd);
    CloseDir(tw, fd);
    if (there >= 0 && there != wd && FindNode(tw, there) == nullptr) RemoveKernelWatch(tw, there);
    return there == wd;
}

void BeginListing(TreeState* tw, TreeBatch* b) {
    Reset(&tw->scan);
    b->scanned = true;
    ++tw->mark;
}

// Watches the directory at the path of `node` (checking that it is the one the
// model has there), reads its entries, closes it, and compares them with the
// model's. A directory the model has at another path, and still there, is
// listed at that path only: at this one it is a directory with nothing below
// it, as one that refuses a watch.
static void ListDir(TreeState* tw, TreeBatch* b, TreeNode* node, bool deep) {
    BeginListing(tw, b);
    const int fd = OpenModelDir(tw, node, DirOpen::List);
    if (fd < 0) {
        NotListed(tw, b, node, deep, errno);
        return;
    }
    const i32 wd = WatchOpenDir(tw, fd);
    if (wd < 0) {
        const int error = errno;
        CloseDir(tw, fd);
        NotListed(tw, b, node, deep, error);
        return;
    }
    if (TreeNode* known = FindNode(tw, wd); known != node) {
        if (known != nullptr && !IsAncestorOrSelf(known, node) && StillAtItsPath(tw, known, wd)) {
            CloseDir(tw, fd);
            MarkUnwatched(tw, b, node);
            return;
        }
        node = OtherDirAtPath(tw, b, node, known, wd, deep);
        if (node == nullptr) {
            CloseDir(tw, fd);
            return;
        }
    }
    std::span<ListedEntry> entries;
    const int error = tw->kernel->read_entries(tw->kernel->context, fd, &tw->scan, KeepsFiles(tw), &entries);
    CloseDir(tw, fd);
    if (error != 0) {
        Fail(tw, b, error, node, {});
        return;
    }
    CompareListing(tw, b, node, entries, deep);
}

// True when the watcher's filter leaves alone the directory `node`, met for
// the first time (it never had a watch).
static bool Excluded(TreeState* tw, const TreeNode* node) {
    return tw->filter.excludes != nullptr && node->wd < 0 && node != tw->root &&
           tw->filter.excludes(tw->filter.context, NodePath(tw, node));
}

void RunQueue(TreeState* tw, TreeBatch* b) {
    while (b->error == 0 && !tw->ended) {
        TreeNode* node = Dequeue(tw);
        if (node == nullptr) {
            RemoveUnfound(tw, b);  // the rescan's listings are over
            return;
        }
        const bool deep = node->deep;
        node->deep = false;
        if (node->id == 0) {
            Recycle(tw, node);
        } else if (node->unwatched || node->excluded) {
            continue;
        } else if (Excluded(tw, node)) {
            node->excluded = true;
        } else {
            ListDir(tw, b, node, deep);
        }
    }
}

}  // namespace quor::detail
