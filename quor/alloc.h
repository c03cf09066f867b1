// quor/alloc.h - zero-filled heap blocks, arenas and the per-thread scratch arena.
//
// An `Arena` is a chain of pools, each one block (from the C heap, or straight
// from the kernel from 1 MiB on, whose fresh pages cost nothing until touched),
// newest first. Requests bump a position inside the first pool (searched newest
// to oldest) that has room; when none has, a new pool is added. `Reset` rewinds
// every pool and keeps them; only `ReleaseArena` gives them back.
//
// Lifetimes: arena memory is valid until the arena's next `Reset` or
// `ReleaseArena`; heap blocks, and pools of arenas never released, live until
// the process ends. A zero-filled `Arena` works without
// `CreateArena`: each request that fits no pool adds a pool of its own size.
// Scratch memory is valid until the owning thread's next `ResetScratch`, also
// for other threads and after the owning thread has ended: the scratch arena
// is never freed behind its users. A thread gives its pools back with
// `ReleaseScratch`, those its first `ResetScratch` dropped included; the pools
// a thread still holds when it ends stay reachable from a process-wide record.
//
// Failures: a pool the system cannot supply raises AssertError "Unable to allocate
// memory for arena" with the arena unchanged; a byte size that overflows 64 bits
// raises AssertError "Allocation size overflows". The heap forms of `Alloc`
// return an empty slice when the heap refuses the block.
//
// Under AddressSanitizer the free part of every pool is poisoned, and `Reset`
// poisons whole pools again, so touching memory that no live allocation covers
// is reported.
//
// Threading: an arena belongs to one thread at a time; nothing takes a lock.
// Each thread has its own scratch arena and must call `ResetScratch` first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <span>

#include "quor/arch/kernels.h"
#include "quor/base.h"
#include "quor/scalar.h"

#if QUOR_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quor {

// One pool: the record sits at the start of its heap block, `mem` just past it.
struct ArenaPool {
    u8* mem;
    u64 pos;
    u64 length;
    ArenaPool* next;
};

// The arena is the list record of its pools: `first` newest, `last` oldest.
// Move-only: a copy would share the pools, and a `Reset` of one copy would
// rewind memory the other still hands out. Pass it by pointer.
// `older_free` and `older_free_aligned` bound the free bytes of the pools
// behind `first` (from `pos`, and from `pos` rounded up to DEFAULT_ALIGNMENT):
// never below the truth, and exact after a search of them found no room, so a
// request larger than the bound skips the search. Zero in a zero `Arena{}`.
struct Arena {
    ArenaPool* first;
    ArenaPool* last;
    u64 def_size;
    u64 older_free = 0;
    u64 older_free_aligned = 0;
    [[no_unique_address]] detail::NoCopy<Arena> no_copy = {};
};

inline constexpr u64 DEFAULT_ALIGNMENT = 16;

namespace detail {
// The heap aligns every block at least this strongly. A pool's `mem` lies a
// whole number of these past its block's start, so it is aligned the same.
inline constexpr u64 HEAP_ALIGNMENT = alignof(std::max_align_t);
static_assert(sizeof(ArenaPool) % HEAP_ALIGNMENT == 0);
static_assert(DEFAULT_ALIGNMENT <= HEAP_ALIGNMENT);
}  // namespace detail

inline constexpr std::string_view ARENA_OUT_OF_MEMORY_MSG = "Unable to allocate memory for arena";
inline constexpr std::string_view SIZE_OVERFLOW_MSG = "Allocation size overflows";
inline constexpr std::string_view ALIGNMENT_MSG = "AllocAlign: alignment must be a power of two";

// ---------------------------------------------------------------------------
// Heap blocks

namespace detail {

// `count` × `elem_size` in bytes; raises AssertError when it does not fit 64 bits.
constexpr u64 ByteSize(u64 count, u64 elem_size,
                       const char* file = __builtin_FILE(), u32 line = __builtin_LINE()) {
    u64 bytes = 0;
    Assert(!__builtin_mul_overflow(count, elem_size, &bytes), SIZE_OVERFLOW_MSG, file, line);
    return bytes;
}

// A zero-filled heap block of `size` bytes, or null when the heap refuses it.
QUOR_API u8* HeapAllocZeroed(u64 size);

}  // namespace detail

// `count` zero-filled elements in a new heap block; empty when the heap refuses it.
template <typename T>
std::span<T> Alloc(u64 count) {
    T* p = reinterpret_cast<T*>(detail::HeapAllocZeroed(detail::ByteSize(count, sizeof(T))));
    if (p == nullptr) return {};
    return {p, count};
}

// A new heap block holding a copy of `target` (call as Alloc<T>(target));
// empty when the heap refuses it.
template <typename T>
std::span<T> Alloc(std::span<const T> target) {
    std::span<T> arr = Alloc<T>(target.size());
    if (!arr.empty()) std::memcpy(arr.data(), target.data(), target.size_bytes());
    return arr;
}

// ---------------------------------------------------------------------------
// Arenas

namespace detail {

// Marks `size` bytes at `p` as unusable under AddressSanitizer; does nothing otherwise.
inline void PoisonArenaBytes(const u8* p, u64 size) {
#if QUOR_ASAN
    ASAN_POISON_MEMORY_REGION(p, size);
#else
    (void)p, (void)size;
#endif
}

// Marks `size` bytes at `p` as usable again under AddressSanitizer; does nothing otherwise.
inline void UnpoisonArenaBytes(const u8* p, u64 size) {
#if QUOR_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
    (void)p, (void)size;
#endif
}

}  // namespace detail

