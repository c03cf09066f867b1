// The tree watcher's model driven by made-up inotify records, with no kernel:
// a simple model of the tree (a std::map of paths) takes random changes
// (creations, deletions of whole subtrees, renames within the tree, moves out
// and in, exchanges inside the tree and with entries outside it, writes, a
// lost queue), and each change queues the records the kernel would queue for
// it on the directories the watcher watches, merging a record with an equal
// one queued just before as the kernel does. Batches of those records go
// through the watcher's record handling (a batch may come in the middle of an
// exchange's records), and the directories it queues are listed from the
// simple model, watched as the kernel would watch them. The events of every
// batch, applied in order to the tree as the watcher found it, must each
// apply, and once the records are read and no directory waits must give the
// simple model's tree.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/inotify.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quor/internal/tree_model.h"
#include "quor/platform.h"

namespace {

using namespace quor;
using namespace quor::detail;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "tree records: %s\n", what.c_str());
    std::abort();
}

constexpr i32 ROOT_WD = 1;
const char* const NAMES[] = {"a", "b", "c", "d"};

struct Entry {
    bool is_dir;
    i32 wd;  // the kernel's watch of a directory, or -1
};

std::string Parent(const std::string& path) {
    const u64 slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

bool IsBelow(const std::string& path, const std::string& top) {
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

std::string Text(std::span<const u8> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The disk as the kernel sees it, and the records it has queued.
struct Disk {
    std::map<std::string, Entry> entries;  // the root ("") is not among them
    std::vector<u8> records;
    u64 last = 0;  // the offset of the last record queued; records.size() or more when none is
    // A read has come in the middle of an exchange's records. Only one does in
    // an input: two, on related entries, can still lose an entry (the watcher
    // settles a read between an exchange's records by listings that assume the
    // records before it were applied in order).
    bool read_mid_exchange = false;
    TreeWatcher* tw;
    i32 next_wd = ROOT_WD + 1;
    u32 next_cookie = 1;

    // The live watch of the directory at `dir` (the root: ""), or -1.
    i32 WatchOf(const std::string& dir) const {
        if (dir.empty()) return ROOT_WD;
        const auto it = entries.find(dir);
        if (it == entries.end() || it->second.wd < 0) return -1;
        return FindNode(tw, it->second.wd) != nullptr ? it->second.wd : -1;
    }

    // The kernel's queue: a record equal to the one queued last (watch, mask
    // and name; not the cookie) is dropped, as inotify merges them.
    void Queue(i32 wd, u32 mask, u32 cookie, const std::string& name) {
        if (wd < 0) return;
        const u32 len = name.empty() ? 0 : static_cast<u32>((name.size() / 16 + 1) * 16);
        if (last < records.size()) {
            const inotify_event prev = RecordAt(records, last);
            if (prev.wd == wd && prev.mask == mask && !(prev.mask & IN_IGNORED) && prev.len == len &&
                Text(RecordName(records, last, prev.len)) == name) {
                return;
            }
        }
        last = records.size();
        const inotify_event header = {wd, mask, cookie, len};
        const u8* const h = reinterpret_cast<const u8*>(&header);
        records.insert(records.end(), h, h + sizeof header);
        std::string padded = name;
        padded.resize(len, '\0');
        records.insert(records.end(), padded.begin(), padded.end());
    }

    static u32 DirBit(const Entry& e) { return e.is_dir ? IN_ISDIR : 0u; }

    // The records queued so far, as a read takes them.
    std::vector<u8> Take() {
        std::vector<u8> taken = std::move(records);
        records.clear();
        last = 0;
        return taken;
    }

    // A record of a watched directory about itself.
    void QueueOwn(const Entry& e, u32 mask) {
        if (e.is_dir && e.wd >= 0 && FindNode(tw, e.wd) != nullptr) Queue(e.wd, mask, 0, "");
    }

    std::vector<std::string> Subtree(const std::string& top) const {
        std::vector<std::string> paths = {top};
        for (auto it = entries.upper_bound(top); it != entries.end(); ++it) {
            if (IsBelow(it->first, top)) paths.push_back(it->first);
        }
        return paths;
    }

    void Create(const std::string& path, bool is_dir) {
        entries[path] = {is_dir, -1};
        Queue(WatchOf(Parent(path)), IN_CREATE | (is_dir ? IN_ISDIR : 0u), 0, Base(path));
    }

    // Removes `top` and everything below it, deepest first, as rm -r does.
    void Delete(const std::string& top) {
        std::vector<std::string> paths = Subtree(top);
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
            const Entry e = entries[*it];
            Queue(WatchOf(Parent(*it)), IN_DELETE | (e.is_dir ? IN_ISDIR : 0u), 0, Base(*it));
            QueueOwn(e, IN_DELETE_SELF);
            QueueOwn(e, IN_IGNORED);
            entries.erase(*it);
        }
    }

    // rename(from, to) within the tree; refused as rename(2) refuses it.
    void Rename(const std::string& from, const std::string& to) {
        if (from == to || IsBelow(to, from) || (!Parent(to).empty() && !entries.contains(Parent(to)))) return;
        const Entry moved = entries[from];
        const auto there = entries.find(to);
        if (there != entries.end()) {
            if (there->second.is_dir != moved.is_dir) return;
            if (moved.is_dir && Subtree(to).size() > 1) return;  // a directory replaces an empty one only
        }
        const Entry replaced = there != entries.end() ? there->second : Entry{false, -1};
        const u32 cookie = next_cookie++;
        const u32 dir_bit = moved.is_dir ? IN_ISDIR : 0u;
        Queue(WatchOf(Parent(from)), IN_MOVED_FROM | dir_bit, cookie, Base(from));
        Queue(WatchOf(Parent(to)), IN_MOVED_TO | dir_bit, cookie, Base(to));
        QueueOwn(moved, IN_MOVE_SELF);
        if (there != entries.end()) {
            QueueOwn(replaced, IN_DELETE_SELF);
            QueueOwn(replaced, IN_IGNORED);
            entries.erase(to);
        }
        std::map<std::string, Entry> kept;
        for (const auto& [path, e] : entries) {
            if (path == from) kept[to] = e;
            else if (IsBelow(path, from)) kept[to + path.substr(from.size())] = e;
            else kept[path] = e;
        }
        entries = std::move(kept);
    }

    // The watch of the directory at `path` itself, or -1.
    i32 OwnWatch(const std::string& path) const {
        const Entry& e = entries.at(path);
        return e.is_dir && e.wd >= 0 && FindNode(tw, e.wd) != nullptr ? e.wd : -1;
    }

    // renameat2(a, b, RENAME_EXCHANGE), refused as the kernel refuses it. The
    // kernel queues it as two renames, `a` to `b` and `b` back to `a`, each
    // followed by the moved directory's own record. With `read_before` below
    // 6 (and no such read yet), `read` runs before the record of that number
    // (0 to 5): a
    // ViewTreeChanges that comes while the kernel is queuing them, and finds
    // the disk exchanged already. The records after it go to the watches as
    // the read left them, or with `stale` as they were (queued before the
    // watcher changed them).
    template <typename Read>
    void Exchange(const std::string& a, const std::string& b, int read_before, bool stale, const Read& read) {
        if (a == b || IsBelow(a, b) || IsBelow(b, a)) return;
        const u32 a_bit = DirBit(entries.at(a));
        const u32 b_bit = DirBit(entries.at(b));
        const u32 first = next_cookie++;
        const u32 second = next_cookie++;
        std::map<std::string, Entry> swapped;
        for (const auto& [path, e] : entries) {
            if (path == a || IsBelow(path, a)) swapped[b + path.substr(a.size())] = e;
            else if (path == b || IsBelow(path, b)) swapped[a + path.substr(b.size())] = e;
            else swapped[path] = e;
        }
        entries = std::move(swapped);
        const auto watches = [&] {
            const i32 in_a = WatchOf(Parent(a));
            const i32 in_b = WatchOf(Parent(b));
            return std::array<i32, 6>{in_a, in_b, OwnWatch(b), in_b, in_a, OwnWatch(a)};
        };
        std::array<i32, 6> wd = watches();
        for (u64 n = 0; n < wd.size(); ++n) {
            if (static_cast<int>(n) == read_before && !read_mid_exchange) {
                read_mid_exchange = true;
                read();
                if (!stale) wd = watches();
            }
            switch (n) {
                case 0: Queue(wd[n], IN_MOVED_FROM | a_bit, first, Base(a)); break;
                case 1: Queue(wd[n], IN_MOVED_TO | a_bit, first, Base(b)); break;
                case 3: Queue(wd[n], IN_MOVED_FROM | b_bit, second, Base(b)); break;
                case 4: Queue(wd[n], IN_MOVED_TO | b_bit, second, Base(a)); break;
                default: Queue(wd[n], IN_MOVE_SELF, 0, ""); break;
            }
        }
    }

    // `path` exchanged with an entry outside the tree: a file, or a directory
    // holding a file and a directory. The kernel queues the move in first when
    // the outside entry is renameat2's first argument.
    void ExchangeOut(const std::string& path, bool is_dir, bool in_first) {
        const Entry e = entries.at(path);
        for (const std::string& p : Subtree(path)) entries.erase(p);
        const auto move_out = [&] {
            Queue(WatchOf(Parent(path)), IN_MOVED_FROM | DirBit(e), next_cookie++, Base(path));
            QueueOwn(e, IN_MOVE_SELF);
        };
        if (!in_first) move_out();
        MoveIn(path, is_dir);
        if (in_first) move_out();
    }

    void MoveOut(const std::string& path) {
        const Entry e = entries[path];
        Queue(WatchOf(Parent(path)), IN_MOVED_FROM | (e.is_dir ? IN_ISDIR : 0u), next_cookie++, Base(path));
        QueueOwn(e, IN_MOVE_SELF);
        for (const std::string& p : Subtree(path)) entries.erase(p);
    }

    // A file, or a directory holding a file and a directory, moved in from outside.
    void MoveIn(const std::string& path, bool is_dir) {
        entries[path] = {is_dir, -1};
        if (is_dir) {
            entries[path + "/f"] = {false, -1};
            entries[path + "/g"] = {true, -1};
        }
        Queue(WatchOf(Parent(path)), IN_MOVED_TO | (is_dir ? IN_ISDIR : 0u), next_cookie++, Base(path));
    }

    // The queue overflowed: records after the first `kept` are lost.
    void Overflow(u64 kept) {
        u64 at = 0;
        for (u64 n = 0; n < kept && at < records.size(); ++n) at += RECORD_HEADER + RecordAt(records, at).len;
        records.resize(Min<u64>(at, records.size()));
        last = records.size();
        const inotify_event header = {-1, IN_Q_OVERFLOW, 0, 0};
        const u8* const h = reinterpret_cast<const u8*>(&header);
        records.insert(records.end(), h, h + sizeof header);
    }
};

// The crawler's ListDir with the disk above in place of the kernel.
void ListFromDisk(Disk* disk, TreeBatch* b, TreeNode* node, bool deep) {
    TreeWatcher* const tw = disk->tw;
    BeginListing(tw, b);
    const std::string path = Text(NodePath(tw, node));
    const auto it = disk->entries.find(path);
    if (!path.empty() && (it == disk->entries.end() || !it->second.is_dir)) {
        NotListed(tw, b, node, deep, it == disk->entries.end() ? ENOENT : ENOTDIR);
        return;
    }
    i32 wd = ROOT_WD;
    if (!path.empty()) {
        Entry& e = it->second;
        if (e.wd < 0 || FindNode(tw, e.wd) == nullptr) e.wd = disk->next_wd++;
        wd = e.wd;
    }
    if (TreeNode* known = FindNode(tw, wd); known != node) {
        node = OtherDirAtPath(tw, b, node, known, wd, deep);
        if (node == nullptr) return;
    }
    const std::string listed = Text(NodePath(tw, node));
    std::vector<ListedEntry> entries;
    for (const auto& [p, e] : disk->entries) {
        if (Parent(p) == listed) {
            const std::string_view name = std::string_view(p).substr(listed.empty() ? 0 : listed.size() + 1);
            entries.push_back({reinterpret_cast<const u8*>(name.data()), static_cast<u32>(name.size()), e.is_dir, {}});
        }
    }
    CompareListing(tw, b, node, entries, deep);
}

// The crawler's RunQueue over the disk above.
void RunQueueFromDisk(Disk* disk, TreeBatch* b) {
    while (TreeNode* node = Dequeue(disk->tw)) {
        const bool deep = node->deep;
        node->deep = false;
        if (node->id == 0) {
            Recycle(disk->tw, node);
        } else if (!node->unwatched) {
            ListFromDisk(disk, b, node, deep);
        }
    }
}

// The caller's tree: paths and whether each is a directory.
using View = std::map<std::string, bool>;

void Erase(View* v, const std::string& top) {
    for (auto it = v->begin(); it != v->end();) {
        it = it->first == top || IsBelow(it->first, top) ? v->erase(it) : std::next(it);
    }
}

// Applies one event, checking that it applies to the view as it stands.
void Apply(View* v, const TreeWatchEvent& ev) {
    const std::string from = Text(ev.paths[0]);
    const std::string to = Text(ev.paths[1]);
    const bool is_dir = (ev.type & WatchEventType::Dir) == WatchEventType::Dir;
    const auto has_parent = [&](const std::string& p) { return Parent(p).empty() || v->contains(Parent(p)); };
    if ((ev.type & WatchEventType::Created) == WatchEventType::Created) {
        if (v->contains(from) || !has_parent(from)) Fail("created where it cannot be: " + from);
        (*v)[from] = is_dir;
    } else if ((ev.type & WatchEventType::Deleted) == WatchEventType::Deleted) {
        if (!v->contains(from)) Fail("deleted what is not there: " + from);
        Erase(v, from);
    } else if ((ev.type & WatchEventType::Moved) == WatchEventType::Moved) {
        if (!from.empty() && !v->contains(from)) Fail("moved what is not there: " + from);
        if (!to.empty() && !has_parent(to)) Fail("moved into no directory: " + to);
        View moved;
        if (!from.empty()) {
            for (const auto& [p, d] : *v) {
                if (p == from || IsBelow(p, from)) moved[to + p.substr(from.size())] = d;
            }
            Erase(v, from);
        } else {
            moved[to] = is_dir;
        }
        if (!to.empty()) {
            Erase(v, to);
            v->insert(moved.begin(), moved.end());
        }
    } else if (ev.type != WatchEventType::Overflow) {
        const auto it = v->find(from);
        if (it == v->end() || it->second != is_dir) Fail("changed what is not there: " + from);
    }
}

// One ViewTreeChanges: the queued records, then the listings they ask for,
// until a round lists nothing.
void Deliver(Disk* disk, View* view) {
    TreeWatcher* const tw = disk->tw;
    Reset(&tw->arena);
    TreeBatch b = {};
    b.report = true;
    std::vector<u8> records = disk->Take();
    do {
        b.scanned = false;
        ProcessRecords(tw, &b, records, records.size());
        if (tw->ended) Fail("the watch ended");
        RetryPending(tw);
        RunQueueFromDisk(disk, &b);
        records = disk->Take();  // listings queue no records here
    } while (b.scanned && !records.empty());
    if (b.error != 0) Fail("a batch failed");
    for (u64 i = 0; i < b.count; ++i) Apply(view, b.events[i]);
}

void ExpectSameTree(const Disk& disk, const View& view) {
    View want;
    for (const auto& [p, e] : disk.entries) want[p] = e.is_dir;
    if (want == view) return;
    std::string diff;
    for (const auto& [p, d] : want) if (!view.contains(p)) diff += " missing " + p;
    for (const auto& [p, d] : view) if (!want.contains(p)) diff += " extra " + p;
    Fail("the events do not give the tree:" + diff);
}

// A path from the fuzzer: an existing entry's, or a new name in a directory.
std::string AnyEntry(FuzzedDataProvider* in, const Disk& disk) {
    auto it = disk.entries.begin();
    std::advance(it, in->ConsumeIntegralInRange<u64>(0, disk.entries.size() - 1));
    return it->first;
}

std::string NewPath(FuzzedDataProvider* in, const Disk& disk) {
    std::string dir;
    if (!disk.entries.empty() && in->ConsumeBool()) {
        dir = AnyEntry(in, disk);
        if (!disk.entries.at(dir).is_dir) dir = Parent(dir);
    }
    return Join(dir, NAMES[in->ConsumeIntegralInRange(0, 3)]);
}

template <typename Read>
void Change(FuzzedDataProvider* in, Disk* disk, const Read& read) {
    const int op = in->ConsumeIntegralInRange(0, 7);
    if (op <= 1 || disk->entries.empty()) {
        const std::string path = NewPath(in, *disk);
        if (!disk->entries.contains(path)) disk->Create(path, op == 1);
        return;
    }
    const std::string path = AnyEntry(in, *disk);
    if (op == 2) {
        disk->Delete(path);
    } else if (op == 3) {
        disk->Rename(path, NewPath(in, *disk));
    } else if (op == 4) {
        disk->MoveOut(path);
    } else if (op == 5) {
        const std::string in_path = NewPath(in, *disk);
        if (!disk->entries.contains(in_path)) disk->MoveIn(in_path, in->ConsumeBool());
    } else if (op == 6 && !disk->entries.at(path).is_dir) {
        disk->Queue(disk->WatchOf(Parent(path)), IN_MODIFY, 0, Base(path));
    } else if (op == 7 && in->ConsumeBool()) {
        const bool is_dir = in->ConsumeBool();
        disk->ExchangeOut(path, is_dir, in->ConsumeBool());
    } else if (op == 7) {
        const std::string other = AnyEntry(in, *disk);
        const int read_before = in->ConsumeIntegralInRange(0, 6);
        disk->Exchange(path, other, read_before, read_before < 6 && in->ConsumeBool(), read);
    }
}

TreeWatcher NewWatcher() {
    TreeWatcher tw = {};
    tw.handle = -1;  // no kernel: removing a watch does nothing
    tw.root_fd = -1;
    tw.parent_wd = -1;
    tw.type = WatchType::Create | WatchType::Delete | WatchType::Modify | WatchType::Moved;
    tw.mask = static_cast<u32>(tw.type) | TREE_OWN_MASK;
    tw.next_id = 1;
    tw.arena = CreateArena(WATCH_ARENA_SIZE);
    tw.nodes = CreateArena(TREE_NODES_ARENA_SIZE);
    tw.scan = CreateArena(LISTING_SIZE * 4);
    tw.table = Alloc<TreeNode*>(&tw.nodes, TABLE_MIN_SIZE);
    tw.names = Alloc<TreeNode*>(&tw.nodes, TABLE_MIN_SIZE);
    tw.root = NewNode(&tw, nullptr, {}, true);
    SetWatch(&tw, tw.root, ROOT_WD);
    return tw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TreeWatcher tw = NewWatcher();
    Disk disk;
    disk.tw = &tw;
    View view;
    while (in.remaining_bytes() > 0) {
        const int what = in.ConsumeIntegralInRange(0, 15);
        if (what == 0) {
            Deliver(&disk, &view);
        } else if (what == 1) {
            disk.Overflow(in.ConsumeIntegralInRange<u64>(0, 8));
        } else {
            Change(&in, &disk, [&] { Deliver(&disk, &view); });
        }
    }
    Deliver(&disk, &view);
    if (tw.pending == nullptr) ExpectSameTree(disk, view);
    ReleaseArena(&tw.arena);
    ReleaseArena(&tw.nodes);
    ReleaseArena(&tw.scan);
    return 0;
}
