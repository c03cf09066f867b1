#include "quor/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "quor/arch/kernels.h"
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

template <typename T>
    requires std::is_same_v<T, char> || std::is_same_v<T, u8>
PathView<T> ExecLocation() {
    thread_local T buf[PATH_BUF_SIZE] = {};
    // One byte more than the buffer: a path of exactly PATH_BUF_SIZE bytes fits,
    // and a link that fills this too may have been cut, its last slash not the
    // directory's. Only the directory, shorter than the path, goes into `buf`.
    char path[PATH_BUF_SIZE + 1];
    const i64 size = readlink("/proc/self/exe", path, sizeof path);
    if (size > static_cast<i64>(PATH_BUF_SIZE)) return {};
    for (i64 i = size - 1; i >= 0; --i) {
        if (path[i] == '/') {
            std::memcpy(buf, path, static_cast<u64>(i));
            return {buf, static_cast<u64>(i)};
        }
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

bool ChDir(std::string_view dir) {
    char buf[PATH_BUF_SIZE];
    return CopyPath(dir, buf) && chdir(buf) == 0;
}

bool ChDir(std::span<const u8> dir) { return ChDir(AsText(dir)); }

// ---------------------------------------------------------------------------
// File loading

namespace detail {

// Reads into `data` until `size` bytes arrived or end of file, at most
// LOAD_FILE_BUF_SIZE per read; `*length` is how many arrived. Returns 0, or the
// errno of a read error.
static int ReadUpTo(int fd, u8* data, u64 size, u64* length) {
    u64 pos = 0;
    int error = 0;
    while (pos < size) {
        const ssize_t got = read(fd, data + pos, Min(size - pos, LOAD_FILE_BUF_SIZE));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        pos += static_cast<u64>(got);
    }
    *length = pos;
    return error;
}

// A heap buffer that grows by doubling, for content whose length is unknown.
struct GrowBuffer {
    u8* data;
    u64 length;
    u64 capacity;
};

// Makes room for `more` bytes behind `buf->length`, growing the capacity to no
// more than `most` unless that is too little; false when the heap refuses.
static bool Reserve(GrowBuffer* buf, u64 more, u64 most) {
    if (buf->capacity - buf->length >= more) return true;
    u64 capacity = Max(buf->capacity * 2, u64{KB(64)});
    while (capacity - buf->length < more) capacity *= 2;
    capacity = Max(Min(capacity, most), buf->length + more);
    void* grown = std::realloc(buf->data, capacity);
    if (grown == nullptr) return false;
    buf->data = static_cast<u8*>(grown);
    buf->capacity = capacity;
    return true;
}

// How reading to end of file past the reported size ended.
enum class TailRead { DONE, READ_ERROR, TOO_LONG, NO_MEMORY };

// Reads on to end of file behind what `buf` holds, to at most `most` bytes in
// all; a read error's errno goes to `*error`.
static TailRead ReadToEnd(int fd, GrowBuffer* buf, u64 most, int* error) {
    while (buf->length < most) {
        if (!Reserve(buf, Min(LOAD_FILE_BUF_SIZE / 8, most - buf->length), most)) return TailRead::NO_MEMORY;
        const u64 want = Min(buf->capacity, most) - buf->length;
        u64 got = 0;
        *error = ReadUpTo(fd, buf->data + buf->length, want, &got);
        buf->length += got;
        if (*error != 0) return TailRead::READ_ERROR;
        if (got < want) return TailRead::DONE;  // end of file
    }
    return TailRead::TOO_LONG;
}

// Reads what follows `head` and `probe` to end of file into a heap buffer that
// starts with a copy of both, as long as the whole stays within `limit` bytes;
// the buffer is freed unless the result is DONE.
static TailRead ReadTail(int fd, std::span<const u8> head, std::span<const u8> probe, u64 limit,
                         GrowBuffer* buf, int* error) {
    *buf = {};
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const u64 most = limit + 1;
    if (!Reserve(buf, head.size() + probe.size(), most)) return TailRead::NO_MEMORY;
    std::memcpy(buf->data, head.data(), head.size());
    std::memcpy(buf->data + head.size(), probe.data(), probe.size());
    buf->length = head.size() + probe.size();
    const TailRead result = ReadToEnd(fd, buf, most, error);
    if (result != TailRead::DONE) std::free(buf->data);
    return result;
}

// The file's content when it turned out longer than its reported size: all of
// it in one new arena allocation, the first allocation given back if possible;
// empty with EFBIG when it is longer than `limit` bytes.
static FileLoad LoadLongerFile(Arena* arena, int fd, std::span<u8> head, std::span<const u8> probe,
                               u64 limit, ArenaMark before) {
    GrowBuffer buf;
    int error = 0;
    const TailRead tail = ReadTail(fd, head, probe, limit, &buf, &error);
    close(fd);
    GiveBack(arena, head.data(), head.size(), before);
    Assert(tail != TailRead::NO_MEMORY, ARENA_OUT_OF_MEMORY_MSG);
    if (tail == TailRead::READ_ERROR) return {{}, error};
    if (tail == TailRead::TOO_LONG) return {{}, EFBIG};
    u8* data = nullptr;
    try {
        data = AllocAlign(arena, buf.length, DEFAULT_ALIGNMENT);
    } catch (const Failure&) {
        std::free(buf.data);
        throw;
    }
    std::memcpy(data, buf.data, buf.length);
    std::free(buf.data);
    return {{data, buf.length}, 0};
}

// Why `path` cannot be copied into a zero-terminated buffer of PATH_MAX bytes.
static int UncopiablePathError(std::string_view path) {
    return path.find('\0') != std::string_view::npos ? EINVAL : ENAMETOOLONG;
}

// Why a file of `mode` is not read: only regular files are.
static int NotRegularError(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

}  // namespace detail

std::span<u8> LoadFile(Arena* arena, std::string_view file_name) {
    return LoadFileOrError(arena, file_name).data;
}

FileLoad LoadFileOrError(Arena* arena, std::string_view file_name) {
    char path[PATH_MAX];
    if (!CopyPath(file_name, path)) return {{}, detail::UncopiablePathError(file_name)};
    // Non-blocking so that opening a FIFO does not wait for a writer; it changes
    // nothing for the regular files that are read.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {{}, errno};
    struct stat st = {};
    const int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : detail::NotRegularError(st.st_mode);
    if (error != 0) {
        close(fd);
        return {{}, error};
    }
    return detail::LoadOpenFile(arena, fd, static_cast<u64>(st.st_size));
}

FileLoad detail::LoadOpenFile(Arena* arena, int fd, u64 size) {
    const ArenaMark before = MarkArena(*arena);
    u8* data = nullptr;
    try {
        // Not zero-filled: the result covers only bytes the reads delivered.
        data = AllocAlign(arena, size, DEFAULT_ALIGNMENT);
    } catch (const Failure&) {
        close(fd);
        throw;
    }
    u64 length = 0;
    if (const int error = ReadUpTo(fd, data, size, &length); error != 0) {
        close(fd);
        GiveBack(arena, data, size, before);
        return {{}, error};
    }
    if (length < size) {  // the file shrank: keep what it still had
        close(fd);
        return {{data, length}, 0};
    }
    // The confirming read: end of file here means the content is the size's
    // snapshot. Virtual files (/proc) report a size of 0 and are read on to end
    // of file, up to a limit; a file with a size may have grown while it was
    // read, by at most what this read finds.
    u8 probe[LOAD_FILE_PROBE_SIZE];
    u64 extra = 0;
    if (const int error = ReadUpTo(fd, probe, sizeof probe, &extra); error != 0) {
        close(fd);
        GiveBack(arena, data, size, before);
        return {{}, error};
    }
    if (extra == 0) {
        close(fd);
        return {{data, length}, 0};
    }
    const u64 limit = size == 0 ? LOAD_FILE_UNSIZED_LIMIT : size + LOAD_FILE_PROBE_SIZE;
    return LoadLongerFile(arena, fd, {data, length}, {probe, extra}, limit, before);
}

// ---------------------------------------------------------------------------
// Directory watcher

// The kernel's records that end a watch: the directory was deleted or its file
// system unmounted. The kernel sends IN_IGNORED (after IN_UNMOUNT) whatever the
// mask asked for; IN_DELETE_SELF comes only when asked for.
static constexpr u32 WATCH_END_BITS = IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;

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
        CopyPath(dir, path) ? inotify_add_watch(watcher.handle, path, static_cast<u32>(type)) : -1;
    // A refused watch holds nothing: the first ViewChanges reports it.
    if (watcher.dir_handle < 0) CloseWatcher(&watcher);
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
    // shared with it, read atomically. Removing the watch makes the kernel queue
    // IN_IGNORED, which wakes a blocked read and ends the watch as a deletion does.
    const i32 dir_handle = std::atomic_ref<i32>(watcher->dir_handle).load(std::memory_order_relaxed);
    if (HoldsDescriptor(watcher) && dir_handle >= 0) inotify_rm_watch(watcher->handle, dir_handle);
}

void CloseWatcher(Watcher* watcher) {
    if (HoldsDescriptor(watcher)) close(watcher->handle);
    std::free(watcher->buffer.data());
    ReleaseArena(&watcher->arena);
    const bool blocking = watcher->blocking;
    *watcher = {};
    watcher->handle = -1;
    watcher->dir_handle = -1;
    watcher->blocking = blocking;
}

namespace detail {

// The six mask bits that choose an event's kind, packed into bits 0 to 5:
// IN_ACCESS, IN_MODIFY, IN_ATTRIB and IN_CLOSE_WRITE (1, 2, 4, 8) stay,
// IN_CREATE and IN_DELETE (256, 512) move down to 16 and 32.
constexpr u32 KindBits(u32 mask) { return (mask & 0xF) | ((mask >> 4) & 0x30); }

// The kind bit of the first of Access, Metadata, Create, Modify, Delete,
// CloseWrite among the packed bits `bits`, or None.
constexpr WatchEventType KindOfBits(u32 bits) {
    if (bits & KindBits(IN_ACCESS)) return WatchEventType::Accessed;
    if (bits & KindBits(IN_ATTRIB)) return WatchEventType::Metadata;
    if (bits & KindBits(IN_CREATE)) return WatchEventType::Created;
    if (bits & KindBits(IN_MODIFY)) return WatchEventType::Modified;
    if (bits & KindBits(IN_DELETE)) return WatchEventType::Deleted;
    if (bits & KindBits(IN_CLOSE_WRITE)) return WatchEventType::Written;
    return WatchEventType::None;
}

// KindOfBits of every packed value: one load classifies a record, where the
// rules as branches would follow the kinds of a batch, which have no pattern.
constexpr std::array<WatchEventType, 64> KINDS = [] {
    std::array<WatchEventType, 64> kinds = {};
    for (u32 bits = 0; bits < kinds.size(); ++bits) kinds[bits] = KindOfBits(bits);
    return kinds;
}();

// The kind bit of the first of Access, Metadata, Create, Modify, Delete,
// CloseWrite found in `mask`, or None.
static WatchEventType EventKind(u32 mask) { return KINDS[KindBits(mask)]; }

// The mask bits that decide the type of an entry's record: the kind bits and IN_ISDIR.
constexpr u32 TYPE_BITS = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_ISDIR;

// KindBits(mask), with IN_ISDIR as bit 6, in one multiply where shifts and masks
// take ten instructions. The terms move bits 0-3, 8-9 and 30 to bits 25-31; every
// other product of a term and a bit lands below bit 25 or past bit 31, each at
// its own place, so nothing carries into the index.
constexpr u32 TypeIndex(u32 mask) {
    constexpr u32 GATHER = u32{1} << 25 | u32{1} << 21 | u32{1} << 1;
    return ((mask & TYPE_BITS) * GATHER) >> 25;
}

// True when TypeIndex gives every set of TYPE_BITS its plain packing.
constexpr bool TypeIndexPacksEveryMask() {
    for (u32 index = 0; index < 128; ++index) {
        const u32 mask = (index & 0xF) | (index & 0x30) << 4 | ((index & 64) ? IN_ISDIR : 0);
        if (TypeIndex(mask) != index) return false;
    }
    return true;
}
static_assert(TypeIndexPacksEveryMask());

// The type, subject and kind, of an entry's record for every TypeIndex.
constexpr std::array<WatchEventType, 128> TYPES = [] {
    std::array<WatchEventType, 128> types = {};
    for (u32 index = 0; index < types.size(); ++index) {
        const WatchEventType subject = (index & 64) ? WatchEventType::Dir : WatchEventType::File;
        types[index] = subject | KindOfBits(index & 63);
    }
    return types;
}();

// The subject and kind of the record of an entry with `mask`, in one table load.
static WatchEventType EntryType(u32 mask) { return TYPES[TypeIndex(mask)]; }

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

// Writes one event at `at` and returns the place of the next.
static WatchEvent* PutEvent(WatchEvent* at, WatchEventType type, std::span<const u8> name) {
    *at = {type, {name, {}}};
    return at + 1;
}

// The rename halves of one batch that wait for their partners, with room for
// every record the batch can hold, so nothing is ever written past it. It lives
// apart from the place of the next event, which every record moves: the loop
// keeps that in a register, and this table is touched by renames only.
struct MoveTable {
    WatchEvent* events;
    Moved* moved;
    u64 count;
    u32 max_cookie;  // no pending move has a larger cookie
    std::span<const u8> watched_dir;
};

// The newest pending move with `cookie`, or null. Searching from the newest
// entry finds the partner of adjacent halves, the kernel's usual order, at once.
// The kernel numbers renames upward, so the first half of a new one carries a
// cookie above every pending one and needs no search at all.
static Moved* FindMove(const MoveTable* t, u32 cookie) {
    if (cookie > t->max_cookie) return nullptr;
    for (u64 i = t->count; i > 0; --i) {
        if (t->moved[i - 1].cookie == cookie) return &t->moved[i - 1];
    }
    return nullptr;
}

// One half of a rename: the first half seen opens an event at `next`, the
// second fills in its name there. A second half of the same direction is
// dropped. Returns the place of the next event.
static WatchEvent* AddMoveHalf(MoveTable* t, WatchEvent* next, u32 mask, u32 cookie,
                               std::span<const u8> name) {
    const bool from = mask & IN_MOVED_FROM;
    const Moved* const partner = FindMove(t, cookie);
    if (partner == nullptr) {
        const WatchEventType type = Subject(mask) | WatchEventType::Moved;
        if (from) {
            *next = {SameBytes(name, t->watched_dir) ? AsSelf(type) : type, {name, {}}};
        } else {
            *next = {type, {{}, name}};
        }
        const i64 index = next - t->events;
        t->moved[t->count++] = {cookie, from ? -1 : index, from ? index : -1};
        t->max_cookie = Max(t->max_cookie, cookie);
        return next + 1;
    }
    if (from && partner->to >= 0) {
        WatchEvent* const ev = &t->events[partner->to];
        ev->names[0] = name;
        if (SameBytes(name, t->watched_dir)) ev->type = AsSelf(ev->type);
    } else if (!from && partner->from >= 0) {
        t->events[partner->from].names[1] = name;
    }
    return next;
}

namespace detail {

// One bit per zero byte among the 16 bytes at `p`.
using arch::ZeroBytes16;

// The header field of type T at `field` bytes into the record at `p`, which
// may be unaligned in a caller's buffer.
template <typename T>
static T HeaderField(const u8* p, u64 field) {
    T value;
    std::memcpy(&value, p + field, sizeof value);
    return value;
}

}  // namespace detail

// Number of bytes before the first zero among the `len` name bytes at `p`, or
// `len`. The kernel pads names with zeros to a multiple of 16; the usual 16 and
// 32 bytes are tested without a loop (a bit past the last byte's stops the
// count at `len`), other lengths 32 bytes at a time, then 16, then single bytes.
static u64 NameLength(const u8* p, u32 len) {
    if (len == 16 || len == 32) {
        u64 zeros = detail::ZeroBytes16(p) | u64{1} << len;
        if (len == 32) zeros |= u64{detail::ZeroBytes16(p + 16)} << 16;
        return static_cast<u64>(std::countr_zero(zeros));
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
    if (capacity == 0) return {};
    WatchEvent* const events = reinterpret_cast<WatchEvent*>(
        AllocAlign(arena, detail::ByteSize(capacity, sizeof(WatchEvent)), DEFAULT_ALIGNMENT));
    Moved* const moved = reinterpret_cast<Moved*>(
        AllocAlign(arena, detail::ByteSize(capacity, sizeof(Moved)), DEFAULT_ALIGNMENT));
    MoveTable moves = {events, moved, 0, 0, watched_dir};
    WatchEvent* next = events;

    // The caller's handle widened to 64 bits, where -1 becomes a value no
    // record's handle equals: one test sends every record that may be the
    // kernel's overflow record (handle -1) or another watch's down the slow path.
    const u64 own_wd = dir_handle == -1 ? u64{1} << 32 : u64{static_cast<u32>(dir_handle)};
    const u8* const data = records.data();
    const u64 size = records.size();
    const u64 last = size - HEADER;  // the last offset with room for a header
    for (u64 offset = 0; offset <= last;) {
        const u8* const header = data + offset;
        const u32 len = detail::HeaderField<u32>(header, offsetof(inotify_event, len));
        const u64 end = offset + HEADER + len;
        if (end > size) break;  // claims bytes the read did not deliver
        offset = end;

        const u32 mask = detail::HeaderField<u32>(header, offsetof(inotify_event, mask));
        const i32 wd = detail::HeaderField<i32>(header, offsetof(inotify_event, wd));
        if (u64{static_cast<u32>(wd)} != own_wd) [[unlikely]] {
            // The kernel dropped records: the caller must rescan the directory.
            if (wd == -1 && (mask & IN_Q_OVERFLOW)) {
                next = PutEvent(next, WatchEventType::Overflow, {});
                continue;
            }
            if (wd != dir_handle) continue;
        }
        if (len == 0) {
            // The watch ended: one event says so, and nothing after it counts.
            if (mask & WATCH_END_BITS) {
                next = PutEvent(next, WatchEventType::SelfDeleted, {});
                break;
            }
            // The directory moved; the kernel keeps watching it where it went.
            if (mask & IN_MOVE_SELF) {
                next = PutEvent(next, WatchEventType::SelfMoved, {});
                continue;
            }
            next = PutEvent(next, detail::EntryType(mask), {});
            continue;
        }
        const u8* const name_start = header + HEADER;
        const std::span<const u8> name(name_start, NameLength(name_start, len));
        if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
            const u32 cookie = detail::HeaderField<u32>(header, offsetof(inotify_event, cookie));
            next = AddMoveHalf(&moves, next, mask, cookie, name);
            continue;
        }
        // Each event is written once, whole, with its subject and kind.
        WatchEventType type = detail::EntryType(mask);
        if (SameBytes(name, watched_dir)) type = AsSelf(type);
        next = PutEvent(next, type, name);
    }
    if (next == events) return {};
    return {events, next};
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
    return SameBytes(name, AsBytes(text));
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
    Assert(SameBytes(data_valid, data_test));
}

void QuorTestPlatform() {
    WatcherGroup();
    FileGroup();
}

}  // namespace quor
#endif  // QUOR_SELF_CHECK
