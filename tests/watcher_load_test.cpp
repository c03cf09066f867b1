// The directory watcher under load and at its resource limits: thousands of
// changes made in a temporary directory are compared, event by event, with the
// sequence the test generated. Every change must come back once and in order,
// or the batch must end in an Overflow event: nothing may be lost silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "quor/platform.h"
#include "release.h"
#include "temp_dir.h"
#include "watch_helpers.h"

namespace {

using quor::u64;
using quor::u8;
using quor::WatchEvent;
using quor::Watcher;
using quor::WatchType;
using Ev = quor::WatchEventType;


// A record with a name of up to 15 bytes: the 16-byte header and the name
// padded to 16. The workloads' names all fit.
constexpr u64 RECORD_SIZE = 32;

struct Change {
    Ev type;
    std::string old_name;  // names[0]
    std::string new_name;  // names[1]
    bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Change& c) {
    return out << static_cast<int>(c.type) << " '" << c.old_name << "' '" << c.new_name << "'";
}

// The events of one ViewChanges, copied out before the next call reuses them.
std::vector<Change> Copy(std::span<const WatchEvent> events) {
    std::vector<Change> changes;
    for (const WatchEvent& ev : events) changes.push_back({ev.type, Text(ev.names[0]), Text(ev.names[1])});
    return changes;
}


// ---------------------------------------------------------------------------
// Workloads

// Random changes in `watched`, each recorded as the event it must give, in the
// order it must come. A sibling directory, `outside`, is where entries move
// out to and in from. Two identical events in a row are never generated: the
// kernel merges such a pair into one.
class Workload {
    TempDir root_;

public:
    explicit Workload(u64 seed, bool cross_moves = true) : gen_(seed), cross_moves_(cross_moves) {
        std::filesystem::create_directory(watched);
        std::filesystem::create_directory(outside);
    }

    const std::string watched = root_ / "watched";
    const std::string outside = root_ / "outside";
    std::vector<Change> expected;

    // Makes one random change.
    void Step() {
        for (;;) {
            switch (gen_() % 10) {
                case 0:
                case 1: Create(); return;
                case 2: MakeDir(); return;
                case 3:
                    if (TryWrite()) return;
                    break;
                case 4:
                    if (TryChmod()) return;
                    break;
                case 5:
                case 6:
                    if (TryRename()) return;
                    break;
                case 7:
                    if (TryDelete()) return;
                    break;
                case 8:
                    if (cross_moves_ && TryMoveOut()) return;
                    break;
                case 9:
                    if (cross_moves_) {
                        MoveIn();
                        return;
                    }
                    break;
            }
        }
    }

    // The four steps of one file's life: create, write, rename, delete.
    void Cycle() {
        const std::string name = NewName("c");
        Expect(Ev::FileCreated, name);
        Check(close(open(Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)));
        WriteByte(name);
        const std::string renamed = NewName("r");
        Check(rename(Path(name).c_str(), Path(renamed).c_str()));
        Expect(Ev::FileMoved, name, renamed);
        Check(unlink(Path(renamed).c_str()));
        Expect(Ev::FileDeleted, renamed);
    }

private:
    struct Entry {
        std::string name;
        bool dir;
    };

    std::mt19937_64 gen_;
    bool cross_moves_;
    u64 counter_ = 0;
    std::vector<Entry> live_;

    std::string Path(const std::string& name) const { return watched + "/" + name; }
    std::string NewName(const char* prefix) { return prefix + std::to_string(counter_++); }
    static void Check(int result) { ASSERT_EQ(result, 0) << std::strerror(errno); }

    void Expect(Ev type, const std::string& old_name, const std::string& new_name = "") {
        expected.push_back({type, old_name, new_name});
    }
    bool RepeatsLast(Ev type, const std::string& name) const {
        return !expected.empty() && expected.back() == Change{type, name, ""};
    }
    // A live entry (a file when `file_only`), or null when there is none.
    Entry* Pick(bool file_only) {
        std::vector<Entry*> candidates;
        for (Entry& e : live_) {
            if (!file_only || !e.dir) candidates.push_back(&e);
        }
        return candidates.empty() ? nullptr : candidates[gen_() % candidates.size()];
    }
    void Forget(const Entry* entry) { live_.erase(live_.begin() + (entry - live_.data())); }

