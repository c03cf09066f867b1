// quor/tree_records.cpp - the tree watcher's inotify side: the records of one
// read applied to the model in order (creations, deletions, renames and
// exchanges paired across records, the root's own records, overflows).
#include <sys/inotify.h>

#include <cstddef>
#include <cstring>

#include "quor/internal/tree_model.h"
#include "quor/xxhash.h"

namespace quor::detail {

// A directory the kernel says moved whose watch the model no longer has.
TreeNode g_unknown_dir = {};

// ---- Records

// What tells a change of the file `name` in `dir` at the path the model gives
// it. Called for records, never during a listing: the scan arena is free to
// rewind.
static TreeFile StatFile(TreeState* tw, const TreeNode* dir, std::span<const u8> name) {
    const TreeKernel* const kernel = tw->kernel;
    Reset(&tw->scan);
    const int fd = kernel->open_dir(kernel->context, &tw->root_place, NameChain(&tw->scan, dir), DirOpen::Look,
                                    &tw->scan);
    if (fd < 0) return {};
    const TreeFile state = kernel->stat_entry(kernel->context, fd, name);
    kernel->close(kernel->context, fd);
    return state;
}

// With TreeOption::KeepFiles, gives the file `node` (null or a directory: none)
// its record as the disk has it now: any later change queues a record or ends
// in an overflow, whose rescan compares with it.
static void RefreshFile(TreeState* tw, TreeNode* node) {
    if (node == nullptr || node->is_dir || !KeepsFiles(tw)) return;
    KeepFile(tw, node, StatFile(tw, node->parent, NodeName(node)));
}

// A record already handled with an earlier one.
static void ClearRecord(std::span<u8> records, u64 at) {
    const u32 no_mask = 0;
    std::memcpy(records.data() + at + offsetof(inotify_event, mask), &no_mask, sizeof no_mask);
}

// True when a whole record starts at `at`.
static bool WholeRecordAt(std::span<const u8> records, u64 at) {
    return records.size() - at >= RECORD_HEADER && RecordAt(records, at).len <= records.size() - at - RECORD_HEADER;
}

// Offset of the first record among the next ones after `from` whose mask has
// a bit of `bits`, or 0; the search ends at a record with a bit of `stop`.
static u64 FindRecord(std::span<const u8> records, u64 from, u32 bits, u32 stop) {
    for (u64 at = from, n = 0; n < MOVE_WINDOW && WholeRecordAt(records, at); ++n) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.mask & bits) return at;
        if (rec.mask & stop) return 0;
        at += RECORD_HEADER + rec.len;
    }
    return 0;
}

static u64 RecordEnd(std::span<const u8> records, u64 at) { return at + RECORD_HEADER + RecordAt(records, at).len; }

// Offset of the IN_MOVED_TO record with `cookie` among the next records, or 0.
static u64 FindMoveTo(std::span<const u8> records, u64 from, u32 cookie) {
    for (u64 at = from; (at = FindRecord(records, at, IN_MOVED_TO, 0)) != 0; at = RecordEnd(records, at)) {
        if (RecordAt(records, at).cookie == cookie) return at;
    }
    return 0;
}

// The directory a rename moved, from the IN_MOVE_SELF record that follows the
// rename's records from `from` (before another rename's): its node,
// &g_unknown_dir when the model no longer has its watch, or null when there is
// no such record (a file, or a directory not watched).
static TreeNode* MovedDir(const TreeState* tw, std::span<const u8> records, u64 from) {
    const u64 at = FindRecord(records, from, IN_MOVE_SELF, IN_MOVED_FROM | IN_MOVED_TO);
    if (at == 0) return nullptr;
    TreeNode* const node = FindNode(tw, RecordAt(records, at).wd);
    return node != nullptr ? node : &g_unknown_dir;
}

static bool KnownDir(const TreeNode* moved) { return moved != nullptr && moved != &g_unknown_dir; }

