// Heap blocks and arenas: zero-filled memory, many allocations, one Reset.
#include <quor/alloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

static bool AllZero(std::span<const quor::u64> values) {
    return std::all_of(values.begin(), values.end(), [](quor::u64 v) { return v == 0; });
}

int main() {
    std::span<quor::u64> block = quor::Alloc<quor::u64>(64);
    std::span<quor::u64> copy = quor::Alloc<quor::u64>(block);   // a copy in a new block

    const bool heap_ok = block.size() == 64 && copy.size() == 64 && copy.data() != block.data() &&
                         AllZero(block) && AllZero(copy);

    struct Particle { float x, y, vx, vy; };
    quor::Arena arena = quor::CreateArena(quor::MB(4));
    std::span<float> xs = quor::Alloc<float>(&arena, 1000);   // zero-filled, 16-aligned
    Particle* p = quor::Alloc<Particle>(&arena);
    quor::u8* raw = quor::AllocAlign(&arena, 256, 64);        // not cleared
    quor::Reset(&arena);   // everything above is now invalid; pools are kept

    // Only the addresses are looked at after the Reset.
    const bool arena_ok = xs.size() == 1000 && reinterpret_cast<std::uintptr_t>(xs.data()) % 16 == 0 &&
                          p != nullptr && reinterpret_cast<std::uintptr_t>(raw) % 64 == 0 &&
                          arena.first != nullptr && arena.first->pos == 0;
    std::printf("heap blocks: %s, arena: %s\n", heap_ok ? "ok" : "failed", arena_ok ? "ok" : "failed");
    return heap_ok && arena_ok ? 0 : 1;
}