    void Create() {
        const std::string name = NewName("f");
        Check(close(open(Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)));
        Expect(Ev::FileCreated, name);
        live_.push_back({name, false});
    }
    void MakeDir() {
        const std::string name = NewName("d");
        Check(mkdir(Path(name).c_str(), 0700));
        Expect(Ev::DirCreated, name);
        live_.push_back({name, true});
    }
    void WriteByte(const std::string& name) {
        const int fd = open(Path(name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
        Check(close(fd));
        Expect(Ev::FileModified, name);
    }
    bool TryWrite() {
        const Entry* e = Pick(true);
        if (e == nullptr || RepeatsLast(Ev::FileModified, e->name)) return false;
        WriteByte(e->name);
        return true;
    }
    bool TryChmod() {
        const Entry* e = Pick(false);
        const Ev type = e != nullptr && e->dir ? Ev::DirMetadata : Ev::FileMetadata;
        if (e == nullptr || RepeatsLast(type, e->name)) return false;
        Check(chmod(Path(e->name).c_str(), (gen_() % 2) ? 0700 : 0600));
        Expect(type, e->name);
        return true;
    }
    bool TryRename() {
        Entry* e = Pick(false);
        if (e == nullptr) return false;
        const std::string name = NewName(e->dir ? "d" : "r");
        Check(rename(Path(e->name).c_str(), Path(name).c_str()));
        Expect(e->dir ? Ev::DirMoved : Ev::FileMoved, e->name, name);
        e->name = name;
        return true;
    }
    bool TryDelete() {
        const Entry* e = Pick(false);
        if (e == nullptr) return false;
        Check(e->dir ? rmdir(Path(e->name).c_str()) : unlink(Path(e->name).c_str()));
        Expect(e->dir ? Ev::DirDeleted : Ev::FileDeleted, e->name);
        Forget(e);
        return true;
    }
    bool TryMoveOut() {
        const Entry* e = Pick(false);
        if (e == nullptr) return false;
        Check(rename(Path(e->name).c_str(), (outside + "/" + e->name).c_str()));
        Expect(e->dir ? Ev::DirMoved : Ev::FileMoved, e->name);
        Forget(e);
        return true;
    }
    void MoveIn() {
        // Made outside, where nothing is watched, then moved in under a new name.
        const std::string name = NewName("i");
        const std::string made = outside + "/" + name;
        Check(close(open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)));
        Check(rename(made.c_str(), Path(name).c_str()));
        Expect(Ev::FileMoved, "", name);
        live_.push_back({name, false});
    }
};

// Drains `w` into `reported` until a call finds nothing queued; false when an
// Overflow event was not the last event of its batch.
bool DrainAll(Watcher* w, std::vector<Change>* reported) {
    bool overflow_last = true;
    for (std::span<WatchEvent> events; !(events = quor::ViewChanges(w)).empty();) {
        for (u64 i = 0; i + 1 < events.size(); ++i) {
            if (events[i].type == Ev::Overflow) overflow_last = false;
        }
        const std::vector<Change> batch = Copy(events);
        reported->insert(reported->end(), batch.begin(), batch.end());
    }
    return overflow_last;
}

// `reported` is `expected` whole, or a prefix of it ended by one Overflow event:
// what the kernel dropped is announced, nothing is lost silently. The kernel
// may drop the second half of a rename when its queue fills, so the last change
// before an overflow may be that rename with its old name only. Returns whether
// the queue overflowed.
bool ExpectEveryChangeOrAnOverflow(const std::vector<Change>& reported, const std::vector<Change>& expected) {
    const bool overflowed = !reported.empty() && reported.back().type == Ev::Overflow;
    const u64 changes = reported.size() - (overflowed ? 1 : 0);
    EXPECT_LE(changes, expected.size());
    if (!overflowed) {
        EXPECT_EQ(changes, expected.size()) << "changes lost without an Overflow event";
    }
    for (u64 i = 0; i < std::min(changes, expected.size()); ++i) {
        const bool cut_rename = overflowed && i + 1 == changes && expected[i].type == reported[i].type &&
                                expected[i].old_name == reported[i].old_name && reported[i].new_name.empty();
        if (reported[i] != expected[i] && !cut_rename) {
            ADD_FAILURE() << "event " << i << " is " << reported[i] << ", expected " << expected[i];
            break;
        }
    }
    return overflowed;
}

// The number of inotify records behind `changes`: two for a rename inside the
// directory, one for anything else.
u64 RecordCount(std::span<const Change> changes) {
    u64 records = 0;
    for (const Change& c : changes) {
        records += (c.type & Ev::Moved) == Ev::Moved && !c.old_name.empty() && !c.new_name.empty() ? 2 : 1;
    }
    return records;
}

// ---------------------------------------------------------------------------
// Bursts

TEST(WatcherLoad, TenThousandChangesDrainedInBatchesComeBackOnceAndInOrder) {
    // Batches stay far below the kernel's queue limit, so nothing may overflow.
    const u64 max_batch = std::min<u64>(400, MaxQueuedEvents() / 4);
    ASSERT_GT(max_batch, 0u);
    Workload load(1);
    Watcher w = quor::WatchDirectory(load.watched, ALL_KINDS, false);
    std::mt19937_64 gen(2);
    std::vector<Change> reported;
    u64 batches = 0;
    for (u64 done = 0; done < 10000; ++batches) {
        for (u64 n = 1 + gen() % max_batch; n > 0 && done < 10000; --n, ++done) load.Step();
        ASSERT_TRUE(DrainAll(&w, &reported));
    }
    EXPECT_FALSE(ExpectEveryChangeOrAnOverflow(reported, load.expected));
    EXPECT_GT(batches, 20u);
    Release(&w);
}

TEST(WatcherLoad, TenThousandFileLivesInOneBurstComeBackWholeOrEndInAnOverflow) {
    // 50,000 records without a drain: more than the kernel's default queue of
    // 16,384 holds. One read takes the whole queue as long as it fits the
    // receive buffer, so no rename is cut between two reads.
    const u64 queue = MaxQueuedEvents();
    if (queue * RECORD_SIZE > quor::WATCH_BUFFER_SIZE) GTEST_SKIP() << "queue longer than one read";
    Workload load(3);
    Watcher w = quor::WatchDirectory(load.watched, ALL_KINDS, false);
    for (int i = 0; i < 10000; ++i) load.Cycle();
    std::vector<Change> reported;
    ASSERT_TRUE(DrainAll(&w, &reported));
    const bool overflowed = ExpectEveryChangeOrAnOverflow(reported, load.expected);
    EXPECT_EQ(overflowed, RecordCount(load.expected) > queue);
    // The kernel keeps `queue` records and then the overflow record.
    if (overflowed) {
        EXPECT_EQ(RecordCount(std::span(reported).first(reported.size() - 1)), queue);
    }

    // The watcher goes on reporting once the queue has been drained.
    load.expected.clear();
    load.Cycle();
    reported.clear();
    ASSERT_TRUE(DrainAll(&w, &reported));
    EXPECT_FALSE(ExpectEveryChangeOrAnOverflow(reported, load.expected));
    Release(&w);
}

// A blocking watcher drained by its own thread while another thread makes the
// changes, batch after batch. The reader waits inside ViewChanges and so may
// wake between the two halves of a rename: those then arrive as two lone halves
// at the end of one batch and the start of the next, which is how pairing
// within one batch works. With no move across the directory's boundary in this
// workload, such halves are joined here before comparing.
TEST(WatcherLoad, BlockingWatcherKeepsWorkingAcrossManyBatches) {
    constexpr int BATCHES = 200;
    Workload load(4, false);
    Watcher w = quor::WatchDirectory(load.watched, ALL_KINDS, true);

    std::mutex mutex;
    std::condition_variable caught_up;
    std::vector<Change> published;  // what the writer has done so far
    std::vector<Change> reported;
    bool finished = false, stalled = false;
    u64 split_renames = 0;

    // A watchdog, not a timing: lost events would leave the reader blocked, so
    // after a long wait the writer gives up and wakes it with one more change.
    auto wait_for_reader = [&](std::unique_lock<std::mutex>& lock) {
        if (caught_up.wait_for(lock, std::chrono::seconds(20),
                               [&] { return reported.size() >= published.size(); })) {
            return true;
        }
        stalled = true;
        lock.unlock();
        std::ofstream(load.watched + "/wake-up");
        return false;
    };
    std::thread writer([&] {
        std::mt19937_64 gen(5);
        for (int b = 0; b < BATCHES; ++b) {
            for (u64 n = 1 + gen() % 50; n > 0; --n) load.Step();
            std::unique_lock lock(mutex);
            published = load.expected;
            if (!wait_for_reader(lock)) return;
        }
        // The last change is announced before it is made, so that the reader,
        // once it has seen it, knows that nothing more will come.
        std::unique_lock lock(mutex);
        published.push_back({Ev::FileCreated, "end", ""});
        finished = true;
        lock.unlock();
        std::ofstream(load.watched + "/end");
        lock.lock();
        wait_for_reader(lock);
    });

    u64 reads = 0;
    for (bool done = false; !done; ++reads) {
        const std::vector<Change> batch = Copy(quor::ViewChanges(&w));
        std::lock_guard lock(mutex);
        auto next = batch.begin();
        if (next != batch.end() && !reported.empty() && reported.back().new_name.empty() &&
            next->old_name.empty() && (next->type == Ev::FileMoved || next->type == Ev::DirMoved) &&
            reported.back().type == next->type) {
            reported.back().new_name = next->new_name;
            ++next;
            ++split_renames;
        }
        reported.insert(reported.end(), next, batch.end());
        done = stalled || (finished && reported.size() >= published.size());
        caught_up.notify_all();
    }
    writer.join();
    EXPECT_FALSE(stalled) << "the reader saw " << reported.size() << " of " << published.size() << " changes";
    EXPECT_FALSE(ExpectEveryChangeOrAnOverflow(reported, published));
    EXPECT_GT(reads, static_cast<u64>(BATCHES));
    RecordProperty("reads", static_cast<int>(reads));
    RecordProperty("split_renames", static_cast<int>(split_renames));
    Release(&w);
}

// ---------------------------------------------------------------------------
// Resource limits

// Runs `reach_limit` and then WatchDirectory in a child; the child exits 0 when
// WatchDirectory raised "WatchDirectory failure: unable to initialize" and gave
// back the arena and buffer it had taken, 77 when the limit could not be set
// up, and another status otherwise.
ChildResult WatchDirectoryPastALimit(const std::function<bool()>& reach_limit, const std::string& dir) {
    return RunInChild([&] {
        if (!reach_limit()) return 77;
        const u64 heap_before = HeapBytesInUse();
        try {
            quor::WatchDirectory(dir, ALL_KINDS, false);
            std::printf("WatchDirectory succeeded");
            std::fflush(stdout);
            return 1;
        } catch (const quor::AssertError& e) {
            std::printf("%.*s@%.*s", static_cast<int>(e.msg.size()), e.msg.data(),
                        static_cast<int>(e.file.size()), e.file.data());
            std::fflush(stdout);
            if (HeapBytesInUse() > heap_before + quor::KB(64)) return 3;  // kept its 5 MiB
            return e.msg == quor::WATCH_INIT_MSG ? 0 : 2;
        }
    });
}

TEST(WatcherLimits, InotifyInstanceLimitGivesUnableToInitialize) {
    TempDir dir;
    // The child takes a user namespace of its own and lowers the per-user
    // instance limit there, so the instances of other tests are not counted
    // against it, and it holds no instance after it ends.
    const ChildResult r = WatchDirectoryPastALimit(
        [] {
            const uid_t uid = getuid();
            if (unshare(CLONE_NEWUSER) != 0) return false;
            if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
            if (!WriteProcFile("/proc/sys/user/max_inotify_instances", "3")) return false;
            while (inotify_init() >= 0) {
            }
            return errno == EMFILE;
        },
        dir.path.string());
    if (r.exited && r.status == 77) GTEST_SKIP() << "no user namespace for a private inotify limit";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "WatchDirectory failure: unable to initialize@quor/watcher.cpp");
}

TEST(WatcherLimits, DescriptorLimitGivesUnableToInitialize) {
    TempDir dir;
    const ChildResult r = WatchDirectoryPastALimit(
        [] {
            const rlimit limit = {32, 32};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
            while (dup(0) >= 0) {
            }
            return errno == EMFILE;
        },
        dir.path.string());
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "WatchDirectory failure: unable to initialize@quor/watcher.cpp");
}

}  // namespace
