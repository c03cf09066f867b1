#include "quor/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <tuple>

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
// Tree watcher

namespace detail {
namespace {

// What every watch of a tree asks for besides the caller's kinds: creations and
// moves show where directories appear and go, deletions drop their nodes, and
// the root's own records end the watch.
constexpr u32 TREE_OWN_MASK =
    IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Records about the root itself that end the watch.
constexpr u32 ROOT_END_MASK = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr u64 TREE_NODES_ARENA_SIZE = MB(1);
constexpr u64 LISTING_SIZE = KB(16);
constexpr u64 TABLE_MIN_SIZE = 64;
constexpr u64 MIN_EVENT_CAPACITY = 256;
// The two halves of a rename are queued one after the other; only a record of
// another operation on another processor can come between them.
constexpr u64 MOVE_WINDOW = 64;
constexpr u64 HEADER = sizeof(inotify_event);
constexpr u64 MAX_RECORD = HEADER + NAME_MAX + 1;
constexpr std::string_view WATCH_LIMIT_FILE = "/proc/sys/fs/inotify/max_user_watches";

// Marks a removed entry of the descriptor table, so that probing goes on past it.
TreeNode g_removed_node = {};

// A name or path the scan reported in the current batch, so that the kernel's
// record of the same creation is not reported a second time.
struct SeenEntry {
    u64 hash;  // 0: empty slot, 1: removed, otherwise the key's hash
    u64 dir_id;
    std::span<const u8> name;
};

// The events of one ViewTreeChanges, its deduplication set, and the first
// failure met, which is raised once descriptors are closed.
struct TreeBatch {
    TreeWatchEvent* events;
    u64 count;
    u64 capacity;
    SeenEntry* seen;
    u64 seen_capacity;
    u64 seen_used;  // live entries and removed ones
    u64 seen_live;
    bool report;    // scans report what they find
    bool resync;    // a rescan after an overflow: known directories are kept
    bool scanned;   // a directory was scanned since the last read
    int error;
    std::span<const u8> error_path;
};

std::span<const u8> NodeName(const TreeNode* node) { return {node->name, node->name_length}; }

bool SameName(std::span<const u8> a, std::span<const u8> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// ---- Descriptor table: watch descriptor -> node, open addressing.

u64 TableSlot(i32 wd, u64 size) {
    // Descriptors are handed out in sequence; an odd multiplier spreads them.
    return (static_cast<u64>(static_cast<u32>(wd)) * 0x9E3779B97F4A7C15ULL) & (size - 1);
}

TreeNode* FindNode(const TreeWatcher* tw, i32 wd) {
    const u64 size = tw->table.size();
    for (u64 i = TableSlot(wd, size);; i = (i + 1) & (size - 1)) {
        TreeNode* node = tw->table[i];
        if (node == nullptr) return nullptr;
        if (node != &g_removed_node && node->wd == wd) return node;
    }
}

void PutInTable(std::span<TreeNode*> table, TreeNode* node) {
    for (u64 i = TableSlot(node->wd, table.size());; i = (i + 1) & (table.size() - 1)) {
        if (table[i] == nullptr) {
            table[i] = node;
            return;
        }
    }
}

// A new table at most a quarter full with the live nodes; the old one stays in
// the node arena, which never gives memory back one allocation at a time.
void RebuildTable(TreeWatcher* tw) {
    const u64 size = Max(TABLE_MIN_SIZE, std::bit_ceil(4 * (tw->dir_count + 1)));
    const std::span<TreeNode*> table = Alloc<TreeNode*>(&tw->nodes, size);
    for (TreeNode* node : tw->table) {
        if (node != nullptr && node != &g_removed_node) PutInTable(table, node);
    }
    tw->table = table;
    tw->table_used = tw->dir_count;
}

void AddToTable(TreeWatcher* tw, TreeNode* node) {
    if ((tw->table_used + 1) * 2 > tw->table.size()) RebuildTable(tw);
    PutInTable(tw->table, node);
    ++tw->table_used;
}

void RemoveFromTable(TreeWatcher* tw, const TreeNode* node) {
    const u64 size = tw->table.size();
    for (u64 i = TableSlot(node->wd, size); tw->table[i] != nullptr; i = (i + 1) & (size - 1)) {
        if (tw->table[i] == node) {
            tw->table[i] = &g_removed_node;
            return;
        }
    }
}

// ---- Nodes

void LinkChild(TreeNode* parent, TreeNode* child) {
    child->parent = parent;
    child->prev_sibling = nullptr;
    child->next_sibling = parent->first_child;
    if (parent->first_child != nullptr) parent->first_child->prev_sibling = child;
    parent->first_child = child;
}

void UnlinkChild(TreeNode* child) {
    if (child->prev_sibling != nullptr) {
        child->prev_sibling->next_sibling = child->next_sibling;
    } else if (child->parent != nullptr) {
        child->parent->first_child = child->next_sibling;
    }
    if (child->next_sibling != nullptr) child->next_sibling->prev_sibling = child->prev_sibling;
    child->parent = child->next_sibling = child->prev_sibling = nullptr;
}

// Copies `name` into the node, reusing its name memory when it is long enough.
void SetNodeName(TreeWatcher* tw, TreeNode* node, std::span<const u8> name) {
    if (name.size() > node->name_capacity) {
        node->name = AllocAlign(&tw->nodes, name.size(), 1);
        node->name_capacity = static_cast<u32>(name.size());
    }
    if (!name.empty()) std::memcpy(node->name, name.data(), name.size());
    node->name_length = static_cast<u32>(name.size());
}

TreeNode* NewNode(TreeWatcher* tw, TreeNode* parent, std::span<const u8> name, i32 wd) {
    TreeNode* node = tw->free_nodes;
    if (node != nullptr) {
        tw->free_nodes = node->next_sibling;
    } else {
        node = Alloc<TreeNode>(&tw->nodes);
    }
    u8* const name_memory = node->name;
    const u32 capacity = node->name_capacity;
    *node = {};
    node->name = name_memory;
    node->name_capacity = capacity;
    SetNodeName(tw, node, name);
    node->wd = wd;
    node->mark = tw->mark;
    node->id = tw->next_id++;
    if (parent != nullptr) LinkChild(parent, node);
    ++tw->dir_count;
    AddToTable(tw, node);
    return node;
}

TreeNode* FindChild(const TreeNode* parent, std::span<const u8> name) {
    for (TreeNode* child = parent->first_child; child != nullptr; child = child->next_sibling) {
        if (SameName(NodeName(child), name)) return child;
    }
    return nullptr;
}

void FreeNode(TreeWatcher* tw, TreeNode* node, bool remove_watch) {
    if (remove_watch) inotify_rm_watch(tw->handle, node->wd);
    RemoveFromTable(tw, node);
    UnlinkChild(node);
    node->id = 0;  // pending directories below it see that it is gone
    node->first_child = nullptr;
    node->next_sibling = tw->free_nodes;
    tw->free_nodes = node;
    --tw->dir_count;
}

// Drops `top` and every node below it, children first, without recursion.
void DropSubtree(TreeWatcher* tw, TreeNode* top, bool remove_watches) {
    for (TreeNode* node = top;;) {
        while (node->first_child != nullptr) node = node->first_child;
        TreeNode* const parent = node->parent;
        const bool last = node == top;
        FreeNode(tw, node, remove_watches);
        if (last) return;
        node = parent;
    }
}

// ---- Paths

u64 PathLength(const TreeNode* dir) {
    u64 length = 0;
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) length += n->name_length + 1;
    return length == 0 ? 0 : length - 1;
}

// Writes the path of `name` in `dir`, relative to the root, so that it ends at
// `end`; `end` - `out` is the length PathLength gives plus the name's.
void WritePath(u8* end, const TreeNode* dir, std::span<const u8> name) {
    u8* at = end;
    if (!name.empty()) {
        at -= name.size();
        std::memcpy(at, name.data(), name.size());
        if (dir->parent != nullptr) *--at = '/';
    }
    for (const TreeNode* n = dir; n->parent != nullptr; n = n->parent) {
        at -= n->name_length;
        if (n->name_length > 0) std::memcpy(at, n->name, n->name_length);
        if (n->parent->parent != nullptr) *--at = '/';
    }
}

u64 EntryPathLength(const TreeNode* dir, std::span<const u8> name) {
    const u64 dir_length = PathLength(dir);
    if (name.empty()) return dir_length;
    return dir_length + (dir_length > 0 ? 1 : 0) + name.size();
}

// The path of `name` in `dir` (of `dir` itself when `name` is empty), in `arena`.
std::span<const u8> BuildPath(Arena* arena, const TreeNode* dir, std::span<const u8> name) {
    const u64 length = EntryPathLength(dir, name);
    if (length == 0) return {};
    u8* out = AllocAlign(arena, length, 1);
    WritePath(out + length, dir, name);
    return {out, length};
}

// ---- Batch

std::span<const u8> CopyToArena(Arena* arena, std::span<const u8> bytes) {
    u8* copy = AllocAlign(arena, bytes.size(), 1);
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    return {copy, bytes.size()};
}

void Fail(TreeWatcher* tw, TreeBatch* b, int error, const TreeNode* dir, std::span<const u8> name) {
    if (b->error != 0) return;
    b->error = error;
    b->error_path = dir != nullptr ? BuildPath(&tw->arena, dir, name) : std::span<const u8>{};
}

// Makes room for `more` events past those of the batch so far; the old array
// stays behind in the arena.
void ReserveEvents(TreeWatcher* tw, TreeBatch* b, u64 more) {
    if (b->capacity - b->count >= more) return;
    const u64 capacity = Max(MIN_EVENT_CAPACITY, 2 * b->capacity, b->count + more);
    auto* events = reinterpret_cast<TreeWatchEvent*>(
        AllocAlign(&tw->arena, detail::ByteSize(capacity, sizeof(TreeWatchEvent)), DEFAULT_ALIGNMENT));
    if (b->count > 0) std::memcpy(events, b->events, b->count * sizeof(TreeWatchEvent));
    b->events = events;
    b->capacity = capacity;
}

TreeWatchEvent* Emit(TreeWatcher* tw, TreeBatch* b, WatchEventType type, std::span<const u8> from,
                     std::span<const u8> to) {
    if (b->count == b->capacity) [[unlikely]] ReserveEvents(tw, b, 1);
    TreeWatchEvent* ev = &b->events[b->count++];
    *ev = {type, {from, to}};
    return ev;
}

bool Wanted(const TreeWatcher* tw, u32 kernel_bits) { return (static_cast<u32>(tw->type) & kernel_bits) != 0; }

WatchEventType SubjectOf(bool dir) { return dir ? WatchEventType::Dir : WatchEventType::File; }

// The kind of an entry's record, for the kinds that need no bookkeeping.
WatchEventType PlainKind(u32 mask) {
    if (mask & IN_ACCESS) return WatchEventType::Accessed;
    if (mask & IN_ATTRIB) return WatchEventType::Metadata;
    if (mask & IN_MODIFY) return WatchEventType::Modified;
    return WatchEventType::None;
}

u64 SeenHash(u64 dir_id, std::span<const u8> name) {
    u64 h = 0xCBF29CE484222325ULL ^ (dir_id * 0x9E3779B97F4A7C15ULL);
    for (const u8 byte : name) h = (h ^ byte) * 0x100000001B3ULL;
    return h | 2;  // 0 and 1 mark empty and removed slots
}

// The low two bits of a hash are the slot marks, so the slot comes from the rest.
u64 SeenSlot(u64 hash, u64 size) { return (hash >> 2) & (size - 1); }

void PutSeen(std::span<SeenEntry> table, const SeenEntry& entry) {
    for (u64 i = SeenSlot(entry.hash, table.size());; i = (i + 1) & (table.size() - 1)) {
        if (table[i].hash == 0) {
            table[i] = entry;
            return;
        }
    }
}

void AddSeen(TreeWatcher* tw, TreeBatch* b, const TreeNode* dir, std::span<const u8> name) {
    if ((b->seen_used + 1) * 2 > b->seen_capacity) {
        const u64 capacity = Max(u64{64}, std::bit_ceil(4 * (b->seen_live + 1)));
        const std::span<SeenEntry> table = Alloc<SeenEntry>(&tw->arena, capacity);
        for (u64 i = 0; i < b->seen_capacity; ++i) {
            if (b->seen[i].hash > 1) PutSeen(table, b->seen[i]);
        }
        b->seen = table.data();
        b->seen_capacity = capacity;
        b->seen_used = b->seen_live;
    }
    PutSeen({b->seen, b->seen_capacity}, {SeenHash(dir->id, name), dir->id, CopyToArena(&tw->arena, name)});
    ++b->seen_used;
    ++b->seen_live;
}

// True when a scan of this batch reported `name` in `dir`; forgets it, so that
// a later creation under the same name is reported again.
bool TakeSeen(TreeBatch* b, const TreeNode* dir, std::span<const u8> name) {
    if (b->seen_live == 0) return false;
    const u64 hash = SeenHash(dir->id, name);
    const u64 size = b->seen_capacity;
    for (u64 i = SeenSlot(hash, size); b->seen[i].hash != 0; i = (i + 1) & (size - 1)) {
        SeenEntry& e = b->seen[i];
        if (e.hash == hash && e.dir_id == dir->id && SameName(e.name, name)) {
            e.hash = 1;
            --b->seen_live;
            return true;
        }
    }
    return false;
}

// ---- Scanning

// Errors that mean the directory is gone or is no longer a directory; the
// kernel reports that change by itself.
bool VanishedError(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// True when `node` is `dir` or one of its ancestors.
bool IsAncestorOrSelf(const TreeNode* node, const TreeNode* dir) {
    for (const TreeNode* n = dir; n != nullptr; n = n->parent) {
        if (n == node) return true;
    }
    return false;
}

// Watches the directory open at `fd`, which is `name` in `parent` (or the root,
// with no parent), and returns its node, or null on a failure recorded in `b`
// and for a directory not to descend into. The watch goes through the
// descriptor, so it is on exactly the directory that will be scanned. A
// directory already watched elsewhere has been moved here by records not yet
// read (or lost in an overflow): its node moves here with it.
TreeNode* WatchOpenDir(TreeWatcher* tw, TreeBatch* b, int fd, TreeNode* parent, std::span<const u8> name) {
    char proc_path[32] = "/proc/self/fd/";
    const u64 prefix = std::strlen(proc_path);
    *std::to_chars(proc_path + prefix, proc_path + sizeof proc_path - 1, fd).ptr = '\0';
    const int wd = inotify_add_watch(tw->handle, proc_path, tw->mask);
    if (wd < 0) {
        Fail(tw, b, errno, parent, name);
        return nullptr;
    }
    TreeNode* known = tw->root != nullptr ? FindNode(tw, wd) : nullptr;
    if (known == nullptr) return NewNode(tw, parent, name, wd);
    // A directory mounted inside itself, or one a rescan has found already.
    if (IsAncestorOrSelf(known, parent) || (b->resync && known->mark == tw->mark)) return nullptr;
    UnlinkChild(known);
    SetNodeName(tw, known, name);
    LinkChild(parent, known);
    known->mark = tw->mark;
    return known;
}

Listing* ListingAt(TreeWatcher* tw, Listing** slot) {
    if (*slot == nullptr) {
        *slot = Alloc<Listing>(&tw->scan);
        (*slot)->bytes = AllocAlign(&tw->scan, LISTING_SIZE, DEFAULT_ALIGNMENT);
    }
    return *slot;
}

void ScanDir(TreeWatcher* tw, TreeBatch* b, TreeNode* node, int fd, Listing** level);

// Opens, watches and scans the subdirectory `name` of `parent`, whose
// directory is open at `parent_fd`.
void ScanChild(TreeWatcher* tw, TreeBatch* b, TreeNode* parent, int parent_fd, const char* name,
               std::span<const u8> name_bytes, Listing** level) {
    const int fd = openat(parent_fd, name, DIR_FLAGS);
    if (fd < 0) {
        if (!VanishedError(errno)) Fail(tw, b, errno, parent, name_bytes);
        return;
    }
    TreeNode* child = WatchOpenDir(tw, b, fd, parent, name_bytes);
    if (child != nullptr) ScanDir(tw, b, child, fd, level);
    close(fd);
}

// Reports (when the batch asks for it) every entry of the directory open at
// `fd`, and watches and scans each subdirectory as it is met, so parents come
// before children. Depth-first: one descriptor is open per level.
void ScanDir(TreeWatcher* tw, TreeBatch* b, TreeNode* node, int fd, Listing** level) {
    b->scanned = true;
    u8* const bytes = ListingAt(tw, level)->bytes;
    while (b->error == 0) {
        const ssize_t got = getdents64(fd, bytes, LISTING_SIZE);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != ENOENT) Fail(tw, b, errno, node, {});
        if (got <= 0) return;
        for (ssize_t at = 0; at < got && b->error == 0;) {
            const auto* entry = reinterpret_cast<const dirent64*>(bytes + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            const std::span<const u8> name_bytes(reinterpret_cast<const u8*>(name), std::strlen(name));
            bool dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st = {};
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                dir = S_ISDIR(st.st_mode);
            }
            if (b->report) {
                if (Wanted(tw, IN_CREATE)) {
                    Emit(tw, b, SubjectOf(dir) | WatchEventType::Created, BuildPath(&tw->arena, node, name_bytes), {});
                }
                AddSeen(tw, b, node, name_bytes);
            }
            if (dir) ScanChild(tw, b, node, fd, name, name_bytes, &(*level)->deeper);
        }
    }
}

int OpenRoot(const TreeWatcher* tw) {
    return open(reinterpret_cast<const char*>(tw->root_dir.data()), DIR_FLAGS);
}

// Opens `dir` itself one component at a time from the root; for paths too
// long for one call. -1 with errno set.
int OpenByComponents(const TreeWatcher* tw, const TreeNode* dir) {
    if (dir->parent == nullptr) return OpenRoot(tw);
    const int parent_fd = OpenByComponents(tw, dir->parent);
    if (parent_fd < 0) return -1;
    char name[NAME_MAX + 1];
    std::memcpy(name, dir->name, dir->name_length);
    name[dir->name_length] = '\0';
    const int fd = openat(parent_fd, name, DIR_FLAGS);
    const int error = errno;
    close(parent_fd);
    errno = error;
    return fd;
}

// Opens the directory `name` in `dir` by its path from the root; -1 with errno set.
int OpenBelow(const TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name) {
    const u64 below = EntryPathLength(dir, name);
    const u64 length = tw->root_dir.size() + 1 + below;
    char path[PATH_MAX];
    if (length < sizeof path) {
        std::memcpy(path, tw->root_dir.data(), tw->root_dir.size());
        path[tw->root_dir.size()] = '/';
        WritePath(reinterpret_cast<u8*>(path) + length, dir, name);
        path[length] = '\0';
        return open(path, DIR_FLAGS);
    }
    const int dir_fd = OpenByComponents(tw, dir);
    if (dir_fd < 0) return -1;
    std::memcpy(path, name.data(), name.size());  // a name is at most NAME_MAX bytes
    path[name.size()] = '\0';
    const int fd = openat(dir_fd, path, DIR_FLAGS);
    const int error = errno;
    close(dir_fd);
    errno = error;
    return fd;
}

// Watches and scans the directory `name` that appeared in `dir`, reporting
// what it holds. One that cannot be opened yet waits on the pending list.
void AddDir(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name);

void AddPending(TreeWatcher* tw, TreeNode* dir, std::span<const u8> name) {
    PendingDir* p = tw->free_pending;
    if (p != nullptr) {
        tw->free_pending = p->next;
    } else {
        p = Alloc<PendingDir>(&tw->nodes);
    }
    if (p->name.size() < name.size()) p->name = {AllocAlign(&tw->nodes, name.size(), 1), name.size()};
    std::memcpy(p->name.data(), name.data(), name.size());
    *p = {dir->id, dir, p->name.first(name.size()), tw->pending};
    tw->pending = p;
}

// Takes the pending directory `p` (whose predecessor is `prev`) off the list.
void DropPending(TreeWatcher* tw, PendingDir* prev, PendingDir* p) {
    (prev != nullptr ? prev->next : tw->pending) = p->next;
    p->next = tw->free_pending;
    tw->free_pending = p;
}

void ForgetPending(TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name) {
    for (PendingDir *prev = nullptr, *p = tw->pending; p != nullptr; prev = p, p = p->next) {
        if (p->parent == dir && p->parent_id == dir->id && SameName(p->name, name)) {
            DropPending(tw, prev, p);
            return;
        }
    }
}

void WatchAndScan(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, int fd) {
    TreeNode* child = WatchOpenDir(tw, b, fd, dir, name);
    if (child != nullptr) ScanDir(tw, b, child, fd, &tw->listings);
    close(fd);
}

void AddDir(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name) {
    b->scanned = true;
    const int fd = OpenBelow(tw, dir, name);
    if (fd >= 0) {
        WatchAndScan(tw, b, dir, name, fd);
    } else if (errno == ENOENT) {
        AddPending(tw, dir, name);
    } else if (!VanishedError(errno)) {
        Fail(tw, b, errno, dir, name);
    }
}

// Tries the pending directories again: an ancestor's rename processed since
// may have given them their true path.
void RetryPending(TreeWatcher* tw, TreeBatch* b) {
    for (PendingDir *prev = nullptr, *p = tw->pending, *next; p != nullptr && b->error == 0; p = next) {
        next = p->next;
        if (p->parent->id != p->parent_id) {
            DropPending(tw, prev, p);
            continue;
        }
        const int fd = OpenBelow(tw, p->parent, p->name);
        if (fd < 0 && errno == ENOENT) {
            prev = p;
            continue;
        }
        TreeNode* const parent = p->parent;
        // Copied out: the entry goes back to the free list before the scan.
        const std::span<const u8> name = CopyToArena(&tw->arena, p->name);
        DropPending(tw, prev, p);
        if (fd >= 0) {
            b->scanned = true;
            WatchAndScan(tw, b, parent, name, fd);
        } else if (!VanishedError(errno)) {
            Fail(tw, b, errno, parent, name);
        }
    }
}

// After an overflow: every directory on disk is watched again (the kernel
// gives a directory already watched its old descriptor, so its node is kept
// and moved to where it is now), and nodes of directories no longer found are
// dropped.
void Resync(TreeWatcher* tw, TreeBatch* b) {
    while (tw->pending != nullptr) DropPending(tw, nullptr, tw->pending);
    ++tw->mark;
    tw->root->mark = tw->mark;
    const int fd = OpenRoot(tw);
    if (fd < 0) {
        Fail(tw, b, errno, tw->root, {});
        return;
    }
    const bool report = b->report;
    b->report = false;
    b->resync = true;
    ScanDir(tw, b, tw->root, fd, &tw->listings);
    b->report = report;
    b->resync = false;
    close(fd);
    if (b->error != 0) return;
    for (u64 i = 0; i < tw->table.size(); ++i) {
        TreeNode* node = tw->table[i];
        if (node == nullptr || node == &g_removed_node || node->mark == tw->mark) continue;
        // The top of an unvisited subtree: every node below it is unvisited too.
        if (node->parent->mark == tw->mark) DropSubtree(tw, node, true);
    }
}

// ---- Records

u32 RecordNameLength(const u8* name, u32 len) {
    const void* zero = std::memchr(name, 0, len);
    return zero == nullptr ? len : static_cast<u32>(static_cast<const u8*>(zero) - name);
}

// The record at `at` in `records`, copied out: records may be unaligned.
inotify_event RecordAt(std::span<const u8> records, u64 at) {
    inotify_event rec;
    std::memcpy(&rec, records.data() + at, HEADER);
    return rec;
}

// Offset of the IN_MOVED_TO record with `cookie` among the next records after
// `from`, or 0 when there is none.
u64 FindMoveTo(std::span<const u8> records, u64 from, u32 cookie) {
    for (u64 at = from, n = 0; n < MOVE_WINDOW && records.size() - at >= HEADER; ++n) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > records.size() - at - HEADER) return 0;
        if ((rec.mask & IN_MOVED_TO) && rec.cookie == cookie) return at;
        at += HEADER + rec.len;
    }
    return 0;
}

