// The tree watcher on trees whose owner is not the watcher's: exchanges split
// between two reads or made with entries outside the tree, a root whose
// ancestors are swapped for links, a directory reachable at two paths, and a
// stop from another thread that meets a failing read. The caller's tree,
// applied event by event, must still be the disk's, every directory watched
// once, nothing outside the root listed, and no other watcher disturbed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "emulation.h"
#include "quor/platform.h"
#include "release.h"
#include "temp_dir.h"
#include "tree_helpers.h"
#include "watch_helpers.h"

namespace {

using namespace tree_test;
using quor::WatchType;

// The caller's tree, applied from `view` with `changes`, is the disk's, and
// the watcher watches every directory on disk, once.
void ExpectTreeOnDisk(TreeWatcher* tw, View view, const std::vector<Change>& changes, const std::string& root) {
    ApplyAll(&view, changes);
    EXPECT_TRUE(view.faults.empty()) << view.faults.front();
    const View disk = DiskView(root);
    EXPECT_TRUE(view.entries == disk.entries) << Differences(view, disk);
    EXPECT_EQ(quor::detail::TreeDirCount(*tw), DirsOnDisk(root));
    EXPECT_EQ(TreeWatches(*tw), DirsOnDisk(root));
    ExpectEveryDirectoryWatched(tw, root);
}

// ---------------------------------------------------------------------------
// An exchange split between two reads

// The size of the inotify record of a name of `length` bytes: the header and
// the name with its zero, padded to a multiple of 16.
constexpr u64 RecordSize(u64 length) { return 16 + (length + 16) / 16 * 16; }

// Creates files in `dir` whose creation records take exactly `bytes` (a
// multiple of 16, at least 32) in the queue: records of 272 bytes (names of
// 255), and one or two smaller ones for the rest.
void QueueCreations(const std::string& dir, u64 bytes) {
    std::vector<u64> sizes;
    while (bytes >= 2 * RecordSize(255) || bytes == RecordSize(255)) {
        sizes.push_back(RecordSize(255));
        bytes -= RecordSize(255);
    }
    if (bytes > RecordSize(255)) {
        sizes.push_back(bytes / 32 * 16);
        bytes -= sizes.back();
    }
    if (bytes > 0) sizes.push_back(bytes);
    for (u64 i = 0; i < sizes.size(); ++i) {
        std::string name = "pad" + std::to_string(i) + "-";
        name.resize(sizes[i] - 17, 'x');  // the longest name of that record size
        ASSERT_EQ(RecordSize(name.size()), sizes[i]);
        const int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
}

// The kernel queues renameat2(p, q, RENAME_EXCHANGE) as two renames, p to q
// and q back to p, each followed by IN_MOVE_SELF when a directory moved. The
// queue is filled so that the watcher's first read ends after `split` of these
// records; the rest come in the next read.
TEST(TreeAdversary, ExchangeSplitBetweenTwoReadsKeepsEveryEntryAndWatch) {
    if (MaxQueuedEvents() < 5000) GTEST_SKIP() << "queue of " << MaxQueuedEvents() << " records";
    int cases = 0;
    for (const bool p_dir : {false, true}) {
        for (const bool q_dir : {false, true}) {
            // FROM p, TO q, [MOVE_SELF], FROM q, TO p, [MOVE_SELF]
            std::vector<u64> records = {RecordSize(1), RecordSize(1)};
            if (p_dir) records.push_back(16);
            records.insert(records.end(), {RecordSize(1), RecordSize(1)});
            if (q_dir) records.push_back(16);
            for (u64 split = 1; split < records.size(); ++split) {
                SCOPED_TRACE(std::string(p_dir ? "dir" : "file") + " p, " + (q_dir ? "dir" : "file") +
                             " q, read ending after " + std::to_string(split) + " of " +
                             std::to_string(records.size()) + " records");
                ++cases;
                TreeRoot root;
                if (p_dir) {
                    fs::create_directories(root / "p/pin");
                    Touch(root / "p/pin/pf");
                } else {
                    Touch(root / "p");
                }
                if (q_dir) {
                    fs::create_directories(root / "q/qin");
                } else {
                    Touch(root / "q");
                }
                TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Create | WatchType::Moved |
                                                                         WatchType::Delete, false);
                const View before = DiskView(root.path.string());
                u64 first = 0;
                for (u64 i = 0; i < split; ++i) first += records[i];
                QueueCreations(root.path.string(), quor::detail::TreeReceiveBuffer(&tw).size() - first);
                ASSERT_EQ(Exchange(root / "p", root / "q"), 0);
                ExpectTreeOnDisk(&tw, before, Drain(&tw), root.path.string());
                quor::CloseTree(&tw);
            }
        }
    }
    EXPECT_EQ(cases, 16);
}

// A file renamed twice in a row, then changed and moved out of the tree, read
// in pieces: the first read ends after the first rename's move out or after
// the whole rename. The next read's rename goes on from the name the first
// left, as an exchange's second half would, but to a new name: it is the next
// step of a chain, and no listing may run, which would find the file gone and
// report it deleted in place of its change and its move out.
TEST(TreeAdversary, RenamesInAChainReadInPiecesAreReportedAsMade) {
    const u64 record = RecordSize(1);  // every name here has one byte
    for (const u64 first_records : {u64{1}, u64{2}}) {
        SCOPED_TRACE("first read ending after " + std::to_string(first_records) + " of the rename's records");
        TreeRoot root;
        const TempDir outside;
        Touch(root / "a");
        TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Moved | WatchType::Metadata, false);
        std::span<quor::u8>& buffer = quor::detail::TreeReceiveBuffer(&tw);
        const std::span<quor::u8> full_buffer = buffer;
        ASSERT_EQ(rename((root / "a").c_str(), (root / "b").c_str()), 0);
        ASSERT_EQ(rename((root / "b").c_str(), (root / "c").c_str()), 0);
        std::vector<Change> got;
        const auto append = [&](const std::vector<Change>& batch) {
            got.insert(got.end(), batch.begin(), batch.end());
        };
        // Buffers this small hold exactly the records they are sized for.
        buffer = full_buffer.first(first_records * record);
        append(Copy(quor::ViewTreeChanges(&tw)));
        buffer = full_buffer.first(4 * record - first_records * record);
        ASSERT_EQ(chmod((root / "c").c_str(), 0600), 0);
        ASSERT_EQ(rename((root / "c").c_str(), (outside / "c").c_str()), 0);
        append(Copy(quor::ViewTreeChanges(&tw)));
        buffer = full_buffer;
        append(Drain(&tw));
        // A move out names the old path, a move in the new one.
        const std::vector<Change> split_rename = {{Ev::FileMoved, "a", ""}, {Ev::FileMoved, "", "b"}};
        const std::vector<Change> whole_rename = {{Ev::FileMoved, "a", "b"}};
        std::vector<Change> want = first_records == 1 ? split_rename : whole_rename;
        want.insert(want.end(), {{Ev::FileMoved, "b", "c"}, {Ev::FileMetadata, "c", ""}, {Ev::FileMoved, "c", ""}});
        EXPECT_EQ(got, want);
        quor::CloseTree(&tw);
    }
}

