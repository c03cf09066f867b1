// The tree watcher's options and its stop from another thread, on real
// directories and real inotify: StopTree wakes a reading thread, Existing
// reports the tree first and with no gap, KeepFiles makes the rescan after a
// real overflow report every change it lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quor/platform.h"
#include "temp_dir.h"
#include "tree_helpers.h"
#include "watch_helpers.h"

namespace {

using namespace tree_test;
using quor::WatchType;

// Another thread stops a tree watcher whose own thread reads it, blocked in
// ViewTreeChanges or polling a non-blocking one: the reader gets the end
// event, and the watcher is closed once both threads are done with it.
TEST(TreeWatcher, StopTreeWakesTheReadingThreadAndEndsTheWatch) {
    TreeRoot root;
    fs::create_directories(root / "sub/inner");
    for (int round = 0; round < 20; ++round) {
        const bool blocking = round % 4 < 2;
        TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, blocking);
        std::vector<Change> seen;
        std::string failure;
        std::thread owner([&] {
            while (seen.empty() || !EndsTheWatch(seen.back())) {
                if (!blocking) {
                    pollfd ready = {tw.handle, POLLIN, 0};
                    poll(&ready, 1, -1);
                }
                const std::vector<Change> batch = Copy(quor::ViewTreeChanges(&tw));
                seen.insert(seen.end(), batch.begin(), batch.end());
            }
            failure = FailureOf([&] { quor::ViewTreeChanges(&tw); });
        });
        // Half the rounds stop at once, half after the owner had time to block.
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        quor::StopTree(&tw);
        owner.join();
        EXPECT_TRUE(tw.ended) << round;
        quor::CloseTree(&tw);
        EXPECT_EQ(seen, (std::vector<Change>{{Ev::SelfDeleted, "", ""}})) << round;
        EXPECT_EQ(failure, quor::VIEW_CHANGES_HANDLES_MSG) << round;
    }
    // Changes made before the stop come first; stopping twice, or an ended or
    // closed watcher, does nothing.
    TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, false);
    Touch(root / "sub/inner/before");
    quor::StopTree(&tw);
    quor::StopTree(&tw);
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileCreated, "sub/inner/before", ""}, {Ev::SelfDeleted, "", ""}}));
    quor::StopTree(&tw);
    EXPECT_EQ(FailureOf([&] { quor::ViewTreeChanges(&tw); }), quor::VIEW_CHANGES_HANDLES_MSG);
    quor::CloseTree(&tw);
    quor::StopTree(&tw);
    TreeWatcher never = {};
    quor::StopTree(&never);
}

// True when every event's parent directory came as an event before it.
bool ParentsFirst(const std::vector<Change>& changes) {
    std::set<std::string> seen = {""};
    for (const Change& c : changes) {
        if (!seen.count(ParentOf(c.from))) return false;
        seen.insert(c.from);
    }
    return true;
}

TEST(TreeWatcher, ExistingOptionReportsTheTreeFirstParentsBeforeChildren) {
    TreeRoot root;
    fs::create_directories(root / "x/y/z");
    fs::create_directories(root / "w");
    Touch(root / "x/y/old");
    Touch(root / "top");
    for (const bool blocking : {false, true}) {
        TreeWatcher tw = quor::WatchTree(root.path.string(), ALL_KINDS, blocking, quor::TreeOption::Existing);
        Touch(root / "x/y/z/new");
        // A blocking watcher does not wait: the existing entries are there.
        const std::vector<Change> first = Copy(quor::ViewTreeChanges(&tw));
        ASSERT_EQ(first.size(), 7u) << blocking;
        EXPECT_TRUE(ParentsFirst(first)) << blocking;
        const std::set<Change, decltype([](const Change& a, const Change& b) { return a.from < b.from; })> existing(
            first.begin(), first.begin() + 6);
        EXPECT_EQ(std::vector<Change>(existing.begin(), existing.end()),
                  (std::vector<Change>{{Ev::FileExisting, "top", ""},
                                       {Ev::DirExisting, "w", ""},
                                       {Ev::DirExisting, "x", ""},
                                       {Ev::DirExisting, "x/y", ""},
                                       {Ev::FileExisting, "x/y/old", ""},
                                       {Ev::DirExisting, "x/y/z", ""}}))
            << blocking;
        EXPECT_EQ(first.back(), (Change{Ev::FileCreated, "x/y/z/new", ""})) << blocking;
        std::remove((root / "x/y/z/new").c_str());
        EXPECT_EQ(Copy(quor::ViewTreeChanges(&tw)), (std::vector<Change>{{Ev::FileDeleted, "x/y/z/new", ""}}))
            << blocking;
        quor::CloseTree(&tw);
    }
    // An empty tree reports nothing, with the option too.
    TempDir empty;
    TreeWatcher tw = quor::WatchTree(empty.path.string(), ALL_KINDS, false, quor::TreeOption::Existing);
    EXPECT_TRUE(Drain(&tw).empty());
    quor::CloseTree(&tw);
}