// The entry `name` left `dir`, deleted or moved out of the tree (the record's
// bit `how`, reported as `kind`): it is no longer pending or seen, and a
// directory's subtree is dropped.
void EntryGone(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir,
               u32 how, WatchEventType kind) {
    TakeSeen(b, dir, name);
    ForgetPending(tw, dir, name);
    if (Wanted(tw, how)) Emit(tw, b, SubjectOf(is_dir) | kind, BuildPath(&tw->arena, dir, name), {});
    if (!is_dir) return;
    if (TreeNode* child = FindChild(dir, name)) DropSubtree(tw, child, true);
}

void MovedIn(TreeWatcher* tw, TreeBatch* b, TreeNode* dir, std::span<const u8> name, bool is_dir) {
    if (TakeSeen(b, dir, name)) return;  // a scan has reported it, with its content
    if (Wanted(tw, IN_MOVED_TO)) {
        Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Moved, {}, BuildPath(&tw->arena, dir, name));
    }
    if (is_dir) AddDir(tw, b, dir, name);
}

void Renamed(TreeWatcher* tw, TreeBatch* b, TreeNode* from_dir, std::span<const u8> from_name,
             TreeNode* to_dir, std::span<const u8> to_name, bool is_dir) {
    const bool to_seen = TakeSeen(b, to_dir, to_name);
    const bool from_seen = TakeSeen(b, from_dir, from_name);
    ForgetPending(tw, from_dir, from_name);
    if (!to_seen && Wanted(tw, IN_MOVED_FROM | IN_MOVED_TO)) {
        Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Moved, BuildPath(&tw->arena, from_dir, from_name),
             BuildPath(&tw->arena, to_dir, to_name));
    } else if (to_seen && from_seen && Wanted(tw, IN_DELETE)) {
        // The scan reported both names; only the new one is left.
        Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Deleted, BuildPath(&tw->arena, from_dir, from_name), {});
    }
    if (!is_dir) return;
    TreeNode* child = FindChild(from_dir, from_name);
    if (child == nullptr) {
        if (!to_seen) AddDir(tw, b, to_dir, to_name);  // never watched: watch it where it is now
        return;
    }
    // A directory renamed over an empty one replaces it.
    if (TreeNode* replaced = FindChild(to_dir, to_name); replaced != nullptr && replaced != child) {
        DropSubtree(tw, replaced, true);
    }
    UnlinkChild(child);
    SetNodeName(tw, child, to_name);
    LinkChild(to_dir, child);
}

