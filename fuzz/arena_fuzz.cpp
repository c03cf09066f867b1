// Random sequences of arena allocations, rewinds and pool additions, checked
// against a model: every block lies inside one pool, is aligned, overlaps no
// other block handed out since the last Reset, and typed blocks read as zero.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "quor/alloc.h"

namespace {

constexpr quor::u64 MAX_SIZE = 20000;

struct Model {
    std::map<quor::u64, quor::u64> blocks;  // start address -> size, since the last Reset
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "arena model violated: %s\n", what);
    std::abort();
}

bool InsideOnePool(const quor::Arena& arena, const quor::u8* p, quor::u64 size) {
    for (const quor::ArenaPool* pool = arena.first; pool != nullptr; pool = pool->next) {
        if (pool->pos > pool->length) Fail("pool position beyond its length");
        if (p >= pool->mem && size <= pool->length && p - pool->mem <= static_cast<long>(pool->length - size)) {
            return true;
        }
    }
    return false;
}

void Record(Model* model, const quor::Arena& arena, quor::u8* p, quor::u64 size, quor::u64 alignment) {
    const auto start = reinterpret_cast<quor::u64>(p);
    if (start % alignment != 0) Fail("misaligned block");
    if (!InsideOnePool(arena, p, size)) Fail("block outside every pool");
    if (size == 0) return;
    auto next = model->blocks.lower_bound(start);
    if (next != model->blocks.end() && next->first < start + size) Fail("overlaps the next block");
    if (next != model->blocks.begin() && std::prev(next)->first + std::prev(next)->second > start) {
        Fail("overlaps the previous block");
    }
    model->blocks.emplace(start, size);
    std::memset(p, 0xA5, size);  // later typed blocks must still read as zero
}

// The harness returns the pools to the heap so that one fuzzing process does not
// accumulate every input's arena; each pool record starts its own heap block.
void FreePools(quor::Arena* arena) {
    for (quor::ArenaPool* pool = arena->first; pool != nullptr;) {
        quor::ArenaPool* next = pool->next;
        std::free(pool);
        pool = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    quor::Arena arena = {};
    if (input.ConsumeBool()) arena = quor::CreateArena(input.ConsumeIntegralInRange<quor::u64>(0, MAX_SIZE));
    Model model;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 3)) {
            case 0: {
                const auto count = input.ConsumeIntegralInRange<quor::u64>(0, MAX_SIZE);
                std::span<quor::u8> block = quor::Alloc<quor::u8>(&arena, count);
                for (quor::u8 byte : block) {
                    if (byte != 0) Fail("typed block not zero-filled");
                }
                Record(&model, arena, block.data(), count, quor::DEFAULT_ALIGNMENT);
                break;
            }
            case 1: {
                const auto bytes = input.ConsumeIntegralInRange<quor::u64>(0, MAX_SIZE);
                const quor::u64 alignment = quor::u64{1} << input.ConsumeIntegralInRange(0, 12);
                Record(&model, arena, quor::AllocAlign(&arena, bytes, alignment), bytes, alignment);
                break;
            }
            case 2:
                quor::Reset(&arena);
                model.blocks.clear();
                break;
            case 3:
                quor::AddArenaPool(&arena, input.ConsumeIntegralInRange<quor::u64>(0, MAX_SIZE));
                break;
        }
    }
    FreePools(&arena);
    return 0;
}
