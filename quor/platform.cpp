// quor/platform.cpp - the platform module's self-check suite: a directory
// watcher's view of one create, write and delete, then key translation, the
// executable's directory, the working directory and this file loaded. The
// module's services live in its siblings: paths.cpp, file_load.cpp,
// watcher.cpp and watch_records.cpp (the directory watcher), tree_*.cpp and
// keys.cpp.
#include "quor/platform.h"

// ---------------------------------------------------------------------------
// Self-check suite

#ifdef QUOR_SELF_CHECK
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quor/internal/watch_records.h"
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
