// quor/paths.cpp - the executable's directory (ExecLocation), the working
// directory (Cwd, ChDir) and the copy of a path into a zero-terminated buffer
// that the other platform services share.
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "quor/internal/paths.h"
#include "quor/bytes.h"
#include "quor/files.h"

namespace quor {

bool detail::CopyPath(std::string_view path, std::span<char> buf) {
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
    return detail::CopyPath(dir, buf) && chdir(buf) == 0;
}

bool ChDir(std::span<const u8> dir) { return ChDir(AsText(dir)); }

}  // namespace quor
