// The tree watcher: draining changes spread over a tree (writes to 100
// directories, creations in 10,000) against the flat watcher draining as many
// changes in one directory, and setting up the watch of a large tree against a
// plain walk that adds one watch per directory, and the memory a file kept with
// TreeOption::KeepFiles costs.
// (Setup against inotifywait -r itself, and memory against its resident size,
// are measured by scripts/bench-tree, since inotifywait is a process.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quor/internal/tree_probe.h"
#include "quor/platform.h"

namespace {

using quor::u64;
using quor::u8;

// A fresh directory under the system's temporary directory, removed at exit.
// The removal is registered once the path is made, so that it runs before the
// path's destructor.
const std::filesystem::path& TreeBenchDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quor-tree-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    [[maybe_unused]] static const int removal = std::atexit([] { std::filesystem::remove_all(dir); });
    return dir;
}

// ---------------------------------------------------------------------------
// A burst of 10,000 writes, spread over 100 files in 100 directories two
// levels deep for the tree watcher, or over 100 files in one directory for the
// flat watcher. Files are written in turn, so no record repeats the one before
// and none are merged. Queuing is not timed.

constexpr int CHANGES = 10'000;
constexpr int FILES = 100;

std::vector<int> OpenFiles(const std::filesystem::path& dir, bool spread) {
    std::vector<int> fds;
    for (int i = 0; i < FILES; ++i) {
        std::filesystem::path file = dir;
        if (spread) file /= std::to_string(i / 10) + "/" + std::to_string(i % 10);
        std::filesystem::create_directories(file);
        file /= std::to_string(i);
        fds.push_back(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (fds.back() < 0) std::abort();
    }
    return fds;
}

void QueueWrites(const std::vector<int>& fds) {
    for (int i = 0; i < CHANGES; ++i) {
        if (pwrite(fds[static_cast<u64>(i % FILES)], "x", 1, 0) != 1) std::abort();
    }
}

void TreeDrain(benchmark::State& state) {
    const std::filesystem::path dir = TreeBenchDir() / "drain_tree";
    const std::vector<int> fds = OpenFiles(dir, true);
    quor::TreeWatcher tw = quor::WatchTree(dir.string(), quor::WatchType::Modify, false);
    for (auto _ : state) {
        state.PauseTiming();
        QueueWrites(fds);
        state.ResumeTiming();
        u64 events = 0;
        for (u64 n; (n = quor::ViewTreeChanges(&tw).size()) > 0;) events += n;
        if (events != CHANGES) state.SkipWithError("changes lost");
    }
    quor::CloseTree(&tw);
    for (const int fd : fds) close(fd);
    state.SetItemsProcessed(state.iterations() * CHANGES);
}

void FlatDrain(benchmark::State& state) {
    const std::filesystem::path dir = TreeBenchDir() / "drain_flat";
    const std::vector<int> fds = OpenFiles(dir, false);
    const std::string text = dir.string();
    quor::Watcher w = quor::WatchDirectory(text, quor::WatchType::Modify, false);
    for (auto _ : state) {
        state.PauseTiming();
        QueueWrites(fds);
        state.ResumeTiming();
        u64 events = 0;
        for (u64 n; (n = quor::ViewChanges(&w).size()) > 0;) events += n;
        if (events != CHANGES) state.SkipWithError("changes lost");
    }
    close(w.handle);  // the flat watcher's descriptors otherwise stay open for good
    for (const int fd : fds) close(fd);
    state.SetItemsProcessed(state.iterations() * CHANGES);
}

BENCHMARK(TreeDrain)->Name("tree_drain_10000/quor")->Iterations(50);
BENCHMARK(FlatDrain)->Name("tree_drain_10000/flat")->Iterations(50);

// ---------------------------------------------------------------------------
// A burst of 10,000 creations spread over 10,000 directories: one new file in
// each directory three levels below the root (10 × 10 × 100) for the tree
// watcher, so that no two records belong to the same node, or the 10,000 new
// files, with the same names, in one directory for the flat watcher. Creating
// the files, and removing them after the drain (and draining the records of
// that), is not timed; the kernel's work in between evicts the watcher's nodes
// from the core's caches, so each record meets a cold node.

constexpr int SPREAD_DIRS = 10'000;

// The paths of the 10,000 files, one per directory or all in `root`; makes the
// directories.
std::vector<std::string> CreationPaths(const std::filesystem::path& root, bool spread) {
    std::vector<std::string> paths;
    for (int i = 0; i < SPREAD_DIRS; ++i) {
        std::filesystem::path dir = root;
        if (spread) dir = dir / std::to_string(i / 1000) / std::to_string(i / 100 % 10) / std::to_string(i % 100);
        std::filesystem::create_directories(dir);
        paths.push_back((dir / std::to_string(i)).string());
    }
    return paths;
}

void CreateFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        close(fd);
    }
}

void RemoveFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (unlink(path.c_str()) != 0) std::abort();
    }
}

// Times the drain of each burst of creations of `paths`; `view` reads one
// batch and gives its number of events.
template <typename View>
void DrainCreations(benchmark::State& state, const std::vector<std::string>& paths, View view) {
    const auto drain = [&view] {
        u64 events = 0;
        for (u64 n; (n = view()) > 0;) events += n;
        return events;
    };
    for (auto _ : state) {
        state.PauseTiming();
        CreateFiles(paths);
        state.ResumeTiming();
        const u64 events = drain();
        state.PauseTiming();
        RemoveFiles(paths);
        drain();
        state.ResumeTiming();
        if (events != SPREAD_DIRS) state.SkipWithError("changes lost");
    }
    state.SetItemsProcessed(state.iterations() * SPREAD_DIRS);
}