// A rename whose new name leaves the tree at once queues a listing of its
// directory (the kernel may have merged an exchange's move in into it). By the
// time the first read is applied, a directory there has been emptied and
// removed, and their records wait in the queue: the listing must wait for
// them, or it finds the directory gone and reports only that, losing the
// deletion of the file in it.
TEST(TreeAdversary, ListingsWaitForTheRecordsQueuedBeforeThem) {
    TreeRoot root;
    const TempDir outside;
    fs::create_directory(root / "d");
    Touch(root / "d/x");
    Touch(root / "f");
    TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Create | WatchType::Delete | WatchType::Moved,
                                     false);
    ASSERT_EQ(rename((root / "f").c_str(), (root / "e").c_str()), 0);
    ASSERT_EQ(rename((root / "e").c_str(), (outside / "e").c_str()), 0);
    Touch(root / "g");
    fs::remove(root / "d/x");
    fs::remove(root / "d");
    // Each read takes the records of the four steps before or after it.
    std::span<quor::u8>& buffer = quor::detail::TreeReceiveBuffer(&tw);
    const std::span<quor::u8> full_buffer = buffer;
    buffer = full_buffer.first(4 * RecordSize(1));
    std::vector<Change> got = Copy(quor::ViewTreeChanges(&tw));
    buffer = full_buffer;
    const std::vector<Change> rest = Drain(&tw);
    got.insert(got.end(), rest.begin(), rest.end());
    const std::vector<Change> want = {{Ev::FileMoved, "f", "e"},   {Ev::FileMoved, "e", ""},
                                      {Ev::FileCreated, "g", ""},  {Ev::FileDeleted, "d/x", ""},
                                      {Ev::DirDeleted, "d", ""}};
    EXPECT_EQ(got, want);
    quor::CloseTree(&tw);
}