// Makes files (and every 100th a directory, which the next ones go into) below
// `root` from a forked child, until `listed_fd` is readable and then 500 more;
// the child's own names start with "c". It writes a byte to `started_fd` once
// its first entry is made.
pid_t ForkCreator(const std::string& root, int listed_fd, int started_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    char dir[PATH_MAX];
    std::snprintf(dir, sizeof dir, "%s", root.c_str());
    int after = -1;
    for (int i = 0; i < 100000 && after != 0; ++i, after -= after > 0) {
        pollfd listed = {listed_fd, POLLIN, 0};
        if (after < 0 && poll(&listed, 1, 0) > 0) after = 500;
        char path[PATH_MAX + 16];
        std::snprintf(path, sizeof path, "%s/c%d", i % 200 < 100 ? dir : root.c_str(), i);
        if (i % 100 == 0) {
            if (mkdir(path, 0700) == 0 && std::strlen(path) < sizeof dir) std::memcpy(dir, path, std::strlen(path) + 1);
        } else {
            const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) close(fd);
        }
        if (i == 0 && write(started_fd, "x", 1) != 1) _exit(1);
    }
    _exit(after == 0 ? 0 : 1);
}

TEST(TreeWatcher, ExistingEntriesAndEntriesMadeDuringTheListingAreEachReportedOnce) {
    TreeRoot root;
    std::set<std::string> made;
    for (int d = 0; d < 20; ++d) {
        const std::string dir = "d" + std::to_string(d);
        fs::create_directory(root / dir);
        made.insert(dir);
        for (int f = 0; f < 150; ++f) {
            Touch(root / (dir + "/f" + std::to_string(f)));
            made.insert(dir + "/f" + std::to_string(f));
        }
    }
    int listed[2], started[2];
    ASSERT_EQ(pipe(listed), 0);
    ASSERT_EQ(pipe(started), 0);
    const pid_t creator = ForkCreator(root.path.string(), listed[0], started[1]);
    ASSERT_GT(creator, 0);
    // The watch starts while the child makes entries, and the child goes on after it.
    char byte;
    ASSERT_EQ(read(started[0], &byte, 1), 1);
    TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Create, false, quor::TreeOption::Existing);
    ASSERT_EQ(write(listed[1], "x", 1), 1);
    std::vector<Change> reported;
    int status = 0;
    for (pid_t ended = 0; ended == 0;) {
        ended = waitpid(creator, &status, WNOHANG);
        pollfd ready = {tw.handle, POLLIN, 0};
        poll(&ready, 1, 10);
        const std::vector<Change> batch = Drain(&tw);
        reported.insert(reported.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(status, 0);
    const std::vector<Change> rest = Drain(&tw);
    reported.insert(reported.end(), rest.begin(), rest.end());
    for (const int fd : {listed[0], listed[1], started[0], started[1]}) close(fd);

    std::multiset<std::string> paths;
    bool changes_begun = false;
    u64 existing = 0;
    for (const Change& c : reported) {
        const bool is_existing = c.type == Ev::FileExisting || c.type == Ev::DirExisting;
        ASSERT_TRUE(is_existing || c.type == Ev::FileCreated || c.type == Ev::DirCreated) << c;
        // Existing entries come first, and every entry made before the watch is one.
        EXPECT_FALSE(is_existing && changes_begun) << c;
        changes_begun = changes_begun || !is_existing;
        existing += is_existing;
        if (c.from[0] != 'c' && c.from.find("/c") == std::string::npos) {
            EXPECT_TRUE(is_existing) << c;
        }
        paths.insert(c.from);
    }
    EXPECT_TRUE(ParentsFirst(reported));
    EXPECT_TRUE(changes_begun);  // the child went on after the listing
    EXPECT_GE(existing, made.size());
    std::multiset<std::string> on_disk;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root.path)) {
        on_disk.insert(fs::relative(e.path(), root.path).string());
    }
    EXPECT_GT(on_disk.size(), made.size() + 500);
    EXPECT_EQ(paths.size(), on_disk.size());
    EXPECT_TRUE(paths == on_disk) << "reported paths differ from the tree on disk";
    quor::CloseTree(&tw);
}

