// Runs a fuzz target without libFuzzer, for builds that have no libFuzzer
// runtime for their processor (the aarch64 cross build, run under qemu-user):
// every file of the given corpus directories, then a fixed number of inputs
// drawn from a fixed seed, half of them fresh random bytes and half a corpus
// file with a few bytes changed, cut short or extended. The same checks run as
// under libFuzzer, on the same inputs every time. A failed check aborts (and so
// does a sanitizer's report, with abort_on_error=1); the input it failed on is
// then written to replay-crash in the working directory.
//   fuzz_replay_NAME [-runs=N] CORPUS_DIR_OR_FILE...
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t DEFAULT_RUNS = 1000;
constexpr uint64_t MAX_RANDOM_LENGTH = 4096;
constexpr uint64_t SEED = 0x5eed'f0cc'ac1a'0001;
constexpr const char* CRASH_FILE = "replay-crash";

// The input being run, for the handler of a failed check.
const Bytes* g_current = nullptr;

// Writes the current input to CRASH_FILE and lets the signal take its course;
// only async-signal-safe calls.
void SaveInputAndDie(int signal_number) {
    const int fd = open(CRASH_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && g_current != nullptr && !g_current->empty()) {
        [[maybe_unused]] const ssize_t written = write(fd, g_current->data(), g_current->size());
    }
    if (fd >= 0) close(fd);
    constexpr char message[] = "fuzz replay: the failing input is in replay-crash\n";
    [[maybe_unused]] const ssize_t told = write(STDERR_FILENO, message, sizeof message - 1);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file named or lying in a named directory, in name order.
std::vector<Bytes> ReadCorpus(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> files;
    for (const auto& path : paths) {
        if (!std::filesystem::is_directory(path)) {
            files.push_back(path);
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<Bytes> corpus;
    for (const auto& file : files) corpus.push_back(ReadFile(file));
    return corpus;
}

// SplitMix64: a fixed sequence from a fixed seed, the same on every processor.
struct Random {
    uint64_t state;
};

uint64_t Next(Random* r) {
    uint64_t z = (r->state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

uint64_t Below(Random* r, uint64_t bound) { return Next(r) % bound; }

uint8_t RandomByte(Random* r) { return static_cast<uint8_t>(Next(r)); }

Bytes FreshInput(Random* r) {
    Bytes input(Below(r, MAX_RANDOM_LENGTH + 1));
    for (uint8_t& byte : input) byte = RandomByte(r);
    return input;
}

// A corpus file with up to eight bytes overwritten, then perhaps cut at a
// random length or extended by random bytes.
Bytes MutatedInput(Random* r, const Bytes& original) {
    Bytes input = original;
    const uint64_t changes = input.empty() ? 0 : 1 + Below(r, 8);
    for (uint64_t i = 0; i < changes; ++i) input[Below(r, input.size())] = RandomByte(r);
    switch (Below(r, 3)) {
        case 0: input.resize(Below(r, input.size() + 1)); break;
        case 1:
            for (uint64_t n = Below(r, 64); n > 0; --n) input.push_back(RandomByte(r));
            break;
        default: break;
    }
    return input;
}

// Runs the target on an exact-size copy of `input`, as libFuzzer does.
void Run(const Bytes& input) {
    g_current = &input;
    const Bytes copy = input;
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
    g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t runs = DEFAULT_RUNS;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-runs=")) {
            runs = std::strtoull(argv[i] + 6, nullptr, 10);
        } else {
            paths.emplace_back(arg);
        }
    }
    std::signal(SIGABRT, SaveInputAndDie);
    const std::vector<Bytes> corpus = ReadCorpus(paths);
    for (const Bytes& input : corpus) Run(input);
    Random random = {SEED};
    for (uint64_t i = 0; i < runs; ++i) {
        const bool fresh = corpus.empty() || i % 2 == 0;
        Run(fresh ? FreshInput(&random) : MutatedInput(&random, corpus[Below(&random, corpus.size())]));
    }
    std::printf("%zu corpus inputs and %llu generated inputs passed\n", corpus.size(),
                static_cast<unsigned long long>(runs));
    return 0;
}
