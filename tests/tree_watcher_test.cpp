// The tree watcher on real directories and real inotify: every change anywhere
// below the root comes back with its path relative to the root, directories
// that appear are reported with all they hold, exactly once, and renames,
// moves out and in, deletions, overflows and the watch limit keep the watches
// in line with the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "quor/platform.h"
#include "release.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using quor::TreeWatcher;
using quor::TreeWatchEvent;
using quor::u64;
using quor::WatchType;
using Ev = quor::WatchEventType;

constexpr WatchType ALL_KINDS =
    WatchType::Create | WatchType::Delete | WatchType::Modify | WatchType::Moved | WatchType::Metadata;

struct Change {
    Ev type;
    std::string from;  // paths[0]
    std::string to;    // paths[1]
    bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Change& c) {
    return out << "{" << static_cast<int>(c.type) << " '" << c.from << "' '" << c.to << "'}";
}

std::vector<Change> Copy(std::span<const TreeWatchEvent> events) {
    std::vector<Change> changes;
    for (const TreeWatchEvent& ev : events) changes.push_back({ev.type, Text(ev.paths[0]), Text(ev.paths[1])});
    return changes;
}

bool EndsTheWatch(const Change& c) { return (c.type & Ev::Self) == Ev::Self; }

// Every change queued so far, over as many calls as it takes, up to the end of
// the watch.
std::vector<Change> Drain(TreeWatcher* tw) {
    std::vector<Change> all;
    for (std::vector<Change> batch; !(batch = Copy(quor::ViewTreeChanges(tw))).empty();) {
        all.insert(all.end(), batch.begin(), batch.end());
        if (EndsTheWatch(all.back())) break;
    }
    return all;
}

void Touch(const std::string& path) { std::ofstream(path, std::ios::binary) << ""; }
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The directories of the tree on disk, the root included; links not followed.
u64 DirsOnDisk(const std::string& root) {
    u64 dirs = 1;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        dirs += e.is_directory() && !e.is_symlink();
    }
    return dirs;
}

// The watches the kernel holds for the inotify descriptor `handle`, one
// "inotify wd:" line each in its fdinfo.
u64 KernelWatches(int handle) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(handle));
    u64 watches = 0;
    for (std::string line; std::getline(info, line);) watches += line.rfind("inotify wd:", 0) == 0;
    return watches;
}

// The message of the AssertError `body` raises, or "no failure".
std::string FailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const quor::AssertError& e) {
        return std::string(e.msg);
    }
    return "no failure";
}

// ---------------------------------------------------------------------------
// Creation

TEST(TreeWatcher, NestedDirectoriesMadeAtOnceAreEachReportedOnceParentsFirst) {
    TempDir root;
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    fs::create_directories(root / "a/b/c/d/e");
    Touch(root / "a/b/c/d/e/f");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::DirCreated, "a", ""},
                                               {Ev::DirCreated, "a/b", ""},
                                               {Ev::DirCreated, "a/b/c", ""},
                                               {Ev::DirCreated, "a/b/c/d", ""},
                                               {Ev::DirCreated, "a/b/c/d/e", ""},
                                               {Ev::FileCreated, "a/b/c/d/e/f", ""}}));
    // Every level is watched now.
    Write(root / "a/b/c/d/e/f", "x");
    Touch(root / "a/b/g");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileModified, "a/b/c/d/e/f", ""}, {Ev::FileCreated, "a/b/g", ""}}));
    quor::CloseTree(&tw);
}

TEST(TreeWatcher, ExistingTreeIsWatchedButNotReported) {
    TempDir root;
    fs::create_directories(root / "x/y/z");
    Touch(root / "x/y/old");
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    EXPECT_TRUE(Drain(&tw).empty());
    Write(root / "x/y/old", "new content");
    Touch(root / "x/y/z/new");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileModified, "x/y/old", ""}, {Ev::FileCreated, "x/y/z/new", ""}}));
    EXPECT_EQ(tw.dir_count, 4u);
    quor::CloseTree(&tw);
}

// ---------------------------------------------------------------------------
// Changes, renames, moves and deletions, each drained in steps

struct Scenario {
    const char* name;
    std::vector<const char*> dirs;   // made below the root before the watch
    std::vector<const char*> files;  // likewise
    // Each step runs with the root and a sibling directory outside the tree;
    // then the queue is drained and must give the step's changes.
    std::vector<std::pair<std::function<void(const std::string&, const std::string&)>, std::vector<Change>>> steps;
};