// `name` in `dir` arrived from outside the tree (or from a place the model
// does not know), replacing what the model has there; `moved` is what
// MovedDir gives for it.
static void MovedIn(TreeState* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir,
                    const TreeNode* moved) {
    TreeNode* const there = Child(tw, dir, name);
    if (there != nullptr && there == moved) return;  // a listing that ran ahead found it there
    if (there != nullptr && there->is_dir && is_dir && there->mark > tw->listed_mark) {
        // A listing since the last read found a directory there, which may be
        // the one the record moved in (it can tell only when it was watched
        // then): it stays, and is listed whole, which checks it.
        Enqueue(tw, dir, false);
        Enqueue(tw, there, true);
        return;
    }
    if (there != nullptr && !there->is_dir && !is_dir) {
        if (Reports(tw, b, IN_MOVED_TO)) {
            Emit(tw, b, WatchEventType::FileMoved, {}, BuildPath(&tw->arena, dir, name));
        }
        RefreshFile(tw, there);
        return;
    }
    const std::span<const u8> new_name = CopyToArena(&tw->arena, name);
    if (there != nullptr) DropSubtree(tw, there);
    RefreshFile(tw, AddEntry(tw, b, dir, new_name, is_dir, true));
}

// `name` left `dir` for a place outside the tree, or for a directory not
// watched yet; `moved` is what MovedDir gives. When what the model has there
// is not what left (another kind of entry, or another directory: a listing has
// seen the name after this record), it stays, and a listing settles it.
static void MovedOut(TreeState* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir,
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
static void Renamed(TreeState* tw, TreeBatch* b, TreeNode* from_dir, std::span<const u8> from_name,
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
        // Not the entry that moved but one of the other kind that took its
        // name: the other half of an exchange, read first (the read came
        // between the exchange's two renames, or the kernel merged away its
        // move out) or found by a listing. It stays, what moved comes in at
        // the new name, and the listing settles the old one.
        Enqueue(tw, from_dir, false);
        there = nullptr;
    }
    if (there == nullptr) {
        MovedIn(tw, b, to_dir, to_name, is_dir, nullptr);
        return;
    }
    const TreeNode* const replaced = Child(tw, to_dir, to_name);
    if (replaced != nullptr && replaced != there && IsAncestorOrSelf(replaced, there)) {
        // The model has a directory holding the entry at the new name, where
        // the disk cannot have it: the model is behind the records (a listing
        // left an earlier rename of that directory to later records).
        RemoveEntry(tw, b, there, true);
        Enqueue(tw, from_dir, false);
        Enqueue(tw, to_dir, false);
        return;
    }
    if (replaced != nullptr && replaced->mark > tw->listed_mark && there->mark > tw->listed_mark) {
        // A listing since the last read found both names: the rename may be
        // an exchange's second half whose first the kernel did not queue (the
        // directory was not watched yet), made before that listing. The
        // listings settle both names, and check that a directory moved is the
        // one at its new name.
        Enqueue(tw, from_dir, false);
        Enqueue(tw, to_dir, false);
        if (there->is_dir) Enqueue(tw, there, true);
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
static bool ModelHolds(const TreeState* tw, const ExchangeSide& side, const TreeNode* entry) {
    return entry != nullptr && entry->is_dir == side.is_dir && (side.moved == nullptr || side.moved == entry) &&
           Child(tw, side.dir, side.name) == entry;
}

// The entries of sides `x` and `y` changed places in one call
// (RENAME_EXCHANGE): the second is reported moved out, the first moved to its
// place, and the second moved in at the first's place with what it holds.
static void Exchanged(TreeState* tw, TreeBatch* b, const ExchangeSide& x, const ExchangeSide& y) {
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
    // A listing below either that ran between the exchange and its records
    // (new directories are listed by their path) listed the other one: when
    // one has run since the last read, the directories are listed whole where
    // they are now.
    if (tw->mark == tw->listed_mark) return;
    for (TreeNode* const dir : {a, other}) {
        if (dir->is_dir) Enqueue(tw, dir, true);
    }
}

// True when the IN_MOVED_FROM record at `at` has no partner among the next
// records, or one in a directory the model no longer has (moved out of the
// tree with records of it still queued): the entry left the tree.
static bool LeavesTheTree(const TreeState* tw, std::span<const u8> records, u64 at) {
    const u64 to_at = FindMoveTo(records, RecordEnd(records, at), RecordAt(records, at).cookie);
    return to_at == 0 || FindNode(tw, RecordAt(records, to_at).wd) == nullptr;
}

static u64 NameHash(std::span<const u8> name) { return XXHash64Pure(name.data(), name.size(), 0); }

static TreeMovedName MovedName(std::span<const u8> records, u64 at) {
    return {RecordAt(records, at).wd, NameHash(RecordName(records, at, RecordAt(records, at).len))};
}

static bool SameName(const TreeMovedName& a, const TreeMovedName& b) { return a.wd == b.wd && a.name == b.name; }

// True when the rename whose move out is at `from_at`, about the name the
// latest read's last move left (`last`), is the next step of a chain of
// renames rather than the second half of an exchange: its move in is among
// the next records, in a directory the model has, with a name other than the
// one the exchange would move back to (in any directory: that one's watch may
// have changed since). False when that name is not known.
static bool GoesOnAChain(const TreeState* tw, const TreeLastMove& last, std::span<const u8> records, u64 from_at) {
    const u64 to_at = FindMoveTo(records, RecordEnd(records, from_at), RecordAt(records, from_at).cookie);
    return to_at != 0 && last.back.wd != 0 && FindNode(tw, RecordAt(records, to_at).wd) != nullptr &&
           MovedName(records, to_at).name != last.back.name;
}

// True when the record at `previous`, the one queued just before the move out
// at `at`, is a move in of the same name (its mask cleared once handled): the
// kernel merges a record with an equal one queued just before it, whatever
// the cookie, so the move in of an exchange with an entry outside the tree
// may have been merged into it, and no record tells what came in.
static bool FollowsMoveInOfName(std::span<const u8> records, u64 previous, u64 at) {
    if (previous >= records.size()) return false;
    const inotify_event prev = RecordAt(records, previous);
    const inotify_event out = RecordAt(records, at);
    return prev.wd == out.wd && prev.cookie != 0 && ((prev.mask & IN_MOVED_TO) || prev.mask == 0) &&
           SameBytes(RecordName(records, previous, prev.len), RecordName(records, at, out.len));
}

// True when a record from `from` up to `to` is about `name` in the directory
// watched as `wd`. Between a rename's move in and a move out of its new name,
// such a record shows that they are two operations: the kernel merges a
// record only into the one queued just before it, so no exchange's move in
// was merged into the rename's, and an exchange's own records have none
// between them (but for another thread's change of that entry in the
// microseconds between the exchange's two renames).
static bool NamedBetween(std::span<const u8> records, u64 from, u64 to, i32 wd, std::span<const u8> name) {
    for (u64 at = from; at < to; at = RecordEnd(records, at)) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.wd == wd && rec.len > 0 && SameBytes(RecordName(records, at, rec.len), name)) return true;
    }
    return false;
}

