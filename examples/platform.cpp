// The executable's directory, whole-file loading, a directory watcher and keys.
#include <quor/platform.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Makes and deletes a file in a watched temporary directory, then reads the queued events in one
// ViewChanges batch; exit code 0 needs one creation, one deletion, five loaded bytes and a shifted
// key of 'A'.
int main() {
    const std::string_view exe_dir = quor::ExecLocation<char>();
    std::printf("running from %.*s\n", static_cast<int>(exe_dir.size()), exe_dir.data());

    // Watch a fresh directory, make a file in it, read the file back.
    char dir_template[] = "/tmp/quor-example-XXXXXX";
    // mkdtemp fills in the X's in place and returns the same buffer, so the template must be a
    // writable array.
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return 1;
    // Watching starts before fopen, since a file made earlier would raise no creation event.
    quor::Watcher watcher = quor::WatchDirectory(dir, quor::WatchType::Create | quor::WatchType::Delete, false);
    const std::string path = std::string(dir) + "/hello.txt";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fputs("hello", f);
        std::fclose(f);
    }
    quor::Arena arena = quor::CreateArena(quor::KB(64));
    const std::span<quor::u8> content = quor::LoadFile(&arena, path);
    // Removing the file before ViewChanges queues the deletion counted below and leaves the
    // directory empty, as rmdir requires.
    std::remove(path.c_str());

    int created = 0, deleted = 0;
    for (const quor::WatchEvent& ev : quor::ViewChanges(&watcher)) {
        created += ev.type == quor::WatchEventType::FileCreated;
        deleted += ev.type == quor::WatchEventType::FileDeleted;
    }
    rmdir(dir);

    const quor::u8 typed = quor::InputToChar(quor::ConvertInput(0x61), true);  // 'a' shifted
    std::printf("loaded %zu bytes, %d created, %d deleted, key types '%c'\n", content.size(), created,
                deleted, typed);
    return content.size() == 5 && created == 1 && deleted == 1 && typed == 'A' ? 0 : 1;
}
