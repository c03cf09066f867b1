#include "quor/alloc.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

#include "quor/lists.h"

#if QUOR_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace quor {

using namespace detail;

// ---------------------------------------------------------------------------
// Heap blocks

u8* detail::HeapAllocZeroed(u64 size) {
    // calloc gives the same zero bytes as malloc + memset, and fresh pages from
    // the kernel need no clearing, so a large pool costs nothing until touched.
    return static_cast<u8*>(std::calloc(1, size));
}

// ---------------------------------------------------------------------------
// Arenas

Arena CreateArena(u64 size) {
    Arena arena{nullptr, nullptr, size, 0, 0};
    AddArenaPool(&arena, size);
    return arena;
}

namespace detail {

// Free bytes of `pool` behind its position, and behind its position rounded up
// to DEFAULT_ALIGNMENT.
static u64 FreeBytes(const ArenaPool* pool) { return pool->length - Min(pool->pos, pool->length); }
static u64 FreeAlignedBytes(const ArenaPool* pool) {
    return pool->length - Min(AlignPow2(pool->pos, DEFAULT_ALIGNMENT), pool->length);
}

// Counts `pool`, now behind `first` or with more room than before, in the bounds.
static void CountOlderPool(Arena* arena, const ArenaPool* pool) {
    arena->older_free = Max(arena->older_free, FreeBytes(pool));
    arena->older_free_aligned = Max(arena->older_free_aligned, FreeAlignedBytes(pool));
}

// True when the bounds show that no pool behind `first` can hold the request.
static bool NoOlderPoolFits(const Arena* arena, u64 size, u64 alignment) {
    // Up to DEFAULT_ALIGNMENT the aligned offset is at most pos rounded up to
    // it; from there on it is at least that (pools start aligned to it).
    return alignment >= DEFAULT_ALIGNMENT ? size > arena->older_free_aligned : size > arena->older_free;
}

}  // namespace detail

// Pool blocks from this size on come straight from the kernel and go back to it
// when released: fresh pages are zero and cost nothing until touched, whatever
// the C heap's thresholds have become. (Once a large block has been freed, glibc
// raises its mmap threshold, serves later pools from the heap and clears each one
// whole in calloc.) Smaller blocks stay with the allocator, which reuses them.
static constexpr u64 POOL_MAP_MIN = MB(1);

// Bytes of the pool blocks mapped from the kernel and not yet given back: the
// heap's own counters (mallinfo2) do not see them.
static std::atomic<u64> g_mapped_pool_bytes = 0;

u64 detail::MappedPoolBytes() { return g_mapped_pool_bytes.load(std::memory_order_relaxed); }

// A zero-filled block of `size` bytes for a pool, or null when none can be had.
// LeakSanitizer scans no mapping of ours, so a mapped block is made a root
// region: the older pools it points to stay reachable.
static u8* TakePoolBlock(u64 size) {
    if (size < POOL_MAP_MIN) return HeapAllocZeroed(size);
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    g_mapped_pool_bytes.fetch_add(size, std::memory_order_relaxed);
#if QUOR_ASAN
    __lsan_register_root_region(block, size);
#endif
    return static_cast<u8*>(block);
}

// Gives back the block of `pool`, taken by TakePoolBlock for its size.
static void GiveBackPoolBlock(ArenaPool* pool) {
    const u64 size = pool->length + sizeof(ArenaPool);
    UnpoisonArenaBytes(pool->mem, pool->length);  // the heap may hand the bytes out again
    if (size < POOL_MAP_MIN) {
        std::free(pool);
        return;
    }
#if QUOR_ASAN
    __lsan_unregister_root_region(pool, size);
#endif
    munmap(pool, size);
    g_mapped_pool_bytes.fetch_sub(size, std::memory_order_relaxed);
}

// Gives back every pool of the chain that starts at `pool`.
static void GiveBackPools(ArenaPool* pool) {
    while (pool != nullptr) {
        ArenaPool* next = pool->next;
        GiveBackPoolBlock(pool);
        pool = next;
    }
}

static void NoteScratchPool();

void AddArenaPool(Arena* arena, u64 size) {
    u64 block_size = 0;
    Assert(!__builtin_add_overflow(size, sizeof(ArenaPool), &block_size), SIZE_OVERFLOW_MSG);
    u8* block = TakePoolBlock(block_size);
    Assert(block != nullptr, ARENA_OUT_OF_MEMORY_MSG);
    if (arena->first != nullptr) detail::CountOlderPool(arena, arena->first);
    auto* pool = reinterpret_cast<ArenaPool*>(block);
    pool->mem = block + sizeof(ArenaPool);
    pool->pos = 0;
    pool->length = size;
    PoisonArenaBytes(pool->mem, size);
    SLLPushFront(arena, pool, static_cast<ArenaPool*>(nullptr));
    if (arena == &g_scratch.arena) NoteScratchPool();
}