TEST(TreeWatcher, ChangesAnywhereCarryTheirPathFromTheRoot) {
    using S = const std::string&;
    const Scenario scenarios[] = {
        {"file life in a subdirectory",
         {"sub"},
         {},
         {{[](S r, S) {
               Write(r + "/sub/f", "x");
               chmod((r + "/sub/f").c_str(), 0600);
               fs::remove(r + "/sub/f");
           },
           {{Ev::FileCreated, "sub/f", ""}, {Ev::FileModified, "sub/f", ""}, {Ev::FileMetadata, "sub/f", ""},
            {Ev::FileDeleted, "sub/f", ""}}}}},
        {"rename inside a subdirectory and across subdirectories",
         {"x", "y"},
         {"x/a"},
         {{[](S r, S) { fs::rename(r + "/x/a", r + "/x/b"); }, {{Ev::FileMoved, "x/a", "x/b"}}},
          {[](S r, S) { fs::rename(r + "/x/b", r + "/y/b"); }, {{Ev::FileMoved, "x/b", "y/b"}}}}},
        {"a renamed directory's later changes carry the new path",
         {"d/inner"},
         {},
         {{[](S r, S) { fs::rename(r + "/d", r + "/e"); }, {{Ev::DirMoved, "d", "e"}}},
          {[](S r, S) {
               Touch(r + "/e/inner/f");
               fs::create_directory(r + "/e/inner/g");
               Touch(r + "/e/inner/g/h");
           },
           {{Ev::FileCreated, "e/inner/f", ""}, {Ev::DirCreated, "e/inner/g", ""}, {Ev::FileCreated, "e/inner/g/h", ""}}}}},
        {"rename and change in one batch keep their order",
         {"d"},
         {},
         {{[](S r, S) {
               Touch(r + "/d/before");
               fs::rename(r + "/d", r + "/e");
               Touch(r + "/e/after");
           },
           {{Ev::FileCreated, "d/before", ""}, {Ev::DirMoved, "d", "e"}, {Ev::FileCreated, "e/after", ""}}}}},
        {"a directory moved out is dropped with its watches",
         {"d/deeper"},
         {},
         {{[](S r, S out) { fs::rename(r + "/d", out + "/d"); }, {{Ev::DirMoved, "d", ""}}},
          {[](S r, S out) {
               Touch(out + "/d/f");
               Touch(out + "/d/deeper/g");
               Touch(r + "/still-watched");
           },
           {{Ev::FileCreated, "still-watched", ""}}}}},
        {"a directory moved in is reported with all it holds",
         {},
         {},
         {{[](S r, S out) {
               fs::create_directories(out + "/m/sub");
               Touch(out + "/m/sub/y");
               fs::rename(out + "/m", r + "/m");
           },
           {{Ev::DirMoved, "", "m"}, {Ev::DirCreated, "m/sub", ""}, {Ev::FileCreated, "m/sub/y", ""}}},
          {[](S r, S) { Touch(r + "/m/sub/z"); }, {{Ev::FileCreated, "m/sub/z", ""}}}}},
        {"files moved out and in",
         {"s"},
         {"s/f"},
         {{[](S r, S out) { fs::rename(r + "/s/f", out + "/f"); }, {{Ev::FileMoved, "s/f", ""}}},
          {[](S r, S out) { fs::rename(out + "/f", r + "/s/g"); }, {{Ev::FileMoved, "", "s/g"}}}}},
        {"a deleted subtree leaves no stale path",
         {"t/u"},
         {"t/u/f"},
         {{[](S r, S) { fs::remove_all(r + "/t"); },
           {{Ev::FileDeleted, "t/u/f", ""}, {Ev::DirDeleted, "t/u", ""}, {Ev::DirDeleted, "t", ""}}},
          {[](S r, S) {
               fs::create_directory(r + "/t");
               Touch(r + "/t/again");
           },
           {{Ev::DirCreated, "t", ""}, {Ev::FileCreated, "t/again", ""}}}}},
        {"a directory renamed over an empty one replaces it",
         {"a", "b"},
         {},
         {{[](S r, S) { fs::rename(r + "/a", r + "/b"); }, {{Ev::DirMoved, "a", "b"}}},
          {[](S r, S) { Touch(r + "/b/f"); }, {{Ev::FileCreated, "b/f", ""}}}}},
        {"a new directory whose parent is renamed before the watcher reads its creation",
         {"a"},
         {},
         {{[](S r, S) {
               fs::create_directory(r + "/a/new");
               Touch(r + "/a/new/f");
               fs::rename(r + "/a", r + "/z");
           },
           {{Ev::DirCreated, "a/new", ""}, {Ev::DirMoved, "a", "z"}, {Ev::FileCreated, "z/new/f", ""}}},
          {[](S r, S) { Touch(r + "/z/new/g"); }, {{Ev::FileCreated, "z/new/g", ""}}}}},
        {"a watched directory moved into a new one before the watcher reads either",
         {"d"},
         {"d/x"},
         {{[](S r, S) {
               fs::create_directory(r + "/n");
               fs::rename(r + "/d", r + "/n/d");
           },
           {{Ev::DirCreated, "n", ""}, {Ev::DirCreated, "n/d", ""}, {Ev::FileCreated, "n/d/x", ""},
            {Ev::DirMoved, "d", ""}}},
          {[](S r, S) { Touch(r + "/n/d/y"); }, {{Ev::FileCreated, "n/d/y", ""}}}}},
        {"two directories swapped in one call",
         {"a/in_a", "b/in_b"},
         {},
         {{[](S r, S) {
               ASSERT_EQ(renameat2(AT_FDCWD, (r + "/a").c_str(), AT_FDCWD, (r + "/b").c_str(), RENAME_EXCHANGE), 0);
           },
           {{Ev::DirMoved, "a", "b"}, {Ev::DirMoved, "b", "a"}}},
          {[](S r, S) {
               Touch(r + "/a/in_b/x");
               Touch(r + "/b/in_a/y");
           },
           {{Ev::FileCreated, "a/in_b/x", ""}, {Ev::FileCreated, "b/in_a/y", ""}}}}},
        {"a directory renamed over an empty one, then back",
         {"a/inner", "b"},
         {},
         {{[](S r, S) {
               fs::rename(r + "/a", r + "/b");
               fs::rename(r + "/b", r + "/a");
           },
           {{Ev::DirMoved, "a", "b"}, {Ev::DirMoved, "b", "a"}}},
          {[](S r, S) { Touch(r + "/a/inner/z"); }, {{Ev::FileCreated, "a/inner/z", ""}}}}},
        {"symbolic links are not followed",
         {},
         {},
         {{[](S r, S out) {
               fs::create_directory(out + "/target");
               fs::create_directory_symlink(out + "/target", r + "/link");
           },
           {{Ev::FileCreated, "link", ""}}},
          {[](S, S out) { Touch(out + "/target/unseen"); }, {}}}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        TempDir top;
        const std::string root = top / "root", outside = top / "outside";
        fs::create_directory(root);
        fs::create_directory(outside);
        for (const char* d : s.dirs) fs::create_directories(root + "/" + d);
        for (const char* f : s.files) Touch(root + "/" + f);
        TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
        for (u64 i = 0; i < s.steps.size(); ++i) {
            s.steps[i].first(root, outside);
            EXPECT_EQ(Drain(&tw), s.steps[i].second) << "step " << i;
            // One node and one kernel watch per directory on disk: none left
            // behind by a move out or a deletion, none missing.
            EXPECT_EQ(tw.dir_count, DirsOnDisk(root)) << "step " << i;
            EXPECT_EQ(KernelWatches(tw.handle), DirsOnDisk(root)) << "step " << i;
        }
        quor::CloseTree(&tw);
    }
}

TEST(TreeWatcher, DirectoriesDeeperThanAPathCanNameAreWatched) {
    TempDir root;
    // Twenty levels of 250-byte names: 5,020 bytes below the root, past PATH_MAX.
    const std::string level(250, 'd');
    std::string below;
    int fd = open(root.path.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(mkdirat(fd, level.c_str(), 0700), 0);
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        below += (below.empty() ? "" : "/") + level;
    }
    ASSERT_GT(below.size(), static_cast<u64>(PATH_MAX));
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    EXPECT_EQ(tw.dir_count, 21u);
    ASSERT_EQ(mkdirat(fd, "new", 0700), 0);
    const int new_fd = openat(fd, "new", O_RDONLY | O_DIRECTORY);
    close(openat(new_fd, "f", O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::DirCreated, below + "/new", ""}, {Ev::FileCreated, below + "/new/f", ""}}));
    close(openat(new_fd, "g", O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileCreated, below + "/new/g", ""}}));
    close(new_fd);
    close(fd);
    quor::CloseTree(&tw);
}