// Handles the IN_MOVED_FROM record at `at` (already read past, `next` is the
// record after it, `previous` the one before) of `name` in `dir`.
static void MoveFromRecord(TreeState* tw, TreeBatch* b, std::span<u8> records, u64 previous, u64 at, u64 next,
                           TreeNode* dir, std::span<const u8> name) {
    const inotify_event from = RecordAt(records, at);
    const bool is_dir = from.mask & IN_ISDIR;
    const u64 to_at = FindMoveTo(records, next, from.cookie);
    TreeNode* const to_dir = to_at != 0 ? FindNode(tw, RecordAt(records, to_at).wd) : nullptr;
    if (to_dir == nullptr) {
        // The listing tells what a merged move in brought.
        if (FollowsMoveInOfName(records, previous, at)) Enqueue(tw, dir, false);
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
                // Only a directory is queued: the model may still have a file
                // at the name when it is behind the records.
                TreeNode* const kept = Child(tw, dir, name);
                if (is_dir && kept != nullptr && kept->is_dir) Enqueue(tw, kept, true);
            }
        } else if (back.wd == to_dir->wd && SameBytes(RecordName(records, back_at, back.len), to_name) &&
                   LeavesTheTree(tw, records, back_at) && !NamedBetween(records, to_end, back_at, back.wd, to_name)) {
            // The new name left the tree at once; or it was exchanged with an
            // entry outside (whose move in the kernel merged into this
            // rename's), or with this rename's old name and a read comes
            // before the rest. The listing tells what is there.
            Enqueue(tw, to_dir, false);
        }
    }
    Renamed(tw, b, dir, name, to_dir, to_name, is_dir, moved);
}

