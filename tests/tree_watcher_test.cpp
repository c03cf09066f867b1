// The tree watcher on real directories and real inotify: every change anywhere
// below the root comes back with its path relative to the root, directories
// that appear are reported with all they hold, exactly once, and renames,
// moves out and in, exchanges, deletions, overflows and the watch limit keep
// the watches in line with the disk. A caller that applies every event in
// order (View) must end with the tree on disk, in fixed cases and in
// randomized storms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "quor/platform.h"
#include "release.h"
#include "temp_dir.h"
#include "tree_helpers.h"
#include "watch_helpers.h"

namespace {

using namespace tree_test;
using quor::WatchType;

// ---------------------------------------------------------------------------
// Creation

TEST(TreeWatcher, NestedDirectoriesMadeAtOnceAreEachReportedOnceParentsFirst) {
    TreeRoot root;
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
    TreeRoot root;
    fs::create_directories(root / "x/y/z");
    Touch(root / "x/y/old");
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    EXPECT_TRUE(Drain(&tw).empty());
    Write(root / "x/y/old", "new content");
    Touch(root / "x/y/z/new");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileModified, "x/y/old", ""}, {Ev::FileCreated, "x/y/z/new", ""}}));
    EXPECT_EQ(quor::detail::TreeDirCount(tw), 4u);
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
           {{Ev::DirCreated, "n", ""}, {Ev::DirMoved, "d", ""}, {Ev::DirCreated, "n/d", ""},
            {Ev::FileCreated, "n/d/x", ""}}},
          {[](S r, S) { Touch(r + "/n/d/y"); }, {{Ev::FileCreated, "n/d/y", ""}}}}},
        {"two directories swapped in one call: the second out, the first to its place, the second in",
         {"a/in_a", "b/in_b"},
         {},
         {{[](S r, S) {
               ASSERT_EQ(renameat2(AT_FDCWD, (r + "/a").c_str(), AT_FDCWD, (r + "/b").c_str(), RENAME_EXCHANGE), 0);
           },
           {{Ev::DirMoved, "b", ""}, {Ev::DirMoved, "a", "b"}, {Ev::DirMoved, "", "a"}, {Ev::DirCreated, "a/in_b", ""}}},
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
            EXPECT_EQ(quor::detail::TreeDirCount(tw), DirsOnDisk(root)) << "step " << i;
            EXPECT_EQ(TreeWatches(tw), DirsOnDisk(root)) << "step " << i;
        }
        quor::CloseTree(&tw);
    }
}