// Length of the pool added for a request that fits no pool: the default length,
// or default + size for a larger request. An alignment stronger than the heap's
// may need up to `alignment` - HEAP_ALIGNMENT bytes of padding before the
// request, so the pool is made at least that much longer than the request.
static u64 NewPoolLength(const Arena* arena, u64 size, u64 alignment) {
    u64 length = size;
    if (size > arena->def_size) {
        Assert(!__builtin_add_overflow(arena->def_size, size, &length), SIZE_OVERFLOW_MSG);
    }
    length = Max(length, arena->def_size);
    if (alignment > HEAP_ALIGNMENT) {
        u64 padded = 0;
        Assert(!__builtin_add_overflow(size, alignment - HEAP_ALIGNMENT, &padded), SIZE_OVERFLOW_MSG);
        length = Max(length, padded);
    }
    return length;
}

u8* detail::AllocAlignSlow(Arena* arena, u64 size, u64 alignment) {
    // First fit, newest to oldest, continued behind the newest pool, which
    // AllocAlign found too full: a pool skipped by an earlier request may still
    // hold a smaller one. The older pools are searched only when their bounds
    // allow a fit; a search that finds none leaves the bounds exact.
    u64 offset = 0;
    ArenaPool* first = arena->first;
    if (first != nullptr && !detail::NoOlderPoolFits(arena, size, alignment)) {
        u64 most_free = 0;
        u64 most_free_aligned = 0;
        for (ArenaPool* pool = first->next; pool != nullptr; pool = pool->next) {
            if (FitsInPool(pool, size, alignment, &offset)) return TakeFromPool(pool, offset, size);
            most_free = Max(most_free, detail::FreeBytes(pool));
            most_free_aligned = Max(most_free_aligned, detail::FreeAlignedBytes(pool));
        }
        arena->older_free = most_free;
        arena->older_free_aligned = most_free_aligned;
    }
    AddArenaPool(arena, NewPoolLength(arena, size, alignment));
    const bool fits = FitsInPool(arena->first, size, alignment, &offset);
    Assert(fits);  // the new pool was sized for the aligned request
    return TakeFromPool(arena->first, offset, size);
}

void Reset(Arena* arena) {
    arena->older_free = 0;
    arena->older_free_aligned = 0;
    for (ArenaPool* pool = arena->first; pool != nullptr; pool = pool->next) {
        pool->pos = 0;
        PoisonArenaBytes(pool->mem, pool->length);
        if (pool != arena->first) detail::CountOlderPool(arena, pool);
    }
}

void ReleaseArena(Arena* arena) {
    GiveBackPools(arena->first);
    *arena = {};
}

void detail::GiveBack(Arena* arena, const u8* p, u64 size, ArenaMark before) {
    for (ArenaPool* pool = arena->first; pool != nullptr; pool = pool->next) {
        if (p < pool->mem || p > pool->mem + pool->length) continue;
        if (p + size != pool->mem + pool->pos) return;  // something was taken after it
        pool->pos = pool == before.first ? before.pos : static_cast<u64>(p - pool->mem);
        PoisonArenaBytes(pool->mem + pool->pos, pool->length - pool->pos);
        if (pool != arena->first) CountOlderPool(arena, pool);
        return;
    }
}

// ---------------------------------------------------------------------------
// Scratch memory
//
// Nothing a thread's scratch arena handed out is freed behind its readers, so
// its pools outlive both the first ResetScratch, which drops the pools taken
// before it, and the thread. They stay reachable all the same, for
// ReleaseScratch to give back and for leak checkers: dropped pools on the
// thread's own chain, and a thread's pools, when it ends, on one process-wide
// chain. ScratchAlloc touches none of it: only adding a pool, ResetScratch,
// ReleaseScratch and the thread's end do.

thread_local constinit Scratch g_scratch = {};

