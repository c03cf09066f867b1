#include "quor/alloc.h"

#include <cstdlib>

#include "quor/math.h"
#include "quor/util.h"

namespace quor {

// ---------------------------------------------------------------------------
// Heap blocks

u8* HeapAllocZeroed(u64 size) {
    // calloc gives the same zero bytes as malloc + memset, and fresh pages from
    // the kernel need no clearing, so a large pool costs nothing until touched.
    return static_cast<u8*>(std::calloc(1, size));
}

// ---------------------------------------------------------------------------
// Arenas

Arena CreateArena(u64 size) {
    Arena arena{nullptr, nullptr, size};
    AddArenaPool(&arena, size);
    return arena;
}

void AddArenaPool(Arena* arena, u64 size) {
    u64 block_size = 0;
    Assert(!__builtin_add_overflow(size, sizeof(ArenaPool), &block_size), SIZE_OVERFLOW_MSG);
    u8* block = HeapAllocZeroed(block_size);
    Assert(block != nullptr, ARENA_OUT_OF_MEMORY_MSG);
    auto* pool = reinterpret_cast<ArenaPool*>(block);
    pool->mem = block + sizeof(ArenaPool);
    pool->pos = 0;
    pool->length = size;
    SLLPushFront(arena, pool, static_cast<ArenaPool*>(nullptr));
}

// Offset inside `pool` where `size` bytes aligned to `alignment` start, if they fit.
static bool FitInPool(const ArenaPool* pool, u64 size, u64 alignment, u64* offset) {
    const auto base = reinterpret_cast<u64>(pool->mem);
    const u64 start = AlignPow2(base + pool->pos, alignment) - base;
    if (start > pool->length || size > pool->length - start) return false;
    *offset = start;
    return true;
}

// Length of the pool added for a request that fits no pool: the default length,
// or default + size for a larger request, plus the worst-case alignment padding
// when `alignment` is stronger than the heap's (which aligns `mem` to 16).
static u64 NewPoolLength(const Arena* arena, u64 size, u64 alignment) {
    u64 length = size;
    if (size > arena->def_size) {
        Assert(!__builtin_add_overflow(arena->def_size, size, &length), SIZE_OVERFLOW_MSG);
    }
    length = Max(length, arena->def_size);
    if (alignment > DEFAULT_ALIGNMENT) {
        Assert(!__builtin_add_overflow(length, alignment - DEFAULT_ALIGNMENT, &length),
               SIZE_OVERFLOW_MSG);
    }
    return length;
}

u8* AllocAlign(Arena* arena, u64 size, u64 alignment) {
    Assert(std::has_single_bit(alignment), "AllocAlign: alignment must be a power of two");
    u64 offset = 0;
    ArenaPool* node = arena->first;
    while (node == nullptr || !FitInPool(node, size, alignment, &offset)) {
        if (node == nullptr) {
            AddArenaPool(arena, NewPoolLength(arena, size, alignment));
            node = arena->first;
        } else {
            node = node->next;
        }
    }
    node->pos = offset + size;
    return node->mem + offset;
}

void Reset(Arena* arena) {
    for (ArenaPool* pool = arena->first; pool != nullptr; pool = pool->next) pool->pos = 0;
}

}  // namespace quor
