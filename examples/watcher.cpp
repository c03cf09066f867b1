// A directory watcher: a file created in "assets" comes back as one event.
#include <quor/platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
    char dir_template[] = "/tmp/quor-watcher-example-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr || chdir(dir) != 0 || mkdir("assets", 0700) != 0) return 1;

    quor::Watcher w = quor::WatchDirectory("assets", quor::WatchType::Create |
                                           quor::WatchType::Modify | quor::WatchType::Moved, false);

    if (std::FILE* f = std::fopen("assets/level.txt", "wb")) std::fclose(f);

    int created = 0;
    for (const quor::WatchEvent& ev : quor::ViewChanges(&w)) {
        // ev.type: FileCreated, FileModified, DirCreated, FileMoved (names[0] old,
        // names[1] new; one of them empty for a move out of or into the directory) ...
        // Overflow: the kernel dropped changes, rescan the directory.
        created += ev.type == quor::WatchEventType::FileCreated;
    }

    const bool cleaned = unlink("assets/level.txt") == 0 && rmdir("assets") == 0 && chdir("/") == 0 &&
                         rmdir(dir) == 0;
    std::printf("one file created, one event: %s\n", created == 1 ? "ok" : "failed");
    return created == 1 && cleaned ? 0 : 1;
}