// A file renamed, changed and then moved out of the tree: the change between
// the rename's move in and the move out shows that no exchange hides behind
// them, and no listing may run. Reads of five records each, and a burst of
// creations after, bring the listing (were one queued) to run after four more
// reads, before the records of a directory emptied and removed: it would find
// the directory gone and report only that.
TEST(TreeAdversary, ARenamedFileChangedThenMovedOutNeedsNoListing) {
    TreeRoot root;
    const TempDir outside;
    fs::create_directory(root / "d");
    Touch(root / "d/x");
    Touch(root / "f");
    TreeWatcher tw = quor::WatchTree(root.path.string(),
                                     WatchType::Create | WatchType::Delete | WatchType::Moved | WatchType::Metadata,
                                     false);
    ASSERT_EQ(rename((root / "f").c_str(), (root / "e").c_str()), 0);
    ASSERT_EQ(chmod((root / "e").c_str(), 0600), 0);
    ASSERT_EQ(rename((root / "e").c_str(), (outside / "e").c_str()), 0);
    Touch(root / "g");
    std::vector<Change> want = {{Ev::FileMoved, "f", "e"},
                                {Ev::FileMetadata, "e", ""},
                                {Ev::FileMoved, "e", ""},
                                {Ev::FileCreated, "g", ""}};
    for (int i = 0; i < 20; ++i) {
        const std::string name = "p" + std::to_string(i);
        Touch(root / name);
        want.push_back({Ev::FileCreated, name, ""});
    }
    fs::remove(root / "d/x");
    fs::remove(root / "d");
    want.insert(want.end(), {{Ev::FileDeleted, "d/x", ""}, {Ev::DirDeleted, "d", ""}});
    std::span<quor::u8>& buffer = quor::detail::TreeReceiveBuffer(&tw);
    const std::span<quor::u8> full_buffer = buffer;
    buffer = full_buffer.first(5 * RecordSize(1));
    EXPECT_EQ(Drain(&tw), want);
    buffer = full_buffer;
    quor::CloseTree(&tw);
}

// An entry below `base` (not `base` itself) found by a short random walk, or
// empty when `base` holds nothing.
std::string AnyEntry(std::mt19937_64& gen, const std::string& base) {
    std::string at = base;
    for (int depth = 0; depth < 4; ++depth) {
        std::vector<fs::path> names;
        std::error_code ec;
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path());
        if (names.empty()) break;
        const fs::path& next = names[gen() % names.size()];
        at = next.string();
        std::error_code dir_ec;
        if (!fs::is_directory(fs::symlink_status(next, dir_ec)) || gen() % 3 == 0) break;
    }
    return at == base ? "" : at;
}