// Cases where records of changes made before a listing come after it, renames
// meet listings, and exchanges meet other changes of the pair, all in one
// batch. Each batch must apply in order to the caller's tree, leave it as the
// disk has it, and leave every directory watched where it is.
TEST(TreeWatcher, EveryBatchAppliesInOrderAndLeavesTheTreeOnDisk) {
    using S = const std::string&;
    struct Case {
        const char* name;
        std::vector<const char*> dirs;   // below the root, before the watch
        std::vector<const char*> files;  // likewise
        std::function<void(S root, S outside)> change;
    };
    const Case cases[] = {
        {"an entry renamed out of a watched directory into one moved in, not yet listed",
         {"A/gd/inner"},
         {"A/g"},
         [](S r, S out) {
             fs::create_directories(out + "/B");
             for (int i = 0; i < 200; ++i) Touch(out + "/B/f" + std::to_string(i));
             fs::rename(out + "/B", r + "/B");
             fs::rename(r + "/A/g", r + "/B/g");
             fs::rename(r + "/A/gd", r + "/B/gd");
         }},
        {"a known directory moved into a new one, then a child of it renamed away",
         {"P/D/K"},
         {"P/D/K/file", "P/D/other"},
         [](S r, S) {
             fs::create_directory(r + "/N");
             fs::rename(r + "/P/D", r + "/N/D");
             fs::rename(r + "/N/D/K", r + "/K2");
         }},
        {"an exchange, then a rename of one side",
         {"a/x", "b/x"},
         {"b/x/probe"},
         [](S r, S) {
             ASSERT_EQ(Exchange(r + "/a", r + "/b"), 0);
             fs::rename(r + "/a", r + "/c");
         }},
        {"a directory made in one side, then an exchange",
         {"a", "n"},
         {},
         [](S r, S) {
             fs::create_directory(r + "/n/m");
             ASSERT_EQ(Exchange(r + "/a", r + "/n"), 0);
         }},
        {"an exchange with a directory outside the tree",
         {"A/in"},
         {},
         [](S r, S out) {
             fs::create_directories(out + "/X/from_outside");
             ASSERT_EQ(Exchange(out + "/X", r + "/A"), 0);
         }},
        {"an exchange of a file with a directory outside the tree",
         {},
         {"f"},
         [](S r, S out) {
             fs::create_directories(out + "/X/inner");
             ASSERT_EQ(Exchange(out + "/X", r + "/f"), 0);
         }},
        {"an exchange, then one side moved out and the other deleted",
         {"a/a1/a2", "b/b1"},
         {"a/a1/a2/f"},
         [](S r, S out) {
             ASSERT_EQ(Exchange(r + "/a", r + "/b"), 0);
             fs::rename(r + "/a", out + "/gone");
             fs::remove_all(r + "/b");
         }},
        {"an exchange, then a move of a child between the sides",
         {"a/a1", "b/b1"},
         {},
         [](S r, S) {
             ASSERT_EQ(Exchange(r + "/a", r + "/b"), 0);
             fs::rename(r + "/a/b1", r + "/b/b1");
             fs::create_directory(r + "/a/new");
         }},
        {"a link exchanged with a directory outside the tree",
         {"r/s"},
         {},
         [](S r, S out) {
             fs::create_directory_symlink(out, r + "/r/s/link");
             fs::create_directories(out + "/X/d/e");
             Touch(out + "/X/d/f");
             ASSERT_EQ(Exchange(out + "/X", r + "/r/s/link"), 0);
         }},
        {"two files swapped",
         {"d"},
         {"d/one", "two"},
         [](S r, S) { ASSERT_EQ(Exchange(r + "/d/one", r + "/two"), 0); }},
        {"a file and a directory swapped",
         {"dir/inner"},
         {"file"},
         [](S r, S) { ASSERT_EQ(Exchange(r + "/dir", r + "/file"), 0); }},
        {"a file renamed over another and back",
         {},
         {"one", "two"},
         [](S r, S) {
             fs::rename(r + "/one", r + "/two");
             fs::rename(r + "/two", r + "/one");
         }},
        {"a tree made, moved under a new directory and renamed before any read",
         {"old/s"},
         {"old/s/x"},
         [](S r, S out) {
             fs::create_directories(r + "/new/y/z");
             fs::rename(r + "/old", r + "/new/y/z/old");
             fs::rename(r + "/new/y/z", r + "/w");
             fs::rename(r + "/new", out + "/new");
         }},
        {"a directory renamed over an empty one after a listing of its old place, its records read after",
         {"x", "d/c", "fill"},
         {"x/f", "p", "q"},
         [](S r, S) {
             // The ambiguous exchange queues a listing of the root; the links'
             // records fill the first read, so that the listing runs after
             // the rename and before its records are read.
             ASSERT_EQ(Exchange(r + "/p", r + "/q"), 0);
             const std::string long_name(240, 'n');
             const u64 links = quor::WATCH_BUFFER_SIZE / 240 + 100;
             for (u64 i = 0; i < links; ++i) {
                 fs::create_symlink("p", r + "/fill/" + long_name + std::to_string(i));
             }
             fs::rename(r + "/x", r + "/d/c");
         }},
        {"a directory replaced by another of the same name",
         {"d/inner"},
         {"d/inner/f"},
         [](S r, S) {
             fs::rename(r + "/d", r + "/e");
             fs::create_directories(r + "/d/other");
             fs::rename(r + "/e/inner", r + "/d/inner");
             fs::remove_all(r + "/e");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        const std::string root = top / "root", outside = top / "outside";
        fs::create_directory(root);
        fs::create_directory(outside);
        for (const char* d : c.dirs) fs::create_directories(root + "/" + d);
        for (const char* f : c.files) Touch(root + "/" + f);
        TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
        View view = DiskView(root);
        c.change(root, outside);
        const std::vector<Change> batch = Copy(quor::ViewTreeChanges(&tw));
        ApplyAll(&view, batch);
        ApplyAll(&view, Drain(&tw));
        EXPECT_TRUE(view.faults.empty()) << view.faults.front();
        EXPECT_EQ(view.entries, DiskView(root).entries);
        EXPECT_EQ(quor::detail::TreeDirCount(tw), DirsOnDisk(root));
        EXPECT_EQ(TreeWatches(tw), DirsOnDisk(root));
        ExpectEveryDirectoryWatched(&tw, root, "after");
        quor::CloseTree(&tw);
    }
}

TEST(TreeWatcher, SwapIsToldFromARenameOverAndBack) {
    struct Case {
        const char* name;
        bool dirs;
        bool swap;
        std::vector<Change> expected;
    };
    const Case cases[] = {
        {"directories swapped", true, true,
         {{Ev::DirMoved, "b", ""}, {Ev::DirMoved, "a", "b"}, {Ev::DirMoved, "", "a"}}},
        {"a directory renamed over an empty one and back", true, false,
         {{Ev::DirMoved, "a", "b"}, {Ev::DirMoved, "b", "a"}}},
        // The kernel's records are the same for files; the listing that
        // follows finds the second name still there after a swap.
        {"files swapped", false, true,
         {{Ev::FileMoved, "a", "b"}, {Ev::FileMoved, "b", "a"}, {Ev::FileCreated, "b", ""}}},
        {"a file renamed over another and back", false, false, {{Ev::FileMoved, "a", "b"}, {Ev::FileMoved, "b", "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeRoot root;
        for (const char* name : {"a", "b"}) {
            if (c.dirs) {
                fs::create_directory(root / name);
            } else {
                Touch(root / name);
            }
        }
        TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
        if (c.swap) {
            ASSERT_EQ(Exchange(root / "a", root / "b"), 0);
        } else {
            fs::rename(root / "a", root / "b");
            fs::rename(root / "b", root / "a");
        }
        EXPECT_EQ(Drain(&tw), c.expected);
        quor::CloseTree(&tw);
    }
}

TEST(TreeWatcher, DirectoriesDeeperThanAPathCanNameAreWatched) {
    TreeRoot root;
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
    EXPECT_EQ(quor::detail::TreeDirCount(tw), 21u);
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

// Makes `depth` nested directories named "d" in `top`, one system call pair
// per level; returns a descriptor of the deepest.
int MakeChain(const std::string& top, int depth) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        mkdirat(fd, "d", 0700);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

// Removes a chain MakeChain made below `top`, one level at a time: each level
// moves up beside the one above it, which is then empty.
void RemoveChain(const std::string& top) {
    const int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (bool odd = false; faccessat(fd, odd ? "x" : "d", F_OK, AT_SYMLINK_NOFOLLOW) == 0; odd = !odd) {
        const char* level = odd ? "x" : "d";
        const char* next = odd ? "d" : "x";
        const std::string inner = std::string(level) + "/d";
        const int has_inner = faccessat(fd, inner.c_str(), F_OK, AT_SYMLINK_NOFOLLOW);
        if (has_inner == 0) renameat(fd, inner.c_str(), fd, next);
        // Whatever else the level holds (files the test made) goes too.
        std::error_code ec;
        fs::remove_all(top + "/" + level, ec);
        if (has_inner != 0) break;
    }
    close(fd);
}

TEST(TreeWatcher, DeepTreesNeedNeitherStackNorADescriptorPerLevel) {
    constexpr int DEPTH = 3000;
    TempDir top;
    const std::string root = top / "root", outside = top / "outside";
    fs::create_directory(root);
    fs::create_directory(outside);
    close(MakeChain(root, DEPTH));
    close(MakeChain(outside, DEPTH));
    // A small stack and few descriptors: a scan that recursed, or held one
    // descriptor per level, would crash or fail.
    const ChildResult r = RunInChild([&] {
        const rlimit few = {32, 32};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 3;
        std::string out;
        auto body = [&] {
            try {
                TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
                out += std::to_string(quor::detail::TreeDirCount(tw)) + " ";
                // The deep tree outside moves in: every level is reported and watched.
                fs::rename(outside + "/d", root + "/in");
                const std::vector<Change> changes = Drain(&tw);
                out += std::to_string(changes.size()) + " " + std::to_string(quor::detail::TreeDirCount(tw)) + " ";
                out += std::to_string(changes.empty() ? 0 : changes.back().from.size()) + "\n";
                quor::CloseTree(&tw);
            } catch (const quor::AssertError& e) {
                out += std::string(e.msg);
            }
        };
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        pthread_create(
            &thread, &attr, [](void* f) -> void* { (*static_cast<decltype(body)*>(f))(); return nullptr; }, &body);
        pthread_join(thread, nullptr);
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    // The root and its chain; then the moved-in top and every level below it,
    // the deepest "in/d/.../d" of 2 + 2 * (DEPTH - 1) bytes.
    EXPECT_EQ(r.out, std::to_string(DEPTH + 1) + " " + std::to_string(DEPTH) + " " + std::to_string(2 * DEPTH + 1) +
                         " " + std::to_string(2 + 2 * (DEPTH - 1)) + "\n");
    RemoveChain(root);
    fs::rename(root + "/in", root + "/d");
    RemoveChain(root);
    RemoveChain(outside);
}

// Runs `body` in a child as a user who is refused by permissions: the
// calling user, or nobody when that is root (who is never refused). The
// child's output is returned; status 77 when no user could be dropped to.
ChildResult AsRefusableUser(const std::string& dir, const std::function<void()>& body) {
    return RunInChild([&] {
        if (geteuid() == 0) {
            std::error_code ec;
            for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir, ec)) {
                if (lchown(e.path().c_str(), 65534, 65534) != 0) return 77;
            }
            if (chown(dir.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 77;
        }
        body();
        std::fflush(stdout);
        return 0;
    });
}

std::string Lines(const std::vector<Change>& changes) {
    std::string text;
    for (const Change& c : changes) text += std::to_string(static_cast<int>(c.type)) + " " + c.from + " " + c.to + "\n";
    return text;
}

TEST(TreeWatcher, DirectoryThatRefusesAWatchIsReportedAndTheRestGoesOn) {
    TempDir top;
    const std::string root = top / "root", outside = top / "outside";
    fs::create_directories(root + "/ok");
    fs::create_directories(root + "/closed_at_start/hidden");
    fs::create_directory(outside);
    chmod(top.path.c_str(), 0755);
    const ChildResult r = AsRefusableUser(top.path.string(), [&] {
        chmod((root + "/closed_at_start").c_str(), 0);
        try {
            TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
            mkdir((root + "/closed").c_str(), 0);
            Touch(root + "/ok/f");
            std::printf("%s--\n", Lines(Drain(&tw)).c_str());
            Touch(root + "/ok/g");
            std::printf("%s--\n", Lines(Drain(&tw)).c_str());

            // Opened up and moved in anew, it is tried again.
            chmod((root + "/closed").c_str(), 0700);
            fs::rename(root + "/closed", outside + "/x");
            fs::rename(outside + "/x", root + "/again");
            Touch(root + "/again/h");
            const std::string last = Lines(Drain(&tw));
            std::printf("%s--\n%d %d\n", last.c_str(), static_cast<int>(quor::detail::TreeDirCount(tw)), static_cast<int>(TreeWatches(tw)));
            quor::CloseTree(&tw);
        } catch (const quor::AssertError& e) {
            std::printf("%.*s\n", static_cast<int>(e.msg.size()), e.msg.data());
        }
        chmod((root + "/closed_at_start").c_str(), 0700);
    });
    if (r.exited && r.status == 77) GTEST_SKIP() << "no user to drop to";
    EXPECT_EQ(r.out,
              "1026 closed_at_start \n10 closed \n9 ok/f \n1026 closed \n--\n"
              "9 ok/g \n--\n"
              "130 closed \n66 closed \n66  again\n9 again/h \n--\n"
              "3 3\n");
}

TEST(TreeWatcher, OnlyTheKindsAskedForAreReported) {
    TreeRoot root;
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

// A file closed after writing anywhere in the tree is one Written event with its
// path, after its modifications.
TEST(TreeWatcher, FileClosedAfterWritingIsWrittenWithItsPath) {
    TreeRoot root;
    fs::create_directories(root / "a/b");
    TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Modify | WatchType::CloseWrite, false);
    Write(root / "a/b/f", "content");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileModified, "a/b/f", ""}, {Ev::FileWritten, "a/b/f", ""}}));
    quor::CloseTree(&tw);
}

// ---------------------------------------------------------------------------
// The end of a watch

TEST(TreeWatcher, RootDeletedEndsTheWatchWithOneEvent) {
    for (const bool moved_first : {false, true}) {
        SCOPED_TRACE(moved_first ? "moved, then deleted" : "deleted");
        TempDir top;
        std::string root = top / "root";
        fs::create_directories(root + "/sub");
        TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
        if (moved_first) {
            fs::create_directory(top / "other");
            fs::rename(root, top / "other/root");
            root = top / "other/root";
            Drain(&tw);
        }
        fs::remove_all(root);
        const std::vector<Change> changes = Drain(&tw);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back(), (Change{Ev::SelfDeleted, "", ""}));
        EXPECT_EQ(std::count_if(changes.begin(), changes.end(), EndsTheWatch), 1);
        EXPECT_EQ(FailureOf([&] { quor::ViewTreeChanges(&tw); }), quor::VIEW_CHANGES_HANDLES_MSG);
        quor::CloseTree(&tw);
    }
}

TEST(TreeWatcher, EmptyRootDeletedWakesABlockingWatcher) {
    TempDir top;
    const std::string root = top / "root";
    fs::create_directory(root);
    TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, true);
    std::vector<Change> reported;
    std::thread reader([&] { reported = Copy(quor::ViewTreeChanges(&tw)); });
    fs::remove(root);
    reader.join();
    EXPECT_EQ(reported, (std::vector<Change>{{Ev::SelfDeleted, "", ""}}));
    quor::CloseTree(&tw);
}

TEST(TreeWatcher, RootMovedIsReportedWhenAskedForAndWatchingGoesOn) {
    for (const WatchType type : {ALL_KINDS | WatchType::MoveSelf, ALL_KINDS}) {
        const bool asked = (type & WatchType::MoveSelf) == WatchType::MoveSelf;
        SCOPED_TRACE(asked ? "move asked for" : "move not asked for");
        TempDir top;
        const std::string root = top / "root";
        fs::create_directories(root + "/sub");
        fs::create_directory(top / "far");
        TreeWatcher tw = quor::WatchTree(root, type, false);
        const std::string moved = top / "far/moved";
        fs::rename(root, moved);
        // New directories below the moved root are watched and listed too.
        fs::create_directories(moved + "/sub/new/deeper");
        Touch(moved + "/sub/new/deeper/f");
        std::vector<Change> expected = {{Ev::DirCreated, "sub/new", ""},
                                        {Ev::DirCreated, "sub/new/deeper", ""},
                                        {Ev::FileCreated, "sub/new/deeper/f", ""}};
        if (asked) expected.insert(expected.begin(), Change{Ev::SelfMoved, "", ""});
        EXPECT_EQ(Drain(&tw), expected);
        Touch(moved + "/sub/new/deeper/g");
        EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileCreated, "sub/new/deeper/g", ""}}));
        EXPECT_EQ(TreeWatches(tw), 4u);
        EXPECT_EQ(quor::detail::TreeDirCount(tw), 4u);
        quor::CloseTree(&tw);
    }
}

