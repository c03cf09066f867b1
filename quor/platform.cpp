#include "quor/platform.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "quor/math.h"

namespace quor {

// ---------------------------------------------------------------------------
// Paths

// Copies `path` into `buf` with a terminating zero; false when it does not fit
// or holds a zero byte, which would silently cut it short.
static bool CopyPath(std::string_view path, std::span<char> buf) {
    if (path.size() >= buf.size() || path.find('\0') != std::string_view::npos) return false;
    std::memcpy(buf.data(), path.data(), path.size());
    buf[path.size()] = '\0';
    return true;
}

static std::string_view AsText(std::span<const u8> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

static std::span<const u8> AsBytes(std::string_view text) {
    return {reinterpret_cast<const u8*>(text.data()), text.size()};
}

template <typename T>
    requires std::is_same_v<T, char> || std::is_same_v<T, u8>
PathView<T> ExecLocation() {
    thread_local T buf[PATH_BUF_SIZE] = {};
    const i64 size = readlink("/proc/self/exe", reinterpret_cast<char*>(buf), PATH_BUF_SIZE);
    // A full buffer may hold a cut path, whose last slash is not the directory's.
    if (size >= static_cast<i64>(PATH_BUF_SIZE)) return {};
    for (i64 i = size - 1; i >= 0; --i) {
        if (buf[i] == '/') return {buf, static_cast<u64>(i)};
    }
    return {};
}

template PathView<char> ExecLocation<char>();
template PathView<u8> ExecLocation<u8>();

std::string_view Cwd() {
    thread_local char buf[PATH_BUF_SIZE] = {};
    if (getcwd(buf, PATH_BUF_SIZE) == nullptr) return {};
    return {buf, strnlen(buf, PATH_BUF_SIZE)};
}

bool ChDir(std::span<const u8> dir) {
    char buf[PATH_BUF_SIZE];
    return CopyPath(AsText(dir), buf) && chdir(buf) == 0;
}

// ---------------------------------------------------------------------------
// File loading

// Reads up to `size` bytes into `data`, at most LOAD_FILE_BUF_SIZE per read;
// returns how many arrived before end of file or an error.
static u64 ReadAll(int fd, u8* data, u64 size) {
    u64 pos = 0;
    while (pos < size) {
        const ssize_t got = read(fd, data + pos, Min(size - pos, LOAD_FILE_BUF_SIZE));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pos += static_cast<u64>(got);
    }
    return pos;
}

std::span<u8> LoadFile(Arena* arena, std::string_view file_name) {
    char path[PATH_MAX];
    if (!CopyPath(file_name, path)) return {};
    // Non-blocking so that opening a FIFO does not wait for a writer; it changes
    // nothing for the regular files that are read.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return {};
    }
    const auto size = static_cast<u64>(st.st_size);
    u8* data = nullptr;
    try {
        // Not zero-filled: the result covers only bytes the reads delivered.
        data = AllocAlign(arena, size, DEFAULT_ALIGNMENT);
    } catch (const Failure&) {
        close(fd);
        throw;
    }
    const u64 length = ReadAll(fd, data, size);
    close(fd);
    return {data, length};
}

// ---------------------------------------------------------------------------
// Directory watcher

Watcher WatchDirectory(std::string_view dir, WatchType type, bool blocking) {
    Assert(!dir.empty());
    Watcher watcher = {};
    watcher.arena = CreateArena(WATCH_ARENA_SIZE);
    watcher.buffer = Alloc<u8>(WATCH_BUFFER_SIZE);
    Assert(!watcher.buffer.empty(), WATCH_INIT_MSG);
    watcher.watched_dir = AsBytes(dir);
    watcher.blocking = blocking;

    watcher.handle = inotify_init();
    Assert(watcher.handle >= 0, WATCH_INIT_MSG);
    if (!blocking) {
        const int flags = fcntl(watcher.handle, F_GETFL);
        fcntl(watcher.handle, F_SETFL, flags | O_NONBLOCK);
    }
    char path[PATH_MAX];
    watcher.dir_handle = CopyPath(dir, path)
                             ? inotify_add_watch(watcher.handle, path, static_cast<u32>(type))
                             : -1;
    return watcher;
}

std::span<WatchEvent> ViewChanges(Watcher* watcher) {
    Assert(watcher->handle >= 0 && watcher->dir_handle >= 0, VIEW_CHANGES_HANDLES_MSG);
    Reset(&watcher->arena);
    const ssize_t length = read(watcher->handle, watcher->buffer.data(), watcher->buffer.size());
    if (length <= 0) return {};
    return ParseWatchRecords(&watcher->arena, watcher->buffer.first(static_cast<u64>(length)),
                             watcher->dir_handle, watcher->watched_dir);
}

namespace detail {

// The five mask bits that choose an event's kind, packed into bits 0 to 4:
// IN_ACCESS, IN_MODIFY and IN_ATTRIB (1, 2, 4) stay, IN_CREATE and IN_DELETE
// (256, 512) move down to 8 and 16.
constexpr u32 KindBits(u32 mask) { return (mask & 0x7) | ((mask >> 5) & 0x18); }

// The kind bit of the first of Access, Metadata, Create, Modify, Delete among
// the packed bits `bits`, or None.
constexpr WatchEventType KindOfBits(u32 bits) {
    if (bits & KindBits(IN_ACCESS)) return WatchEventType::Accessed;
    if (bits & KindBits(IN_ATTRIB)) return WatchEventType::Metadata;
    if (bits & KindBits(IN_CREATE)) return WatchEventType::Created;
    if (bits & KindBits(IN_MODIFY)) return WatchEventType::Modified;
    if (bits & KindBits(IN_DELETE)) return WatchEventType::Deleted;
    return WatchEventType::None;
}

// KindOfBits of every packed value: one load classifies a record, where the
// rules as branches would follow the kinds of a batch, which have no pattern.
constexpr std::array<WatchEventType, 32> KINDS = [] {
    std::array<WatchEventType, 32> kinds = {};
    for (u32 bits = 0; bits < kinds.size(); ++bits) kinds[bits] = KindOfBits(bits);
    return kinds;
}();

// The kind bit of the first of Access, Metadata, Create, Modify, Delete found in
// `mask`, or None.
static WatchEventType EventKind(u32 mask) { return KINDS[KindBits(mask)]; }

}  // namespace detail

void SetEventType(WatchEvent* ev, u32 mask) { ev->type = ev->type | detail::EventKind(mask); }

static bool SameBytes(std::span<const u8> a, std::span<const u8> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

static WatchEventType Subject(u32 mask) {
    return (mask & IN_ISDIR) ? WatchEventType::Dir : WatchEventType::File;
}

// `type` with its subject replaced by `Self`.
static WatchEventType AsSelf(WatchEventType type) {
    constexpr auto SUBJECTS = WatchEventType::File | WatchEventType::Dir | WatchEventType::Self;
    using U = std::underlying_type_t<WatchEventType>;
    return static_cast<WatchEventType>(static_cast<U>(type) & ~static_cast<U>(SUBJECTS)) |
           WatchEventType::Self;
}

// The events of one batch and its pending-move table, both with room for every
// record the batch can hold, so nothing is ever written past them.
struct EventBuilder {
    WatchEvent* events;
    u64 count;
    Moved* moved;
    u64 m_count;
    u32 max_cookie;  // the largest cookie in `moved`; meaningful while m_count > 0
    std::span<const u8> watched_dir;
};

static WatchEvent* AddEvent(EventBuilder* b, WatchEventType type, std::span<const u8> name) {
    WatchEvent* ev = &b->events[b->count++];
    *ev = {type, {name, {}}};
    return ev;
}

// Index of the last pending move with `cookie`, or -1. Searching from the newest
// entry finds the partner of adjacent halves, the kernel's usual order, at once.
// The kernel numbers renames upward, so the first half of a new one carries a
// cookie above every pending one and needs no search at all.
static i64 FindMove(const EventBuilder* b, u32 cookie) {
    if (b->m_count == 0 || cookie > b->max_cookie) return -1;
    for (u64 i = b->m_count; i > 0; --i) {
        if (b->moved[i - 1].cookie == cookie) return static_cast<i64>(i - 1);
    }
    return -1;
}

// One half of a rename: the first half seen opens an event, the second fills
// in its name there. A second half of the same direction is dropped.
static void AddMoveHalf(EventBuilder* b, u32 mask, u32 cookie, std::span<const u8> name) {
    const bool from = mask & IN_MOVED_FROM;
    const i64 found = FindMove(b, cookie);
    if (found < 0) {
        const auto index = static_cast<i64>(b->count);
        WatchEvent* ev = AddEvent(b, Subject(mask) | WatchEventType::Moved, {});
        if (from) {
            ev->names[0] = name;
            if (SameBytes(name, b->watched_dir)) ev->type = AsSelf(ev->type);
        } else {
            ev->names[1] = name;
        }
        b->max_cookie = b->m_count == 0 ? cookie : Max(b->max_cookie, cookie);
        b->moved[b->m_count++] = {cookie, from ? -1 : index, from ? index : -1};
        return;
    }
    const Moved& entry = b->moved[found];
    if (from && entry.to >= 0) {
        WatchEvent* ev = &b->events[entry.to];
        ev->names[0] = name;
        if (SameBytes(name, b->watched_dir)) ev->type = AsSelf(ev->type);
    } else if (!from && entry.from >= 0) {
        b->events[entry.from].names[1] = name;
    }
}

namespace detail {

// One bit per zero byte among the 16 bytes at `p`.
static u32 ZeroBytes16(const u8* p) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<u32>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
}

}  // namespace detail

// Number of bytes before the first zero among the `len` name bytes at `p`, or
// `len`. The kernel pads names with zeros to a multiple of 16; the usual 16 and
// 32 bytes are tested without a loop (a bit past the last byte's stops the
// count at `len`), other lengths 32 bytes at a time, then 16, then single bytes.
static u32 NameLength(const u8* p, u32 len) {
    if (len == 16 || len == 32) {
        u64 zeros = detail::ZeroBytes16(p) | u64{1} << len;
        if (len == 32) zeros |= u64{detail::ZeroBytes16(p + 16)} << 16;
        return static_cast<u32>(std::countr_zero(zeros));
    }
    u32 i = 0;
    for (; len - i >= 32; i += 32) {
        const u32 zeros = detail::ZeroBytes16(p + i) | detail::ZeroBytes16(p + i + 16) << 16;
        if (zeros != 0) return i + static_cast<u32>(std::countr_zero(zeros));
    }
    if (len - i >= 16) {
        const u32 zeros = detail::ZeroBytes16(p + i);
        if (zeros != 0) return i + static_cast<u32>(std::countr_zero(zeros));
        i += 16;
    }
    while (i < len && p[i] != 0) ++i;
    return i;
}

std::span<WatchEvent> ParseWatchRecords(Arena* arena, std::span<const u8> records, i32 dir_handle,
                                        std::span<const u8> watched_dir) {
    constexpr u64 HEADER = sizeof(inotify_event);
    // Every record takes at least a header, which bounds both tables. They are
    // not cleared: each entry is written whole before it is read.
    const u64 capacity = records.size() / HEADER;
    EventBuilder b = {};
    b.events = reinterpret_cast<WatchEvent*>(
        AllocAlign(arena, ByteSize(capacity, sizeof(WatchEvent)), DEFAULT_ALIGNMENT));
    b.moved = reinterpret_cast<Moved*>(
        AllocAlign(arena, ByteSize(capacity, sizeof(Moved)), DEFAULT_ALIGNMENT));
    b.watched_dir = watched_dir;

    const u8* const data = records.data();
    const u64 size = records.size();
    for (u64 offset = 0; size - offset >= HEADER;) {
        inotify_event rec;  // copied out: records in a caller's buffer may be unaligned
        std::memcpy(&rec, data + offset, HEADER);
        if (rec.len > size - offset - HEADER) break;  // claims bytes the read did not deliver
        const u8* name_start = data + offset + HEADER;
        offset += HEADER + rec.len;

        // One test of the record for the usual case: a record of this watch is
        // no overflow record unless the caller's handle is -1, a test made on
        // a value that does not change in the loop.
        if (rec.wd != dir_handle || dir_handle == -1) [[unlikely]] {
            // The kernel dropped records: the caller must rescan the directory.
            if (rec.wd == -1 && (rec.mask & IN_Q_OVERFLOW)) {
                AddEvent(&b, WatchEventType::Overflow, {});
                continue;
            }
            if (rec.wd != dir_handle) continue;
        }
        if (rec.len == 0) {
            AddEvent(&b, Subject(rec.mask) | detail::EventKind(rec.mask), {});
            continue;
        }
        const std::span<const u8> name(name_start, NameLength(name_start, rec.len));
        if (rec.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
            AddMoveHalf(&b, rec.mask, rec.cookie, name);
            continue;
        }
        // Each event is written once, whole, with its subject and kind.
        const WatchEventType subject = SameBytes(name, watched_dir) ? WatchEventType::Self
                                                                    : Subject(rec.mask);
        AddEvent(&b, subject | detail::EventKind(rec.mask), name);
    }
    if (b.count == 0) return {};
    return {b.events, b.count};
}

// ---------------------------------------------------------------------------
// Key translation

Input ConvertInput(u64 x_key) {
    switch (x_key) {
        case 0xFF08: return Input::Backspace;
        case 0xFF09: return Input::Tab;
        case 0xFF0D: return Input::Enter;
        case 0xFF13: return Input::Pause;
        case 0xFF14: return Input::ScrollLock;
        case 0xFF1B: return Input::Escape;
        case 0xFF50: return Input::Home;
        case 0xFF51: return Input::Left;
        case 0xFF52: return Input::Up;
        case 0xFF53: return Input::Right;
        case 0xFF54: return Input::Down;
        case 0xFF55: return Input::PageUp;
        case 0xFF56: return Input::PageDown;
        case 0xFF57: return Input::End;
        case 0xFF61: return Input::PrintScreen;
        case 0xFF63: return Input::Insert;
        case 0xFF7F: return Input::NumLock;
        case 0xFFAA: return Input::NumAsterisk;
        case 0xFFAB: return Input::NumPlus;
        case 0xFFAD: return Input::NumMinus;
        case 0xFFAE: return Input::NumPeriod;
        case 0xFFAF: return Input::NumSlash;
        case 0xFFE1: return Input::LeftShift;
        case 0xFFE2: return Input::RightShift;
        case 0xFFE3: return Input::LeftCtrl;
        case 0xFFE4: return Input::RightCtrl;
        case 0xFFE5: return Input::CapsLock;
        case 0xFFE7: return Input::LeftSuper;  // Meta_L
        case 0xFFE8: return Input::RightSuper;  // Meta_R
        case 0xFFE9: return Input::LeftAlt;
        case 0xFFEA: return Input::RightAlt;
        case 0xFFEB: return Input::LeftSuper;
        case 0xFFEC: return Input::RightSuper;
        case 0xFFFF: return Input::Delete;
        default:
            // The Latin keysyms carry the ASCII code, which is the member's value.
            if (x_key >= 0x20 && x_key <= 0x7E) return static_cast<Input>(x_key);
            if (x_key >= 0xFFB0 && x_key <= 0xFFB9) {
                return static_cast<Input>(static_cast<u32>(Input::NumZero) + (x_key - 0xFFB0));
            }
            if (x_key >= 0xFFBE && x_key <= 0xFFC9) {
                return static_cast<Input>(static_cast<u32>(Input::F1) + (x_key - 0xFFBE));
            }
            return Input::None;
    }
}

// Assumes a US layout: the shifted symbol is the one above the key there.
u8 InputToChar(Input input, bool modified) {
    const auto value = static_cast<u32>(input);
    auto shifted = [modified, value](char with_shift) {
        return modified ? static_cast<u8>(with_shift) : static_cast<u8>(value);
    };
    switch (input) {
        case Input::Tab:
        case Input::Enter:
        case Input::Space: return static_cast<u8>(value);
        case Input::SingleQuote: return shifted('"');
        case Input::Comma: return shifted('<');
        case Input::Minus: return shifted('_');
        case Input::Period: return shifted('>');
        case Input::Slash: return shifted('?');
        case Input::Zero: return shifted(')');
        case Input::One: return shifted('!');
        case Input::Two: return shifted('@');
        case Input::Three: return shifted('#');
        case Input::Four: return shifted('$');
        case Input::Five: return shifted('%');
        case Input::Six: return shifted('^');
        case Input::Seven: return shifted('&');
        case Input::Eight: return shifted('*');
        case Input::Nine: return shifted('(');
        case Input::Semicolon: return shifted(':');
        case Input::Equals: return shifted('+');
        case Input::LeftBracket: return shifted('{');
        case Input::BackSlash: return shifted('|');
        case Input::RightBracket: return shifted('}');
        case Input::Grave: return shifted('~');
        // A keypad key's low byte is the character it types.
        case Input::NumEnter:
        case Input::NumAsterisk:
        case Input::NumPlus:
        case Input::NumMinus:
        case Input::NumPeriod:
        case Input::NumSlash:
        case Input::NumZero:
        case Input::NumOne:
        case Input::NumTwo:
        case Input::NumThree:
        case Input::NumFour:
        case Input::NumFive:
        case Input::NumSix:
        case Input::NumSeven:
        case Input::NumEight:
        case Input::NumNine: return static_cast<u8>(value & 0xFF);
        default:
            if (value >= 'a' && value <= 'z') return static_cast<u8>(modified ? value - 32 : value);
            // Capital letters and already shifted symbols type themselves.
            if (value >= 32 && value <= 126) return static_cast<u8>(value);
            return 0;
    }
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
    throw FileError{{"quor::FileError", msg, file, line, {}}};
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

static bool NameIs(std::span<const u8> name, std::string_view text) {
    return SameBytes(name, AsBytes(text));
}

// One create, write and delete in the current directory, seen by one ViewChanges.
static void WatcherGroup() {
    Watcher fw = WatchDirectory("./",
                                WatchType::Create | WatchType::Delete | WatchType::Modify |
                                    WatchType::Moved | WatchType::Metadata,
                                false);
    std::FILE* f = std::fopen(TEST_FILE, "wb");
    if (f == nullptr) RaiseFileError("Unable to create test_file.txt");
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
    Assert(SameBytes(data_valid, data_test));
}

void QuorTestPlatform() {
    WatcherGroup();
    FileGroup();
}

}  // namespace quor
#endif  // QUOR_SELF_CHECK