// Bursts of exchanges (inside the tree, and with entries outside it), renames
// and creations, each burst read with a receive buffer of a random size, so
// that reads end at random points among the records of the exchanges.
TEST(TreeAdversary, ExchangeStormsReadAtRandomPointsEndWithTheCallersTreeOnDisk) {
    const char* seed_text = std::getenv("QUOR_TREE_STORM_SEED");
    const u64 first_seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : std::random_device()();
    const auto start = std::chrono::steady_clock::now();
    int storms = 0;
    for (u64 seed = first_seed; storms < 3 || std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
         ++seed, ++storms) {
        SCOPED_TRACE("storm seed " + std::to_string(seed) + " (QUOR_TREE_STORM_SEED)");
        std::mt19937_64 gen(seed);
        TempDir top;
        const std::string root = top / "root", outside = top / "outside";
        for (const std::string& base : {root, outside}) {
            for (int i = 0; i < 6; ++i) {
                fs::create_directories(base + "/d" + std::to_string(i) + "/in");
                Touch(base + "/d" + std::to_string(i) + "/in/f");
                Touch(base + "/f" + std::to_string(i));
            }
        }
        TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
        const std::span<quor::u8> full_buffer = quor::detail::TreeReceiveBuffer(&tw);
        View view = DiskView(root);
        Journal journal(root, outside);
        for (int burst = 0, n = 0; burst < 12; ++burst) {
            for (int k = 0, changes = 100 + static_cast<int>(gen() % 900); k < changes; ++k, ++n) {
                const std::string a = AnyEntry(gen, root);
                if (a.empty()) break;
                const std::string tag = std::to_string(n);
                std::error_code ec;
                const auto exchange = [&](const std::string& b) {
                    journal.Add("exchange " + a + " " + b + " " + std::to_string(Exchange(a, b)));
                };
                switch (gen() % 6) {
                    case 0:
                    case 1: exchange(AnyEntry(gen, root)); break;
                    case 2: exchange(AnyEntry(gen, outside)); break;
                    case 3: {
                        const std::string into = AnyEntry(gen, root);
                        const std::string to = (into.empty() ? root : ParentOf(into)) + "/r" + tag;
                        journal.Add("rename " + a + " " + to + " " + std::to_string(rename(a.c_str(), to.c_str())));
                        break;
                    }
                    case 4:
                        fs::create_directories(a + "/n" + tag, ec);
                        journal.Add("mkdir " + a + "/n" + tag + " " + std::to_string(ec.value()));
                        break;
                    default:
                        Touch(a + "/t" + tag);
                        journal.Add("touch " + a + "/t" + tag);
                        break;
                }
            }
            // Large enough for what the watcher keeps back from a full one.
            quor::detail::TreeReceiveBuffer(&tw) = full_buffer.first(36 * 1024 + gen() % (128 * 1024));
            const std::vector<Change> batch = Copy(quor::ViewTreeChanges(&tw));
            journal.Add(batch);
            ApplyAll(&view, batch);
            // The writer is idle: the read took the whole queue.
            ASSERT_TRUE(view.faults.empty()) << "burst " << burst << ": " << view.faults.front();
            const View disk = DiskView(root);
            ASSERT_TRUE(view.entries == disk.entries)
                << "burst " << burst << ":" << Differences(view, disk) << journal.About(view, disk);
            ASSERT_EQ(quor::detail::TreeDirCount(tw), DirsOnDisk(root)) << "burst " << burst;
        }
        quor::detail::TreeReceiveBuffer(&tw) = full_buffer;
        const std::vector<Change> rest = Drain(&tw);
        ExpectTreeOnDisk(&tw, view, rest, root);
        quor::CloseTree(&tw);
        if (HasFailure()) break;
    }
}

// ---------------------------------------------------------------------------
// Exchanges with entries outside the tree, in one read