TEST(TreeWatcher, OnlyTheKindsAskedForAreReported) {
    TempDir root;
    TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Modify, false);
    fs::create_directories(root / "a/b");
    Touch(root / "a/b/f");
    EXPECT_TRUE(Drain(&tw).empty());  // watched, but creations were not asked for
    Write(root / "a/b/f", "x");
    fs::rename(root / "a", root / "c");
    Write(root / "c/b/f", "y");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileModified, "a/b/f", ""}, {Ev::FileModified, "c/b/f", ""}}));
    quor::CloseTree(&tw);
}

// ---------------------------------------------------------------------------
// The end of a watch

TEST(TreeWatcher, RootDeletedOrMovedEndsTheWatchWithOneEvent) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root, const std::string& elsewhere)> end;
        Ev type;
    };
    const Case cases[] = {
        {"deleted", [](const std::string& r, const std::string&) { fs::remove_all(r); }, Ev::SelfDeleted},
        {"moved", [](const std::string& r, const std::string& e) { fs::rename(r, e); }, Ev::SelfMoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        const std::string root = top / "root";
        fs::create_directories(root + "/sub");
        TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
        c.end(root, top / "elsewhere");
        const std::vector<Change> changes = Drain(&tw);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back(), (Change{c.type, "", ""}));
        EXPECT_EQ(std::count_if(changes.begin(), changes.end(), EndsTheWatch), 1);
        EXPECT_EQ(FailureOf([&] { quor::ViewTreeChanges(&tw); }), quor::VIEW_CHANGES_HANDLES_MSG);
        quor::CloseTree(&tw);
    }
}