// True when `name` in `dir` is a directory on disk now.
bool DirOnDisk(const TreeWatcher* tw, const TreeNode* dir, std::span<const u8> name) {
    const int fd = OpenBelow(tw, dir, name);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Two directories swapped in one call (RENAME_EXCHANGE) give two renames, the
// second from the first one's new name back to its old name. A rename over a
// directory followed by a rename back gives the same records, but leaves only
// one of the names on disk. For a swap, clears the second rename's records and
// returns true.
bool TakeSwapHalf(const TreeWatcher* tw, std::span<u8> records, u64 from, const TreeNode* a_dir,
                  std::span<const u8> a_name, const TreeNode* b_dir, std::span<const u8> b_name) {
    for (u64 at = from, n = 0; n < MOVE_WINDOW && records.size() - at >= HEADER; ++n) {
        const inotify_event rec = RecordAt(records, at);
        if (rec.len > records.size() - at - HEADER) return false;
        const u8* name_start = records.data() + at + HEADER;
        const u64 next = at + HEADER + rec.len;
        if ((rec.mask & IN_MOVED_FROM) && (rec.mask & IN_ISDIR) && rec.wd == b_dir->wd &&
            SameName({name_start, RecordNameLength(name_start, rec.len)}, b_name)) {
            const u64 to_at = FindMoveTo(records, next, rec.cookie);
            if (to_at == 0) return false;
            const inotify_event to = RecordAt(records, to_at);
            const u8* to_name_start = records.data() + to_at + HEADER;
            if (to.wd != a_dir->wd || !SameName({to_name_start, RecordNameLength(to_name_start, to.len)}, a_name) ||
                !DirOnDisk(tw, a_dir, a_name) || !DirOnDisk(tw, b_dir, b_name)) {
                return false;
            }
            const u32 no_mask = 0;
            std::memcpy(records.data() + at + offsetof(inotify_event, mask), &no_mask, sizeof no_mask);
            std::memcpy(records.data() + to_at + offsetof(inotify_event, mask), &no_mask, sizeof no_mask);
            return true;
        }
        at = next;
    }
    return false;
}

// The directories `a_name` in `a_dir` and `b_name` in `b_dir` changed places.
void Swapped(TreeWatcher* tw, TreeBatch* b, TreeNode* a_dir, std::span<const u8> a_name, TreeNode* b_dir,
             std::span<const u8> b_name) {
    const std::span<const u8> a_path = BuildPath(&tw->arena, a_dir, a_name);
    const std::span<const u8> b_path = BuildPath(&tw->arena, b_dir, b_name);
    if (Wanted(tw, IN_MOVED_FROM | IN_MOVED_TO)) {
        Emit(tw, b, WatchEventType::DirMoved, a_path, b_path);
        Emit(tw, b, WatchEventType::DirMoved, b_path, a_path);
    }
    TreeNode* const a = FindChild(a_dir, a_name);
    TreeNode* const other = FindChild(b_dir, b_name);
    for (const auto& [node, dir, name] : {std::tuple{a, b_dir, b_name}, std::tuple{other, a_dir, a_name}}) {
        if (node == nullptr) {
            AddDir(tw, b, dir, name);
            continue;
        }
        UnlinkChild(node);
        SetNodeName(tw, node, name);
        LinkChild(dir, node);
    }
}

void EndTree(TreeWatcher* tw, TreeBatch* b, WatchEventType type) {
    Emit(tw, b, type, {}, {});
    tw->ended = true;
}

void ProcessRecords(TreeWatcher* tw, TreeBatch* b, std::span<u8> records) {
    const u64 size = records.size();
    // Records give at most one event each; only scans add more.
    ReserveEvents(tw, b, size / HEADER);
    for (u64 offset = 0; size - offset >= HEADER && !tw->ended && b->error == 0;) {
        const inotify_event rec = RecordAt(records, offset);
        if (rec.len > size - offset - HEADER) break;
        const u8* name_start = records.data() + offset + HEADER;
        offset += HEADER + rec.len;

        if (rec.wd == -1) {
            if (rec.mask & IN_Q_OVERFLOW) {
                Emit(tw, b, WatchEventType::Overflow, {}, {});
                Resync(tw, b);
            }
            continue;
        }
        if (rec.mask == 0) continue;  // the second half of a rename already handled
        TreeNode* node = FindNode(tw, rec.wd);
        if (node == nullptr) continue;  // a watch dropped earlier
        if (node == tw->root && (rec.mask & ROOT_END_MASK)) {
            EndTree(tw, b, (rec.mask & IN_MOVE_SELF) ? WatchEventType::SelfMoved : WatchEventType::SelfDeleted);
            return;
        }
        if (rec.mask & IN_UNMOUNT) {
            // A file system mounted inside the tree went away: the directory
            // now seen at its path is watched instead, and what it holds reported.
            TreeNode* const parent = node->parent;
            const std::span<const u8> name = CopyToArena(&tw->arena, NodeName(node));
            DropSubtree(tw, node, true);
            AddDir(tw, b, parent, name);
            continue;
        }
        if (rec.mask & IN_IGNORED) {
            DropSubtree(tw, node, true);
            continue;
        }
        if (rec.len == 0) continue;  // about a subdirectory itself: its parent reports it
        const std::span<const u8> name(name_start, RecordNameLength(name_start, rec.len));
        const bool is_dir = rec.mask & IN_ISDIR;
        if (rec.mask & IN_MOVED_FROM) {
            if (const u64 to_at = FindMoveTo(records, offset, rec.cookie); to_at != 0) {
                const inotify_event to = RecordAt(records, to_at);
                const u8* to_name_start = records.data() + to_at + HEADER;
                const u32 no_mask = 0;
                std::memcpy(records.data() + to_at + offsetof(inotify_event, mask), &no_mask, sizeof no_mask);
                if (TreeNode* to_dir = FindNode(tw, to.wd)) {
                    const std::span<const u8> to_name(to_name_start, RecordNameLength(to_name_start, to.len));
                    if (is_dir && FindChild(to_dir, to_name) != nullptr &&
                        TakeSwapHalf(tw, records, to_at + HEADER + to.len, node, name, to_dir, to_name)) {
                        Swapped(tw, b, node, name, to_dir, to_name);
                    } else {
                        Renamed(tw, b, node, name, to_dir, to_name, is_dir);
                    }
                    continue;
                }
            }
            EntryGone(tw, b, node, name, is_dir, IN_MOVED_FROM, WatchEventType::Moved);
        } else if (rec.mask & IN_MOVED_TO) {
            MovedIn(tw, b, node, name, is_dir);
        } else if (rec.mask & IN_CREATE) {
            if (TakeSeen(b, node, name)) continue;
            if (Wanted(tw, IN_CREATE)) {
                Emit(tw, b, SubjectOf(is_dir) | WatchEventType::Created, BuildPath(&tw->arena, node, name), {});
            }
            if (is_dir) AddDir(tw, b, node, name);
        } else if (rec.mask & IN_DELETE) {
            EntryGone(tw, b, node, name, is_dir, IN_DELETE, WatchEventType::Deleted);
        } else if (const WatchEventType kind = PlainKind(rec.mask); kind != WatchEventType::None) {
            if (Wanted(tw, rec.mask)) Emit(tw, b, SubjectOf(is_dir) | kind, BuildPath(&tw->arena, node, name), {});
        }
    }
}

// ---- Failures and release

void ReleaseTree(TreeWatcher* tw) {
    if (tw->handle >= 0) close(tw->handle);
    std::free(tw->buffer.data());
    ReleaseArena(&tw->arena);
    ReleaseArena(&tw->nodes);
    ReleaseArena(&tw->scan);
    *tw = {};
    tw->handle = -1;
    tw->ended = true;
}

// Appends `text` to the message at `*at`, cutting it at `end` with "...".
void AppendText(char** at, char* end, std::string_view text) {
    const u64 room = static_cast<u64>(end - *at);
    if (text.size() <= room) {
        std::memcpy(*at, text.data(), text.size());
        *at += text.size();
        return;
    }
    std::memcpy(*at, text.data(), room);
    std::memcpy(end - 3, "...", 3);
    *at = end;
}

// Gives back the watcher and raises the batch's failure, naming the directory.
[[noreturn]] void RaiseTreeFailure(TreeWatcher* tw, const TreeBatch* b, std::string_view operation) {
    // The failure keeps FAILURE_MSG_CAPACITY bytes of it; one more lets it see
    // that a longer message was cut.
    char message[FAILURE_MSG_CAPACITY + 1];
    char* at = message;
    char* const end = message + sizeof message;
    AppendText(&at, end, operation);
    if (b->error == ENOSPC) {
        AppendText(&at, end, " failure: the inotify watch limit (");
        AppendText(&at, end, WATCH_LIMIT_FILE);
        AppendText(&at, end, ") is reached; cannot watch ");
    } else {
        AppendText(&at, end, " failure: cannot watch ");
    }
    AppendText(&at, end, AsText(tw->root_path));
    if (!b->error_path.empty()) {
        AppendText(&at, end, "/");
        AppendText(&at, end, AsText(b->error_path));
    }
    if (b->error != ENOSPC) {
        AppendText(&at, end, ": ");
        AppendText(&at, end, std::strerror(b->error));
    }
    const std::string_view msg(message, static_cast<u64>(at - message));
    ReleaseTree(tw);
    detail::RaiseAssert(msg, __FILE__, __LINE__);
}

// Waits until the descriptor has records; false when a signal ended the wait.
bool WaitForRecords(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, -1) > 0;
}

}  // namespace
}  // namespace detail