namespace {

// The pools this thread's first ResetScratch dropped (those taken before it),
// chained through `next`, newest first.
thread_local constinit ArenaPool* g_dropped_scratch = nullptr;

// An ended thread's scratch pools.
struct EndedScratch {
    ArenaPool* pools;    // its scratch arena's, newest first
    ArenaPool* dropped;  // those its first ResetScratch dropped
    EndedScratch* next;
};

// The scratch pools of every thread that ended holding any: kept for the text
// they hold until the process ends. Threads only push to it, as they end.
constinit std::atomic<EndedScratch*> g_ended_scratch = nullptr;

// Hands this thread's scratch pools to g_ended_scratch as the thread ends: its
// destructor runs among the thread's thread_local destructors, registered the
// first time the thread takes a scratch pool.
struct ScratchHandOver {
    bool armed;
    ~ScratchHandOver();
};

thread_local ScratchHandOver g_scratch_hand_over = {};

ScratchHandOver::~ScratchHandOver() {
    if (g_scratch.arena.first == nullptr && g_dropped_scratch == nullptr) return;
    // Without the record the pools stay where they are, unreachable but intact.
    auto* ended = static_cast<EndedScratch*>(std::malloc(sizeof(EndedScratch)));
    if (ended == nullptr) return;
    *ended = {g_scratch.arena.first, g_dropped_scratch, g_ended_scratch.load(std::memory_order_relaxed)};
    while (!g_ended_scratch.compare_exchange_weak(ended->next, ended, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
}

// Drops the pools of this thread's scratch arena onto g_dropped_scratch.
void DropScratchPools() {
    if (g_scratch.arena.first == nullptr) return;
    g_scratch.arena.last->next = g_dropped_scratch;
    g_dropped_scratch = g_scratch.arena.first;
}

}  // namespace

// From the first pool this thread's scratch arena gets (in AddArenaPool, or
// as ResetScratch creates it), the thread hands its pools over when it ends.
static void NoteScratchPool() { g_scratch_hand_over.armed = true; }

void ResetScratch(u64 size) {
    if (!g_scratch.init) {
        // Pools taken before this first call are dropped, not freed: what they
        // handed out stays readable, as nothing says when its user is done.
        DropScratchPools();
        g_scratch.arena = CreateArena(size);
        g_scratch.init = true;
        NoteScratchPool();
    }
    Reset(&g_scratch.arena);
}

void ReleaseScratch() {
    ReleaseArena(&g_scratch.arena);
    GiveBackPools(g_dropped_scratch);
    g_dropped_scratch = nullptr;
    g_scratch.init = false;
}

}  // namespace quor

// ---------------------------------------------------------------------------
// Self-check suite

#ifdef QUOR_SELF_CHECK
#include "selfcheck/suites.h"

namespace quor {

// Writes i × `factor` into element i of `arr`.
template <typename T>
static void WriteToArray(std::span<T> arr, T factor) {
    for (u64 i = 0; i < arr.size(); ++i) arr[i] = static_cast<T>(i) * factor;
}

// Checks that element i of `arr` holds i × `factor`.
template <typename T>
static void AssertArrayValues(std::span<T> arr, T factor) {
    for (u64 i = 0; i < arr.size(); ++i) Assert(arr[i] == static_cast<T>(i) * factor);
}

// Checks that `a` and `b` have the same length and the same elements.
static void AssertSameArray(std::span<const u64> a, std::span<const u64> b) {
    Assert(a.size() == b.size());
    for (u64 i = 0; i < a.size(); ++i) Assert(a[i] == b[i]);
}

void QuorTestAlloc() {
    {
        u64 arr0[5] = {1, 2, 3, 4, 5};
        std::span<u64> copy = Alloc<u64>(arr0);
        AssertSameArray(arr0, copy);
        std::span<u64> arr1 = Alloc<u64>(64);
        Assert(arr1.size() == 64);  // a refused block must fail here, not pass the checks below
        WriteToArray<u64>(arr1, 5);
        AssertSameArray(arr0, copy);
        AssertArrayValues<u64>(arr1, 5);
    }
    {
        Arena a = CreateArena(64);
        std::span<u64> arr0 = Alloc<u64>(&a, 128);
        std::span<u64> arr1 = Alloc<u64>(&a, 256);
        WriteToArray<u64>(arr0, 2);
        WriteToArray<u64>(arr1, 3);
        WriteToArray<u64>(arr0, 2);
        AssertArrayValues<u64>(arr0, 2);
        AssertArrayValues<u64>(arr1, 3);

        Reset(&a);
        arr0 = Alloc<u64>(&a, 256);
        arr1 = Alloc<u64>(&a, 128);
        WriteToArray<u64>(arr0, 4);
        WriteToArray<u64>(arr1, 5);
        WriteToArray<u64>(arr0, 4);
        AssertArrayValues<u64>(arr0, 4);
        AssertArrayValues<u64>(arr1, 5);
    }
}

}  // namespace quor
#endif