TEST(TreeWatcher, RootMovedEndsTheWatchWhenItsParentCannotBeWatched) {
    // A parent without read permission refuses a watch, to every user but one
    // who may read anything.
    const ChildResult r = RunInChild([] {
        TempDir top;
        const std::string parent = top / "parent";
        fs::create_directories(parent + "/root");
        if (chmod(top.path.c_str(), 0755) != 0 || chown(top.path.c_str(), 65534, 65534) != 0 ||
            chown(parent.c_str(), 65534, 65534) != 0 || chown((parent + "/root").c_str(), 65534, 65534) != 0) {
            if (geteuid() == 0) return 77;
        }
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 77;
        chmod(parent.c_str(), 0300);
        TreeWatcher tw = quor::WatchTree(parent + "/root", ALL_KINDS, false);
        fs::rename(parent + "/root", parent + "/moved");
        for (const Change& c : Drain(&tw)) std::printf("%d|", static_cast<int>(c.type));
        std::printf("%s", FailureOf([&] { quor::ViewTreeChanges(&tw); }).c_str());
        quor::CloseTree(&tw);
        chmod(parent.c_str(), 0700);
        std::fflush(stdout);
        return 0;
    });
    if (r.exited && r.status == 77) GTEST_SKIP() << "no user to drop to";
    EXPECT_EQ(r.out, "68|" + std::string(quor::VIEW_CHANGES_HANDLES_MSG));
}

