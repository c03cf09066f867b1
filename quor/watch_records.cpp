// quor/watch_records.cpp - the flat watcher's parser: inotify records of one
// read turned into WatchEvents (ParseWatchRecords, SetEventType), with rename
// halves paired by cookie.
#include <sys/inotify.h>

#include <cstddef>

#include "quor/internal/watch_records.h"
#include "quor/watcher.h"

namespace quor {

void SetEventType(WatchEvent* ev, u32 mask) { ev->type = ev->type | detail::EventKind(mask); }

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
        const WatchEventType type = detail::SubjectOf(mask & IN_ISDIR) | WatchEventType::Moved;
        if (from) {
            *next = {detail::SameBytes(name, t->watched_dir) ? AsSelf(type) : type, {name, {}}};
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
        if (detail::SameBytes(name, t->watched_dir)) ev->type = AsSelf(ev->type);
    } else if (!from && partner->from >= 0) {
        t->events[partner->from].names[1] = name;
    }
    return next;
}

// The two tables of a batch of `capacity` records in `arena`: the events and
// the pending moves. They are not cleared: each entry is written whole before
// it is read.
static MoveTable BatchTables(Arena* arena, u64 capacity, std::span<const u8> watched_dir) {
    WatchEvent* const events = reinterpret_cast<WatchEvent*>(
        AllocAlign(arena, detail::ByteSize(capacity, sizeof(WatchEvent)), DEFAULT_ALIGNMENT));
    Moved* const moved = reinterpret_cast<Moved*>(
        AllocAlign(arena, detail::ByteSize(capacity, sizeof(Moved)), DEFAULT_ALIGNMENT));
    return {events, moved, 0, 0, watched_dir};
}

// The type of a record of the watched directory itself that does not end the
// watch: `SelfMoved` for a move (the kernel keeps watching the directory where
// it went), otherwise the subject and kind of its mask.
static WatchEventType OwnRecordType(u32 mask) {
    return (mask & IN_MOVE_SELF) ? WatchEventType::SelfMoved : detail::EntryType(mask);
}

// A record that names an entry of the directory: half of a rename, or an
// event written once, whole, with its subject and kind. Returns the place of
// the next event.
static WatchEvent* AddNamedRecord(MoveTable* moves, WatchEvent* next, const u8* header, u32 mask, u32 len,
                                  std::span<const u8> watched_dir) {
    const u8* const name_start = header + detail::RECORD_HEADER;
    const std::span<const u8> name(name_start, detail::NameLength(name_start, len));
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
        const u32 cookie = detail::HeaderField<u32>(header, offsetof(inotify_event, cookie));
        return AddMoveHalf(moves, next, mask, cookie, name);
    }
    WatchEventType type = detail::EntryType(mask);
    if (detail::SameBytes(name, watched_dir)) type = AsSelf(type);
    return PutEvent(next, type, name);
}

std::span<WatchEvent> ParseWatchRecords(Arena* arena, std::span<const u8> records, i32 dir_handle,
                                        std::span<const u8> watched_dir) {
    constexpr u64 HEADER = detail::RECORD_HEADER;
    // Every record takes at least a header, which bounds both tables.
    const u64 capacity = records.size() / HEADER;
    if (capacity == 0) return {};
    MoveTable moves = BatchTables(arena, capacity, watched_dir);
    WatchEvent* const events = moves.events;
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
            if (mask & detail::WATCH_END_BITS) {
                next = PutEvent(next, WatchEventType::SelfDeleted, {});
                break;
            }
            next = PutEvent(next, OwnRecordType(mask), {});
            continue;
        }
        next = AddNamedRecord(&moves, next, header, mask, len, watched_dir);
    }
    if (next == events) return {};
    return {events, next};
}

}  // namespace quor
