// The tree watcher's model driven by made-up inotify records, with no kernel:
// a simple model of the tree (a std::map of paths) takes random changes
// (creations, deletions of whole subtrees, renames within the tree, moves out
// and in, writes, a lost queue), and each change queues the records the kernel
// would queue for it on the directories the watcher watches. Batches of those
// records go through the watcher's record handling, and the directories it
// queues are listed from the simple model, watched as the kernel would watch
// them. The events of every batch, applied in order to the tree as the watcher
// found it, must each apply, and once the records are read and no directory
// waits must give the simple model's tree.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/inotify.h>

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

    void Queue(i32 wd, u32 mask, u32 cookie, const std::string& name) {
        if (wd < 0) return;
        const u32 len = name.empty() ? 0 : static_cast<u32>((name.size() / 16 + 1) * 16);
        const inotify_event header = {wd, mask, cookie, len};
        const u8* const h = reinterpret_cast<const u8*>(&header);
        records.insert(records.end(), h, h + sizeof header);
        std::string padded = name;
        padded.resize(len, '\0');
        records.insert(records.end(), padded.begin(), padded.end());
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
        const inotify_event header = {-1, IN_Q_OVERFLOW, 0, 0};
        const u8* const h = reinterpret_cast<const u8*>(&header);
        records.insert(records.end(), h, h + sizeof header);
    }
};

// The crawler's ListDir with the disk above in place of the kernel.
void ListFromDisk(Disk* disk, TreeBatch* b, TreeNode* node, bool deep) {
    TreeWatcher* const tw = disk->tw;
    Reset(&tw->scan);
    b->scanned = true;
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
    std::vector<u8> records = std::move(disk->records);
    disk->records.clear();
    do {
        b.scanned = false;
        ProcessRecords(tw, &b, records, records.size());
        if (tw->ended) Fail("the watch ended");
        RetryPending(tw);
        RunQueueFromDisk(disk, &b);
        records = std::move(disk->records);  // listings queue no records here
        disk->records.clear();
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

void Change(FuzzedDataProvider* in, Disk* disk) {
    const int op = in->ConsumeIntegralInRange(0, 6);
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
    } else if (!disk->entries.at(path).is_dir) {
        disk->Queue(disk->WatchOf(Parent(path)), IN_MODIFY, 0, Base(path));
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
            Change(&in, &disk);
        }
    }
    Deliver(&disk, &view);
    if (tw.pending == nullptr) ExpectSameTree(disk, view);
    ReleaseArena(&tw.arena);
    ReleaseArena(&tw.nodes);
    ReleaseArena(&tw.scan);
    return 0;
}