TEST(TreeWatcher, CloseTreeClosesTheDescriptorsAndEndsTheWatcher) {
    TreeRoot root;
    fs::create_directory(root / "sub");
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    const int handle = tw.handle;
    quor::CloseTree(&tw);
    EXPECT_EQ(fcntl(handle, F_GETFD), -1);
    EXPECT_EQ(tw.handle, -1);
    EXPECT_EQ(tw.state, nullptr);  // the model, buffer and arenas given back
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
        {top / "missing", "WatchTree failure: No such file or directory; cannot watch " + (top / "missing")},
        {top / "file", "WatchTree failure: Not a directory; cannot watch " + (top / "file")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureOf([&] { quor::WatchTree(c.root, ALL_KINDS, false); }), c.msg);
    }
    // A path that fills the text is cut, and the reason is kept.
    const std::string long_path = top / std::string(250, 'x') + "/" + std::string(250, 'y');
    const std::string msg = FailureOf([&] { quor::WatchTree(long_path, ALL_KINDS, false); });
    EXPECT_EQ(msg.rfind("WatchTree failure: No such file or directory; cannot watch " + top.path.string(), 0), 0u) << msg;
    EXPECT_EQ(msg.size(), quor::FAILURE_MSG_CAPACITY);
}

TEST(TreeWatcher, BlockingWatcherOnItsOwnThreadWaitsForChanges) {
    TreeRoot root;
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
    TreeRoot root;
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
    EXPECT_EQ(quor::detail::TreeDirCount(tw), 1 + static_cast<u64>(std::count_if(
                                    fs::recursive_directory_iterator(root.path), fs::recursive_directory_iterator(),
                                    [](const fs::directory_entry& e) { return e.is_directory(); })));
    EXPECT_EQ(TreeWatches(tw), quor::detail::TreeDirCount(tw));
    quor::CloseTree(&tw);
}

