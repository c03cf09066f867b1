// Loading whole files into an arena, and telling an empty file from one that
// could not be read.
#include <quor/platform.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main() {
    quor::Arena arena = quor::CreateArena(quor::MB(1));
    const std::span<quor::u8> version = quor::LoadFile(&arena, "/proc/version");

    const quor::FileLoad load = quor::LoadFileOrError(&arena, "/no/such/file");
    if (load.error != 0) {
        std::printf("cannot read it: %s\n", std::strerror(load.error));   // No such file or directory
    }

    const bool ok = !version.empty() && load.error == ENOENT && load.data.empty() &&
                    quor::LoadFileOrError(&arena, "/dev/null").error == EINVAL;
    quor::ReleaseArena(&arena);
    std::printf("a file loaded, a missing one told apart: %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
