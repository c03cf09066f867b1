#include "quor/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "child.h"
#include "emulation.h"
#include "move_only.h"
#include "release.h"
#include "selfcheck/runner.h"
#include "selfcheck/suites.h"
#include "temp_dir.h"
#include "watch_helpers.h"

namespace {

using quor::u8;
using quor::u64;

std::span<const u8> Bytes(std::string_view text) {
    return {reinterpret_cast<const u8*>(text.data()), text.size()};
}

std::string ProcessDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// True when `a` and `b` name the same directory (or file).
bool SameInode(const std::string& a, const std::string& b) {
    struct stat sa = {}, sb = {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string ReadPlainly(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first `length` bytes of `path` (fewer when it is shorter).
std::string ReadBeginning(const std::string& path, u64 length) {
    std::string bytes(length, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<u64>(in.gcount()));
    return bytes;
}

std::string PseudoRandomBytes(u64 size) {
    std::mt19937_64 gen(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// ---------------------------------------------------------------------------
// ExecLocation, Cwd, ChDir

TEST(Platform, ExecLocationIsTheDirectoryOfProcSelfExe) {
    const std::string expected = ProcessDirectory();
    const std::string_view text = quor::ExecLocation<char>();
    const std::span<const u8> bytes = quor::ExecLocation<u8>();
    // Both read only after both calls: each form keeps its own buffer.
    EXPECT_EQ(text, expected);
    EXPECT_EQ(Text(bytes), expected);
    EXPECT_NE(static_cast<const void*>(text.data()), static_cast<const void*>(bytes.data()));
}

// Creates the directories of an absolute path of exactly `length` bytes below
// `base` (components of at most 200 bytes); returns the path, whose last
// component is left for a file.
std::string MakePathOfLength(const std::string& base, u64 length) {
    std::string path = base;
    while (length - path.size() > 201) {
        path += "/" + std::string(200, 'd');
        std::filesystem::create_directory(path);
    }
    return path + "/" + std::string(length - path.size() - 1, 'x');
}

// A program placed at paths around the buffer's size: every path up to
// PATH_BUF_SIZE bytes gives its directory, a longer one gives empty.
TEST(Platform, ExecLocationOfAPathOfUpTo512BytesIsItsDirectory) {
    SKIP_UNDER_EMULATION();
    TempDir dir;
    const std::string base = std::filesystem::canonical(dir.path).string();
    const u64 lengths[] = {quor::PATH_BUF_SIZE - 1, quor::PATH_BUF_SIZE, quor::PATH_BUF_SIZE + 1, 1000};
    for (u64 length : lengths) {
        const std::string path = MakePathOfLength(base, length);
        ASSERT_EQ(path.size(), length);
        std::filesystem::copy_file(QUOR_PRINT_EXEC_LOCATION_PATH, path);
        const ChildResult r = RunInChild([&] {
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << length << ": " << r.status << " " << r.err;
        const std::string directory = std::filesystem::path(path).parent_path().string();
        const std::string expected = length <= quor::PATH_BUF_SIZE ? directory : "";
        // Text form, then byte form, one line each.
        EXPECT_EQ(r.out, expected + "\n" + expected + "\n") << length;
        std::filesystem::remove(path);
    }
}

TEST(Platform, EachThreadHasItsOwnPathBuffers) {
    const std::string_view main_exec = quor::ExecLocation<char>();
    const std::string_view main_cwd = quor::Cwd();
    const void* thread_exec = nullptr;
    const void* thread_cwd = nullptr;
    std::thread([&] {
        thread_exec = quor::ExecLocation<char>().data();
        thread_cwd = quor::Cwd().data();
    }).join();
    EXPECT_NE(thread_exec, static_cast<const void*>(main_exec.data()));
    EXPECT_NE(thread_cwd, static_cast<const void*>(main_cwd.data()));
    EXPECT_EQ(main_exec, ProcessDirectory());
}

TEST(Platform, ChDirToExecLocationMakesCwdEqualIt) {
    KeepCwd keep;
    ASSERT_TRUE(quor::ChDir(quor::ExecLocation<u8>()));
    EXPECT_EQ(quor::Cwd(), quor::ExecLocation<char>());
    EXPECT_EQ(quor::Cwd(), std::filesystem::current_path().string());
}

TEST(Platform, ChDirToMissingDirectoryKeepsTheWorkingDirectory) {
    TempDir dir;
    KeepCwd keep;
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const std::string before(quor::Cwd());
    EXPECT_FALSE(quor::ChDir(Bytes(dir / "missing")));
    EXPECT_FALSE(quor::ChDir(Bytes("missing")));
    EXPECT_EQ(quor::Cwd(), before);
    EXPECT_EQ(before, dir.path.string());
}

TEST(Platform, ChDirTakesPathsUpTo511BytesAndRefusesLongerOrCutOnes) {
    TempDir dir;
    KeepCwd keep;
    const std::string a(250, 'a'), b(250, 'b');
    const std::string path_511 = a + "/" + b + "/" + std::string(9, 'c');
    const std::string path_510 = a + "/" + b + "/" + std::string(8, 'c');
    std::filesystem::create_directories(dir.path / path_511);
    std::filesystem::create_directories(dir.path / path_510);
    ASSERT_EQ(path_511.size(), 511u);

    struct Case {
        std::string path;
        bool changes;
        std::string lands_in;
    };
    const Case cases[] = {
        {path_511, true, dir / path_511},
        {"./" + path_510, false, dir.path.string()},  // 512 bytes, though it exists
        {std::string(600, '/'), false, dir.path.string()},
        // A zero byte would cut the path to "./" + a, which exists.
        {"./" + a + std::string(1, '\0') + "/missing", false, dir.path.string()},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        EXPECT_EQ(quor::ChDir(Bytes(c.path)), c.changes) << c.path.size();
        EXPECT_TRUE(SameInode(".", c.lands_in)) << c.path.size();
        // The text form takes and refuses the same paths.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        EXPECT_EQ(quor::ChDir(std::string_view(c.path)), c.changes) << c.path.size();
        EXPECT_TRUE(SameInode(".", c.lands_in)) << c.path.size();
    }
}

// Paths go in as text or as bytes; neither form makes a call ambiguous.
template <typename T>
concept ChDirTakes = requires(T path) {
    { quor::ChDir(path) } -> std::same_as<bool>;
};
static_assert(ChDirTakes<const char (&)[7]> && ChDirTakes<const char*> &&
              ChDirTakes<const std::string&> && ChDirTakes<std::string_view> &&
              ChDirTakes<std::span<const u8>> && ChDirTakes<std::span<u8>> &&
              ChDirTakes<decltype(quor::ExecLocation<u8>())> &&
              ChDirTakes<decltype(quor::ExecLocation<char>())>);

TEST(Platform, ChDirTakesTextLikeBytes) {
    TempDir dir;
    KeepCwd keep;
    std::filesystem::create_directory(dir.path / "assets");
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_TRUE(quor::ChDir("assets"));
    EXPECT_TRUE(SameInode(".", dir / "assets"));
    EXPECT_TRUE(quor::ChDir(std::string("..")));
    EXPECT_TRUE(SameInode(".", dir.path.string()));
    EXPECT_FALSE(quor::ChDir("missing"));
    EXPECT_FALSE(quor::ChDir(""));
    EXPECT_TRUE(SameInode(".", dir.path.string()));
    EXPECT_TRUE(quor::ChDir(quor::ExecLocation<char>()));
    EXPECT_EQ(quor::Cwd(), ProcessDirectory());
}

TEST(Platform, CwdIsEmptyWhenThePathDoesNotFitItsBuffer) {
    TempDir dir;
    KeepCwd keep;
    const std::string deep = std::string(250, 'a') + "/" + std::string(250, 'b');
    std::filesystem::create_directories(dir.path / deep);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_EQ(quor::Cwd(), dir.path.string());
    ASSERT_TRUE(quor::ChDir(Bytes(deep)));
    EXPECT_GE(std::filesystem::current_path().string().size(), quor::PATH_BUF_SIZE);
    EXPECT_TRUE(quor::Cwd().empty());
}

// ---------------------------------------------------------------------------
// LoadFile

struct ArenaMark {
    quor::ArenaPool* first;
    u64 pos;
};

ArenaMark Mark(const quor::Arena& arena) { return {arena.first, arena.first->pos}; }

void ExpectUntouched(const quor::Arena& arena, ArenaMark mark) {
    EXPECT_EQ(arena.first, mark.first);
    EXPECT_EQ(arena.first->pos, mark.pos);
}

TEST(Platform, LoadFileGivesExactlyTheBytesOfAPlainRead) {
    TempDir dir;
    quor::Arena arena = quor::CreateArena(quor::MB(1));
    const u64 sizes[] = {1, 4095, 4096, 4097, quor::MB(1) + 3, quor::LOAD_FILE_BUF_SIZE,
                         quor::LOAD_FILE_BUF_SIZE + 1};
    for (u64 size : sizes) {
        const std::string path = dir / ("file-" + std::to_string(size));
        Write(path, PseudoRandomBytes(size));
        const std::span<u8> data = quor::LoadFile(&arena, path);
        EXPECT_EQ(data.size(), size);
        EXPECT_TRUE(Text(data) == ReadPlainly(path)) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data.data()) % quor::DEFAULT_ALIGNMENT, 0u);
    }
}

TEST(Platform, LoadFileOfAnEmptyFileHasLengthZero) {
    TempDir dir;
    Write(dir / "empty", "");
    quor::Arena arena = quor::CreateArena(quor::KB(4));
    EXPECT_EQ(quor::LoadFile(&arena, dir / "empty").size(), 0u);
}

TEST(Platform, LoadFileOfWhatCannotBeReadWholeIsEmptyAndTakesNothing) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path / "subdir");
    const std::string cases[] = {
        dir / "missing",
        dir / "fifo",  // opening must not wait for a writer
        "/dev/null",
        "/dev/zero",
        dir / "subdir",
        std::string(PATH_MAX + 10, '/'),
        dir / "fifo" + std::string(1, '\0') + "tail",
    };
    quor::Arena arena = quor::CreateArena(quor::KB(4));
    quor::Alloc<u8>(&arena, 100);
    for (const std::string& path : cases) {
        const ArenaMark mark = Mark(arena);
        const std::span<u8> data = quor::LoadFile(&arena, path);
        EXPECT_EQ(data.data(), nullptr) << path.substr(0, 80);
        EXPECT_EQ(data.size(), 0u);
        ExpectUntouched(arena, mark);
    }
}

// sysfs files claim a size of one page but deliver only their short text: the
// result must be that text, not a page padded with zeros.
TEST(Platform, LoadFileThatDeliversLessThanItsSizeGivesOnlyTheBytesRead) {
    std::string path;
    for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled",
                                  "/sys/kernel/profiling", "/sys/kernel/address_bits"}) {
        struct stat st = {};
        if (stat(candidate, &st) == 0 && access(candidate, R_OK) == 0 &&
            static_cast<u64>(st.st_size) > ReadPlainly(candidate).size()) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) GTEST_SKIP() << "no sysfs file that is shorter than its size";
    quor::Arena arena = quor::CreateArena(quor::KB(16));
    const std::span<u8> data = quor::LoadFile(&arena, path);
    EXPECT_EQ(Text(data), ReadPlainly(path));
}

// Bytes the arena's pools have handed out, padding included.
u64 ArenaBytesTaken(const quor::Arena& arena) {
    u64 taken = 0;
    for (const quor::ArenaPool* pool = arena.first; pool != nullptr; pool = pool->next) taken += pool->pos;
    return taken;
}

// Virtual files report a size of 0 (or less than they hold): the result must be
// the whole content a plain read gives, in little more arena memory than that.
TEST(Platform, LoadFileReadsVirtualFilesToEndOfFile) {
    struct Case {
        const char* path;
        bool mask_digits;  // for content with counters that change between reads
    };
    const Case cases[] = {
        {"/proc/self/cmdline", false}, {"/proc/version", false}, {"/proc/filesystems", false},
        {"/proc/cpuinfo", true},       {"/proc/kallsyms", false},  // megabytes
    };
    int checked = 0;
    for (const Case& c : cases) {
        struct stat st = {};
        if (stat(c.path, &st) != 0 || access(c.path, R_OK) != 0) continue;
        const std::string plain = ReadPlainly(c.path);
        if (static_cast<u64>(st.st_size) >= plain.size()) continue;
        ++checked;
        quor::Arena arena = quor::CreateArena(quor::KB(4));
        const std::span<u8> data = quor::LoadFile(&arena, c.path);
        if (c.mask_digits) {
            EXPECT_EQ(MaskDigits(Text(data)), MaskDigits(plain)) << c.path;
        } else {
            EXPECT_TRUE(Text(data) == plain) << c.path << ": " << data.size() << " of " << plain.size();
        }
        EXPECT_LE(ArenaBytesTaken(arena), 2 * data.size() + quor::KB(4)) << c.path;
        FreeArena(&arena);
    }
    if (checked == 0) GTEST_SKIP() << "no readable virtual file shorter than its content";
}

// /proc/self/mem fails reads of unmapped addresses with EIO: positioned before a
// page that is mapped and one that is not, it is a file whose read fails
// part-way. A failure within the bytes read gives empty; a reported size that
// ends before it gives those bytes.
TEST(Platform, LoadFileReadErrorGivesEmptyAndGivesTheMemoryBack) {
    const int fd_probe = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd_probe < 0) GTEST_SKIP() << "/proc/self/mem cannot be opened";
    close(fd_probe);
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<u8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 'x', page);
    ASSERT_EQ(munmap(pages + page, page), 0);
    struct Case {
        const char* what;
        u64 reported_size;
        int error;
    };
    const Case cases[] = {
        {"fails inside the reported size", 2 * page, EIO},
        {"fails while reading past a zero size", 0, EIO},
        {"fails just past the reported size", page, 0},
        {"fails past a small reported size", 100, 0},
    };
    for (const Case& c : cases) {
        const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(pages)), SEEK_SET),
                  static_cast<off_t>(reinterpret_cast<std::uintptr_t>(pages)));
        quor::Arena arena = quor::CreateArena(quor::MB(1));
        quor::Alloc<u8>(&arena, 100);
        const ArenaMark mark = Mark(arena);
        const quor::FileLoad load = quor::detail::LoadOpenFile(&arena, fd, c.reported_size);
        EXPECT_EQ(load.error, c.error) << c.what;
        if (c.error != 0) {
            EXPECT_EQ(load.data.data(), nullptr) << c.what;
            EXPECT_EQ(load.data.size(), 0u) << c.what;
            ExpectUntouched(arena, mark);
        } else {
            EXPECT_EQ(Text(load.data), std::string(c.reported_size, 'x')) << c.what;
        }
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.what << ": descriptor left open";
        FreeArena(&arena);
    }
    munmap(pages, page);
}

