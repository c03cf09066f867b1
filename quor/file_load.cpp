// quor/file_load.cpp - whole-file loading into an arena: LoadFile,
// LoadFileOrError and the bounded reading behind them (detail::LoadOpenFile).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quor/internal/paths.h"
#include "quor/math.h"
#include "quor/platform.h"

namespace quor {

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
    if (!detail::CopyPath(file_name, path)) return {{}, detail::UncopiablePathError(file_name)};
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

}  // namespace quor
