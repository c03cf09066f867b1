// The watcher's record parser on arbitrary bytes, checked against a plain
// reference parser written apart from it: the same events in the same order,
// every name a zero-free run inside the buffer, no more events than records fit
// the buffer, and every event of a known type. The buffer is an exact-size heap
// copy and the parser's tables are the last blocks of an arena whose free part
// AddressSanitizer watches, so a read past the records or a write past the
// event or pending-move table stops the run.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/inotify.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quor/platform.h"

namespace {

using quor::i32;
using quor::u32;
using quor::u64;
using quor::u8;
using Ev = quor::WatchEventType;

constexpr u64 HEADER = sizeof(inotify_event);

[[noreturn]] void Fail(const char* what, u64 index) {
    std::fprintf(stderr, "watch record parser: %s (event %llu)\n", what,
                 static_cast<unsigned long long>(index));
    std::abort();
}

struct RefEvent {
    i32 type;
    std::span<const u8> names[2];
};

i32 Bits(Ev type) { return static_cast<i32>(type); }

// The kind bit of the first of access, attributes, create, modify, delete in `mask`.
i32 Kind(u32 mask) {
    if (mask & IN_ACCESS) return Bits(Ev::Accessed);
    if (mask & IN_ATTRIB) return Bits(Ev::Metadata);
    if (mask & IN_CREATE) return Bits(Ev::Created);
    if (mask & IN_MODIFY) return Bits(Ev::Modified);
    if (mask & IN_DELETE) return Bits(Ev::Deleted);
    if (mask & IN_CLOSE_WRITE) return Bits(Ev::Written);
    return 0;
}

i32 Subject(u32 mask) { return Bits((mask & IN_ISDIR) ? Ev::Dir : Ev::File); }

bool Same(std::span<const u8> a, std::span<const u8> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

i32 AsSelf(i32 type) { return (type & ~Bits(Ev::File | Ev::Dir)) | Bits(Ev::Self); }

struct Pending {
    u32 cookie;
    u64 event;
    bool from;
};

// Walks the records one by one: a record of another watch is skipped, the
// kernel's overflow record is an Overflow event, a record that claims more bytes
// than follow ends the batch, and rename halves pair by cookie (the latest open
// half with that cookie; a second half of the same direction is dropped), and a
// record saying the watch ended is the last event.
std::vector<RefEvent> ReferenceParse(std::span<const u8> records, i32 dir_handle,
                                     std::span<const u8> watched_dir) {
    std::vector<RefEvent> events;
    std::vector<Pending> pending;
    u64 offset = 0;
    while (records.size() - offset >= HEADER) {
        inotify_event rec;
        std::memcpy(&rec, records.data() + offset, HEADER);
        if (rec.len > records.size() - offset - HEADER) break;
        const u8* name_start = records.data() + offset + HEADER;
        offset += HEADER + rec.len;
        if (rec.wd == -1 && (rec.mask & IN_Q_OVERFLOW)) {
            events.push_back({Bits(Ev::Overflow), {}});
            continue;
        }
        if (rec.wd != dir_handle) continue;
        if (rec.len == 0) {
            // The watched directory went away: one last event, nothing after it.
            if (rec.mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) {
                events.push_back({Bits(Ev::SelfDeleted), {}});
                break;
            }
            // It moved: one event, and it is still watched.
            if (rec.mask & IN_MOVE_SELF) {
                events.push_back({Bits(Ev::SelfMoved), {}});
                continue;
            }
            events.push_back({Subject(rec.mask) | Kind(rec.mask), {}});
            continue;
        }
        const void* zero = std::memchr(name_start, 0, rec.len);
        const u64 name_length =
            zero ? static_cast<u64>(static_cast<const u8*>(zero) - name_start) : rec.len;
        const std::span<const u8> name(name_start, name_length);
        if (!(rec.mask & (IN_MOVED_FROM | IN_MOVED_TO))) {
            const i32 subject = Same(name, watched_dir) ? Bits(Ev::Self) : Subject(rec.mask);
            events.push_back({subject | Kind(rec.mask), {name, {}}});
            continue;
        }
        const bool from = rec.mask & IN_MOVED_FROM;
        const Pending* partner = nullptr;
        for (const Pending& p : pending) {
            if (p.cookie == rec.cookie) partner = &p;
        }
        if (partner == nullptr) {
            RefEvent ev = {Subject(rec.mask) | Bits(Ev::Moved), {}};
            ev.names[from ? 0 : 1] = name;
            if (from && Same(name, watched_dir)) ev.type = AsSelf(ev.type);
            pending.push_back({rec.cookie, events.size(), from});
            events.push_back(ev);
        } else if (from != partner->from) {
            RefEvent& ev = events[partner->event];
            ev.names[from ? 0 : 1] = name;
            if (from && Same(name, watched_dir)) ev.type = AsSelf(ev.type);
        }
    }
    return events;
}

// One subject bit and at most one kind bit, or Overflow alone.
bool KnownType(i32 type) {
    if (type == Bits(Ev::Overflow)) return true;
    const i32 subjects = type & Bits(Ev::File | Ev::Dir | Ev::Self);
    const i32 kinds = type & Bits(Ev::Created | Ev::Modified | Ev::Deleted | Ev::Moved |
                                  Ev::Metadata | Ev::Accessed | Ev::Written);
    return std::popcount(static_cast<u32>(subjects)) == 1 &&
           std::popcount(static_cast<u32>(kinds)) <= 1 && (subjects | kinds) == type;
}

bool InsideRecords(std::span<const u8> name, std::span<const u8> records) {
    if (name.empty()) return true;
    return name.data() >= records.data() &&
           name.size() <= static_cast<u64>(records.data() + records.size() - name.data()) &&
           std::memchr(name.data(), 0, name.size()) == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One arena for every input, rewound each time: the parser's tables come
    // from it, as they come from the watcher's arena in ViewChanges.
    static quor::Arena arena = quor::CreateArena(quor::KB(64));
    FuzzedDataProvider input(data, size);
    const i32 dir_handle = input.ConsumeIntegralInRange<i32>(-2, 2);
    const std::string dir = input.ConsumeRandomLengthString(16);
    const u64 shift = input.ConsumeIntegralInRange<u64>(0, 15);
    const std::vector<u8> bytes = input.ConsumeRemainingBytes<u8>();

    // The records at an arbitrary alignment, ending exactly at the block's end.
    u8* block = static_cast<u8*>(std::malloc(shift + bytes.size()));
    u8* start = block + shift;
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    const std::span<const u8> records(start, bytes.size());
    const std::span<const u8> watched(reinterpret_cast<const u8*>(dir.data()), dir.size());

    quor::Reset(&arena);
    const std::span<quor::WatchEvent> events =
        quor::ParseWatchRecords(&arena, records, dir_handle, watched);
    const std::vector<RefEvent> expected = ReferenceParse(records, dir_handle, watched);

    if (events.size() > records.size() / HEADER) Fail("more events than records", events.size());
    if (events.size() != expected.size()) Fail("event count differs from the reference", events.size());
    if (events.empty() && events.data() != nullptr) Fail("empty result is not the empty slice", 0);
    for (u64 i = 0; i < events.size(); ++i) {
        const quor::WatchEvent& ev = events[i];
        if (!KnownType(Bits(ev.type))) Fail("event of an unknown type", i);
        if (Bits(ev.type) != expected[i].type) Fail("type differs from the reference", i);
        for (int n = 0; n < 2; ++n) {
            if (!InsideRecords(ev.names[n], records)) Fail("name outside the records", i);
            if (ev.names[n].data() != expected[i].names[n].data() ||
                ev.names[n].size() != expected[i].names[n].size()) {
                Fail("name differs from the reference", i);
            }
        }
    }
    std::free(block);
    return 0;
}