TreeWatcher WatchTree(std::string_view root, WatchType type, bool blocking) {
    using namespace detail;
    Assert(!root.empty());
    TreeWatcher tw = {};
    tw.handle = -1;
    tw.type = type;
    tw.mask = static_cast<u32>(type) | TREE_OWN_MASK;
    tw.blocking = blocking;
    tw.mark = 1;
    tw.next_id = 1;
    tw.arena = CreateArena(WATCH_ARENA_SIZE);
    tw.nodes = CreateArena(TREE_NODES_ARENA_SIZE);
    tw.scan = CreateArena(LISTING_SIZE * 8);
    tw.buffer = Alloc<u8>(WATCH_BUFFER_SIZE);
    u8* root_copy = AllocAlign(&tw.nodes, root.size(), 1);
    std::memcpy(root_copy, root.data(), root.size());
    tw.root_path = {root_copy, root.size()};
    tw.handle = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (tw.buffer.empty() || tw.handle < 0) {
        ReleaseTree(&tw);
        Assert(false, WATCH_TREE_INIT_MSG);
    }
    TreeBatch b = {};
    char path[PATH_MAX];
    char resolved[PATH_MAX];
    if (!CopyPath(root, path)) {
        b.error = ENAMETOOLONG;
        RaiseTreeFailure(&tw, &b, "WatchTree");
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || realpath(path, resolved) == nullptr) {
        b.error = errno;
        if (fd >= 0) close(fd);
        RaiseTreeFailure(&tw, &b, "WatchTree");
    }
    const u64 resolved_length = std::strlen(resolved);
    tw.root_dir = CopyToArena(&tw.nodes, {reinterpret_cast<const u8*>(resolved), resolved_length + 1})
                      .first(resolved_length);
    tw.table = Alloc<TreeNode*>(&tw.nodes, TABLE_MIN_SIZE);
    tw.root = WatchOpenDir(&tw, &b, fd, nullptr, {});
    if (tw.root != nullptr) ScanDir(&tw, &b, tw.root, fd, &tw.listings);
    close(fd);
    if (b.error != 0) RaiseTreeFailure(&tw, &b, "WatchTree");
    Reset(&tw.arena);
    return tw;
}