// An arena holding one pool of `size` bytes, used as its default pool length.
QUOR_API Arena CreateArena(u64 size);

// Puts a new zero-filled pool of `size` bytes at the front of `arena`.
QUOR_API void AddArenaPool(Arena* arena, u64 size);

namespace detail {
// Bytes of pool blocks of 1 MiB and more, which come straight from the kernel,
// that are held now: what the heap's own counters leave out.
QUOR_API u64 MappedPoolBytes();
}  // namespace detail

namespace detail {

// True when `size` bytes at an address that is a multiple of `alignment` fit
// behind `pool`'s position; `*offset` is then where they start. The alignment
// applies to the absolute address, so the skipped bytes depend on where the pool
// lies; up to HEAP_ALIGNMENT, aligning the offset is the same and needs no `mem`.
inline bool FitsInPool(const ArenaPool* pool, u64 size, u64 alignment, u64* offset) {
    if (alignment <= HEAP_ALIGNMENT) {
        *offset = AlignPow2(pool->pos, alignment);
    } else {
        const auto base = reinterpret_cast<u64>(pool->mem);
        *offset = AlignPow2(base + pool->pos, alignment) - base;
    }
    return *offset <= pool->length && size <= pool->length - *offset;
}

// Hands out the `size` bytes at `offset` of `pool` that FitsInPool found.
inline u8* TakeFromPool(ArenaPool* pool, u64 offset, u64 size) {
    pool->pos = offset + size;
    u8* p = pool->mem + offset;
    UnpoisonArenaBytes(p, size);
    return p;
}

// The part of AllocAlign for requests that do not fit the newest pool: tries the
// older pools first fit, newest to oldest, unless the arena's bounds show that
// none has room, then adds a pool.
QUOR_API u8* AllocAlignSlow(Arena* arena, u64 size, u64 alignment);

}  // namespace detail

// `size` bytes at an address that is a multiple of the power of two `alignment`;
// not cleared (memory reused after `Reset` keeps what was written there).
inline u8* AllocAlign(Arena* arena, u64 size, u64 alignment) {
    detail::HeaderAssert(std::has_single_bit(alignment), ALIGNMENT_MSG);
    ArenaPool* pool = arena->first;
    u64 offset = 0;
    if (pool == nullptr || !detail::FitsInPool(pool, size, alignment, &offset)) [[unlikely]] {
        return detail::AllocAlignSlow(arena, size, alignment);
    }
    return detail::TakeFromPool(pool, offset, size);
}

namespace detail {
// The alignment of typed arena allocations of T: DEFAULT_ALIGNMENT, or T's own if larger.
template <typename T>
inline constexpr u64 TYPED_ALIGNMENT = alignof(T) > DEFAULT_ALIGNMENT ? alignof(T) : DEFAULT_ALIGNMENT;
}  // namespace detail

// `count` zero-filled elements aligned to DEFAULT_ALIGNMENT, or T's own alignment if larger.
template <typename T>
inline std::span<T> Alloc(Arena* arena, u64 count) {
    const u64 size = detail::ByteSize(count, sizeof(T));
    u8* p = AllocAlign(arena, size, detail::TYPED_ALIGNMENT<T>);
    std::memset(p, 0, size);
    return {reinterpret_cast<T*>(p), count};
}

// One zero-filled record aligned to DEFAULT_ALIGNMENT, or T's own alignment if larger.
template <typename T>
inline T* Alloc(Arena* arena) {
    u8* p = AllocAlign(arena, sizeof(T), detail::TYPED_ALIGNMENT<T>);
    detail::arch::ClearRecord<sizeof(T)>(p);
    return reinterpret_cast<T*>(p);
}

// Rewinds every pool of `arena` to its start; the pools and their bytes stay.
QUOR_API void Reset(Arena* arena);

// Gives every pool of `arena` back to the heap and leaves it a zero `Arena{}`,
// usable again. Memory taken from it is gone.
QUOR_API void ReleaseArena(Arena* arena);

namespace detail {
// Where an arena's newest pool stood before an allocation, for GiveBack.
struct ArenaMark {
    ArenaPool* first;
    u64 pos;
};

// The current mark of `arena`.
inline ArenaMark MarkArena(const Arena& arena) {
    return {arena.first, arena.first != nullptr ? arena.first->pos : 0};
}

// Gives back the `size` bytes at `p`, taken after `before`, when they are still
// the latest allocation of the pool that holds them; otherwise does nothing.
QUOR_API void GiveBack(Arena* arena, const u8* p, u64 size, ArenaMark before);
}  // namespace detail

// ---------------------------------------------------------------------------
// Scratch memory

// A thread's scratch arena; `init` is true once `ResetScratch` has created it.
struct Scratch {
    Arena arena;
    bool init;
};

// This thread's scratch arena, all zero when the thread starts.
extern QUOR_API thread_local constinit Scratch g_scratch;

// Creates this thread's scratch arena with pools of `size` bytes on the first
// call, then rewinds it (`size` is ignored once the arena exists). Pools taken
// by ScratchAlloc before the first call are dropped then, not freed: they are
// kept until ReleaseScratch.
QUOR_API void ResetScratch(u64 size);

// Gives every scratch pool this thread took back to the heap, the dropped ones
// included, ending the life of everything taken from them; the next
// `ResetScratch` starts afresh. For a thread that hands no scratch memory on,
// before it ends.
QUOR_API void ReleaseScratch();

// `count` zero-filled elements from this thread's scratch arena.
template <typename T>
inline std::span<T> ScratchAlloc(u64 count) {
    return Alloc<T>(&g_scratch.arena, count);
}

}  // namespace quor
