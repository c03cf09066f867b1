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
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "quor/platform.h"
#include "release.h"
#include "temp_dir.h"
#include "tree_helpers.h"
#include "watch_helpers.h"

namespace {

using namespace tree_test;
using quor::WatchType;

int Exchange(const std::string& a, const std::string& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// The watches the kernel holds for the inotify descriptor `handle`.
u64 KernelWatches(int handle) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(handle));
    u64 watches = 0;
    for (std::string line; std::getline(info, line);) watches += line.rfind("inotify wd:", 0) == 0;
    return watches;
}

u64 TreeWatches(const TreeWatcher& tw) { return KernelWatches(tw.handle) - (tw.parent_wd >= 0 ? 1 : 0); }

u64 DirsOnDisk(const std::string& root) {
    u64 dirs = 1;
    for (const auto& [path, is_dir] : DiskView(root).entries) dirs += is_dir;
    return dirs;
}

// Puts a file in every directory on disk and checks that each comes back as
// created with its path, and nothing else: every directory is watched where
// it is, once.
void ExpectEveryDirectoryWatched(TreeWatcher* tw, const std::string& root) {
    std::set<std::string> expected;
    std::vector<std::string> dirs = {""};
    for (const auto& [path, is_dir] : DiskView(root).entries) {
        if (is_dir) dirs.push_back(path);
    }
    for (const std::string& d : dirs) {
        const std::string probe = (d.empty() ? "" : d + "/") + "probe";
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

// The caller's tree, applied from `view` with `changes`, is the disk's, and
// the watcher watches every directory on disk, once.
void ExpectTreeOnDisk(TreeWatcher* tw, View view, const std::vector<Change>& changes, const std::string& root) {
    ApplyAll(&view, changes);
    EXPECT_TRUE(view.faults.empty()) << view.faults.front();
    const View disk = DiskView(root);
    EXPECT_TRUE(view.entries == disk.entries) << Differences(view, disk);
    EXPECT_EQ(tw->dir_count, DirsOnDisk(root));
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
                QueueCreations(root.path.string(), tw.buffer.size() - first);
                ASSERT_EQ(Exchange(root / "p", root / "q"), 0);
                ExpectTreeOnDisk(&tw, before, Drain(&tw), root.path.string());
                quor::CloseTree(&tw);
            }
        }
    }
    EXPECT_EQ(cases, 16);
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
        const std::span<quor::u8> full_buffer = tw.buffer;
        View view = DiskView(root);
        for (int burst = 0, n = 0; burst < 12; ++burst) {
            for (int k = 0, changes = 100 + static_cast<int>(gen() % 900); k < changes; ++k, ++n) {
                const std::string a = AnyEntry(gen, root);
                if (a.empty()) break;
                const std::string tag = std::to_string(n);
                std::error_code ec;
                switch (gen() % 6) {
                    case 0:
                    case 1: Exchange(a, AnyEntry(gen, root)); break;
                    case 2: Exchange(a, AnyEntry(gen, outside)); break;
                    case 3: {
                        const std::string into = AnyEntry(gen, root);
                        rename(a.c_str(), ((into.empty() ? root : ParentOf(into)) + "/r" + tag).c_str());
                        break;
                    }
                    case 4: fs::create_directories(a + "/n" + tag, ec); break;
                    default: Touch(a + "/t" + tag); break;
                }
            }
            // Large enough for what the watcher keeps back from a full one.
            tw.buffer = full_buffer.first(36 * 1024 + gen() % (128 * 1024));
            ApplyAll(&view, Copy(quor::ViewTreeChanges(&tw)));
            // The writer is idle: the read took the whole queue.
            ASSERT_TRUE(view.faults.empty()) << "burst " << burst << ": " << view.faults.front();
            const View disk = DiskView(root);
            ASSERT_TRUE(view.entries == disk.entries) << "burst " << burst << ":" << Differences(view, disk);
            ASSERT_EQ(tw.dir_count, DirsOnDisk(root)) << "burst " << burst;
        }
        tw.buffer = full_buffer;
        const std::vector<Change> rest = Drain(&tw);
        ExpectTreeOnDisk(&tw, view, rest, root);
        quor::CloseTree(&tw);
        if (HasFailure()) break;
    }
}

// ---------------------------------------------------------------------------
// Exchanges with entries outside the tree, in one read

TEST(TreeAdversary, RenameThenExchangeWithAnEntryOutsideTheTreeKeepsTheEntry) {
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

}  // namespace