std::span<TreeWatchEvent> ViewTreeChanges(TreeWatcher* watcher) {
    using namespace detail;
    Assert(!watcher->ended && watcher->root != nullptr, VIEW_CHANGES_HANDLES_MSG);
    Reset(&watcher->arena);
    if (watcher->blocking && !WaitForRecords(watcher->handle)) return {};
    TreeBatch b = {};
    b.report = true;
    // The kernel queues a record when a change is made, so once a scan is over
    // the records of every creation it saw are queued. Reading on until a read
    // after the last scan has taken the whole queue brings them into this
    // batch, where the scan's own reports make them duplicates.
    for (bool read_on = false;;) {
        const ssize_t got = read(watcher->handle, watcher->buffer.data(), watcher->buffer.size());
        if (got <= 0) break;
        const bool queue_left = static_cast<u64>(got) > watcher->buffer.size() - MAX_RECORD;
        b.scanned = false;
        ProcessRecords(watcher, &b, watcher->buffer.first(static_cast<u64>(got)));
        if (b.error == 0 && !watcher->ended) RetryPending(watcher, &b);
        if (b.error != 0) RaiseTreeFailure(watcher, &b, "ViewTreeChanges");
        read_on = !watcher->ended && (b.scanned || (read_on && queue_left));
        if (!read_on) break;
    }
    return {b.events, b.count};
}

void CloseTree(TreeWatcher* watcher) {
    if (watcher->root == nullptr) {
        // Closed already, or never opened: nothing to give back.
        watcher->ended = true;
        return;
    }
    detail::ReleaseTree(watcher);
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
