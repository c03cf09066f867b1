// Watching a whole tree: directories made at once are reported level by
// level, each with its path from the root, and a rename is one event; a watch
// with TreeOption::Existing starts by reporting what is there.
#include <quor/platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Everything the watcher has queued, as "kind path [-> path]" lines.
static std::vector<std::string> Drain(quor::TreeWatcher* tree) {
    std::vector<std::string> lines;
    for (std::span<quor::TreeWatchEvent> batch; !(batch = quor::ViewTreeChanges(tree)).empty();) {
        for (const quor::TreeWatchEvent& ev : batch) {
            const auto text = [](std::span<const quor::u8> p) { return std::string(p.begin(), p.end()); };
            const bool moved = (ev.type & quor::WatchEventType::Moved) == quor::WatchEventType::Moved;
            const bool existing = (ev.type & quor::WatchEventType::Existing) == quor::WatchEventType::Existing;
            lines.push_back((moved ? "moved " : existing ? "existing " : "created ") + text(ev.paths[0]) +
                            (moved ? " -> " + text(ev.paths[1]) : ""));
        }
    }
    return lines;
}

int main() {
    char root_template[] = "/tmp/quor-tree-example-XXXXXX";
    const char* root = mkdtemp(root_template);
    if (root == nullptr) return 1;
    const std::string r = root;

    quor::TreeWatcher tree = quor::WatchTree(root, quor::WatchType::Create | quor::WatchType::Moved, false);
    // Made before the watcher has seen even the first directory: the scan of
    // each new directory finds what is already inside it.
    mkdir((r + "/a").c_str(), 0700);
    mkdir((r + "/a/b").c_str(), 0700);
    mkdir((r + "/a/b/c").c_str(), 0700);
    std::fclose(std::fopen((r + "/a/b/c/shader.glsl").c_str(), "w"));
    const std::vector<std::string> made = Drain(&tree);

    rename((r + "/a/b").c_str(), (r + "/a/renamed").c_str());
    std::fclose(std::fopen((r + "/a/renamed/c/new.glsl").c_str(), "w"));
    const std::vector<std::string> moved = Drain(&tree);
    quor::CloseTree(&tree);

    quor::TreeWatcher again = quor::WatchTree(root, quor::WatchType::Create | quor::WatchType::Modify, false,
                                              quor::TreeOption::Existing | quor::TreeOption::KeepFiles);
    const std::vector<std::string> existing = Drain(&again);  // "existing a", "existing a/renamed", ...
    quor::StopTree(&again);  // from any thread: its reader's next batch ends the watch
    quor::CloseTree(&again);

    for (const std::string& line : made) std::printf("%s\n", line.c_str());
    for (const std::string& line : moved) std::printf("%s\n", line.c_str());
    unlink((r + "/a/renamed/c/shader.glsl").c_str());
    unlink((r + "/a/renamed/c/new.glsl").c_str());
    rmdir((r + "/a/renamed/c").c_str());
    rmdir((r + "/a/renamed").c_str());
    rmdir((r + "/a").c_str());
    rmdir(root);

    const std::vector<std::string> want_made = {"created a", "created a/b", "created a/b/c", "created a/b/c/shader.glsl"};
    const std::vector<std::string> want_moved = {"moved a/b -> a/renamed", "created a/renamed/c/new.glsl"};
    const bool existing_ok = existing.size() == 5 && existing[0] == "existing a" && existing[1] == "existing a/renamed";
    return made == want_made && moved == want_moved && existing_ok ? 0 : 1;
}