// Handles the IN_MOVED_TO record at `at` with no partner before it.
static void MoveToRecord(TreeState* tw, TreeBatch* b, std::span<u8> records, u64 next, TreeNode* dir,
                         std::span<const u8> name, bool is_dir, u32 cookie) {
    // An exchange gives the move in before the move out of the same name: with
    // an entry outside the tree, or with one whose move out the kernel did not
    // queue (its directory was not watched yet) or an earlier read took. So
    // does a rename split by the latest read (the move out it ended with has
    // this move in's cookie) renamed on at once, which needs no listing.
    const u64 out_at = FindRecord(records, next, IN_MOVED_FROM, IN_MOVED_TO);
    const inotify_event out = out_at != 0 ? RecordAt(records, out_at) : inotify_event{};
    const bool out_of_name = out_at != 0 && out.wd == dir->wd && SameBytes(RecordName(records, out_at, out.len), name);
    const bool split_chain =
        out_of_name && cookie == tw->last_moved.cookie && GoesOnAChain(tw, tw->last_moved, records, out_at);
    if (out_of_name && !split_chain) {
        TreeNode* const there = Child(tw, dir, name);
        TreeNode* const moved =
            LeavesTheTree(tw, records, out_at) ? MovedDir(tw, records, RecordEnd(records, out_at)) : nullptr;
        if (there != nullptr && moved == there) {
            // The watched directory there left the tree as the new entry came.
            ClearRecord(records, out_at);
            MovedOut(tw, b, dir, name, true, moved);
        } else {
            // A move in and a move out (or a rename) of the same name, or an
            // exchange: the listing tells, and checks that a directory the
            // model has there is the one there.
            Enqueue(tw, dir, false);
            if (there != nullptr && there->is_dir) Enqueue(tw, there, true);
        }
    }
    MovedIn(tw, b, dir, name, is_dir, is_dir ? MovedDir(tw, records, next) : nullptr);
}

// True when the root, held open, has been deleted.
static bool RootDeleted(const TreeState* tw) {
    return tw->root_place.fd >= 0 && tw->kernel->deleted(tw->kernel->context, tw->root_place.fd);
}

// Watches the directory the root is in now; false when it cannot be watched.
bool WatchRootParent(TreeState* tw) {
    const TreeKernel* const kernel = tw->kernel;
    const i32 wd = kernel->watch_parent(kernel->context, tw->handle, tw->root_place.fd, PARENT_MASK);
    if (wd < 0) return false;
    if (tw->parent_wd >= 0 && tw->parent_wd != wd && FindNode(tw, tw->parent_wd) == nullptr) {
        RemoveKernelWatch(tw, tw->parent_wd);
    }
    tw->parent_wd = wd;
    return true;
}

static void RootMoved(TreeState* tw, TreeBatch* b) {
    if (tw->root_place.fd < 0 || !WatchRootParent(tw)) {
        EndTree(tw, b, WatchEventType::SelfMoved);  // the root cannot be followed
        return;
    }
    if (Wanted(tw, IN_MOVE_SELF)) Emit(tw, b, WatchEventType::SelfMoved, {}, {});
    if (RootDeleted(tw)) EndTree(tw, b, WatchEventType::SelfDeleted);
}

static void Overflowed(TreeState* tw, TreeBatch* b) {
    Emit(tw, b, WatchEventType::Overflow, {}, {});
    // The rescan's listings are those after this one; the model's files are
    // indexed by inode anew when a listing first needs it.
    b->rescan_mark = tw->mark + 1;
    b->inodes = {};
    RetryPending(tw);
    Enqueue(tw, tw->root, true);
}