// With KeepFiles, the rescan after a real overflow reports what changed during
// it as ordinary events: files rewritten as modified (also at the same size,
// and one replaced by a rename over it), renames within and across
// directories as moves, creations and deletions. Applied in order, they leave
// the caller's tree and every file's state equal to the disk's.
TEST(TreeWatcher, KeepFilesRescanAfterAnOverflowReportsEveryChangeItLost) {
    const u64 queue = MaxQueuedEvents();
    if (queue == 0 || queue > 200000) GTEST_SKIP() << "queue of " << queue << " records";
    TempDir top;
    const std::string root = top / "root";
    for (const char* dir : {"a", "b", "b/deep"}) fs::create_directories(root + "/" + dir);
    for (int i = 0; i < 10; ++i) {
        Write(root + "/a/f" + std::to_string(i), "content " + std::to_string(i));
        Write(root + "/b/deep/g" + std::to_string(i), "deep " + std::to_string(i));
    }
    TreeWatcher tw =
        quor::WatchTree(root, ALL_KINDS, false, quor::TreeOption::Existing | quor::TreeOption::KeepFiles);
    View view;
    Index index;
    auto apply = [&](const std::vector<Change>& changes) {
        ApplyAll(&view, changes);
        IndexAll(&index, root, changes);
    };
    apply(Drain(&tw));  // the existing entries
    OverfillQueue(root + "/a", queue);
    // The queue is full: none of these is queued. The coarse clock of file
    // times moves on first, so that a rewrite at the same size changes the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Write(root + "/a/f0", "rewritten, longer than before");
    Write(root + "/a/f1", "CONTENT 1");  // the same size
    fs::rename(root + "/a/f2", root + "/a/f2-renamed");
    fs::rename(root + "/a/f3", root + "/b/deep/f3-moved");
    fs::rename(root + "/b/deep/g0", root + "/a/g0-moved");
    fs::rename(root + "/a/f4", root + "/b/f4-moved");
    Write(root + "/b/f4-moved", "moved, then rewritten");
    fs::remove(root + "/a/f5");
    Write(root + "/a/tmp", "saved over f6");
    fs::rename(root + "/a/tmp", root + "/a/f6");
    Write(root + "/a/new", "made");
    fs::create_directories(root + "/c");
    Write(root + "/c/h", "in a new directory");
    const std::vector<Change> during = Drain(&tw);
    apply(during);

    EXPECT_EQ(std::count(during.begin(), during.end(), Change{Ev::Overflow, "", ""}), 1);
    ASSERT_TRUE(view.faults.empty()) << view.faults.front();
    EXPECT_EQ(view.entries, DiskView(root).entries) << Differences(view, DiskView(root));
    EXPECT_EQ(index, IndexOfDisk(root)) << IndexDifferences(index, IndexOfDisk(root));
    const std::set<Change, decltype([](const Change& a, const Change& b) {
                  return std::tie(a.type, a.from, a.to) < std::tie(b.type, b.from, b.to);
              })>
        reported(during.begin(), during.end());
    for (const Change& expected : std::vector<Change>{{Ev::FileModified, "a/f0", ""},
                                                      {Ev::FileModified, "a/f1", ""},
                                                      {Ev::FileModified, "a/f6", ""},
                                                      {Ev::FileMoved, "a/f2", "a/f2-renamed"},
                                                      {Ev::FileMoved, "a/f3", "b/deep/f3-moved"},
                                                      {Ev::FileMoved, "b/deep/g0", "a/g0-moved"},
                                                      {Ev::FileMoved, "a/f4", "b/f4-moved"},
                                                      {Ev::FileModified, "b/f4-moved", ""},
                                                      {Ev::DirCreated, "c", ""}}) {
        EXPECT_TRUE(reported.count(expected)) << expected;
    }
    // File systems reuse a deleted file's inode number: a file made after
    // a/f5 was deleted may take it, and is then reported as a/f5 moved there.
    const auto left = [&](const std::string& path) {
        return std::any_of(during.begin(), during.end(), [&](const Change& c) {
            return c.from == path && (c.type == Ev::FileDeleted || c.type == Ev::FileMoved);
        });
    };
    const auto came = [&](const std::string& path) {
        return std::any_of(during.begin(), during.end(), [&](const Change& c) {
            return (c.type == Ev::FileCreated && c.from == path) || (c.type == Ev::FileMoved && c.to == path);
        });
    };
    EXPECT_TRUE(left("a/f5"));
    EXPECT_TRUE(came("a/new"));
    EXPECT_TRUE(came("c/h"));
    // Nothing more is reported once the rescan is over; a change after it is.
    EXPECT_TRUE(Drain(&tw).empty());
    Write(root + "/a/f0", "again");
    EXPECT_EQ(Drain(&tw), (std::vector<Change>{{Ev::FileModified, "a/f0", ""}}));
    quor::CloseTree(&tw);
}

