// quor/platform.cpp - the flat directory watcher's life (WatchDirectory,
// ViewChanges, StopWatcher, CloseWatcher, EndsWatch) and the platform module's
// self-check suite. Its siblings hold the other services: paths.cpp,
// file_load.cpp, watch_records.cpp (the records parser), tree_*.cpp and keys.cpp.
#include "quor/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "quor/internal/paths.h"
#include "quor/internal/stop_gate.h"
#include "quor/internal/watch_records.h"

namespace quor {

Watcher WatchDirectory(std::string_view dir, WatchType type, bool blocking) {
    Assert(!dir.empty());
    Watcher watcher = {};
    watcher.handle = -1;
    watcher.dir_handle = -1;
    watcher.arena = CreateArena(WATCH_ARENA_SIZE);
    // The receive buffer, then the watcher's own copy of the directory text.
    const std::span<u8> block = Alloc<u8>(WATCH_BUFFER_SIZE + dir.size());
    if (block.empty()) {
        ReleaseArena(&watcher.arena);
        Assert(false, WATCH_INIT_MSG);
    }
    std::memcpy(block.data() + WATCH_BUFFER_SIZE, dir.data(), dir.size());
    watcher.buffer = block.first(WATCH_BUFFER_SIZE);
    watcher.watched_dir = block.subspan(WATCH_BUFFER_SIZE);
    watcher.blocking = blocking;

    // Close-on-exec, so that the descriptor does not leak into child processes.
    watcher.handle = inotify_init1(IN_CLOEXEC);
    if (watcher.handle < 0) {
        CloseWatcher(&watcher);
        Assert(false, WATCH_INIT_MSG);
    }
    if (!blocking) {
        const int flags = fcntl(watcher.handle, F_GETFL);
        fcntl(watcher.handle, F_SETFL, flags | O_NONBLOCK);
    }
    char path[PATH_MAX];
    // The mask goes to the kernel as the caller gave it: an empty one is refused there.
    watcher.dir_handle =
        detail::CopyPath(dir, path) ? inotify_add_watch(watcher.handle, path, static_cast<u32>(type)) : -1;
    // A refused watch holds nothing: the first ViewChanges reports it.
    if (watcher.dir_handle < 0) {
        CloseWatcher(&watcher);
    } else {
        detail::OpenGate(&watcher.stop);
    }
    return watcher;
}

bool EndsWatch(const WatchEvent& ev) {
    return ev.type == WatchEventType::SelfDeleted && ev.names[0].empty() && ev.names[1].empty();
}

// A watcher holds its descriptor only while it holds its receive buffer: a zero
// record (as a move leaves behind) has handle 0 but owns no descriptor.
static bool HoldsDescriptor(const Watcher* watcher) {
    return watcher->buffer.data() != nullptr && watcher->handle >= 0;
}

std::span<WatchEvent> ViewChanges(Watcher* watcher) {
    Assert(HoldsDescriptor(watcher) && watcher->dir_handle >= 0, VIEW_CHANGES_HANDLES_MSG);
    Reset(&watcher->arena);
    const ssize_t length = read(watcher->handle, watcher->buffer.data(), watcher->buffer.size());
    if (length <= 0) return {};
    const std::span<WatchEvent> events =
        ParseWatchRecords(&watcher->arena, watcher->buffer.first(static_cast<u64>(length)),
                          watcher->dir_handle, watcher->watched_dir);
    // The watch is over: every later call fails at once instead of waiting or
    // returning nothing forever.
    if (!events.empty() && EndsWatch(events.back())) {
        std::atomic_ref<i32>(watcher->dir_handle).store(-1, std::memory_order_relaxed);
    }
    return events;
}

void StopWatcher(Watcher* watcher) {
    // Another thread may be reading the watcher: only the watch descriptor is
    // shared with it, read atomically, and the inotify descriptor, which stays
    // open while the gate lets this stop in. Removing the watch makes the
    // kernel queue IN_IGNORED, which wakes a blocked read and ends the watch as
    // a deletion does.
    if (!detail::EnterStop(&watcher->stop)) return;
    const i32 dir_handle = std::atomic_ref<i32>(watcher->dir_handle).load(std::memory_order_relaxed);
    if (dir_handle >= 0) inotify_rm_watch(watcher->handle, dir_handle);
    detail::LeaveStop(&watcher->stop);
}

void CloseWatcher(Watcher* watcher) {
    detail::ShutGate(&watcher->stop);
    if (HoldsDescriptor(watcher)) close(watcher->handle);
    std::free(watcher->buffer.data());
    ReleaseArena(&watcher->arena);
    const bool blocking = watcher->blocking;
    *watcher = {};
    watcher->handle = -1;
    watcher->dir_handle = -1;
    watcher->blocking = blocking;
}

}  // namespace quor