// A record of the directory `node` itself (no name).
static void DirRecord(TreeState* tw, TreeBatch* b, TreeNode* node, u32 mask) {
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
        // Deleted: its name's record follows from the parent. Or replaced by
        // a directory renamed over it whose records the model could not
        // apply (a listing had seen the rename first): its own listing
        // watches the directory now at its path. Once the deletion's record
        // has dropped the node, that listing is skipped.
        DropWatch(tw, node, false);
        Enqueue(tw, node, false);
    }
}

// A created entry's record: the entry joins the model, replacing one of the
// other kind there; one of the same kind there was found by a listing.
static void CreatedRecord(TreeState* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir) {
    TreeNode* const there = Child(tw, dir, name);
    if (there != nullptr && there->is_dir == is_dir) return;  // a listing has it
    if (there != nullptr) RemoveEntry(tw, b, there, false);
    RefreshFile(tw, AddEntry(tw, b, dir, name, is_dir, false));
}

// A deleted entry's record: the entry leaves the model, unless the model has
// another kind of entry there, which a listing settles.
static void DeletedRecord(TreeState* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir) {
    TreeNode* const there = Child(tw, dir, name);
    if (there != nullptr && there->is_dir != is_dir) {
        Enqueue(tw, dir, false);  // not what was deleted: a listing settles it
    } else if (there != nullptr) {
        RemoveEntry(tw, b, there, false);
    }
}

// The record at `at`, which names an entry of `dir`, applied to the model;
// `previous` and `next` are the offsets of the records before and after it.
static void EntryRecord(TreeState* tw, TreeBatch* b, std::span<u8> records, u64 previous, u64 at, u64 next,
                        TreeNode* dir) {
    const inotify_event rec = RecordAt(records, at);
    const std::span<const u8> name = RecordName(records, at, rec.len);
    const bool is_dir = rec.mask & IN_ISDIR;
    if (rec.mask & IN_MOVED_FROM) {
        MoveFromRecord(tw, b, records, previous, at, next, dir, name);
    } else if (rec.mask & IN_MOVED_TO) {
        MoveToRecord(tw, b, records, next, dir, name, is_dir, rec.cookie);
    } else if (rec.mask & IN_CREATE) {
        CreatedRecord(tw, b, dir, name, is_dir);
    } else if (rec.mask & IN_DELETE) {
        DeletedRecord(tw, b, dir, name, is_dir);
    } else if (const WatchEventType kind = EventKind(rec.mask); kind != WatchEventType::None) {
        // An entry of another kind at the name replaced the one the record is
        // about (a listing saw it first): the record is stale.
        TreeNode* const there = Child(tw, dir, name);
        if (there == nullptr || there->is_dir != is_dir) return;
        if (Wanted(tw, rec.mask)) Emit(tw, b, SubjectOf(is_dir) | kind, NodePath(tw, there), {});
        if (rec.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) RefreshFile(tw, there);
    }
}

// In a tree that has gone cold in the caches, each record meets a chain of
// misses: its descriptor's slot, the directory's node, the directory's name
// (for the paths). Records are handled in runs, and before a run is handled
// each step of the chain is prefetched in a pass over the whole run, so that
// the misses of the run's records overlap instead of following one another.
// Returns the end of the run.
static u64 PrefetchRun(const TreeState* tw, std::span<const u8> records, u64 at) {
    constexpr u64 RUN = 32;
    TreeNode* const* slots[RUN];
    u64 count = 0;
    for (; count < RUN && records.size() - at >= RECORD_HEADER; ++count) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > records.size() - at - RECORD_HEADER) break;  // cut short: handled as such later
        slots[count] = FirstSlot(tw, rec.wd);
        __builtin_prefetch(slots[count]);
        at += RECORD_HEADER + rec.len;
    }
    for (u64 i = 0; i < count; ++i) __builtin_prefetch(*slots[i]);
    for (u64 i = 0; i < count; ++i) {
        if (*slots[i] != nullptr) __builtin_prefetch((*slots[i])->name);
    }
    return at;
}

