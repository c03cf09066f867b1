// An indexer that follows a tree watcher: each batch is applied to its index of
// files, and the files the batch named are read once it is applied, at their
// final paths (a path a batch names early may have moved on by its end).
#include <quor/platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

using Index = std::map<std::string, long>;  // a file's path and the size read

static std::string Text(std::span<const quor::u8> path) { return {path.begin(), path.end()}; }

static bool Is(quor::WatchEventType type, quor::WatchEventType kind) { return (type & kind) == kind; }

// Drops `top` and every path below it.
static void EraseBelow(Index* index, const std::string& top) {
    for (auto it = index->lower_bound(top); it != index->end() && it->first.compare(0, top.size(), top) == 0;) {
        const bool below = it->first.size() == top.size() || it->first[top.size()] == '/';
        it = below ? index->erase(it) : std::next(it);
    }
}

// Applies one batch to `index`; returns the files it named, to be read.
static std::set<std::string> Apply(Index* index, std::span<const quor::TreeWatchEvent> batch) {
    using T = quor::WatchEventType;
    std::set<std::string> named;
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
                if (Is(ev.type, T::File)) named.insert(to);
            }
        } else if (Is(ev.type, T::Moved) || Is(ev.type, T::Deleted)) {
            EraseBelow(index, Is(ev.type, T::Deleted) ? from : to);  // deleted, or replaced by what moved in
            if (Is(ev.type, T::Moved) && Is(ev.type, T::File)) named.insert(to);
        } else if (Is(ev.type, T::File) && (Is(ev.type, T::Created) || Is(ev.type, T::Existing) ||
                                            Is(ev.type, T::Written) || Is(ev.type, T::Modified))) {
            named.insert(from);
        }
    }
    return named;
}

// Reads the named files the index still has, now that the batch is applied.
static void ReadNamed(Index* index, const std::string& root, const std::set<std::string>& named) {
    for (const std::string& path : named) {
        struct stat st = {};
        if (stat((root + "/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) (*index)[path] = st.st_size;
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
    mkdir((r + "/a").c_str(), 0700);
    std::FILE* file = std::fopen((r + "/a/g").c_str(), "w");
    if (file == nullptr) return 1;
    std::fputs("indexed\n", file);
    std::fclose(file);
    rename((r + "/a").c_str(), (r + "/b").c_str());

    Index index;
    for (std::span<quor::TreeWatchEvent> batch; !(batch = quor::ViewTreeChanges(&tree)).empty();) {
        ReadNamed(&index, r, Apply(&index, batch));
    }
    quor::CloseTree(&tree);
    unlink((r + "/b/g").c_str());
    rmdir((r + "/b").c_str());
    rmdir(root);
    return index.size() == 1 && index.count("b/g") == 1 && index["b/g"] == 8 ? 0 : 1;
}
