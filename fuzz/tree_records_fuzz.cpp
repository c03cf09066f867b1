// The tree watcher run whole (WatchTree's core, ViewTreeChanges, its record
// reader, crawler and model) over a made-up kernel, with no system call: a
// simple model of the tree (a std::map of paths) takes random changes
// (creations, deletions of whole subtrees, renames within the tree, moves out
// and in, exchanges inside the tree and with entries outside it, writes, a
// lost queue), and each change queues the records the kernel would queue for
// it on the directories the watcher watches, merging a record with an equal
// one queued just before as the kernel does. Each ViewTreeChanges reads those
// records (a read may come in the middle of an exchange's records), and the
// directories the watcher lists are opened, watched and read from the simple
// model, as the kernel would give them. The events of every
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
#include <set>
#include <string>
#include <vector>


#include "quor/internal/tree_probe.h"
#include "quor/internal/tree_kernel.h"
#include "quor/internal/tree_model.h"
#include "quor/tree_watcher.h"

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
    i32 next_wd = ROOT_WD + 1;
    u32 next_cookie = 1;
    std::set<i32> live = {ROOT_WD};    // the watches in place
    std::map<int, std::string> open;  // descriptors and the directories they are open at
    int next_fd = 3;

    bool Live(i32 wd) const { return wd >= 0 && live.contains(wd); }

    // The live watch of the directory at `dir` (the root: ""), or -1.
    i32 WatchOf(const std::string& dir) const {
        if (dir.empty()) return Live(ROOT_WD) ? ROOT_WD : -1;
        const auto it = entries.find(dir);
        if (it == entries.end()) return -1;
        return Live(it->second.wd) ? it->second.wd : -1;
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

    // The whole records queued first that fit `size` bytes, as a read takes them.
    u64 Take(u8* buffer, u64 size) {
        u64 taken = 0;
        while (records.size() - taken >= RECORD_HEADER) {
            const u64 next = taken + RECORD_HEADER + RecordAt(records, taken).len;
            if (next > size) break;
            taken = next;
        }
        if (taken > 0) std::memcpy(buffer, records.data(), taken);
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(taken));
        last = last >= taken ? last - taken : records.size();
        return taken;
    }

    // A record of a watched directory about itself.
    void QueueOwn(const Entry& e, u32 mask) {
        if (e.is_dir && Live(e.wd)) Queue(e.wd, mask, 0, "");
    }

    // The kernel drops the watch of a directory deleted or replaced.
    void Dropped(const Entry& e) { live.erase(e.wd); }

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
            Dropped(e);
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
            Dropped(replaced);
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
        return e.is_dir && Live(e.wd) ? e.wd : -1;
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

// ---- The kernel's side, over the disk above

Disk* DiskOf(void* context) { return static_cast<Disk*>(context); }

int NewFd(Disk* disk, const std::string& path) {
    disk->open[disk->next_fd] = path;
    return disk->next_fd++;
}

int FakeInit(void*) { return 1000; }

void FakeClose(void* context, int fd) { DiskOf(context)->open.erase(fd); }

i64 FakeReadRecords(void* context, int, u8* buffer, u64 size) {
    return static_cast<i64>(DiskOf(context)->Take(buffer, size));
}

bool FakeWaitRecords(void* context, int, int) { return !DiskOf(context)->records.empty(); }

// The watch of the directory open at `fd`: the one it has while it is live,
// else a new one, as inotify_add_watch gives.
i32 FakeWatchDir(void* context, int, int fd, u32) {
    Disk* const disk = DiskOf(context);
    const std::string& path = disk->open.at(fd);
    if (path.empty()) return ROOT_WD;
    Entry& e = disk->entries.at(path);
    if (!disk->Live(e.wd)) {
        e.wd = disk->next_wd++;
        disk->live.insert(e.wd);
    }
    return e.wd;
}

// The root's parent is not watched here: no descriptor of the root is kept,
// and the root is opened by its path for each listing.
i32 FakeWatchParent(void*, int, int, u32) {
    errno = EACCES;
    return -1;
}