TEST(TreeWatcher, CloseTreeClosesTheDescriptorsAndEndsTheWatcher) {
    TempDir root;
    fs::create_directory(root / "sub");
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    const int handle = tw.handle;
    quor::CloseTree(&tw);
    EXPECT_EQ(fcntl(handle, F_GETFD), -1);
    EXPECT_EQ(tw.arena.first, nullptr);
    EXPECT_EQ(tw.nodes.first, nullptr);
    EXPECT_EQ(FailureOf([&] { quor::ViewTreeChanges(&tw); }), quor::VIEW_CHANGES_HANDLES_MSG);
    quor::CloseTree(&tw);  // a second close does nothing
    TreeWatcher never = {};
    EXPECT_EQ(FailureOf([&] { quor::ViewTreeChanges(&never); }), quor::VIEW_CHANGES_HANDLES_MSG);
}

TEST(TreeWatcher, RootThatCannotBeWatchedFailsNamingIt) {
    TempDir top;
    Touch(top / "file");
    struct Case {
        std::string root;
        std::string msg;
    };
    const Case cases[] = {
        {top / "missing", "WatchTree failure: cannot watch " + (top / "missing") + ": No such file or directory"},
        {top / "file", "WatchTree failure: cannot watch " + (top / "file") + ": Not a directory"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureOf([&] { quor::WatchTree(c.root, ALL_KINDS, false); }), c.msg);
    }
}

TEST(TreeWatcher, BlockingWatcherOnItsOwnThreadWaitsForChanges) {
    TempDir root;
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, true);
    std::vector<Change> reported;
    std::thread reader([&] {
        // Each call waits for records; the last one made is "end".
        while (reported.empty() || reported.back().from != "x/y/end") {
            const std::vector<Change> batch = Copy(quor::ViewTreeChanges(&tw));
            reported.insert(reported.end(), batch.begin(), batch.end());
        }
    });
    fs::create_directories(root / "x/y");
    Touch(root / "x/y/end");
    reader.join();
    EXPECT_EQ(reported, (std::vector<Change>{
                            {Ev::DirCreated, "x", ""}, {Ev::DirCreated, "x/y", ""}, {Ev::FileCreated, "x/y/end", ""}}));
    quor::CloseTree(&tw);
}

// ---------------------------------------------------------------------------
// A storm: a writer makes a tree as fast as it can while the watcher drains