void TreeDrainSpread(benchmark::State& state) {
    const std::filesystem::path dir = TreeBenchDir() / "drain_spread_tree";
    const std::vector<std::string> paths = CreationPaths(dir, true);
    quor::TreeWatcher tw = quor::WatchTree(dir.string(), quor::WatchType::Create, false);
    DrainCreations(state, paths, [&tw] { return quor::ViewTreeChanges(&tw).size(); });
    quor::CloseTree(&tw);
}

void FlatDrainSpread(benchmark::State& state) {
    const std::filesystem::path dir = TreeBenchDir() / "drain_spread_flat";
    const std::vector<std::string> paths = CreationPaths(dir, false);
    quor::Watcher w = quor::WatchDirectory(dir.string(), quor::WatchType::Create, false);
    DrainCreations(state, paths, [&w] { return quor::ViewChanges(&w).size(); });
    quor::CloseWatcher(&w);
}

// The kernel's part alone: one raw watch on every directory of the same kind
// of tree, read to the end with no parsing. The kernel's queued records meet
// cold caches here too, which the flat watcher's single directory spares them.
void ReadDrainSpread(benchmark::State& state) {
    const std::filesystem::path dir = TreeBenchDir() / "drain_spread_read";
    const std::vector<std::string> paths = CreationPaths(dir, true);
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0) std::abort();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (inotify_add_watch(fd, entry.path().c_str(), IN_CREATE) < 0) std::abort();
    }
    std::vector<u8> buffer(quor::WATCH_BUFFER_SIZE);
    DrainCreations(state, paths, [fd, &buffer]() -> u64 {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0) return 0;
        u64 records = 0;
        for (u64 at = 0; at < static_cast<u64>(got); ++records) {
            at += sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(buffer.data() + at)->len;
        }
        return records;
    });
    close(fd);
}

BENCHMARK(TreeDrainSpread)->Name("tree_drain_spread/quor")->Iterations(20);
BENCHMARK(FlatDrainSpread)->Name("tree_drain_spread/flat")->Iterations(20);
BENCHMARK(ReadDrainSpread)->Name("tree_drain_spread/read")->Iterations(20);

// ---------------------------------------------------------------------------
// Setting up the watch of 10,000 directories (10 × 10 × 100) holding 100,000
// files, against nftw adding one watch per directory, as inotifywait -r does.
// Each iteration sets up and gives back a whole watch; the tree is made once.

constexpr int DIRS = 10'000;
constexpr int FILES_PER_DIR = 10;

const std::filesystem::path& BigTree() {
    static const std::filesystem::path root = [] {
        const std::filesystem::path r = TreeBenchDir() / "big";
        for (int i = 0; i < DIRS; ++i) {
            const std::filesystem::path dir =
                r / std::to_string(i / 1000) / std::to_string(i / 100 % 10) / std::to_string(i % 100);
            std::filesystem::create_directories(dir);
            for (int f = 0; f < FILES_PER_DIR; ++f) {
                const int fd = open((dir / std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0) std::abort();
                close(fd);
            }
        }
        return r;
    }();
    return root;
}

void TreeSetup(benchmark::State& state) {
    const std::string root = BigTree().string();
    u64 dirs = 0, node_bytes = 0;
    for (auto _ : state) {
        quor::TreeWatcher tw = quor::WatchTree(root, quor::WatchType::Create | quor::WatchType::Modify, false);
        dirs = quor::detail::TreeDirCount(tw);
        node_bytes = quor::detail::TreeModelBytes(tw);
        quor::CloseTree(&tw);
    }
    state.counters["dirs"] = static_cast<double>(dirs);
    state.counters["node_bytes_per_dir"] = static_cast<double>(node_bytes) / static_cast<double>(dirs);
}

int g_walk_fd = -1;

int AddWatchPerDirectory(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_D && inotify_add_watch(g_walk_fd, path, IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        return 1;
    }
    return 0;
}

void WalkSetup(benchmark::State& state) {
    const std::string root = BigTree().string();
    for (auto _ : state) {
        g_walk_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (nftw(root.c_str(), AddWatchPerDirectory, 64, FTW_PHYS) != 0) state.SkipWithError("walk failed");
        close(g_walk_fd);
    }
}

// The node arena's use of a watch of the same tree with TreeOption::KeepFiles,
// against one without it, per file: what keeping the files costs.
u64 NodeBytes(const quor::TreeWatcher& tw) { return quor::detail::TreeModelBytes(tw); }

void TreeKeepFilesMemory(benchmark::State& state) {
    const std::string root = BigTree().string();
    u64 files = 0, entries = 0, plain_bytes = 0, kept_bytes = 0;
    for (auto _ : state) {
        quor::TreeWatcher tw = quor::WatchTree(root, quor::WatchType::Create | quor::WatchType::Modify, false,
                                               quor::TreeOption::KeepFiles);
        files = quor::detail::TreeNodeCount(tw) - quor::detail::TreeDirCount(tw);
        entries = quor::detail::TreeNodeCount(tw) - 1;
        kept_bytes = NodeBytes(tw);
        quor::CloseTree(&tw);
        state.PauseTiming();
        tw = quor::WatchTree(root, quor::WatchType::Create | quor::WatchType::Modify, false);
        plain_bytes = NodeBytes(tw);
        quor::CloseTree(&tw);
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["node_bytes_per_entry"] = static_cast<double>(plain_bytes) / static_cast<double>(entries);
    state.counters["bytes_per_kept_file"] =
        (static_cast<double>(kept_bytes) - static_cast<double>(plain_bytes)) / static_cast<double>(files);
}

BENCHMARK(TreeSetup)->Name("tree_setup_10000_dirs/quor")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(WalkSetup)->Name("tree_setup_10000_dirs/nftw_add_watch")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(TreeKeepFilesMemory)->Name("tree_keep_files_memory/quor")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