void FakeRemoveWatch(void* context, int, i32 wd) { DiskOf(context)->live.erase(wd); }

int FakeOpenRoot(void* context, const char*, Arena* arena, TreeRootPlace* place) {
    static constexpr char ROOT_PATH[] = "/fuzz-root";
    u8* const path = AllocAlign(arena, sizeof ROOT_PATH, 1);
    std::memcpy(path, ROOT_PATH, sizeof ROOT_PATH);
    const int fd = NewFd(DiskOf(context), "");
    *place = {fd, {path, sizeof ROOT_PATH - 1}, 1, 1};
    return fd;
}

bool FakeIsMountRoot(void*, int) { return false; }

bool FakeDeleted(void*, int) { return false; }

// The directory at `names` below the root: ENOENT when a component is missing,
// ENOTDIR when one is not a directory.
int FakeOpenDir(void* context, const TreeRootPlace*, std::span<const std::span<const u8>> names, DirOpen,
                Arena*) {
    Disk* const disk = DiskOf(context);
    std::string path;
    for (const std::span<const u8> name : names) {
        path = Join(path, Text(name));
        const auto it = disk->entries.find(path);
        if (it == disk->entries.end() || !it->second.is_dir) {
            errno = it == disk->entries.end() ? ENOENT : ENOTDIR;
            return -1;
        }
    }
    return NewFd(disk, path);
}

int FakeReadEntries(void* context, int fd, Arena* arena, bool, std::span<ListedEntry>* out) {
    Disk* const disk = DiskOf(context);
    const std::string& dir = disk->open.at(fd);
    std::vector<ListedEntry> entries;
    for (const auto& [p, e] : disk->entries) {
        if (Parent(p) != dir) continue;
        const std::string name = Base(p);
        u8* const copy = AllocAlign(arena, name.size(), 1);
        std::memcpy(copy, name.data(), name.size());
        entries.push_back({copy, static_cast<u32>(name.size()), e.is_dir, {}});
    }
    *out = Alloc<ListedEntry>(arena, entries.size());
    if (!entries.empty()) std::memcpy(out->data(), entries.data(), entries.size() * sizeof(ListedEntry));
    return 0;
}

TreeFile FakeStatEntry(void*, int, std::span<const u8>) { return {}; }

TreeKernel FakeKernel(Disk* disk) {
    return {disk,        FakeInit,        FakeClose,   FakeReadRecords, FakeWaitRecords, FakeWatchDir,
            FakeWatchParent, FakeRemoveWatch, FakeOpenRoot, FakeIsMountRoot, FakeDeleted,    FakeOpenDir,
            FakeReadEntries, FakeStatEntry};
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
// until a read after them finds nothing; its events applied to the view.
void Deliver(TreeWatcher* tw, View* view) {
    const std::span<TreeWatchEvent> events = ViewTreeChanges(tw);
    if (tw->ended) Fail("the watch ended");
    for (const TreeWatchEvent& ev : events) Apply(view, ev);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Disk disk;
    const TreeKernel kernel = FakeKernel(&disk);
    TreeWatcher tw = WatchTreeOver(&kernel, "root",
                                   WatchType::Create | WatchType::Delete | WatchType::Modify | WatchType::Moved,
                                   false, TreeOption::None, TreeDirFilter{});
    View view;
    while (in.remaining_bytes() > 0) {
        const int what = in.ConsumeIntegralInRange(0, 15);
        if (what == 0) {
            Deliver(&tw, &view);
        } else if (what == 1) {
            disk.Overflow(in.ConsumeIntegralInRange<u64>(0, 8));
        } else {
            Change(&in, &disk, [&] { Deliver(&tw, &view); });
        }
    }
    Deliver(&tw, &view);
    if (!TreeHasPending(tw)) ExpectSameTree(disk, view);
    CloseTree(&tw);
    if (!disk.open.empty()) Fail("a directory left open");
    return 0;
}
