// tests/tree_helpers.h - what the tree watcher tests share: events copied out
// of a batch, draining a watcher, the caller's tree built by applying every
// event in order (View) against the tree on disk, the watches counted and
// probed, a storm's journal, an indexer's file states built the same way
// (Index), and overfilling the kernel's queue.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quor/internal/tree_probe.h"
#include "quor/platform.h"
#include "release.h"
#include "temp_dir.h"
#include "watch_helpers.h"

namespace tree_test {

namespace fs = std::filesystem;
using quor::TreeWatcher;
using quor::TreeWatchEvent;
using quor::u64;
using Ev = quor::WatchEventType;

// A tree root in a directory of its own. The watcher watches the root's parent
// for the root's deletion, so every deletion in a shared parent such as /tmp
// (other tests' directories) queues a record between the root's own; the
// kernel then no longer merges two equal records that it would merge
// otherwise, and a test that counts modifications sees one more.
struct TreeRoot {
    TempDir top;
    fs::path path = top.path / "root";

    TreeRoot() { fs::create_directory(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct Change {
    Ev type;
    std::string from;  // paths[0]
    std::string to;    // paths[1]
    bool operator==(const Change&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Change& c) {
    return out << "{" << static_cast<int>(c.type) << " '" << c.from << "' '" << c.to << "'}";
}

inline std::vector<Change> Copy(std::span<const TreeWatchEvent> events) {
    std::vector<Change> changes;
    for (const TreeWatchEvent& ev : events) changes.push_back({ev.type, Text(ev.paths[0]), Text(ev.paths[1])});
    return changes;
}

inline bool EndsTheWatch(const Change& c) { return (c.type & Ev::Self) == Ev::Self; }

// Every change queued so far, over as many calls as it takes, up to the end of
// the watch.
inline std::vector<Change> Drain(TreeWatcher* tw) {
    std::vector<Change> all;
    for (std::vector<Change> batch; !(batch = Copy(quor::ViewTreeChanges(tw))).empty();) {
        all.insert(all.end(), batch.begin(), batch.end());
        if (EndsTheWatch(all.back())) break;
    }
    return all;
}

// The message of the AssertError `body` raises, or "no failure".
inline std::string FailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const quor::AssertError& e) {
        return std::string(e.msg);
    }
    return "no failure";
}

// The tree as a caller has it who applies every event in order: each path
// relative to the root, and whether it is a directory. An event that does not
// apply to the tree as the events before it left it is a fault.
struct View {
    std::map<std::string, bool> entries;
    std::vector<std::string> faults;
};

inline std::string ParentOf(const std::string& path) {
    const u64 slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

inline bool IsBelow(const std::string& path, const std::string& top) {
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

// Drops the path `top` (unless `keep_top`) and every path below it from `paths`.
template <typename Value>
void EraseBelow(std::map<std::string, Value>* paths, const std::string& top, bool keep_top = false) {
    for (auto it = paths->begin(); it != paths->end();) {
        it = ((it->first == top && !keep_top) || IsBelow(it->first, top)) ? paths->erase(it) : std::next(it);
    }
}

inline void RemoveBelow(View* v, const std::string& top, bool keep_top = false) {
    EraseBelow(&v->entries, top, keep_top);
}

inline bool HasDir(const View& v, const std::string& path) {
    if (path.empty()) return true;
    const auto it = v.entries.find(path);
    return it != v.entries.end() && it->second;
}

inline void Apply(View* v, const Change& c) {
    auto fault = [&](const char* why) {
        std::ostringstream text;
        text << c << ": " << why;
        v->faults.push_back(text.str());
    };
    const bool dir = (c.type & Ev::Dir) == Ev::Dir;
    const bool present = v->entries.count(c.from) > 0;
    if (c.type == Ev::Overflow || (c.type & Ev::Self) == Ev::Self) return;
    if ((c.type & Ev::Unwatched) == Ev::Unwatched) {
        if (!HasDir(*v, c.from)) return fault("not a directory of the tree");
        return RemoveBelow(v, c.from, true);
    }
    if ((c.type & Ev::Created) == Ev::Created || (c.type & Ev::Existing) == Ev::Existing) {
        if (present) return fault("created over an entry");
        if (!HasDir(*v, ParentOf(c.from))) return fault("created in no directory");
        v->entries[c.from] = dir;
        return;
    }
    if ((c.type & Ev::Deleted) == Ev::Deleted) {
        if (!present) return fault("deleted but absent");
        return RemoveBelow(v, c.from);
    }
    if ((c.type & Ev::Moved) == Ev::Moved) {
        if (!c.from.empty() && !present) return fault("moved from an absent entry");
        if (!c.to.empty() && !HasDir(*v, ParentOf(c.to))) return fault("moved into no directory");
        if (!c.to.empty() && (c.to == c.from || IsBelow(c.to, c.from))) return fault("moved into itself");
        std::map<std::string, bool> moved;
        if (!c.from.empty()) {
            for (const auto& [path, is_dir] : v->entries) {
                if (path == c.from || IsBelow(path, c.from)) moved[c.to + path.substr(c.from.size())] = is_dir;
            }
            RemoveBelow(v, c.from);
        } else {
            moved[c.to] = dir;
        }
        if (c.to.empty()) return;
        RemoveBelow(v, c.to);
        v->entries.insert(moved.begin(), moved.end());
        return;
    }
    if (!present) return fault("changed but absent");
    if (v->entries[c.from] != dir) fault("changed as another kind of entry");
}

inline void ApplyAll(View* v, const std::vector<Change>& changes) {
    for (const Change& c : changes) Apply(v, c);
}

// The tree on disk as a View; links not followed, nothing below `skip`.
inline View DiskView(const std::string& root, const std::string& skip = "") {
    View v;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().lexically_relative(root).string();
        if (!skip.empty() && IsBelow(path, skip)) continue;
        v.entries[path] = it->is_directory() && !it->is_symlink();
    }
    return v;
}

// Up to ten paths where two trees differ, for a failure message.
inline std::string Differences(const View& a, const View& b) {
    std::ostringstream text;
    int shown = 0;
    for (const auto& [path, dir] : a.entries) {
        const auto it = b.entries.find(path);
        if ((it == b.entries.end() || it->second != dir) && shown++ < 10) text << " reported-only:" << path;
    }
    for (const auto& [path, dir] : b.entries) {
        if (a.entries.count(path) == 0 && shown++ < 10) text << " disk-only:" << path;
    }
    return text.str();
}

// The directories of the tree on disk, the root included; links not followed.
inline u64 DirsOnDisk(const std::string& root) {
    u64 dirs = 1;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        dirs += e.is_directory() && !e.is_symlink();
    }
    return dirs;
}

// The watches the kernel holds for the inotify descriptor `handle`, one
// "inotify wd:" line each in its fdinfo.
inline u64 KernelWatches(int handle) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(handle));
    u64 watches = 0;
    for (std::string line; std::getline(info, line);) watches += line.rfind("inotify wd:", 0) == 0;
    return watches;
}

// The kernel's watches on the tree's directories: all of the watcher's but the
// one on the root's parent.
inline u64 TreeWatches(const TreeWatcher& tw) { return KernelWatches(tw.handle) - (quor::detail::TreeParentWatch(tw) >= 0 ? 1 : 0); }

// Puts a file in every directory on disk and checks that each is reported,
// with its path, and nothing else: every directory is watched where it is.
inline void ExpectEveryDirectoryWatched(TreeWatcher* tw, const std::string& root, const std::string& tag = "") {
    std::set<std::string> expected;
    std::vector<std::string> dirs = {""};
    for (const auto& [path, is_dir] : DiskView(root).entries) {
        if (is_dir) dirs.push_back(path);
    }
    for (const std::string& d : dirs) {
        const std::string probe = (d.empty() ? "" : d + "/") + "probe-" + tag;
        Touch(root + "/" + probe);
        expected.insert(probe);
    }
    std::set<std::string> reported;
    for (const Change& c : Drain(tw)) {
        EXPECT_EQ(c.type, Ev::FileCreated) << c;
        reported.insert(c.from);
    }
    EXPECT_EQ(reported, expected);
    for (const std::string& probe : expected) std::remove((root + "/" + probe).c_str());
    Drain(tw);
}

inline int Exchange(const std::string& a, const std::string& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// What a storm did and saw, one line each (the changes it made, the events of
// each batch), for its failure message: the lines about the entries where the
// caller's tree and the disk's differ tell how they came to differ, which the
// seed alone cannot when a thread makes the changes. Paths are written
// relative to the root, those outside it under "outside/".
struct Journal {
    std::string root;
    std::string outside;
    std::mutex mutex;
    std::vector<std::string> lines;
    u64 batches = 0;

    Journal(std::string root_path, std::string outside_path)
        : root(std::move(root_path)), outside(std::move(outside_path)) {}

    void Add(std::string line) {
        const std::pair<std::string, std::string> shorter[] = {{root + "/", ""}, {outside, "outside"}};
        for (const auto& [from, to] : shorter) {
            for (u64 at; !from.empty() && (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
        }
        const std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(std::move(line));
    }

    // A batch's events, one line each with the batch's number.
    void Add(const std::vector<Change>& batch) {
        ++batches;
        for (const Change& c : batch) {
            std::ostringstream text;
            text << "batch " << batches << ": " << c;
            Add(text.str());
        }
    }

    // The lines naming an entry (by its last name) where `a` and `b` differ,
    // the last 100 of them.
    std::string About(const View& a, const View& b) {
        std::vector<std::string> names;
        for (const auto& [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            for (const auto& [path, dir] : from->entries) {
                const auto it = to->entries.find(path);
                if (it == to->entries.end() || it->second != dir) names.push_back(path.substr(path.rfind('/') + 1));
            }
        }
        const std::lock_guard<std::mutex> guard(mutex);
        std::vector<const std::string*> about;
        for (const std::string& line : lines) {
            for (const std::string& name : names) {
                if (NamesEntry(line, name)) {
                    about.push_back(&line);
                    break;
                }
            }
        }
        std::string text = "\nwhat the storm did and read about them:";
        for (u64 i = about.size() > 100 ? about.size() - 100 : 0; i < about.size(); ++i) text += "\n  " + *about[i];
        return text;
    }

    // True when `line` has `name` as a whole name of a path.
    static bool NamesEntry(const std::string& line, const std::string& name) {
        const auto ends_name = [](char c) { return c == '/' || c == ' ' || c == '\''; };
        for (u64 at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
            const u64 end = at + name.size();
            if ((at == 0 || ends_name(line[at - 1])) && (end == line.size() || ends_name(line[end]))) return true;
        }
        return false;
    }
};

// What an indexer keeps of each file (a symbolic link too): its state read
// from the disk when an event last named it, carried along by moves. Events
// are read after the changes they describe, and the disk may have moved on by
// then: a move whose new path holds another inode than the one read is read
// again there, as an indexer keyed by inode would. With TreeOption::KeepFiles,
// once the tree is quiet and every event is read, it must be the disk's,
// overflows or not: every change to a file after it was read is reported.
struct FileState {
    u64 inode;
    u64 size;
    quor::i64 mtime_ns;
    bool operator==(const FileState&) const = default;
};
using Index = std::map<std::string, FileState>;

inline std::ostream& operator<<(std::ostream& out, const FileState& s) {
    return out << "{inode " << s.inode << ", " << s.size << " bytes, mtime " << s.mtime_ns << "}";
}

// The state of the file at `path`; zero when there is none (or a directory).
inline FileState StateOnDisk(const std::string& path) {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
    return {st.st_ino, static_cast<u64>(st.st_size),
            static_cast<quor::i64>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Applies one event to the index of the tree at `root`.
inline void IndexChange(Index* index, const std::string& root, const Change& c) {
    const bool dir = (c.type & Ev::Dir) == Ev::Dir;
    if (c.type == Ev::Overflow || (c.type & Ev::Self) == Ev::Self) return;
    if ((c.type & Ev::Unwatched) == Ev::Unwatched) {
        EraseBelow(index, c.from, true);
    } else if ((c.type & Ev::Deleted) == Ev::Deleted || ((c.type & Ev::Moved) == Ev::Moved && c.to.empty())) {
        EraseBelow(index, c.from);
    } else if ((c.type & Ev::Moved) == Ev::Moved && !c.from.empty()) {
        Index moved;
        for (const auto& [path, state] : *index) {
            if (path != c.from && !IsBelow(path, c.from)) continue;
            const std::string to = c.to + path.substr(c.from.size());
            const FileState there = StateOnDisk(root + "/" + to);
            moved[to] = there.inode == state.inode ? state : there;
        }
        EraseBelow(index, c.from);
        EraseBelow(index, c.to);
        index->insert(moved.begin(), moved.end());
    } else if ((c.type & Ev::Moved) == Ev::Moved) {
        EraseBelow(index, c.to);  // moved in, replacing what was there
        if (!dir) (*index)[c.to] = StateOnDisk(root + "/" + c.to);
    } else if (!dir) {
        // Created, existing, modified, written, metadata, accessed.
        (*index)[c.from] = StateOnDisk(root + "/" + c.from);
    }
}

inline void IndexAll(Index* index, const std::string& root, const std::vector<Change>& changes) {
    for (const Change& c : changes) IndexChange(index, root, c);
}

// Every file of the tree at `root` as it is on disk.
inline Index IndexOfDisk(const std::string& root) {
    Index index;
    for (const auto& [path, is_dir] : DiskView(root).entries) {
        if (!is_dir) index[path] = StateOnDisk(root + "/" + path);
    }
    return index;
}

// Up to ten files whose indexed state is not the disk's, for a failure message.
inline std::string IndexDifferences(const Index& indexed, const Index& disk) {
    std::ostringstream text;
    int shown = 0;
    for (const auto& [path, state] : disk) {
        const auto it = indexed.find(path);
        if (it == indexed.end() && shown++ < 10) text << " " << path << " (not indexed)";
        if (it != indexed.end() && !(it->second == state) && shown++ < 10) {
            text << " " << path << " (indexed " << it->second << ", on disk " << state << ")";
        }
    }
    for (const auto& [path, state] : indexed) {
        if (disk.count(path) == 0 && shown++ < 10) text << " " << path << " (indexed, not on disk)";
    }
    return text.str();
}

// Fills the inotify queue past its limit: writes to two files in turn (the
// kernel merges a record with an equal one before it).
inline void OverfillQueue(const std::string& dir, u64 queue) {
    const int fds[2] = {open((dir + "/hot-a").c_str(), O_WRONLY | O_CREAT, 0600),
                        open((dir + "/hot-b").c_str(), O_WRONLY | O_CREAT, 0600)};
    for (u64 i = 0; i < queue + 100 && fds[0] >= 0 && fds[1] >= 0; ++i) {
        if (pwrite(fds[i % 2], "x", 1, 0) != 1) break;
    }
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
}

}  // namespace tree_test