// A file that reports a size gives that many bytes, whatever follows them; one
// that reports 0 is read to end of file within the limit, and past it gives
// empty and gives the memory back. Real files read from a chosen position
// (LoadOpenFile reads from where the descriptor stands), and /dev/zero, whose
// content never ends.
TEST(Platform, LoadFileReadsTheReportedSizeAndUnsizedFilesUpToTheLimit) {
    TempDir dir;
    constexpr u64 SIZE = 100000;
    constexpr u64 TOO_LONG = ~u64{0};
    const u64 limit = quor::LOAD_FILE_UNSIZED_LIMIT;
    const std::string sized = dir / "sized", unsized = dir / "unsized";
    Write(sized, PseudoRandomBytes(2 * SIZE));
    Write(unsized, PseudoRandomBytes(limit + 1));
    struct Case {
        const char* what;
        std::string path;
        off_t offset;
        u64 reported_size;
        u64 length;  // of the result, or TOO_LONG for EFBIG
    };
    const Case cases[] = {
        {"exactly the reported size", sized, SIZE, SIZE, SIZE},
        {"longer than the reported size", sized, 0, SIZE, SIZE},
        {"one byte longer", sized, SIZE - 1, SIZE, SIZE},
        {"shorter than the reported size", sized, SIZE + 1, SIZE, SIZE - 1},
        {"exactly the limit, size 0 reported", unsized, 1, 0, limit},
        {"one byte past the limit", unsized, 0, 0, TOO_LONG},
        {"endless, size 0 reported", "/dev/zero", 0, 0, TOO_LONG},
        {"endless, a size reported", "/dev/zero", 0, quor::MB(1), quor::MB(1)},
    };
    for (const Case& c : cases) {
        const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(lseek(fd, c.offset, SEEK_SET), c.offset) << c.what;
        // Room for each reported size in the first pool, which is given back.
        quor::Arena arena = quor::CreateArena(quor::MB(4));
        quor::Alloc<u8>(&arena, 100);
        const ArenaMark mark = Mark(arena);
        const quor::FileLoad load = quor::detail::LoadOpenFile(&arena, fd, c.reported_size);
        const std::span<u8> data = load.data;
        EXPECT_EQ(load.error, c.length == TOO_LONG ? EFBIG : 0) << c.what;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.what << ": descriptor left open";
        if (c.length != TOO_LONG) {
            EXPECT_EQ(data.size(), c.length) << c.what;
            const u64 offset = static_cast<u64>(c.offset);
            EXPECT_TRUE(Text(data) == ReadBeginning(c.path, offset + c.length).substr(offset)) << c.what;
        } else {
            EXPECT_EQ(data.data(), nullptr) << c.what;
            EXPECT_EQ(data.size(), 0u) << c.what;
            ExpectUntouched(arena, mark);
        }
        FreeArena(&arena);
    }
}