TEST(TreeWatcher, StormOfNestedCreationsEndsWithEveryPathReportedOnce) {
    TempDir root;
    TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Create, false);
    std::atomic<bool> done = false;
    std::thread writer([&] {
        std::mt19937_64 gen(7);
        std::vector<std::string> dirs = {root.path.string()};
        for (int i = 0; i < 3000; ++i) {
            const std::string& parent = dirs[gen() % dirs.size()];
            const std::string path = parent + "/" + std::to_string(i);
            switch (gen() % 4) {
                case 0: {  // a chain made at once, as mkdir -p does
                    std::string deep = path;
                    for (int level = 0; level < 4; ++level) {
                        mkdir(deep.c_str(), 0700);
                        dirs.push_back(deep);
                        deep += "/n";
                    }
                    Touch(deep);
                    break;
                }
                case 1:
                    mkdir(path.c_str(), 0700);
                    dirs.push_back(path);
                    break;
                default: Touch(path); break;
            }
        }
        done = true;
    });
    std::vector<Change> reported;
    while (!done) {
        // Waits for records rather than spinning, which would slow the writer.
        pollfd ready = {tw.handle, POLLIN, 0};
        poll(&ready, 1, 10);
        const std::vector<Change> batch = Copy(quor::ViewTreeChanges(&tw));
        reported.insert(reported.end(), batch.begin(), batch.end());
    }
    writer.join();
    const std::vector<Change> rest = Drain(&tw);
    reported.insert(reported.end(), rest.begin(), rest.end());

    std::multiset<std::string> paths;
    std::set<std::string> seen;
    for (const Change& c : reported) {
        ASSERT_TRUE(c.type == Ev::FileCreated || c.type == Ev::DirCreated) << c;
        paths.insert(c.from);
        // Parents before children: a path's directory was reported before it.
        const u64 slash = c.from.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_TRUE(seen.count(c.from.substr(0, slash))) << c.from;
        }
        seen.insert(c.from);
    }
    std::multiset<std::string> on_disk;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root.path)) {
        on_disk.insert(fs::relative(e.path(), root.path).string());
    }
    EXPECT_EQ(paths.size(), on_disk.size());
    EXPECT_TRUE(paths == on_disk) << "reported paths differ from the tree on disk";
    EXPECT_EQ(tw.dir_count, 1 + static_cast<u64>(std::count_if(
                                    fs::recursive_directory_iterator(root.path), fs::recursive_directory_iterator(),
                                    [](const fs::directory_entry& e) { return e.is_directory(); })));
    EXPECT_EQ(KernelWatches(tw.handle), tw.dir_count);
    quor::CloseTree(&tw);
}

// ---------------------------------------------------------------------------
// Overflow

u64 MaxQueuedEvents() {
    u64 limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    return limit;
}

TEST(TreeWatcher, OverflowIsReportedAndTheWatchesFollowTheDiskAfterIt) {
    const u64 queue = MaxQueuedEvents();
    if (queue == 0 || queue > 200000) GTEST_SKIP() << "queue of " << queue << " records";
    TempDir root;
    fs::create_directories(root / "old/inner");
    fs::create_directories(root / "gone");
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    // Writes to two files in turn (the kernel merges a record with an equal one
    // before it) until the queue is over full.
    const int fds[2] = {open((root / "a").c_str(), O_WRONLY | O_CREAT, 0600),
                        open((root / "b").c_str(), O_WRONLY | O_CREAT, 0600)};
    for (u64 i = 0; i < queue + 100; ++i) ASSERT_EQ(pwrite(fds[i % 2], "x", 1, 0), 1);
    close(fds[0]);
    close(fds[1]);
    // None of these reach the full queue.
    fs::create_directories(root / "late/deeper");
    fs::remove_all(root / "gone");
    fs::rename(root / "old", root / "new");

    const std::vector<Change> during = Drain(&tw);
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.back(), (Change{Ev::Overflow, "", ""}));
    EXPECT_EQ(std::count(during.begin(), during.end(), Change{Ev::Overflow, "", ""}), 1);

    Touch(root / "late/deeper/x");
    Touch(root / "new/inner/y");
    fs::create_directory(root / "gone");
    Touch(root / "gone/z");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileCreated, "late/deeper/x", ""},
                                               {Ev::FileCreated, "new/inner/y", ""},
                                               {Ev::DirCreated, "gone", ""},
                                               {Ev::FileCreated, "gone/z", ""}}));
    EXPECT_EQ(tw.dir_count, 6u);  // the root, late, late/deeper, new, new/inner, gone
    EXPECT_EQ(KernelWatches(tw.handle), 6u);
    quor::CloseTree(&tw);
}

// ---------------------------------------------------------------------------
// The watch limit, lowered in a user namespace of the child's own so that
// nothing else on the machine is affected

