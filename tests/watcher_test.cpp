/*
 * Exercises the directory watcher at three levels: the flag values and SetEventType, real
 * temporary directories, and hand-built inotify records given straight to ParseWatchRecords. The
 * directory tests open a watcher, make changes, take the batch with ViewChanges, compare it
 * through ExpectEvents and then close the watcher. The record tests append bytes with Record and
 * Header, and Parse turns them into events in one static arena that the next Parse frees, while
 * the names keep pointing into the caller's byte vector. A watcher that never started, has ended
 * or was closed is checked through ExpectHandlesNotValid, and through ExpectEndedAtOnce where it
 * must also not wait.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"
#include "quor/platform.h"
#include "release.h"
#include "temp_dir.h"
#include "watch_helpers.h"

namespace {

using quor::i32;
using quor::u32;
using quor::u8;
using quor::u64;
using quor::WatchEvent;
using quor::Watcher;
using quor::WatchType;
using Ev = quor::WatchEventType;


// One event as a test states it. An empty string means that side has no name: a move out of the
// directory has only old_name, a move in only new_name, and other kinds name their entry in
// old_name.
struct Expected {
    Ev type;
    std::string old_name;
    std::string new_name;
};

// The events must still be readable here, so this runs before the next ViewChanges or Parse reuses
// their memory. A failure makes the test fail but returns only from this helper, so the calling
// test goes on to its next line.
void ExpectEvents(std::span<const WatchEvent> events, const std::vector<Expected>& expected) {
    // A fatal check, because the loop indexes both lists by the same number and would read past
    // the shorter one.
    ASSERT_EQ(events.size(), expected.size());
    for (u64 i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, expected[i].type) << "event " << i;
        EXPECT_EQ(Text(events[i].names[0]), expected[i].old_name) << "event " << i;
        EXPECT_EQ(Text(events[i].names[1]), expected[i].new_name) << "event " << i;
    }
}


// ---------------------------------------------------------------------------
// Enumerations

TEST(Watcher, WatchTypesAreTheInotifyBits) {
    EXPECT_EQ(static_cast<u32>(WatchType::None), 0u);
    EXPECT_EQ(static_cast<u32>(WatchType::Access), IN_ACCESS);
    EXPECT_EQ(static_cast<u32>(WatchType::Metadata), IN_ATTRIB);
    EXPECT_EQ(static_cast<u32>(WatchType::Create), IN_CREATE);
    EXPECT_EQ(static_cast<u32>(WatchType::Delete), IN_DELETE);
    EXPECT_EQ(static_cast<u32>(WatchType::Modify), IN_MODIFY);
    EXPECT_EQ(static_cast<u32>(WatchType::CloseWrite), IN_CLOSE_WRITE);
    EXPECT_EQ(static_cast<u32>(WatchType::MoveSelf), IN_MOVE_SELF);
    // Two kernel bits under one member, so asking for moves always asks for both halves of a
    // rename. With one half alone no old name could be paired with a new one.
    EXPECT_EQ(static_cast<u32>(WatchType::Moved), IN_MOVED_FROM | IN_MOVED_TO);
    // The sum of the inotify bits: 256 for create, 512 for delete, 2 for modify, 64 + 128 for the
    // two move halves and 4 for metadata give 966.
    EXPECT_EQ(static_cast<i32>(ALL_KINDS), 966);
}

// An event type is one subject bit and one kind bit joined by OR, so code can test either part on
// its own. FileCreated, for example, is 1 | 8 = 9 and DirMoved is 2 | 64 = 66.
TEST(Watcher, EventTypeMembersAndCombinations) {
    struct Case {
        Ev type;
        i32 value;
        Ev subject;
        Ev kind;
    };
    // The numbers are written out so that a renumbered member fails even if all the combinations
    // still agree with each other.
    const Case cases[] = {
        {Ev::None, 0, Ev::None, Ev::None},
        {Ev::File, 1, Ev::File, Ev::None},
        {Ev::Dir, 2, Ev::Dir, Ev::None},
        {Ev::Self, 4, Ev::Self, Ev::None},
        {Ev::Created, 8, Ev::None, Ev::Created},
        {Ev::Modified, 16, Ev::None, Ev::Modified},
        {Ev::Deleted, 32, Ev::None, Ev::Deleted},
        {Ev::Moved, 64, Ev::None, Ev::Moved},
        {Ev::Metadata, 128, Ev::None, Ev::Metadata},
        {Ev::Accessed, 256, Ev::None, Ev::Accessed},
        {Ev::Overflow, 512, Ev::None, Ev::Overflow},
        {Ev::Written, 2048, Ev::None, Ev::Written},
        {Ev::FileWritten, 2049, Ev::File, Ev::Written},
        {Ev::DirWritten, 2050, Ev::Dir, Ev::Written},
        {Ev::SelfWritten, 2052, Ev::Self, Ev::Written},
        {Ev::FileCreated, 9, Ev::File, Ev::Created},
        {Ev::FileModified, 17, Ev::File, Ev::Modified},
        {Ev::FileDeleted, 33, Ev::File, Ev::Deleted},
        {Ev::FileMoved, 65, Ev::File, Ev::Moved},
        {Ev::FileMetadata, 129, Ev::File, Ev::Metadata},
        {Ev::FileAccessed, 257, Ev::File, Ev::Accessed},
        {Ev::DirCreated, 10, Ev::Dir, Ev::Created},
        {Ev::DirModified, 18, Ev::Dir, Ev::Modified},
        {Ev::DirDeleted, 34, Ev::Dir, Ev::Deleted},
        {Ev::DirMoved, 66, Ev::Dir, Ev::Moved},
        {Ev::DirMetadata, 130, Ev::Dir, Ev::Metadata},
        {Ev::DirAccessed, 258, Ev::Dir, Ev::Accessed},
        {Ev::SelfCreated, 12, Ev::Self, Ev::Created},
        {Ev::SelfModified, 20, Ev::Self, Ev::Modified},
        {Ev::SelfDeleted, 36, Ev::Self, Ev::Deleted},
        {Ev::SelfMoved, 68, Ev::Self, Ev::Moved},
        {Ev::SelfMetadata, 132, Ev::Self, Ev::Metadata},
        {Ev::SelfAccessed, 260, Ev::Self, Ev::Accessed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<i32>(c.type), c.value);
        EXPECT_EQ(c.type, c.subject | c.kind) << c.value;
    }
}

// The kind is joined to the subject the event already has. A mask with none of the six known
// kinds, such as IN_MOVED_FROM or 0, leaves the event at its starting File; a mask with several
// gets one kind, not a mixture.
TEST(Watcher, SetEventTypeAddsTheFirstMatchingKindOnly) {
    struct Case {
        u32 mask;
        Ev expected;
    };
    const Case cases[] = {
        {IN_ACCESS, Ev::FileAccessed},
        {IN_ATTRIB, Ev::FileMetadata},
        {IN_CREATE, Ev::FileCreated},
        {IN_MODIFY, Ev::FileModified},
        {IN_DELETE, Ev::FileDeleted},
        {IN_CREATE | IN_ISDIR, Ev::FileCreated},  // the subject is not SetEventType's
        {IN_ATTRIB | IN_CREATE | IN_DELETE, Ev::FileMetadata},
        {IN_MODIFY | IN_DELETE, Ev::FileModified},
        {IN_ACCESS | IN_MODIFY, Ev::FileAccessed},
        {IN_MOVED_FROM, Ev::File},
        {IN_CLOSE_WRITE, Ev::FileWritten},
        {IN_CLOSE_WRITE | IN_MODIFY, Ev::FileModified},
        {IN_CLOSE_NOWRITE, Ev::File},
        {IN_IGNORED, Ev::File},
        {0, Ev::File},
    };
    for (const Case& c : cases) {
        WatchEvent ev = {Ev::File, {}};
        quor::SetEventType(&ev, c.mask);
        EXPECT_EQ(ev.type, c.expected) << std::hex << c.mask;
    }
}

// Every combination of the six kind bits, alone and among other bits: the
// first of Access, Metadata, Create, Modify, Delete, CloseWrite in that order wins.
TEST(Watcher, SetEventTypeFollowsTheOrderForEveryCombination) {
    // The position in this array is both the rank of the kind and its bit number in `combination`
    // below.
    const std::pair<u32, Ev> order[] = {{IN_ACCESS, Ev::Accessed}, {IN_ATTRIB, Ev::Metadata},
                                        {IN_CREATE, Ev::Created},  {IN_MODIFY, Ev::Modified},
                                        {IN_DELETE, Ev::Deleted},  {IN_CLOSE_WRITE, Ev::Written}};
    // Bits that must not influence the kind. The last entry sets every bit other than the six
    // kinds, so a stray test on any other bit would show.
    const u32 others[] = {0, IN_ISDIR, IN_CLOSE_NOWRITE | IN_MOVED_TO, IN_MOVE_SELF | IN_ONESHOT,
                          ~static_cast<u32>(IN_ACCESS | IN_ATTRIB | IN_CREATE | IN_MODIFY | IN_DELETE |
                                            IN_CLOSE_WRITE)};
    // Six kinds give 2^6 = 64 subsets, 0 included, where the event must stay a plain Dir.
    for (u32 combination = 0; combination < 64; ++combination) {
        u32 kind_bits = 0;
        Ev expected = Ev::None;
        // Counting down lets a higher rank overwrite a lower one. Combination 10 has bits 1 and 3:
        // i = 3 sets Modified, then i = 1 replaces it with Metadata, while both bits stay in
        // kind_bits. The test comes before the decrement, so the unsigned counter ends the loop
        // after 0.
        for (u32 i = 6; i-- > 0;) {  // the earliest bit present is assigned last
            if (combination & (1u << i)) {
                kind_bits |= order[i].first;
                expected = order[i].second;
            }
        }
        for (u32 other : others) {
            WatchEvent ev = {Ev::Dir, {}};
            quor::SetEventType(&ev, kind_bits | other);
            EXPECT_EQ(ev.type, Ev::Dir | expected) << std::hex << (kind_bits | other);
        }
    }
}

// ---------------------------------------------------------------------------
// Real directories

TEST(Watcher, NothingQueuedGivesAnEmptySlice) {
    TempDir dir;
    Watcher w = quor::WatchDirectory(dir.path.string(), ALL_KINDS, false);
    // Without O_NONBLOCK, reading an empty inotify queue would wait for a change that this test
    // never makes.
    EXPECT_NE(fcntl(w.handle, F_GETFL) & O_NONBLOCK, 0);
    const std::span<WatchEvent> events = quor::ViewChanges(&w);
    EXPECT_EQ(events.data(), nullptr);
    EXPECT_EQ(events.size(), 0u);
    Release(&w);
}

// The four bytes arrive as one write and so as one Modified event. The sync and the close add
// nothing, because ALL_KINDS does not ask for close-write.
TEST(Watcher, CreateWriteSyncCloseDeleteGivesThreeEvents) {
    TempDir dir;
    const std::string path = dir.path.string();
    Watcher w = quor::WatchDirectory(path, ALL_KINDS, false);
    EXPECT_EQ(Text(w.watched_dir), path);
    const std::string file = dir / "test_file.txt";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite("test", 1, 4, f), 4u);
    ASSERT_EQ(fsync(fileno(f)), 0);
    ASSERT_EQ(std::fclose(f), 0);
    ASSERT_EQ(std::remove(file.c_str()), 0);
    ExpectEvents(quor::ViewChanges(&w), {{Ev::FileCreated, "test_file.txt", ""},
                                         {Ev::FileModified, "test_file.txt", ""},
                                         {Ev::FileDeleted, "test_file.txt", ""}});
    EXPECT_TRUE(quor::ViewChanges(&w).empty());
    Release(&w);
}

TEST(Watcher, RenameInsideIsOneEventWithBothNames) {
    TempDir dir;
    // Both files exist before the watch starts, so their creation is not part of the batch.
    Touch(dir / "old");
    Touch(dir / "keep");
    Watcher w = quor::WatchDirectory(dir.path.string(), ALL_KINDS, false);
    std::filesystem::rename(dir / "old", dir / "new");
    Touch(dir / "after");
    std::filesystem::rename(dir / "keep", dir / "kept");
    // The two halves of a rename become one event, and a change made between two renames keeps its
    // place between them.
    ExpectEvents(quor::ViewChanges(&w), {{Ev::FileMoved, "old", "new"},
                                         {Ev::FileCreated, "after", ""},
                                         {Ev::FileMoved, "keep", "kept"}});
    Release(&w);
}

// The sibling directory has no watch, so the kernel sends only the half that touches the watched
// one. A move out therefore has an empty new name and a move in an empty old name, and these two
// lone halves must not be joined, since they belong to different renames.
TEST(Watcher, MovesOutAndInThroughASiblingDirectory) {
    TempDir dir;
    const std::string watched = dir / "watched";
    const std::string other = dir / "other";
    std::filesystem::create_directory(watched);
    std::filesystem::create_directory(other);
    Touch(watched + "/leaving");
    Touch(other + "/arriving");
    Watcher w = quor::WatchDirectory(watched, ALL_KINDS, false);
    std::filesystem::rename(watched + "/leaving", other + "/left");
    std::filesystem::rename(other + "/arriving", watched + "/arrived");
    ExpectEvents(quor::ViewChanges(&w),
                 {{Ev::FileMoved, "leaving", ""}, {Ev::FileMoved, "", "arrived"}});
    Release(&w);
}

// Several halves of the same direction in a row must each keep their own event, in the order of
// the renames, with none taken for the partner of another.
TEST(Watcher, ThreeFilesMovedOutAtOnceAreThreeEvents) {
    TempDir dir;
    const std::string watched = dir / "watched";
    const std::string other = dir / "other";
    std::filesystem::create_directory(watched);
    std::filesystem::create_directory(other);
    for (const char* name : {"one", "two", "three"}) Touch(watched + "/" + name);
    Watcher w = quor::WatchDirectory(watched, ALL_KINDS, false);
    for (const char* name : {"one", "two", "three"}) {
        std::filesystem::rename(watched + "/" + name, other + "/" + name);
    }
    ExpectEvents(quor::ViewChanges(&w), {{Ev::FileMoved, "one", ""},
                                         {Ev::FileMoved, "two", ""},
                                         {Ev::FileMoved, "three", ""}});
    Release(&w);
}

TEST(Watcher, SubdirectoriesAreReportedAsDirectories) {
    TempDir dir;
    Watcher w = quor::WatchDirectory(dir.path.string(), ALL_KINDS, false);
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::rename(dir / "sub", dir / "moved");
    Touch(dir / "moved/inside");  // entries of subdirectories are not watched
    // The file inside goes first, but its deletion belongs to the unwatched subdirectory. Only the
    // removal of the directory itself reaches the batch.
    std::filesystem::remove_all(dir / "moved");
    ExpectEvents(quor::ViewChanges(&w), {{Ev::DirCreated, "sub", ""},
                                         {Ev::DirMoved, "sub", "moved"},
                                         {Ev::DirDeleted, "moved", ""}});
    Release(&w);
}

TEST(Watcher, MetadataAndAccess) {
    TempDir dir;
    const std::string file = dir / "file";
    std::ofstream(file, std::ios::binary) << "content";
    // Modify and Create are left out of the mask, so only the chmod and the read below can give
    // events. Should the stream read more than once, the kernel merges the identical records in a
    // row.
    Watcher w = quor::WatchDirectory(dir.path.string(), WatchType::Metadata | WatchType::Access, false);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    char byte = 0;
    std::ifstream(file, std::ios::binary).read(&byte, 1);
    ExpectEvents(quor::ViewChanges(&w), {{Ev::FileMetadata, "file", ""}, {Ev::FileAccessed, "file", ""}});
    Release(&w);
}

// A file closed after writing is one Written event after its last
// modification; one opened for writing and closed unchanged is Written too, as
// the kernel reports it. Consecutive identical unread records are merged by the
// kernel, so the chunks may give one Modified event or several.
TEST(Watcher, FileClosedAfterWritingIsWritten) {
    TempDir dir;
    // Create is not asked for, so opening with O_CREAT below adds no event before the first
    // Modified.
    Watcher w = quor::WatchDirectory(dir.path.string(), WatchType::Modify | WatchType::CloseWrite, false);
    const std::string file = dir / "chunks";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int chunk = 0; chunk < 3; ++chunk) ASSERT_EQ(write(fd, "12345678", 8), 8);
    close(fd);
    const std::span<WatchEvent> events = quor::ViewChanges(&w);
    ASSERT_GE(events.size(), 2u);
    // Checks all events but the last. Writing the bound as i + 1 < size keeps it correct for an
    // unsigned size, where size - 1 would wrap on an empty batch.
    for (u64 i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].type, Ev::FileModified) << i;
    EXPECT_EQ(events.back().type, Ev::FileWritten);
    EXPECT_EQ(Text(events.back().names[0]), "chunks");

    close(open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ExpectEvents(quor::ViewChanges(&w), {{Ev::FileWritten, "chunks", ""}});
    // Closing a file opened only for reading is not a write.
    close(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(quor::ViewChanges(&w).empty());
    Release(&w);
}

// An entry counts as Self when its name equals the watched path's text. An entry name holds no
// slash, so this can happen only with a bare relative path, which is why the test first changes
// into the temporary directory.
TEST(Watcher, EntryNamedLikeABareWatchedPathIsSelf) {
    TempDir dir;
    KeepCwd keep;
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::filesystem::create_directory("sub");
    Watcher w = quor::WatchDirectory("sub", ALL_KINDS, false);
    Touch("sub/sub");
    Touch("sub/other");
    ExpectEvents(quor::ViewChanges(&w), {{Ev::SelfCreated, "sub", ""}, {Ev::FileCreated, "other", ""}});
    Release(&w);
}

// The view ends before "/missing", but the bytes behind it go on and there is no zero at its end.
// If the path were passed to the kernel as a plain C string from data(), the missing directory
// would be opened and no event would come.
TEST(Watcher, WatchedPathIsTakenExactlyAsLongAsItsText) {
    TempDir dir;
    const std::string longer = dir.path.string() + "/missing";
    const std::string_view path(longer.data(), dir.path.string().size());
    Watcher w = quor::WatchDirectory(path, ALL_KINDS, false);
    Touch(dir / "made");
    ExpectEvents(quor::ViewChanges(&w), {{Ev::FileCreated, "made", ""}});
    Release(&w);
}

// The same error serves a watch that was refused, one that ended and one that was closed, so
// callers can handle them alike. Type, message and file are all compared, since callers may show
// or match them.
void ExpectHandlesNotValid(Watcher* w) {
    try {
        quor::ViewChanges(w);
        ADD_FAILURE() << "ViewChanges did not fail";
    } catch (const quor::AssertError& e) {
        EXPECT_STREQ(e.type, "quor::AssertError");
        EXPECT_EQ(e.msg, "ViewChanges failure: handles are not valid");
        EXPECT_EQ(e.file, "quor/watcher.cpp");
    }
}

// WatchDirectory does not raise for a path it cannot watch. It returns a watcher with a negative
// dir_handle, and the error comes from the first ViewChanges.
TEST(Watcher, UnwatchablePathFailsAtTheFirstViewChanges) {
    TempDir dir;
    const std::string zero_inside = dir.path.string() + std::string(1, '\0') + "tail";
    // The second path names an existing directory up to its zero byte, so cutting it there would
    // watch the wrong place instead of failing. The third is longer than PATH_MAX and consists of
    // slashes, which if shortened would still name the root directory.
    const std::string paths[] = {dir / "missing", zero_inside, std::string(PATH_MAX + 1, '/')};
    for (const std::string& path : paths) {
        Watcher w = quor::WatchDirectory(path, ALL_KINDS, false);
        EXPECT_LT(w.dir_handle, 0);
        ExpectHandlesNotValid(&w);
        Release(&w);
    }
}

// Unlike an unwatchable path, an empty one raises inside WatchDirectory itself, and with a
// different message.
TEST(Watcher, EmptyPathIsAnAssertionFailure) {
    try {
        quor::WatchDirectory("", ALL_KINDS, false);
        ADD_FAILURE() << "WatchDirectory did not fail";
    } catch (const quor::AssertError& e) {
        EXPECT_EQ(e.msg, "Assertion failure");
        EXPECT_EQ(e.file, "quor/watcher.cpp");
    }
}

TEST(Watcher, BlockingWatcherIsWokenByAChangeFromAnotherThread) {
    TempDir dir;
    Watcher w = quor::WatchDirectory(dir.path.string(), WatchType::Create, true);
    EXPECT_TRUE(w.blocking);
    EXPECT_EQ(fcntl(w.handle, F_GETFL) & O_NONBLOCK, 0);
    // The pause only makes it likely that the read is already waiting; the
    // result is the same either way.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Touch(dir / "woken");
    });
    const std::span<WatchEvent> events = quor::ViewChanges(&w);
    // The batch was taken before the join, and nothing calls ViewChanges in between, so its events
    // and names are still valid when they are compared.
    writer.join();
    ExpectEvents(events, {{Ev::FileCreated, "woken", ""}});
    Release(&w);
}

// Fills the kernel's queue past its limit without reading. What was queued must come back
// complete, followed by one Overflow event with no names that stands for all the dropped changes.
TEST(Watcher, QueueOverflowIsReportedAsAnEventOfItsOwn) {
    const u64 limit = MaxQueuedEvents();
    ASSERT_GT(limit, 0u);
    TempDir dir;
    // With only Modify in the mask, creating the two files takes no room in the queue, so the
    // count of Modified events can be compared with the limit exactly.
    Watcher w = quor::WatchDirectory(dir.path.string(), WatchType::Modify, false);
    // Writes alternate between two files: the kernel merges an event only into
    // an identical one at the tail of the queue, so each write queues one.
    const int fds[2] = {open((dir / "a").c_str(), O_WRONLY | O_CREAT, 0600),
                        open((dir / "b").c_str(), O_WRONLY | O_CREAT, 0600)};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    // With a limit of 16,384 this makes 16,484 writes in the order a, b, a, b. The first 16,384
    // fill the queue, one overflow record follows, and the last 100 writes are dropped.
    for (u64 i = 0; i < limit + 100; ++i) ASSERT_EQ(pwrite(fds[i % 2], "x", 1, 0), 1);
    close(fds[0]);
    close(fds[1]);

    u64 modified = 0, overflows = 0, others = 0;
    bool overflow_last = false;
    // Reads until a call returns nothing, because the queue may be longer than what one call
    // takes.
    for (std::span<WatchEvent> events; !(events = quor::ViewChanges(&w)).empty();) {
        for (const WatchEvent& ev : events) {
            // Overwritten for every event, so after the loop it tells whether the very last one
            // was the overflow.
            overflow_last = ev.type == Ev::Overflow;
            if (ev.type == Ev::FileModified) {
                ++modified;
            } else if (overflow_last && ev.names[0].empty() && ev.names[1].empty()) {
                ++overflows;
            } else {
                ++others;
            }
        }
    }
    EXPECT_EQ(overflows, 1u);
    EXPECT_TRUE(overflow_last);
    EXPECT_EQ(modified, limit);
    EXPECT_EQ(others, 0u);
    Release(&w);
}

TEST(Watcher, SecondViewChangesInvalidatesTheFirstBatch) {
    TempDir dir;
    Watcher w = quor::WatchDirectory(dir.path.string(), ALL_KINDS, false);
    Touch(dir / "first");
    const std::span<WatchEvent> first = quor::ViewChanges(&w);
    ExpectEvents(first, {{Ev::FileCreated, "first", ""}});
    std::filesystem::remove(dir / "first");
    const std::span<WatchEvent> second = quor::ViewChanges(&w);
    ExpectEvents(second, {{Ev::FileDeleted, "first", ""}});
    // Both views share the rewound arena and the receive buffer: the first one
    // now shows the second batch.
    EXPECT_EQ(first.data(), second.data());
    // The old span is still readable because the memory is reused, not freed. Its content has
    // changed from Created to Deleted, so a caller that needs a batch for longer must copy it.
    EXPECT_EQ(first[0].type, Ev::FileDeleted);
    Release(&w);
}

// ---------------------------------------------------------------------------
// The end of a watch, and closing

// Runs ViewChanges on a watcher that has ended: it must raise at once, never
// wait, blocking or not.
void ExpectEndedAtOnce(Watcher* w) {
    // A steady clock is not disturbed by changes of the system time. The five seconds are a loose
    // bound, so that a slow machine does not fail the check.
    const auto start = std::chrono::steady_clock::now();
    ExpectHandlesNotValid(w);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Deleting the directory gives one nameless SelfDeleted after the changes made inside it. The end
// lasts: the second check shows that a failed ViewChanges does not bring the watcher back to
// waiting, even when it is a blocking one.
TEST(Watcher, DeletedDirectoryEndsTheWatch) {
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        TempDir dir;
        const std::string watched = dir / "watched";
        std::filesystem::create_directory(watched);
        Watcher w = quor::WatchDirectory(watched, WatchType::Create | WatchType::Delete, blocking);
        Touch(watched + "/file");
        std::filesystem::remove(watched + "/file");
        std::filesystem::remove(watched);
        ExpectEvents(quor::ViewChanges(&w), {{Ev::FileCreated, "file", ""},
                                             {Ev::FileDeleted, "file", ""},
                                             {Ev::SelfDeleted, "", ""}});
        ExpectEndedAtOnce(&w);
        ExpectEndedAtOnce(&w);
        quor::CloseWatcher(&w);
    }
}

// The kernel keeps a watch on a directory that moves: its changes go on being
// reported, and the move itself is an event only when it was asked for.
TEST(Watcher, MovedDirectoryIsStillWatched) {
    // `extra` is joined to the requested mask, and `moved` lists the events the rename must add
    // between "before" and "after". It is empty when MoveSelf was not requested.
    struct Case {
        const char* what;
        bool blocking;
        WatchType extra;
        std::vector<Expected> moved;
    };
    const Case cases[] = {
        {"asked for, non-blocking", false, WatchType::MoveSelf, {{Ev::SelfMoved, "", ""}}},
        {"asked for, blocking", true, WatchType::MoveSelf, {{Ev::SelfMoved, "", ""}}},
        {"not asked for", false, WatchType::None, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string watched = dir / "watched";
        const std::string moved = dir / "elsewhere";
        std::filesystem::create_directory(watched);
        Watcher w = quor::WatchDirectory(watched, WatchType::Create | WatchType::Delete | c.extra, c.blocking);
        Touch(watched + "/before");
        std::filesystem::rename(watched, moved);
        Touch(moved + "/after");
        std::vector<Expected> expected = {{Ev::FileCreated, "before", ""}};
        expected.insert(expected.end(), c.moved.begin(), c.moved.end());
        expected.push_back({Ev::FileCreated, "after", ""});
        const std::span<WatchEvent> events = quor::ViewChanges(&w);
        ExpectEvents(events, expected);
        // Neither the changes nor SelfMoved may count as the end, or a loop that reads until
        // EndsWatch would leave a directory that is still being watched.
        for (const WatchEvent& ev : events) EXPECT_FALSE(quor::EndsWatch(ev));
        // Still watched in its new place, until it is deleted there.
        std::filesystem::remove(moved + "/before");
        std::filesystem::remove(moved + "/after");
        std::filesystem::remove(moved);
        ExpectEvents(quor::ViewChanges(&w), {{Ev::FileDeleted, "before", ""},
                                             {Ev::FileDeleted, "after", ""},
                                             {Ev::SelfDeleted, "", ""}});
        ExpectEndedAtOnce(&w);
        quor::CloseWatcher(&w);
    }
}

// The mask the kernel holds for the watch, from the inotify descriptor's fdinfo.
u32 KernelMask(const Watcher& w) {
    // The fdinfo line is a row of words such as wd:1 and mask:3c6. Only a word that starts with
    // "mask:" is taken, so "ignored_mask:" does not match. The digits are hexadecimal: 3c6 is 966,
    // the value of ALL_KINDS.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(w.handle));
    for (std::string word; info >> word;) {
        if (word.rfind("mask:", 0) == 0) return static_cast<u32>(std::stoul(word.substr(5), nullptr, 16));
    }
    // No watch on the descriptor, which differs from every mask the test asks for.
    return 0;
}

// The kernel must hold just the requested bits. An extra one would send events the caller did not
// ask for, and a missing one would lose changes without any error.
TEST(Watcher, RequestMaskReachesTheKernelUnchanged) {
    TempDir dir;
    const WatchType types[] = {WatchType::Create, ALL_KINDS, ALL_KINDS | WatchType::MoveSelf,
                               WatchType::Access | WatchType::Modify, WatchType::MoveSelf};
    for (WatchType type : types) {
        Watcher w = quor::WatchDirectory(dir.path.string(), type, false);
        ASSERT_GE(w.dir_handle, 0);
        EXPECT_EQ(KernelMask(w), static_cast<u32>(type));
        quor::CloseWatcher(&w);
    }
}

// A watched directory whose file system is unmounted: the end of the watch,
// reported as deleted. The child mounts a tmpfs in a mount namespace of its own.
TEST(Watcher, UnmountedDirectoryEndsTheWatch) {
    TempDir dir;
    const std::string mount_point = dir / "mnt";
    std::filesystem::create_directory(mount_point);
    const ChildResult r = RunInChild([&] {
        const uid_t uid = getuid();
        // The new user namespace gives the child the right to mount, and the new mount namespace
        // keeps the tmpfs out of the parent's view. Status 77 means that the system does not
        // permit this setup, which the parent turns into a skip.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
        if (!WriteProcFile("/proc/self/setgroups", "deny")) return 77;
        // Maps user 0 inside the namespace to the caller's own id outside it, for a range of one
        // id.
        if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return 77;
        if (mount("none", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
        Watcher w = quor::WatchDirectory(mount_point, WatchType::Create, false);
        // MNT_DETACH takes the mount away even if something still uses it. A failure gets status
        // 76, which the parent reports as a failed test and not as a skip.
        if (umount2(mount_point.c_str(), MNT_DETACH) != 0) return 76;
        const std::span<WatchEvent> events = quor::ViewChanges(&w);
        for (const WatchEvent& ev : events) {
            // The child reports by text, since a failed expectation in another process would not
            // reach the parent's test result.
            std::printf("%d %s|", static_cast<int>(ev.type), Text(ev.names[0]).c_str());
        }
        try {
            quor::ViewChanges(&w);
            std::printf("not ended");
        } catch (const quor::AssertError& e) {
            std::printf("%s", std::string(e.msg).c_str());
        }
        // The printed text may still sit in the stdio buffer, so it is flushed before the child
        // returns its status.
        std::fflush(stdout);
        quor::CloseWatcher(&w);
        return 0;
    });
    if (r.exited && r.status == 77) GTEST_SKIP() << "no mount namespace to mount a tmpfs in";
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0);
    // SelfDeleted is 36 and the end event has no name, so the expected text starts with "36 |" and
    // goes on with the message of the failed second call.
    EXPECT_EQ(r.out, std::to_string(static_cast<int>(Ev::SelfDeleted)) + " |" +
                         "ViewChanges failure: handles are not valid");
}

// The end can also arrive in a batch of its own, after the directory's changes
// were taken; a blocking watcher then wakes for it.
TEST(Watcher, EndInABatchOfItsOwnWakesABlockingWatcher) {
    TempDir dir;
    const std::string watched = dir / "watched";
    std::filesystem::create_directory(watched);
    Watcher w = quor::WatchDirectory(watched, WatchType::Create, true);
    Touch(watched + "/file");
    ExpectEvents(quor::ViewChanges(&w), {{Ev::FileCreated, "file", ""}});
    // This deletes the file too, but only Create was asked for, so the end of the watch is all
    // that arrives.
    std::filesystem::remove_all(watched);
    ExpectEvents(quor::ViewChanges(&w), {{Ev::SelfDeleted, "", ""}});
    ExpectEndedAtOnce(&w);
    quor::CloseWatcher(&w);
}

// Another thread stops a watcher whose own thread is blocked in ViewChanges:
// the blocked call returns the end event, and the watcher is closed once both
// threads are done with it.
TEST(Watcher, StopWatcherWakesABlockedThreadAndEndsTheWatch) {
    // The owner leaves its loop only when it sees the end event, so a stop that fails to wake it
    // would hang the test. The end must also stay queued if the stop comes before the owner's
    // first ViewChanges, which the even rounds make likely.
    TempDir dir;
    for (int round = 0; round < 20; ++round) {
        Watcher w = quor::WatchDirectory(dir.path.string(), WatchType::Create, true);
        std::vector<Ev> seen;
        bool ended = false;
        std::thread owner([&] {
            while (!ended) {
                for (const WatchEvent& ev : quor::ViewChanges(&w)) {
                    seen.push_back(ev.type);
                    // Kept true once set, so a later event in the same batch could not undo it.
                    // Only the owner thread touches `ended`, so it needs no lock.
                    ended = ended || quor::EndsWatch(ev);
                }
            }
            ExpectHandlesNotValid(&w);
        });
        // Half the rounds stop at once, half after the owner had time to block.
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        quor::StopWatcher(&w);
        // The join must come before CloseWatcher, which gives back the arena and buffer the owner
        // is still reading from. It also makes `seen` readable by this thread without a lock.
        owner.join();
        quor::CloseWatcher(&w);
        EXPECT_EQ(seen, std::vector<Ev>{Ev::SelfDeleted}) << round;
    }
    // Events queued before the stop come first; stopping twice, or an ended or
    // closed watcher, does nothing.
    Watcher w = quor::WatchDirectory(dir.path.string(), WatchType::Create, false);
    Touch(dir / "before");
    quor::StopWatcher(&w);
    quor::StopWatcher(&w);
    // Two stops give a single end event, and the file made before them is still reported first.
    ExpectEvents(quor::ViewChanges(&w), {{Ev::FileCreated, "before", ""}, {Ev::SelfDeleted, "", ""}});
    quor::StopWatcher(&w);
    ExpectEndedAtOnce(&w);
    quor::CloseWatcher(&w);
    quor::StopWatcher(&w);
}

// Descriptors open in this process, counted in /proc/self/fd.
u64 OpenDescriptors() {
    // Listing the directory opens a descriptor of its own, which is counted too. Each call counts
    // one such descriptor, so two results can be compared directly.
    u64 count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Without the flag, a program started by exec would inherit the inotify descriptor. Both modes are
// tried, since they open it with different flags.
TEST(Watcher, DescriptorIsCloseOnExec) {
    TempDir dir;
    for (bool blocking : {false, true}) {
        Watcher w = quor::WatchDirectory(dir.path.string(), WatchType::Create, blocking);
        EXPECT_NE(fcntl(w.handle, F_GETFD) & FD_CLOEXEC, 0) << blocking;
        quor::CloseWatcher(&w);
    }
}

TEST(Watcher, CloseWatcherGivesEverythingBackAndEndsIt) {
    TempDir dir;
    const u64 open_before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) {
        Watcher w = quor::WatchDirectory(dir.path.string(), WatchType::Create, false);
        ASSERT_GE(w.handle, 0) << i;
        quor::CloseWatcher(&w);
        // Closing resets the handle and empties the arena, buffer and path. That is what lets a
        // second CloseWatcher find nothing to give back, and keeps it from closing a descriptor
        // number that has been reused since.
        EXPECT_EQ(w.handle, -1);
        EXPECT_EQ(w.arena.first, nullptr);
        EXPECT_TRUE(w.buffer.empty());
        EXPECT_TRUE(w.watched_dir.empty());
        ExpectEndedAtOnce(&w);
        quor::CloseWatcher(&w);  // closing twice is harmless
    }
    EXPECT_EQ(OpenDescriptors(), open_before);
    // Under a limit of a few free descriptors, many more watchers than that
    // open and close one after another.
    const ChildResult r = RunInChild([] {
        const u64 open_now = OpenDescriptors();
        // The limit is lowered in a child because it holds for the whole process. Only a few
        // descriptors remain free, so losing even one per watcher would use them up long before
        // the 200 rounds end, and WatchDirectory would then raise instead of returning.
        const rlimit limit = {open_now + 4, open_now + 4};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 126;
        const std::string path = std::filesystem::temp_directory_path().string();
        for (int i = 0; i < 200; ++i) {
            Watcher w = quor::WatchDirectory(path, WatchType::Create, false);
            quor::CloseWatcher(&w);
        }
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A refused watch must have closed its descriptor and given back its memory before WatchDirectory
// returns, so a caller who drops the watcher loses nothing. CloseWatcher on it must still be
// harmless.
TEST(Watcher, RefusedWatchHoldsNothing) {
    TempDir dir;
    const u64 open_before = OpenDescriptors();
    for (WatchType type : {WatchType::Create, WatchType::None}) {
        // WatchType::None is paired with a directory that exists, so the empty mask alone is the
        // reason for the refusal. The other type is paired with a missing path.
        const std::string path = type == WatchType::None ? dir.path.string() : dir / "missing";
        Watcher w = quor::WatchDirectory(path, type, false);
        EXPECT_LT(w.dir_handle, 0);
        EXPECT_EQ(w.arena.first, nullptr);
        EXPECT_TRUE(w.buffer.empty());
        EXPECT_EQ(OpenDescriptors(), open_before);
        ExpectHandlesNotValid(&w);
        quor::CloseWatcher(&w);
    }
}

// The directory text is copied: a temporary string may die at once.
TEST(Watcher, KeepsItsOwnCopyOfTheDirectoryText) {
    TempDir dir;
    KeepCwd keep;
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // Longer than any short-string buffer, so the temporary's text is on the heap.
    const std::string name = "a-subdirectory-with-a-long-name";
    std::filesystem::create_directory(name);
    Watcher w = quor::WatchDirectory(std::string(name), ALL_KINDS, false);
    const std::string overwrite(name.size(), 'x');  // likely to reuse the temporary's memory
    EXPECT_EQ(Text(w.watched_dir), name);
    // An entry with the directory's own name is Self only if the stored text is still intact when
    // the event is read. A damaged copy would give FileCreated.
    Touch(name + "/" + name);
    ExpectEvents(quor::ViewChanges(&w), {{Ev::SelfCreated, name, ""}});
    quor::CloseWatcher(&w);
}

TEST(Arena, ReleaseArenaLeavesAZeroArenaThatWorksAgain) {
    quor::Arena arena = quor::CreateArena(quor::KB(4));
    // Larger than the arena's default size, so the release is tried on an arena that had to go
    // beyond it.
    quor::Alloc<u8>(&arena, quor::KB(8));
    quor::Alloc<u8>(&arena, 10);
    quor::ReleaseArena(&arena);
    EXPECT_EQ(arena.first, nullptr);
    EXPECT_EQ(arena.last, nullptr);
    EXPECT_EQ(arena.def_size, 0u);
    const std::span<u8> bytes = quor::Alloc<u8>(&arena, 100);
    ASSERT_EQ(bytes.size(), 100u);
    ASSERT_NE(arena.first, nullptr);
    // With a default size of 0 the new block is exactly as long as the request. Parse relies on
    // this to get tables without spare room behind them.
    EXPECT_EQ(arena.first->length, 100u);
    quor::ReleaseArena(&arena);
    quor::ReleaseArena(&arena);  // a zero arena releases nothing
    EXPECT_EQ(arena.first, nullptr);
}

// ---------------------------------------------------------------------------
// Record parsing, on hand-built batches

constexpr i32 WD = 1;
// The fixed part of a record, 16 bytes. The name that follows is not included in sizeof.
constexpr u32 HEADER = sizeof(inotify_event);

// Writes the fixed part only and takes `len` as given, so a test can announce name bytes that
// never follow.
void Header(std::vector<u8>* out, i32 wd, u32 mask, u32 cookie, u32 len) {
    const inotify_event header = {wd, mask, cookie, len};
    const auto* h = reinterpret_cast<const u8*>(&header);
    out->insert(out->end(), h, h + HEADER);
}

// Appends one record; `len` defaults to the name, its zero and padding to 16 bytes.
void Record(std::vector<u8>* out, i32 wd, u32 mask, u32 cookie, const std::string& name,
            u32 len = ~0u) {
    // Rounds up to the next multiple of 16 with room for at least one zero: 4 and 15 characters
    // give 16 bytes, but 16 characters give 32. An empty name gets no bytes at all, like the
    // kernel's records about the directory itself.
    if (len == ~0u) len = name.empty() ? 0 : (static_cast<u32>(name.size()) / 16 + 1) * 16;
    Header(out, wd, mask, cookie, len);
    std::vector<u8> name_bytes(len, 0);
    // A name longer than `len` is cut, and a name of exactly `len` bytes ends up without a closing
    // zero. Several tests need that last case.
    std::copy_n(name.begin(), std::min<u64>(name.size(), len), name_bytes.begin());
    out->insert(out->end(), name_bytes.begin(), name_bytes.end());
}

// Parses `records` with its tables in heap blocks of their exact sizes, so that
// the sanitizer build catches a write past either.
std::span<WatchEvent> Parse(const std::vector<u8>& records, std::string_view watched = "dir") {
    // Static, so the events outlive the call, but only until the next Parse frees them. The names
    // point into `records`, so a caller that reads them must keep its vector alive and unchanged.
    static quor::Arena arena = {};
    FreeArena(&arena);
    arena = quor::CreateArena(0);
    return quor::ParseWatchRecords(
        &arena, records, WD, {reinterpret_cast<const u8*>(watched.data()), watched.size()});
}

TEST(WatchRecords, EmptyBatchGivesNothing) {
    EXPECT_EQ(Parse({}).data(), nullptr);
    // One byte short of a header, the longest input that cannot hold any record.
    EXPECT_TRUE(Parse(std::vector<u8>(HEADER - 1, 0)).empty());
}

// The subject comes from the name and the directory bit: a name equal to the watched text "dir" is
// Self, otherwise IN_ISDIR makes it Dir, and the rest are File. A record without a name is not
// Self here, even though it concerns the watched directory.
TEST(WatchRecords, NamedAndUnnamedRecords) {
    std::vector<u8> r;
    Record(&r, WD, IN_CREATE, 0, "file");
    Record(&r, WD, IN_CREATE | IN_ISDIR, 0, "sub");
    Record(&r, WD, IN_ATTRIB | IN_ISDIR, 0, "");  // the watched directory itself
    Record(&r, WD, IN_MODIFY, 0, "");
    Record(&r, WD, IN_DELETE, 0, "dir");
    Record(&r, WD, IN_CREATE, 0, "", 16);  // a name of zero bytes
    ExpectEvents(Parse(r), {{Ev::FileCreated, "file", ""},
                            {Ev::DirCreated, "sub", ""},
                            {Ev::DirMetadata, "", ""},
                            {Ev::FileModified, "", ""},
                            {Ev::SelfDeleted, "dir", ""},
                            {Ev::FileCreated, "", ""}});
}

// The records that end a watch give one end event with no names, the batch's
// last: what follows it no longer describes the watched directory.
TEST(WatchRecords, RecordsThatEndTheWatchGiveOneLastEvent) {
    struct Case {
        const char* what;
        std::vector<u32> end_masks;  // records after a create of "before"
        Ev expected;
    };
    const Case cases[] = {
        {"deleted", {IN_DELETE_SELF, IN_IGNORED}, Ev::SelfDeleted},
        {"deleted, directory bit", {IN_DELETE_SELF | IN_ISDIR, IN_IGNORED}, Ev::SelfDeleted},
        {"unmounted", {IN_UNMOUNT, IN_IGNORED}, Ev::SelfDeleted},
        {"ignored alone", {IN_IGNORED}, Ev::SelfDeleted},
    };
    for (const Case& c : cases) {
        std::vector<u8> r;
        Record(&r, WD, IN_CREATE, 0, "before");
        // The kernel sends IN_IGNORED after the record that tells why the watch ended. The pair
        // must not give two end events, while IN_IGNORED alone must still give one.
        for (u32 mask : c.end_masks) Record(&r, WD, mask, 0, "");
        Record(&r, WD, IN_CREATE, 0, "after");
        const std::span<WatchEvent> events = Parse(r);
        SCOPED_TRACE(c.what);
        ExpectEvents(events, {{Ev::FileCreated, "before", ""}, {c.expected, "", ""}});
        EXPECT_TRUE(quor::EndsWatch(events.back()));
        EXPECT_FALSE(quor::EndsWatch(events.front()));
    }
    // A move of the directory is an event, not the end; its deletion later is.
    {
        std::vector<u8> r;
        Record(&r, WD, IN_MOVE_SELF | IN_ISDIR, 0, "");
        Record(&r, WD, IN_CREATE, 0, "after");
        Record(&r, WD, IN_DELETE_SELF | IN_ISDIR, 0, "");
        Record(&r, WD, IN_IGNORED, 0, "");
        const std::span<WatchEvent> events = Parse(r);
        ExpectEvents(events, {{Ev::SelfMoved, "", ""}, {Ev::FileCreated, "after", ""}, {Ev::SelfDeleted, "", ""}});
        EXPECT_FALSE(quor::EndsWatch(events[0]));
        EXPECT_TRUE(quor::EndsWatch(events[2]));
    }
    // An entry named like the watched path is an ordinary event, not the end.
    std::vector<u8> r;
    // This has the same type as the real end, SelfDeleted, and differs from it only in having a
    // name. EndsWatch therefore cannot go by the type alone.
    Record(&r, WD, IN_DELETE, 0, "dir");
    Record(&r, WD, IN_MOVED_FROM, 5, "dir");
    const std::span<WatchEvent> events = Parse(r);
    ExpectEvents(events, {{Ev::SelfDeleted, "dir", ""}, {Ev::SelfMoved, "dir", ""}});
    EXPECT_FALSE(quor::EndsWatch(events[0]));
    EXPECT_FALSE(quor::EndsWatch(events[1]));
}

TEST(WatchRecords, NamesPointIntoTheRecords) {
    std::vector<u8> r;
    Record(&r, WD, IN_CREATE, 0, "a-rather-long-file-name.txt");
    const std::span<WatchEvent> events = Parse(r);
    ASSERT_EQ(events.size(), 1u);
    // Names are not copied. The first one starts right after the 16-byte header inside the
    // caller's vector and lives only as long as those bytes.
    EXPECT_EQ(events[0].names[0].data(), r.data() + HEADER);
    EXPECT_EQ(Text(events[0].names[0]), "a-rather-long-file-name.txt");
}

// A pair becomes one event at the place where its first half stood. Cookie 8 brings the new name
// first, so its event opens with only names[1] filled, and the later old half completes names[0]
// instead of adding an event.
TEST(WatchRecords, MoveHalvesPairByCookieInEitherOrder) {
    std::vector<u8> r;
    Record(&r, WD, IN_MOVED_FROM, 7, "old");
    Record(&r, WD, IN_CREATE, 0, "between");
    Record(&r, WD, IN_MOVED_TO, 8, "second-new");
    Record(&r, WD, IN_MOVED_TO, 7, "new");
    Record(&r, WD, IN_MOVED_FROM, 8, "second-old");
    Record(&r, WD, IN_MOVED_FROM | IN_ISDIR, 9, "dir-old");
    Record(&r, WD, IN_MOVED_TO | IN_ISDIR, 9, "dir-new");
    ExpectEvents(Parse(r), {{Ev::FileMoved, "old", "new"},
                            {Ev::FileCreated, "between", ""},
                            {Ev::FileMoved, "second-old", "second-new"},
                            {Ev::DirMoved, "dir-old", "dir-new"}});
}

// When the new name comes first, the subject cannot be settled yet. The event for cookie 2 must
// turn into Self once the old half, "dir", arrives.
TEST(WatchRecords, OldNameLikeTheWatchedPathIsSelfWhicheverHalfComesFirst) {
    std::vector<u8> r;
    Record(&r, WD, IN_MOVED_FROM | IN_ISDIR, 1, "dir");
    Record(&r, WD, IN_MOVED_TO | IN_ISDIR, 1, "elsewhere");
    Record(&r, WD, IN_MOVED_TO, 2, "back");
    Record(&r, WD, IN_MOVED_FROM, 2, "dir");
    Record(&r, WD, IN_MOVED_FROM, 3, "other");
    Record(&r, WD, IN_MOVED_TO, 3, "dir");  // only the old name decides
    ExpectEvents(Parse(r), {{Ev::SelfMoved, "dir", "elsewhere"},
                            {Ev::SelfMoved, "dir", "back"},
                            {Ev::FileMoved, "other", "dir"}});
}

TEST(WatchRecords, LoneHalvesStayEventsOfTheirOwn) {
    std::vector<u8> r;
    for (u32 cookie = 1; cookie <= 5; ++cookie) {
        Record(&r, WD, IN_MOVED_FROM, cookie, "out" + std::to_string(cookie));
    }
    Record(&r, WD, IN_MOVED_TO, 99, "in");
    ExpectEvents(Parse(r), {{Ev::FileMoved, "out1", ""},
                            {Ev::FileMoved, "out2", ""},
                            {Ev::FileMoved, "out3", ""},
                            {Ev::FileMoved, "out4", ""},
                            {Ev::FileMoved, "out5", ""},
                            {Ev::FileMoved, "", "in"}});
}

// Cookies that do not rise from rename to rename (a wrapped counter, records
// from elsewhere) still pair by search: each second half finds its own first.
TEST(WatchRecords, HalvesPairWhateverOrderTheCookiesComeIn) {
    // The cookies run 0xFFFFFFF0, 7, 3, so a search that counts on rising values would miss
    // partners. The last record has no partner and stays a move in.
    std::vector<u8> r;
    Record(&r, WD, IN_MOVED_FROM, 0xFFFFFFF0u, "high");
    Record(&r, WD, IN_MOVED_FROM, 7, "low");
    Record(&r, WD, IN_MOVED_TO, 0xFFFFFFF0u, "high-new");
    Record(&r, WD, IN_MOVED_FROM, 3, "lower");
    Record(&r, WD, IN_MOVED_TO, 7, "low-new");
    Record(&r, WD, IN_MOVED_TO, 3, "lower-new");
    Record(&r, WD, IN_MOVED_TO, 0xFFFFFFFFu, "in");
    ExpectEvents(Parse(r), {{Ev::FileMoved, "high", "high-new"},
                            {Ev::FileMoved, "low", "low-new"},
                            {Ev::FileMoved, "lower", "lower-new"},
                            {Ev::FileMoved, "", "in"}});
}

// A repeated cookie in the same direction neither replaces the name already stored nor makes a new
// event. The first half seen keeps its place.
TEST(WatchRecords, SecondHalfOfTheSameDirectionIsDropped) {
    std::vector<u8> r;
    Record(&r, WD, IN_MOVED_FROM, 4, "first");
    Record(&r, WD, IN_MOVED_FROM, 4, "again");
    Record(&r, WD, IN_MOVED_TO, 5, "to");
    Record(&r, WD, IN_MOVED_TO, 5, "to-again");
    ExpectEvents(Parse(r), {{Ev::FileMoved, "first", ""}, {Ev::FileMoved, "", "to"}});
}

// Only the pair of watch number -1 and IN_Q_OVERFLOW is an overflow. A create with -1 and an
// overflow bit under another watch number are both skipped, so two of the five records give
// events.
TEST(WatchRecords, OverflowIsReportedAndOtherWatchesAreSkipped) {
    std::vector<u8> r;
    Record(&r, WD + 1, IN_CREATE, 0, "elsewhere");
    Record(&r, WD, IN_CREATE, 0, "here");
    Record(&r, -1, IN_Q_OVERFLOW, 0, "");
    Record(&r, -1, IN_CREATE, 0, "no-watch");
    Record(&r, WD + 1, IN_Q_OVERFLOW, 0, "");
    ExpectEvents(Parse(r), {{Ev::FileCreated, "here", ""}, {Ev::Overflow, "", ""}});
}

TEST(WatchRecords, ARecordCutShortEndsTheBatch) {
    std::vector<u8> whole;
    Record(&whole, WD, IN_CREATE, 0, "kept");
    Record(&whole, WD, IN_DELETE, 0, "cut");
    // The second record is 16 + 16 = 32 bytes long, and cutting 1 to 31 of them leaves it
    // incomplete each time. Up to 16 the header is whole and only name bytes are missing; beyond
    // that the header itself is broken.
    for (u64 cut = 1; cut < HEADER + 16; ++cut) {
        const std::vector<u8> r(whole.begin(), whole.end() - static_cast<long>(cut));
        ExpectEvents(Parse(r), {{Ev::FileCreated, "kept", ""}});
    }
    std::vector<u8> r;
    Record(&r, WD, IN_CREATE, 0, "kept");
    // Added to the 16 header bytes in 32 bits, this length wraps to 0, so a bounds check made on
    // such a sum would wrongly accept the record.
    Header(&r, WD, IN_DELETE, 0, 0xFFFFFFF0u);  // far more name bytes than follow
    Record(&r, WD, IN_DELETE, 0, "never-reached");
    ExpectEvents(Parse(r), {{Ev::FileCreated, "kept", ""}});
}

// The next record's header follows directly after "abc". A search for the closing zero that
// ignored the record's length would take header bytes into the name.
TEST(WatchRecords, NameWithoutZeroEndsWithItsRecord) {
    std::vector<u8> r;
    Record(&r, WD, IN_CREATE, 0, "abc", 3);
    Record(&r, WD, IN_DELETE, 0, "next");
    ExpectEvents(Parse(r), {{Ev::FileCreated, "abc", ""}, {Ev::FileDeleted, "next", ""}});
}

TEST(WatchRecords, NameEndsAtItsFirstZeroByteOrWithItsRecord) {
    for (u32 size = 0; size <= 40; ++size) {
        const std::string name(size, 'n');
        const u32 padded = (size / 16 + 1) * 16;
        // No zero at all, one zero, the usual padding, and a further 16 bytes of zeros. For a size
        // of 16 the lengths are 16, 17, 32 and 48. The second record shows that the parser still
        // steps on by `len`, not by the length of the name.
        for (u32 len : {size, size + 1, padded, padded + 16}) {
            std::vector<u8> r;
            Record(&r, WD, IN_CREATE, 0, name, len);
            Record(&r, WD, IN_DELETE, 0, "next");
            ExpectEvents(Parse(r), {{Ev::FileCreated, name, ""}, {Ev::FileDeleted, "next", ""}});
        }
    }
    std::vector<u8> r;
    // The length is given explicitly, because a string built from the literal alone would already
    // stop at the zero byte.
    Record(&r, WD, IN_CREATE, 0, std::string("ab\0cd", 5));
    Record(&r, WD, IN_CREATE, 0, std::string(20, 'x') + std::string(1, '\0') + "hidden");
    ExpectEvents(Parse(r), {{Ev::FileCreated, "ab", ""}, {Ev::FileCreated, std::string(20, 'x'), ""}});
}

TEST(WatchRecords, UnalignedRecords) {
    std::vector<u8> r;
    Record(&r, WD, IN_CREATE, 0, "x", 1);  // 17 bytes: the next record is unaligned
    Record(&r, WD, IN_MOVED_FROM, 3, "y", 2);
    Record(&r, WD, IN_MOVED_TO, 3, "z", 5);
    // One byte in front moves the first record off its natural alignment as well. Parse takes a
    // whole vector, so this test calls ParseWatchRecords itself with a span that starts at byte 1.
    std::vector<u8> shifted(1, 0xEE);
    shifted.insert(shifted.end(), r.begin(), r.end());
    static quor::Arena arena = quor::CreateArena(quor::KB(4));
    const std::string_view dir = "dir";
    const std::span<WatchEvent> events = quor::ParseWatchRecords(
        &arena, std::span<const u8>(shifted).subspan(1), WD,
        {reinterpret_cast<const u8*>(dir.data()), dir.size()});
    ExpectEvents(events, {{Ev::FileCreated, "x", ""}, {Ev::FileMoved, "y", "z"}});
}

// Random batches of plausible and broken records: every event has a type, every
// name lies inside the batch, and there are never more events than records.
TEST(WatchRecords, RandomBatchesStayInsideTheirBuffers) {
    // A fixed seed repeats the same batches in every run, so a failure can be reproduced.
    std::mt19937 gen(5995);
    const u32 masks[] = {IN_CREATE, IN_DELETE, IN_MODIFY, IN_ATTRIB, IN_ACCESS, IN_MOVED_FROM,
                         IN_MOVED_TO, IN_MOVED_FROM | IN_ISDIR, IN_Q_OVERFLOW, IN_IGNORED, 0};
    const i32 wds[] = {WD, WD, WD, -1, 2};
    for (int round = 0; round < 2000; ++round) {
        std::vector<u8> r;
        const int records = static_cast<int>(gen() % 12);
        for (int i = 0; i < records; ++i) {
            const std::string name = (gen() % 4 == 0) ? "dir" : std::string(gen() % 20, 'n');
            const u32 len = gen() % 3 == 0 ? static_cast<u32>(gen() % 40) : ~0u;
            // Cookies come from only four values, so halves often meet a partner or a duplicate.
            // About a third of the records get a random length from 0 to 39 in place of the
            // matching one, which cuts some names and pads others.
            Record(&r, wds[gen() % 5], masks[gen() % 11], gen() % 4, name, len);
        }
        // Cuts up to 23 bytes off the end, often through the last record. An empty batch is left
        // alone, which also keeps the remainder from dividing by zero.
        r.resize(r.size() - (r.empty() ? 0 : gen() % std::min<u64>(r.size(), 24)));
        for (int flips = static_cast<int>(gen() % 3); flips > 0 && !r.empty(); --flips) {
            // Overwrites a random byte, which may hit a length, a mask or a watch number as well
            // as a name.
            r[gen() % r.size()] = static_cast<u8>(gen());
        }
        const std::span<WatchEvent> events = Parse(r);
        // A record takes at least the 16 header bytes, so 100 bytes hold at most 6 records and may
        // give no more than 6 events.
        ASSERT_LE(events.size(), r.size() / HEADER);
        for (const WatchEvent& ev : events) {
            EXPECT_NE(ev.type, Ev::None);
            for (std::span<const u8> name : ev.names) {
                // An empty name need not point into the batch, so its address is not checked.
                if (name.empty()) continue;
                EXPECT_GE(name.data(), r.data());
                EXPECT_LE(name.data() + name.size(), r.data() + r.size());
            }
        }
    }
}

}  // namespace