// ---------------------------------------------------------------------------
// A randomized storm of every kind of change while the watcher drains, with
// pauses between reads and forced overflows; at quiescence the caller's tree,
// applied event by event, must be the disk's, and every directory watched;
// with TreeOption::KeepFiles, every file as an indexer of the events has it
// must be the disk's too.

// An entry below `base` found by a short random walk; `base` itself when the
// walk stops at once. With `dirs`, only directories are walked into or chosen.
std::string RandomEntry(std::mt19937_64& gen, const std::string& base, bool dirs) {
    std::string at = base;
    for (int depth = 0; depth < 6 && gen() % 4 != 0; ++depth) {
        std::vector<std::pair<std::string, bool>> names;
        std::error_code ec;
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
            const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
            if (is_dir || !dirs) names.emplace_back(it->path().filename().string(), is_dir);
        }
        if (names.empty()) break;
        const auto& [name, is_dir] = names[gen() % names.size()];
        at += "/" + name;
        if (!is_dir) break;
    }
    return at;
}

// One change of a random kind, written to the journal; failures (a move into
// itself, an exchange of a directory with its ancestor) are part of the storm.
void RandomChange(std::mt19937_64& gen, const std::string& root, const std::string& outside, int n,
                  Journal* journal) {
    const std::string tag = std::to_string(n);
    std::error_code ec;
    auto entry = [&] { return RandomEntry(gen, root, false); };
    auto dir = [&] { return RandomEntry(gen, root, true); };
    auto rename_to = [&](const std::string& from, const std::string& to) {
        journal->Add("rename " + from + " " + to + " " + std::to_string(rename(from.c_str(), to.c_str())));
    };
    switch (gen() % 12) {
        case 0:
        case 1: {
            const std::string file = dir() + "/f" + tag;
            Touch(file);
            journal->Add("touch " + file);
            break;
        }
        case 2: {
            const std::string made = dir() + "/d" + tag;
            fs::create_directory(made, ec);
            journal->Add("mkdir " + made + " " + std::to_string(ec.value()));
            break;
        }
        case 3: {
            const std::string chain = dir() + "/c" + tag + "/c/c";
            fs::create_directories(chain, ec);
            Touch(chain + "/f");
            journal->Add("mkdir -p " + chain + " " + std::to_string(ec.value()) + ", touch " + chain + "/f");
            break;
        }
        case 4: {
            const std::string from = entry();
            if (from != root) rename_to(from, dir() + "/r" + tag);
            break;
        }
        case 5: {
            const std::string from = entry();
            if (from != root) rename_to(from, outside + "/o" + tag);
            break;
        }
        case 6: {
            std::string from = RandomEntry(gen, outside, false);
            if (from == outside) {
                from = outside + "/m" + tag;
                fs::create_directories(from + "/sub", ec);
                Touch(from + "/sub/f");
            }
            rename_to(from, dir() + "/i" + tag);
            break;
        }
        case 7: {
            const std::string gone = entry();
            if (gone != root) fs::remove_all(gone, ec);
            if (gone != root) journal->Add("rm -r " + gone + " " + std::to_string(ec.value()));
            break;
        }
        case 8: {
            const std::string a = entry();
            const std::string b = gen() % 3 == 0 ? RandomEntry(gen, outside, false) : entry();
            if (a != root && b != root && b != outside) {
                journal->Add("exchange " + a + " " + b + " " + std::to_string(Exchange(a, b)));
            }
            break;
        }
        case 9: {
            const std::string a = entry(), b = entry();  // over a file or an empty directory
            if (a != root && b != root) rename_to(a, b);
            break;
        }
        case 10: {
            // Every append changes the size: a rewrite that keeps size and
            // mtime is not seen by a rescan, as documented.
            const std::string file = entry();
            if (fs::symlink_status(file, ec).type() != fs::file_type::regular) break;
            const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) break;  // renamed or deleted since it was chosen
            EXPECT_EQ(write(fd, "x", 1), 1);
            close(fd);
            journal->Add("append " + file);
            break;
        }
        default: {
            const std::string link = dir() + "/l" + tag;
            fs::create_directory_symlink(outside, link, ec);
            journal->Add("ln -s " + link + " " + std::to_string(ec.value()));
            break;
        }
    }
}