// True for the records of a rename or an exchange.
static bool IsMoveRecord(u32 mask) { return (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) != 0; }

// ---- An exchange split by a read

// The kernel queues an exchange as two renames, and a read made while another
// thread is making one can come between them. The next read's rename then
// looks like one of its own, and applied so it takes away the entry the first
// moved to its name (or, when the first's move in was in a directory not
// watched yet, one it moved away). Each read keeps the name its last move
// record is about; a read whose first rename is about that name lists the
// directories of both its names, and whole the directories at them, unless
// the rename moves that name on to a third (a chain of renames: an
// exchange's second half moves back to the first's old name). (A read
// between a rename's own two records leaves the next one a move in followed
// by a move out of the same name, which MoveToRecord lists.)

// What a read's last move record at `at` leaves (a record handled with an
// earlier one has its mask cleared): a move in's name, or a move out's when no
// later record with its cookie, in a directory the model has, is its move in.
// An exchange's second half moves back to a move out's name, or to the old
// name of the move in's rename: the move out at `from_at` when it has the
// move in's cookie (records.size() when the read has no move out).
static TreeLastMove LastMove(const TreeState* tw, std::span<const u8> records, u64 at, u64 from_at) {
    const inotify_event last = RecordAt(records, at);
    const TreeMovedName unknown = {};
    if (last.mask & IN_MOVED_TO) return {MovedName(records, at), unknown, last.cookie};  // from outside the tree
    if (last.mask & IN_MOVED_FROM) {
        for (u64 to = RecordEnd(records, at), n = 0; n < MOVE_WINDOW && WholeRecordAt(records, to); ++n) {
            const inotify_event rec = RecordAt(records, to);
            if (rec.cookie == last.cookie) {
                if (FindNode(tw, rec.wd) == nullptr) break;
                return {MovedName(records, to), MovedName(records, at), last.cookie};
            }
            to += RECORD_HEADER + rec.len;
        }
        return {MovedName(records, at), MovedName(records, at), last.cookie};
    }
    // A move in handled with its move out.
    const bool has_from = from_at < records.size() && from_at != at && RecordAt(records, from_at).cookie == last.cookie;
    return {MovedName(records, at), has_from ? MovedName(records, from_at) : unknown, last.cookie};
}

// The offsets of the records of a read's first rename: its move out and its
// move in, records.size() for one the read does not have.
struct FirstMove {
    u64 from_at;
    u64 to_at;
};

// The first rename among the first records (or its move in or out alone) when
// one of its records is about `last`'s name and it does not go on a chain of
// renames; none when not.
static FirstMove GoesOnWith(const TreeState* tw, const TreeLastMove& last, std::span<const u8> records) {
    const FirstMove none = {records.size(), records.size()};
    if (last.name.wd == 0) return none;
    u64 at = 0;
    for (u64 n = 0; n < MOVE_WINDOW && WholeRecordAt(records, at); ++n, at = RecordEnd(records, at)) {
        const inotify_event rec = RecordAt(records, at);
        if ((rec.mask & (IN_MOVED_FROM | IN_MOVED_TO)) == 0) continue;
        FirstMove first = none;
        if (rec.mask & IN_MOVED_TO) {
            first.to_at = at;
        } else {
            first.from_at = at;
            const u64 to_at = FindMoveTo(records, RecordEnd(records, at), rec.cookie);
            if (to_at != 0) first.to_at = to_at;
        }
        if (first.from_at < records.size() && GoesOnAChain(tw, last, records, first.from_at)) return none;
        for (const u64 side : {first.from_at, first.to_at}) {
            if (side < records.size() && SameName(MovedName(records, side), last.name)) return first;
        }
        return none;
    }
    return none;
}

