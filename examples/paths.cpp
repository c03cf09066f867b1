// The executable's directory and the working directory.
#include <quor/platform.h>

#include <cstdio>
#include <string>

int main() {
    const std::string exe_dir(quor::ExecLocation<char>());
    const bool changed = quor::ChDir(quor::ExecLocation<quor::u8>());   // relative paths now resolve next to the executable

    const bool ok = changed && !exe_dir.empty() && quor::Cwd() == exe_dir;
    std::printf("working directory is the executable's: %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