TEST(TreeWatcher, RandomStormsEndWithTheCallersTreeOnDisk) {
    const u64 queue = MaxQueuedEvents();
    const char* seed_text = std::getenv("QUOR_TREE_STORM_SEED");
    const u64 first_seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : std::random_device()();
    const auto start = std::chrono::steady_clock::now();
    u64 overflows = 0;
    int storms = 0;
    // Bounded in time: as many storms as fit in three seconds, at least three.
    for (u64 seed = first_seed; storms < 3 || std::chrono::steady_clock::now() - start < std::chrono::seconds(3);
         ++seed, ++storms) {
        SCOPED_TRACE("storm seed " + std::to_string(seed) + " (QUOR_TREE_STORM_SEED)");
        TempDir top;
        const std::string root = top / "root", outside = top / "outside";
        fs::create_directories(root + "/start/inner");
        fs::create_directory(outside);
        // Every other storm keeps the files, whose rescans find moves by inode.
        const quor::TreeOption options = seed % 2 ? quor::TreeOption::KeepFiles : quor::TreeOption::None;
        TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false, options);
        View view = DiskView(root);
        Index index = IndexOfDisk(root);
        Journal journal(root, outside);
        std::atomic<bool> done = false;
        // The reader waits (and says so) while the writer overfills the queue,
        // at least once a storm.
        std::atomic<bool> hold = false;
        std::atomic<bool> held = false;
        std::thread writer([&] {
            std::mt19937_64 gen(seed);
            const int changes = 300 + static_cast<int>(gen() % 300);
            for (int n = 0; n < changes; ++n) {
                RandomChange(gen, root, outside, n, &journal);
                if (queue > 0 && queue <= 200000 && (n == changes / 2 || gen() % 200 == 0)) {
                    hold = true;
                    while (!held) std::this_thread::yield();
                    const std::string hot = RandomEntry(gen, root, true);
                    journal.Add("overfill the queue in " + hot);
                    OverfillQueue(hot, queue);
                    hold = false;
                }
                if (gen() % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 20));
            }
            done = true;
        });
        std::mt19937_64 reader_gen(seed ^ 0x5DEECE66DULL);
        // Reads end at random points: every other read takes at most a random
        // part of the receive buffer, so that the records of a rename or an
        // exchange are met at the end of a full one.
        const std::span<quor::u8> full_buffer = quor::detail::TreeReceiveBuffer(&tw);
        auto random_read_size = [&] {
            const u64 least = 36 * 1024;  // enough for what the watcher keeps back
            quor::detail::TreeReceiveBuffer(&tw) = reader_gen() % 2 ? full_buffer : full_buffer.first(least + reader_gen() % (full_buffer.size() - least));
        };
        while (!done) {
            // Says it holds only while it sees the writer's request, so that a
            // request made between the two never waits for a reader that reads on.
            while (hold) {
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            held = false;
            if (reader_gen() % 8 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + reader_gen() % 100));  // a pause
            } else {
                pollfd ready = {tw.handle, POLLIN, 0};
                poll(&ready, 1, 5);
            }
            std::vector<Change> batch;
            random_read_size();
            try {
                batch = Copy(quor::ViewTreeChanges(&tw));
            } catch (const quor::AssertError& e) {
                ADD_FAILURE() << e.msg;  // the writer is still to be joined
                break;
            }
            journal.Add(batch);
            overflows += static_cast<u64>(std::count(batch.begin(), batch.end(), Change{Ev::Overflow, "", ""}));
            ApplyAll(&view, batch);
            IndexAll(&index, root, batch);
        }
        writer.join();
        ASSERT_FALSE(tw.ended);
        quor::detail::TreeReceiveBuffer(&tw) = full_buffer;
        const std::vector<Change> rest = Drain(&tw);
        journal.Add(rest);
        ApplyAll(&view, rest);
        IndexAll(&index, root, rest);
        ASSERT_TRUE(view.faults.empty()) << view.faults.size() << " faults, first: " << view.faults.front();
        const View disk = DiskView(root);
        ASSERT_TRUE(view.entries == disk.entries) << Differences(view, disk) << journal.About(view, disk);
        ASSERT_EQ(quor::detail::TreeDirCount(tw), DirsOnDisk(root));
        ASSERT_EQ(TreeWatches(tw), DirsOnDisk(root));
        ExpectEveryDirectoryWatched(&tw, root, "after");
        if (options == quor::TreeOption::KeepFiles) {
            const Index disk_index = IndexOfDisk(root);
            ASSERT_TRUE(index == disk_index) << "files whose changes were lost:" << IndexDifferences(index, disk_index);
        }
        quor::CloseTree(&tw);
    }
    if (queue > 0 && queue <= 200000) {
        EXPECT_GT(overflows, 0u);
    }
}