// A directory filter: the watcher asks about each directory below the root
// before it first lists it, with its path relative to the root. The directories
// named "skip" stay entries, whose own creation, moves and deletion are
// reported, but are not watched, and nothing below them is reported: at the
// start, made later, moved in from outside, and after a rename within the tree.
TEST(TreeWatcher, DirectoryFilterLeavesWhatItExcludesUnwatched) {
    TreeRoot root;
    const TempDir outside;
    fs::create_directories(root / "keep");
    fs::create_directories(root / "skip/in");
    std::vector<std::string> asked;
    const quor::TreeDirFilter filter = {
        [](void* context, std::span<const quor::u8> path) {
            auto* const paths = static_cast<std::vector<std::string>*>(context);
            paths->push_back(Text(path));
            return fs::path(paths->back()).filename() == "skip";
        },
        &asked};
    TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Create | WatchType::Delete | WatchType::Moved,
                                     false, quor::TreeOption::None, filter);
    EXPECT_EQ(TreeWatches(tw), 2u);  // the root and keep
    std::vector<Change> got;
    const auto step = [&](const std::function<void()>& change) {
        change();
        const std::vector<Change> batch = Drain(&tw);
        got.insert(got.end(), batch.begin(), batch.end());
    };
    step([&] {
        Touch(root / "skip/f");
        Touch(root / "keep/f");
        fs::create_directory(root / "keep/skip");
    });
    step([&] { Touch(root / "keep/skip/g"); });
    step([&] { fs::rename(root / "keep/skip", root / "keep/other"); });
    step([&] {
        Touch(root / "keep/other/h");
        fs::create_directories(outside / "skip/x");
        fs::rename(outside / "skip", root / "keep/skip");
    });
    step([&] {
        Touch(root / "keep/skip/y");
        fs::remove_all(root / "skip");
    });
    const std::vector<Change> want = {{Ev::FileCreated, "keep/f", ""},
                                      {Ev::DirCreated, "keep/skip", ""},
                                      {Ev::DirMoved, "keep/skip", "keep/other"},
                                      {Ev::DirMoved, "", "keep/skip"},
                                      {Ev::DirDeleted, "skip", ""}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(TreeWatches(tw), 2u);
    std::sort(asked.begin(), asked.end());  // the set-up asks in the order the listing gives
    EXPECT_EQ(asked, (std::vector<std::string>{"keep", "keep/skip", "keep/skip", "skip"}));
    quor::CloseTree(&tw);
}

// With `Written` asked for, a file a listing reports is also reported written,
// after its creation or modification: an indexer that reads a file when it is
// written misses none. The directory is made and the file written in it before
// the watcher can have watched it, so no record of the file's closing comes.
TEST(TreeWatcher, FileAListingFindsIsReportedWrittenWhenWrittenIsAskedFor) {
    for (const WatchType kinds : {WatchType::Create | WatchType::CloseWrite, WatchType::CloseWrite}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE("kinds " + std::to_string(static_cast<int>(kinds)) + ", attempt " + std::to_string(attempt));
            TreeRoot root;
            TreeWatcher tw = quor::WatchTree(root.path.string(), kinds, false);
            fs::create_directory(root / "a");
            Write(root / "a/g", "y\n");
            const std::vector<Change> changes = Drain(&tw);
            const auto written = std::find(changes.begin(), changes.end(), Change{Ev::FileWritten, "a/g", ""});
            EXPECT_NE(written, changes.end()) << ::testing::PrintToString(changes);
            if ((kinds & WatchType::Create) == WatchType::Create) {
                const auto created = std::find(changes.begin(), changes.end(), Change{Ev::FileCreated, "a/g", ""});
                EXPECT_LT(created, written) << ::testing::PrintToString(changes);
            }
            quor::CloseTree(&tw);
        }
    }
}

// After an overflow, with TreeOption::KeepFiles, a file the rescan finds
// changed is reported written too when `Written` is asked for, `Modify` or not.
TEST(TreeWatcher, KeepFilesRescanReportsAChangedFileWrittenWhenWrittenIsAskedFor) {
    const u64 queue = MaxQueuedEvents();
    if (queue == 0 || queue > 200000) GTEST_SKIP() << "queue of " << queue << " records";
    TreeRoot root;
    Write(root / "f", "before");
    TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Create | WatchType::CloseWrite, false,
                                     quor::TreeOption::KeepFiles);
    // Writes queue no record here (`Modify` is not asked for): creations fill the queue.
    for (u64 i = 0; i < queue + 100; ++i) mknod((root / ("n" + std::to_string(i))).c_str(), S_IFREG | 0600, 0);
    Write(root / "f", "rewritten during the overflow");
    const std::vector<Change> during = Drain(&tw);
    EXPECT_EQ(std::count(during.begin(), during.end(), Change{Ev::Overflow, "", ""}), 1);
    EXPECT_EQ(std::count(during.begin(), during.end(), Change{Ev::FileWritten, "f", ""}), 1)
        << ::testing::PrintToString(during);
    quor::CloseTree(&tw);
}

}  // namespace