// ---------------------------------------------------------------------------
// Self-check suite

#ifdef QUOR_SELF_CHECK
#include <cstdio>

#include "selfcheck/suites.h"

namespace quor {

// Raised by the suite's own file operations when they fail.
struct FileError : Failure {};

[[noreturn]] static void RaiseFileError(std::string_view msg, const char* file = __builtin_FILE(),
                                        u32 line = __builtin_LINE()) {
    throw detail::MakeFailure<FileError>("quor::FileError", msg, file, line);
}

static constexpr const char* TEST_FILE = "test_file.txt";

// Closes and deletes the half-written test file, then raises `msg`.
[[noreturn]] static void AbandonTestFile(std::FILE* f, std::string_view msg,
                                         const char* file = __builtin_FILE(),
                                         u32 line = __builtin_LINE()) {
    std::fclose(f);
    std::remove(TEST_FILE);
    RaiseFileError(msg, file, line);
}

static std::span<const u8> AsBytes(std::string_view text) {
    return {reinterpret_cast<const u8*>(text.data()), text.size()};
}

static bool NameIs(std::span<const u8> name, std::string_view text) {
    return detail::SameBytes(name, AsBytes(text));
}

// One create, write and delete in the current directory, seen by one ViewChanges.
static void WatcherGroup() {
    Watcher fw = WatchDirectory("./",
                                WatchType::Create | WatchType::Delete | WatchType::Modify |
                                    WatchType::Moved | WatchType::Metadata,
                                false);
    // Created only if absent: a file of that name is someone else's and stays as it is.
    const int fd = open(TEST_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        CloseWatcher(&fw);
        RaiseFileError("test_file.txt already exists; it was left untouched");
    }
    if (fd < 0) RaiseFileError("Unable to create test_file.txt");
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        std::remove(TEST_FILE);
        RaiseFileError("Unable to create test_file.txt");
    }
    if (std::fwrite("test", 1, 4, f) != 4) AbandonTestFile(f, "Unable to write test_file.txt");
    if (fsync(fileno(f)) != 0) AbandonTestFile(f, "Unable to sync test_file.txt");
    if (std::fclose(f) != 0) {
        std::remove(TEST_FILE);
        RaiseFileError("Unable to close test_file.txt");
    }
    if (std::remove("./test_file.txt") != 0) RaiseFileError("Unable to delete test_file.txt");

    const std::span<WatchEvent> events = ViewChanges(&fw);
    Assert(events.size() == 3);
    Assert(events[0].type == WatchEventType::FileCreated);
    Assert(NameIs(events[0].names[0], TEST_FILE));
    Assert(events[1].type == WatchEventType::FileModified);
    Assert(NameIs(events[1].names[0], TEST_FILE));
    Assert(events[2].type == WatchEventType::FileDeleted);
    Assert(NameIs(events[2].names[0], TEST_FILE));
}

// Reads the whole of `f` plainly into a new heap block; false when that fails.
static bool ReadWholeStream(std::FILE* f, std::span<u8>* data) {
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return false;
    *data = Alloc<u8>(static_cast<u64>(size));
    return data->size() == static_cast<u64>(size) &&
           std::fread(data->data(), 1, data->size(), f) == data->size();
}

// Key translation, then the executable's directory as working directory, then
// this source file loaded from there.
static void FileGroup() {
    Assert(InputToChar(Input::NumEight, false) == 56);
    Assert(InputToChar(Input::b, true) == 66);
    Assert(InputToChar(ConvertInput(0x7E), false) == 126);
    Assert(InputToChar(ConvertInput(0x60), false) == 96);

    const std::string_view s = ExecLocation<char>();
    const std::span<const u8> b = ExecLocation<u8>();
    Assert(ChDir(b));
    const std::string_view wd = Cwd();
    Assert(wd == s);

    Arena arena = CreateArena(MB(2));
    // The build names this file relative to the project root, where the
    // executable lies.
    std::FILE* f = std::fopen(__FILE__, "rb");
    if (f == nullptr) RaiseFileError("Unable to open " __FILE__);
    std::span<u8> data_valid;
    const bool read_whole = ReadWholeStream(f, &data_valid);
    std::fclose(f);
    if (!read_whole) RaiseFileError("Unable to read " __FILE__);
    const std::span<const u8> data_test = LoadFile(&arena, __FILE__);
    Assert(detail::SameBytes(data_valid, data_test));
}

void QuorTestPlatform() {
    WatcherGroup();
    FileGroup();
}

}  // namespace quor
#endif  // QUOR_SELF_CHECK