// ---------------------------------------------------------------------------
// Overflow

TEST(TreeWatcher, OverflowIsReportedAndTheWatchesFollowTheDiskAfterIt) {
    const u64 queue = MaxQueuedEvents();
    if (queue == 0 || queue > 200000) GTEST_SKIP() << "queue of " << queue << " records";
    TreeRoot root;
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

    // The events after the overflow take the caller's tree to the disk's.
    const std::vector<Change> during = Drain(&tw);
    EXPECT_EQ(std::count(during.begin(), during.end(), Change{Ev::Overflow, "", ""}), 1);
    View view;
    for (const char* path : {"old", "old/inner", "gone"}) view.entries[path] = true;
    ApplyAll(&view, during);
    EXPECT_TRUE(view.faults.empty()) << view.faults.front();
    EXPECT_EQ(view.entries, DiskView(root.path.string()).entries);

    Touch(root / "late/deeper/x");
    Touch(root / "new/inner/y");
    fs::create_directory(root / "gone");
    Touch(root / "gone/z");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileCreated, "late/deeper/x", ""},
                                               {Ev::FileCreated, "new/inner/y", ""},
                                               {Ev::DirCreated, "gone", ""},
                                               {Ev::FileCreated, "gone/z", ""}}));
    EXPECT_EQ(quor::detail::TreeDirCount(tw), 6u);  // the root, late, late/deeper, new, new/inner, gone
    EXPECT_EQ(TreeWatches(tw), 6u);
    quor::CloseTree(&tw);
}