TEST(TreeAdversary, ExchangesWithEntriesOutsideTheTreeKeepEveryEntry) {
    using S = const std::string&;
    struct Case {
        const char* name;
        std::function<void(S root, S outside)> before;  // before the watch
        std::function<void(S root, S outside)> change;
    };
    auto made_dir = [](S path) {
        fs::create_directories(path + "/p");
        Touch(path + "/p/deep");
    };
    const Case cases[] = {
        {"a new directory renamed, then exchanged with a directory outside",
         [&](S, S out) { made_dir(out + "/o"); },
         [](S r, S out) {
             fs::create_directory(r + "/f");
             fs::rename(r + "/f", r + "/e");
             ASSERT_EQ(Exchange(out + "/o", r + "/e"), 0);
         }},
        {"a new file renamed, then exchanged with a directory outside",
         [&](S, S out) { made_dir(out + "/o"); },
         [](S r, S out) {
             Touch(r + "/f");
             fs::rename(r + "/f", r + "/e");
             ASSERT_EQ(Exchange(out + "/o", r + "/e"), 0);
         }},
        {"a new directory renamed, then exchanged with a file outside",
         [](S, S out) { Touch(out + "/o"); },
         [](S r, S out) {
             fs::create_directory(r + "/f");
             fs::rename(r + "/f", r + "/e");
             ASSERT_EQ(Exchange(out + "/o", r + "/e"), 0);
         }},
        {"a new file renamed, then exchanged with a file outside",
         [](S, S out) { Touch(out + "/o"); },
         [](S r, S out) {
             Touch(r + "/f");
             fs::rename(r + "/f", r + "/e");
             ASSERT_EQ(Exchange(out + "/o", r + "/e"), 0);
         }},
        {"a known directory renamed, then exchanged with a directory outside",
         [&](S r, S out) {
             made_dir(out + "/o");
             fs::create_directories(r + "/f/kept");
         },
         [](S r, S out) {
             fs::rename(r + "/f", r + "/e");
             ASSERT_EQ(Exchange(out + "/o", r + "/e"), 0);
         }},
        {"two directories exchanged, then one of them with a directory outside",
         [&](S r, S out) {
             made_dir(out + "/o");
             fs::create_directories(r + "/x/xin");
             fs::create_directories(r + "/y/yin");
         },
         [](S r, S out) {
             ASSERT_EQ(Exchange(r + "/x", r + "/y"), 0);
             ASSERT_EQ(Exchange(out + "/o", r + "/x"), 0);
         }},
        {"a file and a directory exchanged, then the directory with a file outside",
         [](S r, S out) {
             Touch(out + "/o");
             Touch(r + "/x");
             fs::create_directories(r + "/y/yin");
         },
         [](S r, S out) {
             ASSERT_EQ(Exchange(r + "/x", r + "/y"), 0);
             ASSERT_EQ(Exchange(out + "/o", r + "/x"), 0);
         }},
        // The kernel merges a record with the one queued just before it when
        // both have the same watch, mask and name, whatever their cookies: the
        // second exchange's move in of `n` merges with the first's, and the
        // third's move out of `n` with the second's. What is left reads as `n`
        // moved out, then the file moved in at `d/q` before the directory there
        // moved out to `n`.
        {"a file exchanged with files outside twice, then with a directory not watched yet",
         [&](S r, S out) {
             Touch(r + "/n");
             fs::create_directory(r + "/d");
             Touch(out + "/o1");
             Touch(out + "/o2");
             made_dir(out + "/q");
         },
         [](S r, S out) {
             fs::rename(out + "/q", r + "/d/q");
             ASSERT_EQ(Exchange(r + "/n", out + "/o1"), 0);
             ASSERT_EQ(Exchange(out + "/o2", r + "/n"), 0);
             ASSERT_EQ(Exchange(r + "/n", r + "/d/q"), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        const std::string root = top / "root", outside = top / "outside";
        fs::create_directory(root);
        fs::create_directory(outside);
        c.before(root, outside);
        TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
        const View before = DiskView(root);
        c.change(root, outside);
        ExpectTreeOnDisk(&tw, before, Drain(&tw), root);
        quor::CloseTree(&tw);
    }
}

// ---------------------------------------------------------------------------
// Mounts, in a child with user and mount namespaces of its own

// Runs `body` in a child that is root in user and mount namespaces of its
// own; its output is what `body` prints. Status 77: no such namespaces.
ChildResult InOwnMountNamespace(const std::function<void()>& body) {
    return RunInChild([&] {
        if (!EnterOwnMountNamespace()) return 77;
        // A listing that never ends shows as a timeout, not a hung test.
        alarm(20);
        try {
            body();
        } catch (const quor::AssertError& e) {
            std::printf("failure: %.*s", static_cast<int>(e.msg.size()), e.msg.data());
        } catch (const std::exception& e) {
            std::printf("exception: %s", e.what());
        }
        std::fflush(stdout);
        return 0;
    });
}

std::string Printed(const std::vector<Change>& changes) {
    std::string text;
    for (const Change& c : changes) text += std::to_string(static_cast<int>(c.type)) + " " + c.from + "|";
    return text;
}

// A root that is a mount point keeps no descriptor and is opened by its
// absolute path for each listing. An ancestor renamed and replaced by a link
// leads that path elsewhere, to a directory the watcher must never list.
TEST(TreeAdversary, RootReopenedAtItsPathIsCheckedToBeTheRoot) {
    TempDir top;
    const std::string root = top / "a/mnt";
    fs::create_directories(root);
    fs::create_directories(top / "secret/inner");
    Touch(top / "secret/inner/password.txt");
    fs::create_directory(top / "X");
    fs::create_directory_symlink(top / "secret", top / "X/mnt");
    const ChildResult r = InOwnMountNamespace([&] {
        if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) return;
        TreeWatcher tw = quor::WatchTree(root, ALL_KINDS, false);
        std::printf("fd %d; ", quor::detail::TreeRootFd(tw));
        fs::rename(top / "a", top / "a_old");
        fs::create_directory_symlink(top / "X", top / "a");
        fs::create_directory(top / "a_old/mnt/inner");
        const std::string events = Printed(Drain(&tw));
        std::printf("%s ended %d", events.c_str(), tw.ended);
        quor::CloseTree(&tw);
        umount((top / "a_old/mnt").c_str());
    });
    if (r.exited && r.status == 77) GTEST_SKIP() << "no user and mount namespace to mount in";
    ASSERT_TRUE(r.exited) << "signal " << r.signal << ": " << r.out << r.err;
    // The new directory is reported; its listing finds the root's path leads
    // elsewhere and ends the watch.
    EXPECT_EQ(r.out, "fd -1; 10 inner|68 | ended 1");
}

// What the caller is told of a directory reachable at two paths, `a` and its
// bind mount `c`: one of them is reported whole, the other as `DirUnwatched`
// with nothing below it, and a change inside is reported once, at the first.
std::string TwoPaths(const std::vector<Change>& changes, TreeWatcher* tw, const std::string& root) {
    std::string unwatched = "none";
    for (const Change& c : changes) {
        if (c.type == Ev::DirUnwatched) unwatched = c.from;
    }
    const std::string watched = unwatched == "a" ? "c" : "a";
    Touch(root + "/a/b/f");
    const std::vector<Change> after = Drain(tw);
    const bool once = after == std::vector<Change>{{Ev::FileCreated, watched + "/b/f", ""}};
    return "unwatched " + (unwatched == "none" ? unwatched : "one") + ", change reported " +
           (once ? "once" : Printed(after));
}

TEST(TreeAdversary, DirectoryReachableAtTwoPathsIsListedOnce) {
    TempDir top;
    const std::string r = top / "r";
    const ChildResult at_start = InOwnMountNamespace([&] {
        fs::create_directories(r + "/a/b");
        fs::create_directory(r + "/c");
        if (mount((r + "/a").c_str(), (r + "/c").c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        TreeWatcher tw = quor::WatchTree(r, ALL_KINDS, false, quor::TreeOption::Existing);
        const std::vector<Change> first = Drain(&tw);
        std::printf("%zu events; %s", first.size(), TwoPaths(first, &tw, r).c_str());
        quor::CloseTree(&tw);
        umount((r + "/c").c_str());
    });
    if (at_start.exited && at_start.status == 77) GTEST_SKIP() << "no user and mount namespace to mount in";
    ASSERT_TRUE(at_start.exited) << "signal " << at_start.signal << " (alarm: a listing that never ends)";
    // a, c, one of them with b below it, and the other unwatched.
    EXPECT_EQ(at_start.out, "4 events; unwatched one, change reported once");

    // Mounted while watching: the rescan after an overflow meets it.
    const u64 queue = MaxQueuedEvents();
    if (queue == 0 || queue > 200000) GTEST_SKIP() << "queue of " << queue << " records";
    fs::remove_all(r);
    const ChildResult after_overflow = InOwnMountNamespace([&] {
        fs::create_directories(r + "/a/b");
        fs::create_directory(r + "/c");
        TreeWatcher tw = quor::WatchTree(r, ALL_KINDS, false);
        if (mount((r + "/a").c_str(), (r + "/c").c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        OverfillQueue(r, queue);
        const std::vector<Change> during = Drain(&tw);
        std::printf("%s", TwoPaths(during, &tw, r).c_str());
        quor::CloseTree(&tw);
        umount((r + "/c").c_str());
    });
    ASSERT_TRUE(after_overflow.exited) << "signal " << after_overflow.signal << " (alarm: a rescan that never ends)";
    EXPECT_EQ(after_overflow.out, "unwatched one, change reported once");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// A stop from another thread that meets the watcher's release

// The inotify descriptor a released watcher closes is the next one opened: a
// stop that read it before the release and acts after would end the watch of
// whatever took the number. These rounds race stops against releases and
// check, each time, the watcher opened right after the release.

// Calls `stop` on another thread, over and over, from `go` to `done`.
struct Stopper {
    std::atomic<bool> go = false;
    std::atomic<bool> done = false;
    std::thread thread;

    explicit Stopper(const std::function<void()>& stop)
        : thread([this, stop] {
              while (!go) std::this_thread::yield();
              while (!done) stop();
          }) {}
    void Join() {
        go = true;
        done = true;
        thread.join();
    }
};

TEST(TreeAdversary, StopWatcherMeetingCloseWatcherLeavesTheNextWatcherAlone) {
    TempDir top;
    const std::string first = top / "first", next = top / "next";
    fs::create_directory(first);
    fs::create_directory(next);
    int lost = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 50 || std::chrono::steady_clock::now() - start < std::chrono::seconds(1); ++round) {
        quor::Watcher w = quor::WatchDirectory(first, WatchType::Create, false);
        Stopper stopper([&] { quor::StopWatcher(&w); });
        stopper.go = true;
        quor::CloseWatcher(&w);
        quor::Watcher other = quor::WatchDirectory(next, WatchType::Create, false);
        std::this_thread::yield();
        stopper.Join();
        Touch(next + "/probe");
        std::vector<Ev> types;
        for (const quor::WatchEvent& ev : quor::ViewChanges(&other)) types.push_back(ev.type);
        lost += types != std::vector<Ev>{Ev::FileCreated};
        std::remove((next + "/probe").c_str());
        quor::CloseWatcher(&other);
    }
    EXPECT_EQ(lost, 0);
}

// The name of the running test, as --gtest_filter takes it.
std::string CurrentTestName() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the running test again in a user namespace of its own (made by
// unshare(1) before the program starts: a process with threads, as under
// ThreadSanitizer, cannot make one), with QUOR_TEST_OWN_USER_NS set; the
// output is the run's, and a status of 77 says no namespace could be had.
ChildResult RunInOwnUserNamespace() {
    if (std::system("unshare --user --map-root-user true 2>/dev/null") != 0) return {true, 77, 0, "", ""};
    const std::string command = "QUOR_TEST_OWN_USER_NS=1 unshare --user --map-root-user '" +
                                fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" + CurrentTestName() +
                                " 2>&1";
    std::FILE* run = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, run)) > 0;) out.append(chunk, n);
    const int status = pclose(run);
    return {WIFEXITED(status), WEXITSTATUS(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0, out, ""};
}

// ViewTreeChanges meets the watch limit, lowered in the test's own user
// namespace, and gives the watcher back while another thread stops it.
TEST(TreeAdversary, StopTreeMeetingAFailingReadLeavesTheNextWatcherAlone) {
    if (std::getenv("QUOR_TEST_OWN_USER_NS") == nullptr) {
        SKIP_UNDER_EMULATION();  // it runs itself again
        const ChildResult r = RunInOwnUserNamespace();
        if (r.exited && r.status == 77) GTEST_SKIP() << "no user namespace for a private watch limit";
        EXPECT_TRUE(r.exited && r.status == 0) << r.out;
        return;
    }
    ASSERT_TRUE(WriteProcFile("/proc/sys/user/max_inotify_watches", "12"));
    TreeRoot root;
    TreeRoot next;
    fs::create_directories(next / "x/y/z");
    int lost = 0, failed = 0, rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    for (; rounds < 50 || std::chrono::steady_clock::now() - start < std::chrono::seconds(1); ++rounds) {
        fs::remove_all(root / "new");
        TreeWatcher tw = quor::WatchTree(root.path.string(), WatchType::Create, false);
        Stopper stopper([&] { quor::StopTree(&tw); });
        fs::create_directory(root / "new");
        for (int i = 0; i < 12; ++i) fs::create_directory(root / ("new/" + std::to_string(i)));
        stopper.go = true;
        failed += FailureOf([&] { Drain(&tw); }) != "no failure";
        TreeWatcher other = quor::WatchTree(next.path.string(), WatchType::Create, false);
        std::this_thread::yield();
        stopper.Join();
        lost += other.ended || TreeWatches(other) != 4;
        quor::CloseTree(&other);
        quor::CloseTree(&tw);
    }
    EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
    EXPECT_GT(failed, 0) << "no read met the watch limit in " << rounds << " rounds";
}

}  // namespace