// Queues, to be listed once the read's records are applied, the directory of
// the move record at `at` (when there is one), and whole the directory the
// model has at its name now: that listing checks that it is the directory at
// the path the records leave it.
static void ListMovedName(TreeState* tw, std::span<const u8> records, u64 at) {
    if (at >= records.size()) return;
    const inotify_event rec = RecordAt(records, at);
    TreeNode* const dir = FindNode(tw, rec.wd);
    if (dir == nullptr) return;
    Enqueue(tw, dir, false);
    TreeNode* const there = Child(tw, dir, RecordName(records, at, rec.len));
    if (there != nullptr && there->is_dir) Enqueue(tw, there, true);
}

u64 RecordsToApply(std::span<const u8> records) {
    // Offsets of the last MOVE_WINDOW records, a ring.
    u64 offsets[MOVE_WINDOW];
    u64 count = 0;
    for (u64 at = 0; records.size() - at >= RECORD_HEADER; ++count) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > records.size() - at - RECORD_HEADER) break;
        offsets[count % MOVE_WINDOW] = at;
        at += RECORD_HEADER + rec.len;
    }
    for (u64 i = count > MOVE_WINDOW ? count - MOVE_WINDOW : 0; i < count; ++i) {
        const u64 at = offsets[i % MOVE_WINDOW];
        if (!IsMoveRecord(RecordAt(records, at).mask)) continue;
        // Never more than half the buffer, so that every read makes progress.
        return at >= records.size() / 2 ? at : records.size();
    }
    return records.size();
}

bool EndsInMoveOut(std::span<const u8> records) {
    u64 last = records.size();
    for (u64 at = 0; WholeRecordAt(records, at); at = RecordEnd(records, at)) last = at;
    return last < records.size() && (RecordAt(records, last).mask & IN_MOVED_FROM);
}

void ProcessRecords(TreeState* tw, TreeBatch* b, std::span<u8> records, u64 end) {
    const u64 size = records.size();
    // Records give at most one event each but for exchanges and listings,
    // which make room for themselves.
    ReserveEvents(tw, b, end / RECORD_HEADER);
    const FirstMove split = GoesOnWith(tw, tw->last_moved, records.first(end));
    ListMovedName(tw, records.first(end), split.from_at);
    ListMovedName(tw, records.first(end), split.to_at);
    u64 last_move = size;
    u64 last_from = size;
    u64 prefetched = 0;
    u64 at = size;
    for (u64 offset = 0, previous = size; offset < end && size - offset >= RECORD_HEADER && !tw->ended && b->error == 0;
         previous = at) {
        if (offset >= prefetched) prefetched = PrefetchRun(tw, records, offset);
        at = offset;
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > size - offset - RECORD_HEADER) break;
        offset += RECORD_HEADER + rec.len;
        // Only a rename's records have a cookie; handled ones too.
        if (rec.cookie != 0 && rec.len > 0) last_move = at;
        if (rec.mask & IN_MOVED_FROM) last_from = at;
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
        EntryRecord(tw, b, records, previous, at, offset, node);
    }
    // A last move in to a directory the model no longer has is known by its
    // move out.
    if (last_move < size && last_from < size && FindNode(tw, RecordAt(records, last_move).wd) == nullptr &&
        RecordAt(records, last_from).cookie == RecordAt(records, last_move).cookie) {
        last_move = last_from;
    }
    tw->last_moved = last_move < size ? LastMove(tw, records.first(end), last_move, last_from) : TreeLastMove{};
    tw->listed_mark = tw->mark;
}

// Reports what WatchTree found, parents first: the directories it could not
// watch, and with TreeOption::Existing every entry as existing. The records
// queued meanwhile follow, and apply to the model as it stands here.
void AnnounceTree(TreeState* tw, TreeBatch* b) {
    const bool existing = (tw->options & TreeOption::Existing) == TreeOption::Existing;
    if (existing) ReserveEvents(tw, b, tw->node_count);
    for (const TreeNode* node = tw->root->first_child; node != nullptr; node = NextBelow(node, tw->root)) {
        if (existing) Emit(tw, b, SubjectOf(node->is_dir) | WatchEventType::Existing, NodePath(tw, node), {});
        if (node->unwatched) Emit(tw, b, WatchEventType::DirUnwatched, NodePath(tw, node), {});
    }
}

}  // namespace quor::detail
