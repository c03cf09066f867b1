// quor/internal/watch_records.h - the one reader of inotify records that both
// watchers use: the header size, a header field of an unaligned record, a
// name's length, and an event's subject and kind from a record's mask (not
// installed). The flat watcher's parser is built on these tables and inline
// functions; the tree watcher reads its records with the same ones.
#pragma once

#include <sys/inotify.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>

#include "quor/arch/kernels.h"
#include "quor/watcher.h"

namespace quor::detail {

// The size of a record's header; the name, when there is one, follows it.
inline constexpr u64 RECORD_HEADER = sizeof(inotify_event);

// The kernel's records that end a watch: the directory was deleted or its file
// system unmounted. The kernel sends IN_IGNORED (after IN_UNMOUNT) whatever the
// mask asked for; IN_DELETE_SELF comes only when asked for.
inline constexpr u32 WATCH_END_BITS = IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;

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
inline WatchEventType EventKind(u32 mask) { return KINDS[KindBits(mask)]; }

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
inline WatchEventType EntryType(u32 mask) { return TYPES[TypeIndex(mask)]; }

// The subject of an entry's event: `Dir` for a directory, else `File`.
inline WatchEventType SubjectOf(bool is_dir) { return is_dir ? WatchEventType::Dir : WatchEventType::File; }

// True when the two byte strings are equal.
inline bool SameBytes(std::span<const u8> a, std::span<const u8> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// One bit per zero byte among the 16 bytes at `p`.
using arch::ZeroBytes16;

// The header field of type T at `field` bytes into the record at `p`, which
// may be unaligned in a caller's buffer.
template <typename T>
inline T HeaderField(const u8* p, u64 field) {
    T value;
    std::memcpy(&value, p + field, sizeof value);
    return value;
}

// Number of bytes before the first zero among the `len` name bytes at `p`, or
// `len`. The kernel pads names with zeros to a multiple of 16; the usual 16 and
// 32 bytes are tested without a loop (a bit past the last byte's stops the
// count at `len`), other lengths 32 bytes at a time, then 16, then single bytes.
inline u64 NameLength(const u8* p, u32 len) {
    if (len == 16 || len == 32) {
        u64 zeros = ZeroBytes16(p) | u64{1} << len;
        if (len == 32) zeros |= u64{ZeroBytes16(p + 16)} << 16;
        return static_cast<u64>(std::countr_zero(zeros));
    }
    u32 i = 0;
    for (; len - i >= 32; i += 32) {
        const u32 zeros = ZeroBytes16(p + i) | ZeroBytes16(p + i + 16) << 16;
        if (zeros != 0) return i + static_cast<u32>(std::countr_zero(zeros));
    }
    if (len - i >= 16) {
        const u32 zeros = ZeroBytes16(p + i);
        if (zeros != 0) return i + static_cast<u32>(std::countr_zero(zeros));
        i += 16;
    }
    while (i < len && p[i] != 0) ++i;
    return i;
}

// The header of the record at `at` in `records`, copied out: records may be unaligned.
inline inotify_event RecordAt(std::span<const u8> records, u64 at) {
    inotify_event rec;
    std::memcpy(&rec, records.data() + at, RECORD_HEADER);
    return rec;
}

// The name of the record at `at`, whose header says `len` name bytes follow.
inline std::span<const u8> RecordName(std::span<const u8> records, u64 at, u32 len) {
    const u8* start = records.data() + at + RECORD_HEADER;
    return {start, NameLength(start, len)};
}

}  // namespace quor::detail
