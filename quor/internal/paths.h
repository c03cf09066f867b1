// quor/internal/paths.h - the path copy the platform services share (not installed).
#pragma once

#include <span>
#include <string_view>

namespace quor::detail {

// Copies `path` into `buf` with a terminating zero; false when it does not fit
// or holds a zero byte, which would silently cut it short.
bool CopyPath(std::string_view path, std::span<char> buf);

}  // namespace quor::detail
