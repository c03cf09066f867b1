// tests/scratch_threads.cpp - threads that take scratch memory in every way the
// library allows and end holding it: through ResetScratch, ScratchAlloc before
// the first ResetScratch (pools it drops), a pool mapped from the kernel with
// heap pools behind it, and ScratchAlloc alone. The text each thread formatted
// is read after the threads have ended. Run with leak checking (LeakSanitizer,
// valgrind), it must report no leak: the pools of ended threads stay reachable.
// Exits 0 when every text reads back.
#include <quor/alloc.h>
#include <quor/util.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The text thread `i` leaves behind, taking its scratch memory the way `i % 4` says.
std::string_view UseScratch(int i) {
    switch (i % 4) {
        case 0: quor::ResetScratch(quor::KB(64)); break;
        case 1:
            quor::ScratchAlloc<char>(40);  // a pool the first ResetScratch drops
            quor::ResetScratch(quor::KB(64));
            break;
        case 2:
            quor::ResetScratch(quor::KB(64));
            quor::ScratchAlloc<char>(quor::KB(60));
            quor::ScratchAlloc<char>(quor::MB(2));   // a mapped pool
            quor::ScratchAlloc<char>(quor::KB(60));  // a heap pool in front of it
            break;
        default:
            // No ResetScratch at all: Scratchf needs one, so the text is taken raw.
            const std::span<char> raw = quor::ScratchAlloc<char>(32);
            const std::string text = "thread " + std::to_string(i);
            text.copy(raw.data(), raw.size());
            return {raw.data(), text.size()};
    }
    return quor::Scratchf("thread %s", i);
}

}  // namespace

int main() {
    constexpr int THREADS = 16, ROUNDS = 4;
    std::vector<std::string_view> texts(THREADS * ROUNDS);
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            const int i = round * THREADS + t;
            threads.emplace_back([&texts, i] { texts[static_cast<std::size_t>(i)] = UseScratch(i); });
        }
        for (std::thread& thread : threads) thread.join();
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] != "thread " + std::to_string(i)) return 1;
    }
    return 0;
}
