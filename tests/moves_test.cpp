// A move hands a record's pools and descriptors over and leaves the source a
// zero record: releasing or closing both sides gives everything back once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "quor/platform.h"
#include "quor/util.h"
#include "release.h"
#include "temp_dir.h"

namespace {

using quor::Arena;
using quor::u64;

bool IsZero(const Arena& a) {
    return a.first == nullptr && a.last == nullptr && a.def_size == 0 && a.older_free == 0 &&
           a.older_free_aligned == 0;
}

bool IsZero(const quor::Watcher& w) {
    return IsZero(w.arena) && w.buffer.empty() && w.handle == 0 && w.dir_handle == 0 &&
           w.watched_dir.empty() && !w.blocking;
}

bool IsZero(const quor::TreeWatcher& t) {
    return t.state == nullptr && t.handle == 0 && !t.ended && !t.announce;
}

bool IsZero(const quor::HashTable<u64, u64>& t) {
    return t.lists.empty() && t.nil == nullptr && IsZero(t.arena) && t.node_count == 0 && t.list_count == 0;
}

template <typename F>
void ExpectHandlesFailure(F use) {
    try {
        use();
        ADD_FAILURE() << "no failure raised";
    } catch (const quor::AssertError& e) {
        EXPECT_EQ(e.msg, quor::VIEW_CHANGES_HANDLES_MSG);
    }
}

void Give(Arena* a) { quor::ReleaseArena(a); }
void Give(quor::Watcher* w) { quor::CloseWatcher(w); }
void Give(quor::TreeWatcher* t) { quor::CloseTree(t); }
void Give(quor::HashTable<u64, u64>* t) { quor::ReleaseArena(&t->arena); }

// Moves a fresh record by construction and by assignment, checks that each
// source is left zero, then gives back every side: a second release of the
// same pools or descriptor would be a double free (AddressSanitizer, glibc).
template <typename Record, typename Make>
void ExpectMovesLeaveZero(Make make) {
    Record a = make();
    Record b = std::move(a);
    EXPECT_TRUE(IsZero(a));
    EXPECT_FALSE(IsZero(b));
    Record c = make();
    Give(&c);  // a closed record is overwritten by the assignment
    c = std::move(b);
    EXPECT_TRUE(IsZero(b));
    EXPECT_FALSE(IsZero(c));
    Record& same = c;
    c = std::move(same);  // moving a record onto itself keeps it
    EXPECT_FALSE(IsZero(c));
    Give(&a);
    Give(&b);
    Give(&c);
    Give(&c);
}

TEST(Moves, LeaveTheSourceZeroAndNothingToGiveBackTwice) {
    TempDir dir;
    const std::string path = dir.path.string();
    ExpectMovesLeaveZero<Arena>([] {
        Arena a = quor::CreateArena(quor::KB(4));
        quor::Alloc<u64>(&a, 3);
        return a;
    });
    ExpectMovesLeaveZero<quor::HashTable<u64, u64>>([] {
        auto t = quor::CreateHashTable<u64, u64>(10);
        t[1] = 2;
        return t;
    });
    ExpectMovesLeaveZero<quor::Watcher>(
        [&] { return quor::WatchDirectory(path, quor::WatchType::Create, false); });
    ExpectMovesLeaveZero<quor::TreeWatcher>(
        [&] { return quor::WatchTree(path, quor::WatchType::Create, false); });
}

// A zero record behaves as the record it is: a zero arena hands out memory,
// zero watchers report the handles failure, and closing them touches no
// descriptor (a zero watcher's handle is 0, standard input).
TEST(Moves, ZeroRecordsWorkAsZeroRecords) {
    Arena a = {};
    EXPECT_EQ(quor::Alloc<u64>(&a, 4).size(), 4u);
    quor::ReleaseArena(&a);

    ASSERT_NE(fcntl(0, F_GETFD), -1) << "standard input must be open for this test";
    quor::Watcher w = {};
    ExpectHandlesFailure([&] { quor::ViewChanges(&w); });
    quor::CloseWatcher(&w);
    quor::TreeWatcher t = {};
    ExpectHandlesFailure([&] { quor::ViewTreeChanges(&t); });
    quor::CloseTree(&t);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "closing a zero watcher closed standard input";
}

// A moved watcher goes on reporting; the moved-from one reports the failure.
TEST(Moves, MovedWatcherKeepsWatching) {
    TempDir dir;
    quor::Watcher a = quor::WatchDirectory(dir.path.string(), quor::WatchType::Create, false);
    quor::Watcher b = std::move(a);
    std::ofstream(dir / "made") << "";
    ASSERT_EQ(quor::ViewChanges(&b).size(), 1u);
    ExpectHandlesFailure([&] { quor::ViewChanges(&a); });
    quor::CloseWatcher(&a);
    quor::CloseWatcher(&b);
}

}  // namespace