// During an overflow: `from` is renamed over the empty `over`, then a
// directory three levels inside it is renamed to `from`, then a file inside
// that one is moved. The rescan finds the inner directory at `from` before it
// lists where the model still has it, and must list it there, or the model
// keeps the file at its old name. Which case shows it depends on which name a
// listing gives first.
TEST(TreeWatcher, OverflowRescanListsADirectoryItFindsAtANameItHadNotListedYet) {
    const u64 queue = MaxQueuedEvents();
    if (queue == 0 || queue > 200000) GTEST_SKIP() << "queue of " << queue << " records";
    for (const auto& [from, over] : {std::pair{"d", "a"}, std::pair{"a", "d"}}) {
        SCOPED_TRACE(from);
        TreeRoot root;
        fs::create_directories(root / from + "/p/q/m/g");
        Touch(root / from + "/p/q/m/f");
        fs::create_directory(root / over);
        TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
        View view = DiskView(root.path.string());
        OverfillQueue(root.path.string(), queue);
        fs::rename(root / from, root / over);
        fs::rename(root / over + "/p/q/m", root / from);
        fs::rename(root / from + "/f", root / from + "/g/c");

        ApplyAll(&view, Drain(&tw));
        EXPECT_TRUE(view.faults.empty()) << view.faults.front();
        const View disk = DiskView(root.path.string());
        EXPECT_EQ(view.entries, disk.entries) << Differences(view, disk);
        quor::CloseTree(&tw);
    }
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
    TreeRoot root;
    fs::create_directories(root / "only");
    fs::create_directories(root / "only/child");
    const std::string limit_text =
        " failure: the inotify watch limit (/proc/sys/fs/inotify/max_user_watches) is reached; cannot watch ";

    // At setup: the root, its parent and one directory fit, the fourth does not.
    ChildResult r = WithWatchLimit("3", [&] { quor::WatchTree(root.path.string(), ALL_KINDS, false); });
    if (r.exited && r.status == 77) GTEST_SKIP() << "no user namespace for a private watch limit";
    EXPECT_EQ(r.out, "WatchTree" + limit_text + (root / "only/child"));

    // While watching: a new directory past the limit fails the call.
    r = WithWatchLimit("5", [&] {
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
    TreeRoot root;
    fs::create_directory(root / "mnt");
    const std::string mnt = root / "mnt";
    const ChildResult r = RunInChild([&] {
        if (!EnterOwnMountNamespace() || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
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
    // After the unmount the directory it covered is seen: what the mount held is gone.
    EXPECT_EQ(r.out, "10 mnt/sub|9 mnt/sub/f|\n34 mnt/sub|\n9 mnt/under|\n");
}

TEST(TreeWatcher, RootThatIsAMountPointKeepsNoDescriptorAndItsUnmountEndsTheWatch) {
    TempDir top;
    const std::string mnt = top / "mnt";
    fs::create_directory(mnt);
    const ChildResult r = RunInChild([&] {
        if (!EnterOwnMountNamespace() || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        try {
            TreeWatcher tw = quor::WatchTree(mnt, ALL_KINDS, false);
            std::printf("fd %d parent %d; ", quor::detail::TreeRootFd(tw), quor::detail::TreeParentWatch(tw));
            // The watcher holds nothing that keeps the file system busy.
            std::printf("umount %d; ", umount(mnt.c_str()));
            for (const Change& c : Drain(&tw)) std::printf("%d|", static_cast<int>(c.type));
            quor::CloseTree(&tw);
        } catch (const quor::AssertError& e) {
            std::printf("%.*s\n", static_cast<int>(e.msg.size()), e.msg.data());
        }
        std::fflush(stdout);
        return 0;
    });
    if (r.exited && r.status == 77) GTEST_SKIP() << "no user and mount namespace to mount in";
    EXPECT_EQ(r.out, "fd -1 parent -1; umount 0; 36|");
}

// ---------------------------------------------------------------------------
// Memory

TEST(TreeWatcher, BatchesTakeNoHeapMemoryOnceTheArenasHaveGrown) {
    TreeRoot root;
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
    const u64 mapped_before = quor::detail::MappedPoolBytes();
    burst();
    const struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(after.uordblks, before.uordblks);
    EXPECT_EQ(after.hblkhd, before.hblkhd);
    EXPECT_EQ(quor::detail::MappedPoolBytes(), mapped_before);  // no pool added from the kernel
    for (const int fd : fds) close(fd);
    quor::CloseTree(&tw);
}

}  // namespace
