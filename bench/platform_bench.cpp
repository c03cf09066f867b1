// File loading and the directory watcher against the plain system calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quor/platform.h"

namespace {

using quor::i32;
using quor::u32;
using quor::u64;
using quor::u8;

// A fresh directory under the system's temporary directory, removed at exit.
// The removal is registered once the path is made, so that it runs before the
// path's destructor.
const std::filesystem::path& BenchDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quor-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    [[maybe_unused]] static const int removal = std::atexit([] { std::filesystem::remove_all(dir); });
    return dir;
}

// ---------------------------------------------------------------------------
// LoadFile of a 64 MiB file in the page cache against open + fstat + read(2)
// into a 64-byte aligned buffer. Both sides reuse their memory from one
// iteration to the next (the arena is rewound, the buffer kept) and touch it all
// once before the timed loop, so neither pays page faults.

constexpr u64 FILE_SIZE = quor::MB(64);

const std::string& BigFile() {
    static const std::string path = [] {
        const std::string p = (BenchDir() / "big.bin").string();
        std::vector<u8> bytes(FILE_SIZE);
        for (u64 i = 0; i < FILE_SIZE; ++i) bytes[i] = static_cast<u8>(i * 131);
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, bytes.data(), FILE_SIZE) != static_cast<ssize_t>(FILE_SIZE)) std::abort();
        close(fd);
        return p;
    }();
    return path;
}

void QuorLoadFile(benchmark::State& state) {
    const std::string& path = BigFile();
    quor::Arena arena = quor::CreateArena(FILE_SIZE);
    quor::LoadFile(&arena, path);
    for (auto _ : state) {
        quor::Reset(&arena);
        const std::span<u8> data = quor::LoadFile(&arena, path);
        if (data.size() != FILE_SIZE) state.SkipWithError("short load");
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(FILE_SIZE));
}

// The main reference reads into a 64-byte aligned block. `read_malloc` reads
// into a block from malloc, which glibc places 16 bytes past a 64-byte
// boundary, where the kernel's copy runs about three times slower on some
// processors (AMD Zen 3 here); beside the main reference it shows what that
// placement costs a plain read.
template <bool ALIGNED>
void ReadFile(benchmark::State& state) {
    const std::string& path = BigFile();
    u8* buffer = static_cast<u8*>(ALIGNED ? std::aligned_alloc(64, FILE_SIZE) : std::malloc(FILE_SIZE));
    std::memset(buffer, 0, FILE_SIZE);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st = {};
        fstat(fd, &st);
        const ssize_t got = read(fd, buffer, static_cast<u64>(st.st_size));
        close(fd);
        if (got != static_cast<ssize_t>(FILE_SIZE)) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer);
    }
    std::free(buffer);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(FILE_SIZE));
}

BENCHMARK(QuorLoadFile)->Name("load_file_64MiB/quor")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFile<true>)->Name("load_file_64MiB/read")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFile<false>)->Name("load_file_64MiB/read_malloc")->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Record parsing on a full receive buffer of synthetic records: a steady mix of
// an editor's saves, in the kernel's order (creates, writes, attribute changes,
// a rename whose halves are adjacent and share a fresh cookie, deletes).

constexpr i32 WD = 1;

void AddRecord(std::vector<u8>* out, u32 mask, u32 cookie, const std::string& name) {
    const u32 len = static_cast<u32>((name.size() + 16) / 16 * 16);  // the kernel's padding
    const inotify_event header = {WD, mask, cookie, len};
    const u64 at = out->size();
    out->resize(at + sizeof(header) + len, 0);
    std::memcpy(out->data() + at, &header, sizeof(header));
    std::memcpy(out->data() + at + sizeof(header), name.data(), name.size());
}

struct Records {
    std::vector<u8> bytes;
    u64 count;
};