// LoadFileOrError tells an empty file from a failure and says why a file could
// not be read; the arena is untouched whenever the result is empty.
TEST(Platform, LoadFileOrErrorGivesTheReason) {
    TempDir dir;
    Write(dir / "empty", "");
    Write(dir / "full", "content");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string zero_inside = dir / "full" + std::string(1, '\0') + "tail";
    struct Case {
        std::string path;
        std::string content;
        int error;
    };
    const Case cases[] = {
        {dir / "full", "content", 0},
        {dir / "empty", "", 0},
        {dir / "missing", "", ENOENT},
        {dir.path.string(), "", EISDIR},
        {dir / "fifo", "", EINVAL},
        {"/dev/null", "", EINVAL},
        {zero_inside, "", EINVAL},
        {std::string(PATH_MAX, 'n'), "", ENAMETOOLONG},
        {dir / "full/below", "", ENOTDIR},
    };
    for (const Case& c : cases) {
        quor::Arena arena = quor::CreateArena(quor::KB(64));
        const ArenaMark mark = Mark(arena);
        const quor::FileLoad load = quor::LoadFileOrError(&arena, c.path);
        EXPECT_EQ(load.error, c.error) << c.path.substr(0, 80);
        EXPECT_EQ(Text(load.data), c.content) << c.path.substr(0, 80);
        if (c.content.empty()) ExpectUntouched(arena, mark);
        EXPECT_EQ(quor::LoadFile(&arena, c.path).size(), c.content.size());
        FreeArena(&arena);
    }
    // Permission denied: a file its reader may not open. Root may open any
    // file, so the child gives up root first when it has it.
    Write(dir / "locked", "secret");
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    const std::string locked = dir / "locked";
    const ChildResult r = RunInChild([&] {
        if (geteuid() == 0 && setuid(65534) != 0) return 77;
        quor::Arena arena = quor::CreateArena(quor::KB(64));
        return quor::LoadFileOrError(&arena, locked).error == EACCES ? 0 : 1;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Appends `block` to `path`, pausing `pause` after each, until `stop` is set
// or the file holds `most` bytes more.
void AppendUntilStopped(const std::string& path, const std::string& block, std::chrono::microseconds pause,
                        const std::atomic<bool>* stop, u64 most) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (u64 written = 0; !stop->load() && written < most; written += block.size()) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    close(fd);
}

// A file that a writer appends to while it is read gives the size it reported
// when it was opened: never empty, and a beginning of the file at least as
// long as it was before the call. A log written to as it is loaded, 1 KiB every
// 0.2 ms, and a file appended to as fast as possible.
TEST(Platform, LoadFileOfAGrowingFileGivesTheSizeItReported) {
    struct Case {
        const char* what;
        u64 start;
        u64 block;
        std::chrono::microseconds pause;
        int loads;
    };
    const Case cases[] = {
        {"1 KiB every 0.2 ms", quor::MB(32), quor::KB(1), std::chrono::microseconds(200), 20},
        {"as fast as it can", quor::KB(256), quor::KB(64), std::chrono::microseconds(0), 5},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "growing";
        Write(path, PseudoRandomBytes(c.start));
        std::atomic<bool> stop = false;
        std::thread writer(AppendUntilStopped, path, PseudoRandomBytes(c.block), c.pause, &stop, quor::MB(256));
        quor::Arena arena = quor::CreateArena(quor::MB(1));
        for (int i = 0; i < c.loads; ++i) {
            const u64 before = std::filesystem::file_size(path);
            const quor::FileLoad load = quor::LoadFileOrError(&arena, path);
            EXPECT_EQ(load.error, 0) << c.what << ", load " << i;
            EXPECT_GE(load.data.size(), before) << c.what << ", load " << i;
            // Appends never change what is already there.
            EXPECT_TRUE(Text(load.data) == ReadBeginning(path, load.data.size())) << c.what << ", load " << i;
            quor::Reset(&arena);
        }
        stop = true;
        writer.join();
        FreeArena(&arena);
    }
}

// /proc/self/pagemap reports a size of 0 and holds 8 bytes for every page of
// the address space, 256 GiB, and takes reads of whole 8-byte records only: it
// is read to the limit and gives empty, as a file too long (EFBIG).
TEST(Platform, LoadFileOfPagemapIsTooLongAndGivesTheMemoryBack) {
    if (access("/proc/self/pagemap", R_OK) != 0) GTEST_SKIP() << "/proc/self/pagemap cannot be read";
    quor::Arena arena = quor::CreateArena(quor::KB(4));
    quor::Alloc<u8>(&arena, 100);
    const ArenaMark mark = Mark(arena);
    const quor::FileLoad load = quor::LoadFileOrError(&arena, "/proc/self/pagemap");
    EXPECT_EQ(load.error, EFBIG);
    EXPECT_EQ(load.data.data(), nullptr);
    EXPECT_EQ(load.data.size(), 0u);
    ExpectUntouched(arena, mark);
    FreeArena(&arena);
}

// Opening a device has effects of its own (a tape rewinds, a serial line
// raises its modem lines), and opening a FIFO releases a writer waiting for a
// reader. What LoadFile refuses it must not open: inotify reports every open
// of the file it watches, and a look through O_PATH is none.
TEST(Platform, LoadFileOpensOnlyRegularFiles) {
    TempDir dir;
    Write(dir / "regular", "content");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int error;
    };
    std::vector<Case> cases = {{dir / "regular", 0}, {dir / "fifo", EINVAL}};
    // A device node of its own, so that no other program's opens are seen: the
    // null device's, where the file system and the process may make one.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) cases.push_back({dir / "null", EINVAL});
    for (const Case& c : cases) {
        const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify, 0);
        ASSERT_GE(inotify_add_watch(inotify, c.path.c_str(), IN_OPEN), 0) << c.path;
        quor::Arena arena = quor::CreateArena(quor::KB(4));
        EXPECT_EQ(quor::LoadFileOrError(&arena, c.path).error, c.error) << c.path;
        alignas(inotify_event) char records[4096];
        const bool opened = read(inotify, records, sizeof records) > 0;
        EXPECT_EQ(opened, c.error == 0) << c.path;
        close(inotify);
        FreeArena(&arena);
    }
}

