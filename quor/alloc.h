// quor/alloc.h - zero-filled heap blocks and arenas.
//
// An `Arena` is a chain of pools, each one heap block, newest first. Requests
// bump a position inside the first pool (searched newest to oldest) that has
// room; when none has, a new pool is added. `Reset` rewinds every pool and keeps
// them; nothing is ever returned to the heap.
//
// Lifetimes: arena memory is valid until the arena's next `Reset`; heap blocks
// and pools live until the process ends. A zero-filled `Arena` works without
// `CreateArena`: each request that fits no pool adds a pool of its own size.
//
// Failures: a pool the heap cannot supply raises AssertError "Unable to allocate
// memory for arena" with the arena unchanged; a byte size that overflows 64 bits
// raises AssertError "Allocation size overflows".
//
// Threading: an arena belongs to one thread at a time; nothing takes a lock.
#pragma once

#include <cstring>
#include <span>

#include "quor/base.h"

namespace quor {

// One pool: the record sits at the start of its heap block, `mem` just past it.
struct ArenaPool {
    u8* mem;
    u64 pos;
    u64 length;
    ArenaPool* next;
};

// The arena is the list record of its pools: `first` newest, `last` oldest.
struct Arena {
    ArenaPool* first;
    ArenaPool* last;
    u64 def_size;
};

inline constexpr u64 DEFAULT_ALIGNMENT = 16;

inline constexpr std::string_view ARENA_OUT_OF_MEMORY_MSG = "Unable to allocate memory for arena";
inline constexpr std::string_view SIZE_OVERFLOW_MSG = "Allocation size overflows";

// `count` × `elem_size` in bytes; raises AssertError when it does not fit 64 bits.
constexpr u64 ByteSize(u64 count, u64 elem_size,
                       const char* file = __builtin_FILE(), u32 line = __builtin_LINE()) {
    u64 bytes = 0;
    Assert(!__builtin_mul_overflow(count, elem_size, &bytes), SIZE_OVERFLOW_MSG, file, line);
    return bytes;
}

// A zero-filled heap block of `size` bytes, or null when the heap refuses it.
u8* HeapAllocZeroed(u64 size);

// `count` zero-filled elements in a new heap block; empty when the heap refuses it.
template <typename T>
std::span<T> Alloc(u64 count) {
    T* p = reinterpret_cast<T*>(HeapAllocZeroed(ByteSize(count, sizeof(T))));
    if (p == nullptr) return {};
    return {p, count};
}

// A new heap block holding a copy of `target`; empty when the heap refuses it.
template <typename T>
std::span<T> Alloc(std::span<const T> target) {
    std::span<T> arr = Alloc<T>(target.size());
    if (!target.empty() && !arr.empty()) std::memcpy(arr.data(), target.data(), target.size_bytes());
    return arr;
}

// An arena holding one pool of `size` bytes, used as its default pool length.
Arena CreateArena(u64 size);

// Puts a new zero-filled pool of `size` bytes at the front of `arena`.
void AddArenaPool(Arena* arena, u64 size);

// `size` bytes at an address that is a multiple of the power of two `alignment`;
// not cleared (memory reused after `Reset` keeps what was written there).
u8* AllocAlign(Arena* arena, u64 size, u64 alignment);

// `count` zero-filled elements aligned to DEFAULT_ALIGNMENT (or T's own alignment if larger).
template <typename T>
std::span<T> Alloc(Arena* arena, u64 count) {
    const u64 size = ByteSize(count, sizeof(T));
    constexpr u64 alignment = alignof(T) > DEFAULT_ALIGNMENT ? alignof(T) : DEFAULT_ALIGNMENT;
    u8* p = AllocAlign(arena, size, alignment);
    std::memset(p, 0, size);
    return {reinterpret_cast<T*>(p), count};
}

// One zero-filled record aligned to DEFAULT_ALIGNMENT (or T's own alignment if larger).
template <typename T>
T* Alloc(Arena* arena) {
    return Alloc<T>(arena, 1).data();
}

// Rewinds every pool of `arena` to its start; the pools and their bytes stay.
void Reset(Arena* arena);

}  // namespace quor