bool LimitWatches(const char* limit) {
    const uid_t uid = getuid();
    return unshare(CLONE_NEWUSER) == 0 && WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           WriteProcFile("/proc/sys/user/max_inotify_watches", limit);
}

// Runs `body` in a child with at most `limit` watches; its output is the failure
// message. Status 77: no user namespace.
ChildResult WithWatchLimit(const char* limit, const std::function<void()>& body) {
    return RunInChild([&] {
        if (!LimitWatches(limit)) return 77;
        const std::string msg = FailureOf(body);
        std::fputs(msg.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    });
}

TEST(TreeWatcher, WatchLimitFailsNamingTheLimitAndTheDirectory) {
    TempDir root;
    fs::create_directories(root / "only");
    fs::create_directories(root / "only/child");
    const std::string limit_text =
        " failure: the inotify watch limit (/proc/sys/fs/inotify/max_user_watches) is reached; cannot watch ";

    // At setup: the root and one directory fit, the third does not.
    ChildResult r = WithWatchLimit("2", [&] { quor::WatchTree(root.path.string(), ALL_KINDS, false); });
    if (r.exited && r.status == 77) GTEST_SKIP() << "no user namespace for a private watch limit";
    EXPECT_EQ(r.out, "WatchTree" + limit_text + (root / "only/child"));

    // While watching: a new directory past the limit fails the call.
    r = WithWatchLimit("4", [&] {
        TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
        fs::create_directories(root / "new/one");
        const std::vector<Change> changes = Drain(&tw);
        std::printf("%zu events; ", changes.size());
    });
    EXPECT_EQ(r.out, "ViewTreeChanges" + limit_text + (root / "new/one"));
}

// ---------------------------------------------------------------------------
// Mounts inside the tree, in a child with user and mount namespaces of its own

TEST(TreeWatcher, FileSystemMountedInsideTheTreeIsWatchedLikeAnyDirectory) {
    TempDir root;
    fs::create_directory(root / "mnt");
    const std::string mnt = root / "mnt";
    const ChildResult r = RunInChild([&] {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        // Files can be made only with the group mapped too.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return 77;
        }
        auto print = [](const std::vector<Change>& changes) {
            for (const Change& c : changes) std::printf("%d %s|", static_cast<int>(c.type), c.from.c_str());
            std::printf("\n");
        };
        try {
            TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
            fs::create_directory(mnt + "/sub");
            Touch(mnt + "/sub/f");
            print(Drain(&tw));
            if (umount(mnt.c_str()) != 0) return 3;
            print(Drain(&tw));
            Touch(mnt + "/under");  // in the directory the mount covered
            print(Drain(&tw));
            quor::CloseTree(&tw);
        } catch (const quor::AssertError& e) {
            std::printf("%.*s\n", static_cast<int>(e.msg.size()), e.msg.data());
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
        }
        umount(mnt.c_str());
        std::fflush(stdout);
        return 0;
    });
    if (r.exited && r.status == 77) GTEST_SKIP() << "no user and mount namespace to mount in";
    EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "10 mnt/sub|9 mnt/sub/f|\n\n9 mnt/under|\n");
}

// ---------------------------------------------------------------------------
// Memory

TEST(TreeWatcher, BatchesTakeNoHeapMemoryOnceTheArenasHaveGrown) {
    TempDir root;
    std::vector<std::string> files;
    for (int d = 0; d < 20; ++d) {
        const std::string dir = root / ("d" + std::to_string(d) + "/e");
        fs::create_directories(dir);
        for (int f = 0; f < 2; ++f) files.push_back(dir + "/f" + std::to_string(f));
    }
    for (const std::string& f : files) Touch(f);
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    std::vector<int> fds;
    for (const std::string& f : files) fds.push_back(open(f.c_str(), O_WRONLY));
    auto burst = [&] {
        u64 events = 0;
        for (int round = 0; round < 100; ++round) {
            for (const int fd : fds) ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
            for (u64 n; (n = quor::ViewTreeChanges(&tw).size()) > 0;) events += n;
        }
        EXPECT_EQ(events, 100 * fds.size());
    };
    burst();
    const struct mallinfo2 before = mallinfo2();
    burst();
    const struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(after.uordblks, before.uordblks);
    EXPECT_EQ(after.hblkhd, before.hblkhd);
    for (const int fd : fds) close(fd);
    quor::CloseTree(&tw);
}

}  // namespace
