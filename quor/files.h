// quor/files.h - the executable's directory, the working directory and
// whole-file loading.
//
// Lifetimes: `ExecLocation` and `Cwd` return views of thread-local 512-byte
// buffers, valid until the same operation (the same instance, for
// `ExecLocation`) runs again on the same thread. `LoadFile` results live in the
// caller's arena until its next `Reset`.
//
// Threading: the path buffers are per thread; the working directory is per
// process.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>

#include "quor/alloc.h"
#include "quor/base.h"

namespace quor {


// Size of each path buffer; paths must be shorter to fit with their zero byte.
inline constexpr u64 PATH_BUF_SIZE = 512;
// Largest number of bytes `LoadFile` asks for in one read.
inline constexpr u64 LOAD_FILE_BUF_SIZE = MB(8);
// Longest content `LoadFile` reads from a file that reports a size of 0, as
// /proc files do; /proc/kallsyms, the longest commonly read, holds a few MiB.
inline constexpr u64 LOAD_FILE_UNSIZED_LIMIT = MB(64);

namespace detail {
// PathView's two cases as specializations. The return type is part of a
// function template's symbol, and GCC and Clang spell a std::is_same_v test in
// it differently: a program built by one could not link the ExecLocation of a
// library built by the other.
template <typename T>
struct PathViewOf {};
template <>
struct PathViewOf<char> {
    using type = std::string_view;
};
template <>
struct PathViewOf<u8> {
    using type = std::span<const u8>;
};
}  // namespace detail

// What `ExecLocation<T>` returns: text for char, a byte slice for u8.
template <typename T>
using PathView = typename detail::PathViewOf<T>::type;

// The directory holding the running executable, without a final "/"; empty when
// it cannot be found or the executable's path is longer than PATH_BUF_SIZE
// bytes (a path of exactly PATH_BUF_SIZE bytes gives its directory). Each form
// has its own thread-local buffer.
template <typename T>
    requires std::is_same_v<T, char> || std::is_same_v<T, u8>
QUOR_API PathView<T> ExecLocation();

// The absolute path of the working directory; empty when it does not fit the buffer.
QUOR_API std::string_view Cwd();

// Changes the process's working directory to `dir`; false when chdir refuses, or
// when `dir` holds a zero byte or is 512 bytes or longer (then nothing is tried).
QUOR_API bool ChDir(std::span<const u8> dir);
// The same for a path given as text: `ChDir("assets")`.
QUOR_API bool ChDir(std::string_view dir);

// The content of the regular file `file_name`, in memory from `arena`; empty,
// with nothing taken from `arena`, when it cannot be opened or is not a regular
// file (which is never opened: a device or a FIFO is only looked at). A file
// that reports a size gives that many bytes, read straight into one allocation:
// what a writer appends meanwhile is not read, and a file that delivers fewer
// (one that shrank while read, a sysfs file that reports a page) gives only the
// bytes read. One that reports a size of 0 (as
// /proc files do) is read to end of file, up to LOAD_FILE_UNSIZED_LIMIT bytes;
// longer, it is empty, never cut short. A read error gives an empty result too,
// and the arena memory taken is given back when it is still the arena's latest
// allocation. The file is opened through /proc/self/fd, so reading needs /proc
// mounted, as ExecLocation does.
QUOR_API std::span<u8> LoadFile(Arena* arena, std::string_view file_name);

// What `LoadFileOrError` read: the content, and 0 or why it could not be read.
struct FileLoad {
    std::span<u8> data;
    int error;  // an errno value; 0 for a file read whole, empty or not
};

// LoadFile that tells an empty file from a failure: `error` is 0 when the file
// was read, otherwise the errno of the failed call (ENOENT, EACCES, EIO, ...),
// EISDIR for a directory, EINVAL for another file that is not regular or a name
// holding a zero byte, ENAMETOOLONG for a name of PATH_MAX bytes or more, and
// EFBIG for a file that reports a size of 0 and holds more than
// LOAD_FILE_UNSIZED_LIMIT bytes. `data` is then empty, and the arena is as
// LoadFile leaves it.
QUOR_API FileLoad LoadFileOrError(Arena* arena, std::string_view file_name);

namespace detail {
// LoadFile's reading: the content of `fd` from its current position, within
// LoadFile's bounds, `size` the length the file reports. Closes `fd`.
QUOR_API FileLoad LoadOpenFile(Arena* arena, int fd, u64 size);
}  // namespace detail

}  // namespace quor
