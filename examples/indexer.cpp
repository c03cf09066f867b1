// An indexer that follows a tree watcher: each batch is applied to its index of
// files, and the files the batch named are read once it is applied, at the
// paths the batch left them (a path a batch names early may have moved on by
// its end).
#include <quor/platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

using Index = std::map<std::string, long>;  // a file's path and the size read, or UNREAD
constexpr long UNREAD = -1;

static std::string Text(std::span<const quor::u8> path) { return {path.begin(), path.end()}; }

static bool Is(quor::WatchEventType type, quor::WatchEventType kind) { return (type & kind) == kind; }

// Drops `top` and every path below it.
static void EraseBelow(Index* index, const std::string& top) {
    for (auto it = index->lower_bound(top); it != index->end() && it->first.compare(0, top.size(), top) == 0;) {
        const bool below = it->first.size() == top.size() || it->first[top.size()] == '/';
        it = below ? index->erase(it) : std::next(it);
    }
}

// Applies one batch to `index`: moves and removes its entries as the events
// say, and marks the files named (created, written, modified or moved in)
// UNREAD, so that later moves in the batch carry them along too.
static void Apply(Index* index, std::span<const quor::TreeWatchEvent> batch) {
    using T = quor::WatchEventType;
    for (const quor::TreeWatchEvent& ev : batch) {
        const std::string from = Text(ev.paths[0]), to = Text(ev.paths[1]);
        if (Is(ev.type, T::Moved) && !from.empty()) {
            // Moved out, or renamed: what was below `from` goes to `to`.
            Index moved;
            for (const auto& [path, size] : *index) {
                if (path == from || path.rfind(from + "/", 0) == 0) moved[to + path.substr(from.size())] = size;
            }
            EraseBelow(index, from);
            if (!to.empty()) {
                EraseBelow(index, to);
                index->insert(moved.begin(), moved.end());
            }
        } else if (Is(ev.type, T::Moved)) {
            EraseBelow(index, to);  // replaced by what moved in
            if (Is(ev.type, T::File)) (*index)[to] = UNREAD;
        } else if (Is(ev.type, T::Deleted)) {
            EraseBelow(index, from);
        } else if (Is(ev.type, T::File) && (Is(ev.type, T::Created) || Is(ev.type, T::Existing) ||
                                            Is(ev.type, T::Written) || Is(ev.type, T::Modified))) {
            (*index)[from] = UNREAD;
        }
    }
}

// Reads the files the index has UNREAD, at the paths the batch left them.
static void ReadUnread(Index* index, const std::string& root) {
    for (auto& [path, size] : *index) {
        struct stat st = {};
        if (size == UNREAD && stat((root + "/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
    }
}

static void Drain(quor::TreeWatcher* tree, Index* index, const std::string& r) {
    for (std::span<quor::TreeWatchEvent> batch; !(batch = quor::ViewTreeChanges(tree)).empty();) {
        Apply(index, batch);
        ReadUnread(index, r);
    }
}

int main() {
    char root_template[] = "/tmp/quor-indexer-example-XXXXXX";
    const char* root = mkdtemp(root_template);
    if (root == nullptr) return 1;
    const std::string r = root;
    quor::TreeWatcher tree = quor::WatchTree(root, quor::WatchType::Create | quor::WatchType::Moved |
                                                       quor::WatchType::Delete | quor::WatchType::CloseWrite,
                                             false);
    // A directory made and filled before the watcher has seen it: its listing
    // reports the file, created and written.
    mkdir((r + "/a").c_str(), 0700);
    std::FILE* file = std::fopen((r + "/a/g").c_str(), "w");
    if (file == nullptr) return 1;
    std::fputs("indexed\n", file);
    std::fclose(file);
    Index index;
    Drain(&tree, &index, r);
    // A file written in a watched directory, then the directory renamed: one
    // batch names a/h, which is at b/h by the time it is read.
    file = std::fopen((r + "/a/h").c_str(), "w");
    if (file == nullptr) return 1;
    std::fputs("indexed too\n", file);
    std::fclose(file);
    rename((r + "/a").c_str(), (r + "/b").c_str());

    for (std::span<quor::TreeWatchEvent> batch; !(batch = quor::ViewTreeChanges(&tree)).empty();) {
        Apply(&index, batch);
        ReadUnread(&index, r);
    }
    quor::CloseTree(&tree);
    unlink((r + "/b/g").c_str());
    unlink((r + "/b/h").c_str());
    rmdir((r + "/b").c_str());
    rmdir(root);
    return index == Index{{"b/g", 8}, {"b/h", 12}} ? 0 : 1;
}
