// quor/file_load.cpp - whole-file loading into an arena: LoadFile,
// LoadFileOrError and the reading behind them (detail::LoadOpenFile).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "quor/internal/paths.h"
#include "quor/files.h"
#include "quor/scalar.h"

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

// How reading a file that reports no size ended.
enum class UnsizedRead { DONE, READ_ERROR, TOO_LONG, NO_MEMORY };

// The size of the read that tells a file of exactly the limit from a longer
// one: a multiple of 8, as files read only in whole records (/proc/self/pagemap)
// require.
inline constexpr u64 PAST_LIMIT_READ_SIZE = KB(4);

// Reads `fd` to end of file into a new heap buffer `buf`, as long as the content
// stays within `limit` bytes; a read error's errno goes to `*error`. The buffer
// is the caller's to free whatever the result.
static UnsizedRead ReadUnsized(int fd, u64 limit, GrowBuffer* buf, int* error) {
    *buf = {};
    while (buf->length < limit) {
        if (!Reserve(buf, Min(LOAD_FILE_BUF_SIZE / 8, limit - buf->length), limit)) return UnsizedRead::NO_MEMORY;
        const u64 want = buf->capacity - buf->length;
        u64 got = 0;
        *error = ReadUpTo(fd, buf->data + buf->length, want, &got);
        buf->length += got;
        if (*error != 0) return UnsizedRead::READ_ERROR;
        if (got < want) return UnsizedRead::DONE;  // end of file
    }
    u8 past[PAST_LIMIT_READ_SIZE];
    u64 extra = 0;
    *error = ReadUpTo(fd, past, sizeof past, &extra);
    if (*error != 0) return UnsizedRead::READ_ERROR;
    return extra == 0 ? UnsizedRead::DONE : UnsizedRead::TOO_LONG;
}

// A file that reports a size: its first `size` bytes, read straight into one
// arena allocation, or fewer when it shrank meanwhile. What is appended while
// it is read comes after the size it reported and is not read.
static FileLoad LoadSizedFile(Arena* arena, int fd, u64 size) {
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
    const int error = ReadUpTo(fd, data, size, &length);
    close(fd);
    if (error != 0) {
        GiveBack(arena, data, size, before);
        return {{}, error};
    }
    return {{data, length}, 0};
}

// A file that reports a size of 0 (a /proc file, or an empty one): read to end
// of file, up to LOAD_FILE_UNSIZED_LIMIT bytes, through a heap buffer, then
// copied into one arena allocation; empty with EFBIG when it is longer.
static FileLoad LoadUnsizedFile(Arena* arena, int fd) {
    GrowBuffer buf;
    int error = 0;
    const UnsizedRead read = ReadUnsized(fd, LOAD_FILE_UNSIZED_LIMIT, &buf, &error);
    close(fd);
    if (read != UnsizedRead::DONE || buf.length == 0) std::free(buf.data);
    Assert(read != UnsizedRead::NO_MEMORY, ARENA_OUT_OF_MEMORY_MSG);
    if (read == UnsizedRead::READ_ERROR) return {{}, error};
    if (read == UnsizedRead::TOO_LONG) return {{}, EFBIG};
    if (buf.length == 0) return {{}, 0};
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

// The file behind the O_PATH descriptor `path_fd` opened for reading, through
// its /proc/self/fd link: the same file, whatever its path names now. -1 with
// errno set when that fails.
static int ReopenForReading(int path_fd) {
    char link[32] = "/proc/self/fd/";
    const std::size_t prefix = std::strlen(link);
    char* const end = std::to_chars(link + prefix, link + sizeof link - 1, path_fd).ptr;
    *end = '\0';
    return open(link, O_RDONLY | O_CLOEXEC);
}

// Opens `path` for reading when it is a regular file, its size in `*size`;
// otherwise returns -1 with the reason in `*error`. The file is first looked
// at through an O_PATH descriptor, which opens nothing: opening a device (a
// tape that rewinds, a serial line) or a FIFO has effects of its own. Only a
// regular file is then opened, through that descriptor, so nothing can take
// its place between the look and the open.
static int OpenRegularFile(const char* path, u64* size, int* error) {
    const int path_fd = open(path, O_PATH | O_CLOEXEC);
    if (path_fd < 0) {
        *error = errno;
        return -1;
    }
    struct stat st = {};
    *error = fstat(path_fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : NotRegularError(st.st_mode);
    const int fd = *error == 0 ? ReopenForReading(path_fd) : -1;
    if (*error == 0 && fd < 0) *error = errno;
    close(path_fd);
    *size = static_cast<u64>(st.st_size);
    return fd;
}

}  // namespace detail

std::span<u8> LoadFile(Arena* arena, std::string_view file_name) {
    return LoadFileOrError(arena, file_name).data;
}

FileLoad LoadFileOrError(Arena* arena, std::string_view file_name) {
    char path[PATH_MAX];
    if (!detail::CopyPath(file_name, path)) return {{}, detail::UncopiablePathError(file_name)};
    u64 size = 0;
    int error = 0;
    const int fd = detail::OpenRegularFile(path, &size, &error);
    if (fd < 0) return {{}, error};
    return detail::LoadOpenFile(arena, fd, size);
}

FileLoad detail::LoadOpenFile(Arena* arena, int fd, u64 size) {
    return size == 0 ? LoadUnsizedFile(arena, fd) : LoadSizedFile(arena, fd, size);
}

}  // namespace quor