const Records& FullBuffer() {
    static const Records records = [] {
        Records r = {{}, 0};
        std::vector<u8> one;
        u32 cookie = 0;
        for (u64 i = 0;; ++i) {
            one.clear();
            const std::string name = "file_" + std::to_string(i % 1000) + ".txt";
            const std::string tmp = name + ".swp";
            AddRecord(&one, IN_CREATE, 0, tmp);
            AddRecord(&one, IN_MODIFY, 0, tmp);
            AddRecord(&one, IN_MODIFY, 0, tmp);
            AddRecord(&one, IN_ATTRIB, 0, tmp);
            ++cookie;
            AddRecord(&one, IN_MOVED_FROM, cookie, tmp);
            AddRecord(&one, IN_MOVED_TO, cookie, name);
            AddRecord(&one, IN_DELETE, 0, name + "~");
            if (r.bytes.size() + one.size() > quor::WATCH_BUFFER_SIZE) break;
            r.bytes.insert(r.bytes.end(), one.begin(), one.end());
            r.count += 7;
        }
        return r;
    }();
    return records;
}

constexpr std::string_view WATCHED = "watched";

void QuorParse(benchmark::State& state) {
    const Records& r = FullBuffer();
    quor::Arena arena = quor::CreateArena(quor::WATCH_ARENA_SIZE);
    const std::span<const u8> watched(reinterpret_cast<const u8*>(WATCHED.data()), WATCHED.size());
    for (auto _ : state) {
        quor::Reset(&arena);
        const std::span<quor::WatchEvent> events = quor::ParseWatchRecords(&arena, r.bytes, WD, watched);
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r.count));
}

// Only walks from record to record, reading each header.
void WalkRecords(benchmark::State& state) {
    const Records& r = FullBuffer();
    for (auto _ : state) {
        u64 count = 0;
        for (u64 at = 0; at + sizeof(inotify_event) <= r.bytes.size(); ++count) {
            inotify_event header;
            std::memcpy(&header, r.bytes.data() + at, sizeof(header));
            at += sizeof(header) + header.len;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r.count));
}

BENCHMARK(QuorParse)->Name("watch_parse_full_buffer/quor");
BENCHMARK(WalkRecords)->Name("watch_parse_full_buffer/walk");

// ---------------------------------------------------------------------------
// A real drain: 10,000 changes queued by the kernel (writes to two files in
// turn, so that no change repeats the one before and none are merged), then
// read to the end through ViewChanges or a raw read loop. Queuing is not timed.

constexpr int CHANGES = 10'000;

void QueueChanges() {
    static const int fds[2] = {
        open((BenchDir() / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
        open((BenchDir() / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    for (int i = 0; i < CHANGES; ++i) {
        if (pwrite(fds[i % 2], "x", 1, 0) != 1) std::abort();
    }
}

void QuorDrain(benchmark::State& state) {
    const std::string dir = BenchDir().string();
    quor::Watcher w = quor::WatchDirectory(dir, quor::WatchType::Modify, false);
    for (auto _ : state) {
        state.PauseTiming();
        QueueChanges();
        state.ResumeTiming();
        u64 events = 0;
        for (u64 n; (n = quor::ViewChanges(&w).size()) > 0;) events += n;
        if (events != CHANGES) state.SkipWithError("changes lost");
    }
    quor::CloseWatcher(&w);
    state.SetItemsProcessed(state.iterations() * CHANGES);
}

void RawDrain(benchmark::State& state) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd, BenchDir().c_str(), IN_MODIFY);
    std::vector<u8> buffer(quor::WATCH_BUFFER_SIZE);
    for (auto _ : state) {
        state.PauseTiming();
        QueueChanges();
        state.ResumeTiming();
        u64 bytes = 0;
        for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<u64>(got);
        benchmark::DoNotOptimize(bytes);
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * CHANGES);
}

BENCHMARK(QuorDrain)->Name("watch_drain_10000/quor")->Iterations(50);
BENCHMARK(RawDrain)->Name("watch_drain_10000/read")->Iterations(50);

}  // namespace