// ---------------------------------------------------------------------------
// The platform suite

// One FileError report from quor/platform.cpp with `message`, then the summary
// "1/<n> modules FAILED unittests".
void ExpectOnlyPlatformFailed(const std::string& err, const std::string& message) {
    EXPECT_EQ(MaskDigits(err), "quor::FileError@quor/platform.cpp(#): " + message +
                                   "\n#/# modules FAILED unittests\n");
    EXPECT_NE(err.find("\n1/"), std::string::npos) << err;
}

TEST(Platform, SelfCheckCopiedOutsideTheProjectFailsOnlyAtTheSourceFile) {
    SKIP_UNDER_EMULATION();
    TempDir dir;
    std::filesystem::create_directory(dir.path / "run");
    const std::string copy = dir / "quor-selfcheck";
    std::filesystem::copy_file(QUOR_SELFCHECK_PATH, copy);
    const std::string run_dir = dir / "run";
    const ChildResult r = RunInChild([&] {
        if (chdir(run_dir.c_str()) != 0) return 126;
        execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ExpectOnlyPlatformFailed(r.err, "Unable to open quor/platform.cpp");
    EXPECT_TRUE(std::filesystem::is_empty(run_dir));
}

// A test_file.txt that was there before belongs to someone else: the watcher
// group fails without touching it, and the other suites still run.
TEST(Platform, SelfCheckLeavesAnExistingTestFileAlone) {
    SKIP_UNDER_EMULATION();
    TempDir dir;
    const std::string existing = dir / "test_file.txt";
    Write(existing, "keep\n");
    struct stat before = {};
    ASSERT_EQ(stat(existing.c_str(), &before), 0);
    const ChildResult r = RunInChild([&] {
        if (chdir(dir.path.c_str()) != 0) return 126;
        execl(QUOR_SELFCHECK_PATH, QUOR_SELFCHECK_PATH, static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(MaskDigits(r.err), "quor::FileError@quor/platform.cpp(#): test_file.txt already exists; "
                                 "it was left untouched\n#/# modules FAILED unittests\n");
    EXPECT_NE(r.err.find("\n1/4 modules FAILED"), std::string::npos) << r.err;
    EXPECT_EQ(ReadPlainly(existing), "keep\n");
    struct stat after = {};
    ASSERT_EQ(stat(existing.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(Platform, SuiteFailingInTheWatcherGroupLeavesTheWorkingDirectory) {
    TempDir dir;
    // A directory in the way: the test file cannot be created, even by root.
    std::filesystem::create_directory(dir.path / "test_file.txt");
    const ChildResult r = RunInChild([&] {
        if (chdir(dir.path.c_str()) != 0) return 126;
        const quor::SuiteEntry suites[] = {{"quor.platform", quor::QuorTestPlatform}};
        const int status = quor::RunSuites(suites, quor::MainRoutine);
        std::fputs(std::filesystem::current_path().c_str(), stdout);
        std::fflush(stdout);
        return status;
    });
    EXPECT_EQ(r.status, 1);
    ExpectOnlyPlatformFailed(r.err, "test_file.txt already exists; it was left untouched");
    EXPECT_EQ(r.out, dir.path.string());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "test_file.txt"));
}

// ---------------------------------------------------------------------------
// Watchers move, names read as text

// A copy would share the descriptor and the receive buffer while each copy
// rewinds its own arena bookkeeping; a watcher moves instead, at no cost in size.
struct WatcherFields {
    quor::Arena arena;
    std::span<u8> buffer;
    quor::i32 handle;
    quor::i32 dir_handle;
    std::span<const u8> watched_dir;
    bool blocking;
};
static_assert(IS_MOVE_ONLY_AGGREGATE<quor::Watcher>);
static_assert(sizeof(quor::Watcher) == sizeof(WatcherFields));

// A watcher of `dir` returned by value through a move (two candidates rule out
// copy elision).
quor::Watcher WatchEither(const std::string& dir, bool first) {
    quor::Watcher a = quor::WatchDirectory(dir, quor::WatchType::Create, false);
    quor::Watcher b = quor::WatchDirectory(dir, quor::WatchType::Create, false);
    Release(first ? &b : &a);
    if (first) return a;
    return b;
}

TEST(Platform, MovedWatchersReportAndNamesReadAsText) {
    TempDir dir;
    const std::string path = dir.path.string();
    std::vector<quor::Watcher> watchers;
    watchers.push_back(WatchEither(path, true));
    watchers.push_back(WatchEither(path, false));
    quor::Watcher assigned = std::move(watchers[1]);
    Write(dir / "first.txt", "");
    Write(dir / std::string("caf\xc3\xa9"), "");

    quor::ResetScratch(quor::KB(64));
    for (quor::Watcher* w : {&watchers[0], &assigned}) {
        const std::span<quor::WatchEvent> events = quor::ViewChanges(w);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(quor::AsText(events[0].names[0]), "first.txt");
        EXPECT_EQ(quor::AsText(events[1].names[0]), "caf\xc3\xa9");
        EXPECT_EQ(quor::Scratchf("%s, %s", events[0].names[0], events[1].names[0]),
                  "first.txt, caf\xc3\xa9");
        EXPECT_TRUE(quor::AsText(events[0].names[1]).empty());
        Release(w);
    }
}

}  // namespace
