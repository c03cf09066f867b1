#include "quor/alloc.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "emulation.h"
#include "move_only.h"
#include "child.h"
#include "quor/util.h"
#include "selfcheck/suites.h"
#include "starve.h"

#if QUOR_ASAN
// The bytes AddressSanitizer's allocator has handed out (its runtime exports it;
// GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();

// The heap-refusal tests ask for blocks no heap can supply; AddressSanitizer's
// allocator reports those as errors unless told to return null like glibc does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using quor::Alloc;
using quor::AllocAlign;
using quor::Arena;
using quor::ArenaPool;
using quor::AssertError;
using quor::u64;
using quor::u8;

constexpr u64 U64_MAX = std::numeric_limits<u64>::max();
// Larger than the x86-64 address space: no heap can supply it.
constexpr u64 IMPOSSIBLE_BYTES = u64{1} << 62;

// The pool lengths of `arena`, newest first.
std::vector<u64> PoolLengths(const Arena& arena) {
    std::vector<u64> lengths;
    for (const ArenaPool* pool = arena.first; pool != nullptr; pool = pool->next) {
        lengths.push_back(pool->length);
    }
    return lengths;
}

// True when the `size` bytes at `p` lie inside `pool`'s usable bytes.
bool InPool(const ArenaPool* pool, const void* p, u64 size) {
    const auto* b = static_cast<const u8*>(p);
    return b >= pool->mem && b + size <= pool->mem + pool->length;
}

u64 Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Runs `f` and returns the AssertError it raises; fails the test if it raises none.
AssertError CatchAssert(const std::function<void()>& f) {
    try {
        f();
    } catch (const AssertError& e) {
        return e;
    }
    ADD_FAILURE() << "no AssertError raised";
    return {};
}

void RunOnNewThread(const std::function<void()>& f) { std::thread(f).join(); }

// ---------------------------------------------------------------------------
// Size helpers

TEST(SizeHelpers, KiBAndMiB) {
    EXPECT_EQ(quor::KB(1), 1024u);
    EXPECT_EQ(quor::MB(4), 4194304u);
    EXPECT_EQ(quor::KB(u64{1} << 54), 0u);  // wraps modulo 2^64
    EXPECT_EQ(quor::MB(u64{1} << 44), 0u);
}

// ---------------------------------------------------------------------------
// Heap blocks

TEST(HeapAlloc, CountedBlocksAreZeroFilled) {
    const std::span<u8> bytes = Alloc<u8>(1000);
    const std::span<u64> words = Alloc<u64>(333);
    ASSERT_EQ(bytes.size(), 1000u);
    ASSERT_EQ(words.size(), 333u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](u64 w) { return w == 0; }));
}

TEST(HeapAlloc, CopyHoldsTheSameValuesInANewBlock) {
    const std::array<u64, 5> source = {1, 2, 3, 4, 5};
    const std::span<u64> copy = Alloc<u64>(source);
    ASSERT_EQ(copy.size(), 5u);
    EXPECT_NE(copy.data(), source.data());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), source.begin()));
    EXPECT_TRUE(Alloc<u64>(std::span<const u64>()).empty());
}

TEST(HeapAlloc, RefusedBlockGivesAnEmptySlice) {
    EXPECT_TRUE(Alloc<u8>(IMPOSSIBLE_BYTES).empty());
    EXPECT_TRUE(Alloc<u64>(IMPOSSIBLE_BYTES / 8).empty());
}

TEST(HeapAlloc, ByteSizeOverflowIsAnAssertion) {
    const AssertError e = CatchAssert([] { Alloc<u64>(u64{1} << 61); });
    EXPECT_STREQ(e.type, "quor::AssertError");
    EXPECT_EQ(e.msg, "Allocation size overflows");
}

// ---------------------------------------------------------------------------
// Arenas

TEST(Arena, CreateArenaHoldsOnePoolJustPastItsRecord) {
    const Arena a = quor::CreateArena(64);
    ASSERT_NE(a.first, nullptr);
    EXPECT_EQ(a.first, a.last);
    EXPECT_EQ(a.def_size, 64u);
    EXPECT_EQ(a.first->next, nullptr);
    EXPECT_EQ(a.first->pos, 0u);
    EXPECT_EQ(a.first->length, 64u);
    EXPECT_EQ(a.first->mem, reinterpret_cast<u8*>(a.first) + sizeof(ArenaPool));
    EXPECT_EQ(Address(a.first->mem) % quor::DEFAULT_ALIGNMENT, 0u);
}

TEST(Arena, GrowsNewestFirstAndReusesPoolsAfterReset) {
    Arena a = quor::CreateArena(64);
    ArenaPool* const oldest = a.first;
    const std::span<u64> arr0 = Alloc<u64>(&a, 128);
    ArenaPool* const middle = a.first;
    const std::span<u64> arr1 = Alloc<u64>(&a, 256);
    ArenaPool* const newest = a.first;
    EXPECT_EQ(PoolLengths(a), (std::vector<u64>{2112, 1088, 64}));
    EXPECT_EQ(a.last, oldest);
    EXPECT_EQ(arr0.data(), reinterpret_cast<u64*>(middle->mem));
    EXPECT_EQ(arr1.data(), reinterpret_cast<u64*>(newest->mem));

    quor::Reset(&a);
    for (const ArenaPool* pool : {oldest, middle, newest}) EXPECT_EQ(pool->pos, 0u);
    const std::span<u64> big = Alloc<u64>(&a, 256);
    const std::span<u64> small = Alloc<u64>(&a, 128);
    EXPECT_EQ(big.data(), arr1.data());
    EXPECT_EQ(small.data(), arr0.data());
    EXPECT_EQ(PoolLengths(a), (std::vector<u64>{2112, 1088, 64}));
    EXPECT_EQ(a.first, newest);
}

TEST(Arena, ExactFitUsesTheFirstPoolFromItsStart) {
    Arena a = quor::CreateArena(64);
    EXPECT_EQ(AllocAlign(&a, 64, quor::DEFAULT_ALIGNMENT), a.first->mem);
    EXPECT_EQ(a.first->pos, 64u);
    EXPECT_EQ(PoolLengths(a), std::vector<u64>{64});
}

TEST(Arena, RequestThatFitsNoPoolAddsADefaultSizedPool) {
    Arena a = quor::CreateArena(64);
    AllocAlign(&a, 40, 16);
    u8* p = AllocAlign(&a, 60, 16);
    EXPECT_EQ(PoolLengths(a), (std::vector<u64>{64, 64}));
    EXPECT_EQ(p, a.first->mem);
    // A skipped pool is tried again by later requests.
    EXPECT_EQ(AllocAlign(&a, 24, 1), a.last->mem + 40);
}

TEST(Arena, TypedOneByteAllocationsStartSixteenBytesApart) {
    Arena a = quor::CreateArena(64);
    u8* first = Alloc<u8>(&a);
    u8* second = Alloc<u8>(&a);
    EXPECT_EQ(second, first + 16);
    EXPECT_EQ(a.first->pos, 17u);
}

TEST(Arena, TypedAllocationsReadAsZeroAfterReset) {
    Arena a = quor::CreateArena(256);
    std::span<u64> before = Alloc<u64>(&a, 32);
    std::fill(before.begin(), before.end(), ~u64{0});
    quor::Reset(&a);
    const std::span<u64> after = Alloc<u64>(&a, 32);
    EXPECT_EQ(after.data(), before.data());
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](u64 w) { return w == 0; }));
}

TEST(Arena, TypedFormsClearExactlyTheRequestedBytes) {
    Arena a = quor::CreateArena(64);
    std::fill_n(AllocAlign(&a, 64, 1), 64, u8{0xAB});
    quor::Reset(&a);
    const std::span<u8> five = Alloc<u8>(&a, 5);
    EXPECT_TRUE(std::all_of(five.begin(), five.end(), [](u8 b) { return b == 0; }));
    // AllocAlign does not clear: the rest of the pool still holds the old bytes.
    const u8* rest = AllocAlign(&a, 59, 1);
    EXPECT_EQ(rest, five.data() + 5);
    EXPECT_TRUE(std::all_of(rest, rest + 59, [](u8 b) { return b == 0xAB; }));
}

template <u64 SIZE>
struct Bytes {
    u8 b[SIZE];
};

// Fills a pool with 0xAB, rewinds it and takes one record of SIZE bytes, after
// `lead` bytes (so that it starts at either 16-byte place of a 32-byte line
// half): the record reads as zero and the bytes around it still hold 0xAB.
template <u64 SIZE>
void ExpectRecordClearedExactly() {
    constexpr u64 POOL = SIZE + 64 > 1024 ? SIZE + 64 : 1024;
    for (u64 lead : {u64{0}, u64{16}}) {
        Arena a = quor::CreateArena(POOL + lead);
        std::fill_n(AllocAlign(&a, POOL + lead, 1), POOL + lead, u8{0xAB});
        quor::Reset(&a);
        const u8* before = lead ? AllocAlign(&a, lead, 16) : nullptr;
        const Bytes<SIZE>* record = Alloc<Bytes<SIZE>>(&a);
        EXPECT_TRUE(std::all_of(record->b, record->b + SIZE, [](u8 b) { return b == 0; })) << SIZE;
        EXPECT_TRUE(std::all_of(before, before + lead, [](u8 b) { return b == 0xAB; })) << SIZE;
        const u8* next = AllocAlign(&a, 1, 1);  // the byte just past the record, unpoisoned
        ASSERT_EQ(next, reinterpret_cast<const u8*>(record) + SIZE);
        EXPECT_EQ(*next, 0xAB) << SIZE;
        quor::ReleaseArena(&a);
    }
}

// Records up to RECORD_STORES_LIMIT bytes are cleared by 16-byte stores plus a
// tail, larger ones by a loop of 64-byte rows (from RECORD_WIDE_STORES_MIN on,
// the processor's widest stores) and then such a row of stores for the rest;
// the sizes straddle all three and every kind of rest.
TEST(Arena, TypedRecordsOfEverySizeClassAreClearedExactly) {
#if QUOR_ARCH_SSE2
    static_assert(quor::detail::sse2::RECORD_STORES_LIMIT == 256);
    static_assert(quor::detail::sse2::RECORD_WIDE_STORES_MIN == 1024);
#endif
    ExpectRecordClearedExactly<1>();
    ExpectRecordClearedExactly<15>();
    ExpectRecordClearedExactly<16>();
    ExpectRecordClearedExactly<17>();
    ExpectRecordClearedExactly<63>();
    ExpectRecordClearedExactly<96>();
    ExpectRecordClearedExactly<255>();
    ExpectRecordClearedExactly<256>();
    ExpectRecordClearedExactly<257>();
    ExpectRecordClearedExactly<320>();
    ExpectRecordClearedExactly<512>();
    ExpectRecordClearedExactly<600>();
    ExpectRecordClearedExactly<1023>();
    ExpectRecordClearedExactly<1024>();
    ExpectRecordClearedExactly<1039>();
    ExpectRecordClearedExactly<2112>();
    ExpectRecordClearedExactly<4096>();
    ExpectRecordClearedExactly<4111>();
}

TEST(Arena, ZeroSizeRequests) {
    Arena a = quor::CreateArena(20);
    AllocAlign(&a, 5, 1);
    EXPECT_EQ(AllocAlign(&a, 0, 16), a.first->mem + 16);
    EXPECT_EQ(a.first->pos, 16u);
    EXPECT_EQ(Alloc<u64>(&a, 0).size(), 0u);
    // Past `length` the aligned position does not count as inside the pool.
    AllocAlign(&a, 1, 1);
    const u8* p = AllocAlign(&a, 0, 16);
    EXPECT_EQ(p, a.first->mem);
    EXPECT_EQ(PoolLengths(a), (std::vector<u64>{20, 20}));
}

TEST(Arena, ZeroFilledRecordAddsPoolsOfEachRequestsSize) {
    Arena a = {};
    const std::span<u8> first = Alloc<u8>(&a, 100);
    EXPECT_EQ(PoolLengths(a), std::vector<u64>{100});
    EXPECT_EQ(a.first, a.last);
    EXPECT_EQ(first.data(), a.first->mem);
    Alloc<u8>(&a, 50);
    EXPECT_EQ(PoolLengths(a), (std::vector<u64>{50, 100}));
    AllocAlign(&a, 0, 16);
    EXPECT_EQ(PoolLengths(a), (std::vector<u64>{0, 50, 100}));
}

TEST(Arena, AlignmentAppliesToTheAbsoluteAddress) {
    Arena a = quor::CreateArena(quor::KB(64));
    for (u64 alignment = 1; alignment <= 4096; alignment *= 2) {
        AllocAlign(&a, 3, 1);
        const u8* p = AllocAlign(&a, 24, alignment);
        EXPECT_EQ(Address(p) % alignment, 0u) << alignment;
        EXPECT_TRUE(InPool(a.first, p, 24)) << alignment;
    }
}

TEST(Arena, AlignmentAboveTheHeapsGetsRoomInANewPool) {
    struct Case {
        u64 def_size, size, alignment;
    };
    const Case cases[] = {{64, 64, 4096}, {64, 0, 1 << 20}, {0, 1, 256}, {8192, 100, 4096}};
    for (const Case& c : cases) {
        Arena a = quor::CreateArena(c.def_size);
        AllocAlign(&a, c.def_size, 1);  // fill the first pool
        const u8* p = AllocAlign(&a, c.size, c.alignment);
        EXPECT_EQ(Address(p) % c.alignment, 0u) << c.alignment;
        EXPECT_TRUE(InPool(a.first, p, c.size)) << c.alignment;
        EXPECT_EQ(PoolLengths(a).size(), 2u) << c.alignment;
    }
}

TEST(Arena, OverAlignedTypesGetTheirOwnAlignment) {
    struct alignas(64) Line {
        u8 bytes[64];
    };
    Arena a = quor::CreateArena(1024);
    Alloc<u8>(&a);
    const Line* line = Alloc<Line>(&a);
    EXPECT_EQ(Address(line) % 64, 0u);
}

TEST(Arena, AlignmentMustBeAPowerOfTwo) {
    Arena a = quor::CreateArena(64);
    for (u64 alignment : {u64{0}, u64{3}, u64{24}}) {
        const AssertError e = CatchAssert([&] { AllocAlign(&a, 8, alignment); });
        EXPECT_EQ(e.msg, "AllocAlign: alignment must be a power of two") << alignment;
    }
}

TEST(Arena, RefusedPoolStopsWithAnAssertionAndLeavesTheArena) {
    struct Case {
        const char* what;
        std::function<void(Arena*)> request;
    };
    const Case cases[] = {
        {"AddArenaPool", [](Arena* a) { quor::AddArenaPool(a, IMPOSSIBLE_BYTES); }},
        {"AllocAlign", [](Arena* a) { AllocAlign(a, IMPOSSIBLE_BYTES, 16); }},
        {"typed Alloc", [](Arena* a) { Alloc<u64>(a, IMPOSSIBLE_BYTES / 8); }},
    };
    for (const Case& c : cases) {
        for (bool created : {true, false}) {
            Arena a = created ? quor::CreateArena(64) : Arena{};
            const ArenaPool* const first = a.first;
            const ArenaPool* const last = a.last;
            const u64 def_size = a.def_size;
            const AssertError e = CatchAssert([&] { c.request(&a); });
            EXPECT_EQ(e.msg, "Unable to allocate memory for arena") << c.what;
            EXPECT_EQ(a.first, first) << c.what;
            EXPECT_EQ(a.last, last) << c.what;
            EXPECT_EQ(a.def_size, def_size) << c.what;
        }
    }
}

TEST(Arena, PoolSizesThatWrapAreAssertions) {
    struct Case {
        const char* what;
        std::function<void(Arena*)> request;
    };
    const Case cases[] = {
        {"pool record", [](Arena* a) { quor::AddArenaPool(a, U64_MAX - 8); }},
        {"def_size + size", [](Arena* a) { AllocAlign(a, U64_MAX - 32, 16); }},
        {"size + alignment padding", [](Arena* a) { AllocAlign(a, U64_MAX - 1000, 4096); }},
        {"count x size", [](Arena* a) { Alloc<u64>(a, U64_MAX / 4); }},
    };
    for (const Case& c : cases) {
        Arena a = quor::CreateArena(64);
        ArenaPool* const only = a.first;
        const AssertError e = CatchAssert([&] { c.request(&a); });
        EXPECT_EQ(e.msg, "Allocation size overflows") << c.what;
        EXPECT_EQ(a.first, only) << c.what;
        EXPECT_EQ(only->pos, 0u) << c.what;
    }
}

TEST(Arena, SelfCheckSuiteReturnsNormally) { EXPECT_NO_THROW(quor::QuorTestAlloc()); }

// The first-fit search step by step, as written: every pool newest to oldest,
// each tried with the alignment applied to the absolute address; when none has
// room, a pool of the default length (default + size for a larger request, and
// room for the padding of an alignment above the heap's) in front.
struct ModelPool {
    const u8* mem;
    u64 pos;
    u64 length;
};

struct ModelArena {
    std::vector<ModelPool> pools;  // newest first
    u64 def_size;

    // The index of the pool a request goes to and its offset there, or
    // (pools.size(), 0) when a pool must be added.
    std::pair<u64, u64> Search(u64 size, u64 alignment) const {
        for (u64 i = 0; i < pools.size(); ++i) {
            const auto base = Address(pools[i].mem);
            const u64 offset = ((base + pools[i].pos + alignment - 1) & ~(alignment - 1)) - base;
            if (offset <= pools[i].length && size <= pools[i].length - offset) return {i, offset};
        }
        return {pools.size(), 0};
    }

    u64 NewPoolLength(u64 size, u64 alignment) const {
        u64 length = size > def_size ? def_size + size : size;
        length = std::max(length, def_size);
        if (alignment > quor::detail::HEAP_ALIGNMENT) length = std::max(length, size + alignment - quor::detail::HEAP_ALIGNMENT);
        return length;
    }
};

// Random requests, resets and arenas: the library must pick exactly the pool
// and the offset that the step-by-step search picks, every time.
TEST(Arena, PoolChosenForEveryRequestIsTheFirstFitOfTheModel) {
    std::mt19937_64 rng(20261222);
    const u64 alignments[] = {1, 2, 4, 8, 16, 16, 16, 32, 64, 256};
    int walked_older = 0;
    for (int round = 0; round < 60; ++round) {
        const u64 def_size = round % 3 == 0 ? 0 : std::uniform_int_distribution<u64>(1, 4096)(rng);
        Arena arena = round % 3 == 0 ? Arena{} : quor::CreateArena(def_size);
        ModelArena model = {{}, def_size};
        if (arena.first != nullptr) model.pools.push_back({arena.first->mem, 0, arena.first->length});
        for (int step = 0; step < 2000; ++step) {
            if (std::uniform_int_distribution<int>(0, 199)(rng) == 0) {
                quor::Reset(&arena);
                for (ModelPool& pool : model.pools) pool.pos = 0;
                continue;
            }
            // Mostly small requests, some near a pool's size, a few large ones.
            const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            const u64 size = kind < 6   ? std::uniform_int_distribution<u64>(0, 64)(rng)
                             : kind < 9 ? std::uniform_int_distribution<u64>(0, def_size + 64)(rng)
                                        : std::uniform_int_distribution<u64>(0, 3 * def_size + 5000)(rng);
            const u64 alignment = alignments[std::uniform_int_distribution<u64>(0, 9)(rng)];
            const auto [index, offset] = model.Search(size, alignment);
            const u8* p = AllocAlign(&arena, size, alignment);
            if (index == model.pools.size()) {
                model.pools.insert(model.pools.begin(), {arena.first->mem, 0, model.NewPoolLength(size, alignment)});
                const auto [new_index, new_offset] = model.Search(size, alignment);
                ASSERT_EQ(new_index, 0u);
                ASSERT_EQ(p, model.pools[0].mem + new_offset) << "round " << round << " step " << step;
                model.pools[0].pos = new_offset + size;
            } else {
                walked_older += index > 0;
                ASSERT_EQ(p, model.pools[index].mem + offset) << "round " << round << " step " << step;
                model.pools[index].pos = offset + size;
            }
            ASSERT_EQ(PoolLengths(arena).size(), model.pools.size());
        }
        std::vector<u64> model_lengths;
        for (const ModelPool& pool : model.pools) model_lengths.push_back(pool.length);
        EXPECT_EQ(PoolLengths(arena), model_lengths);
        quor::ReleaseArena(&arena);
    }
    EXPECT_GT(walked_older, 1000);  // the older pools were really searched and used
}

// The bytes the heap has handed out and not taken back, from its own counters
// (glibc's, or AddressSanitizer's, which replaces it), and the pool blocks the
// arenas mapped from the kernel themselves.
u64 HeapBytesInUse() {
#if QUOR_ASAN
    const u64 heap = __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    const u64 heap = info.uordblks + info.hblkhd;
#endif
    return heap + quor::detail::MappedPoolBytes();
}

// Text a thread formats stays valid after the thread ends: the scratch arena is
// never freed behind the text's readers (AddressSanitizer reports a read of freed
// memory).
TEST(Scratch, TextOutlivesTheThreadThatMadeIt) {
    std::vector<std::string_view> texts(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&texts, i] {
            quor::ResetScratch(quor::KB(64));
            texts[static_cast<u64>(i)] = quor::Scratchf("from thread %s", i);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(texts[static_cast<u64>(i)], "from thread " + std::to_string(i));
}

TEST(Scratch, MemoryTakenBeforeTheFirstResetStaysReadable) {
    RunOnNewThread([] {
        const std::span<char> early = quor::ScratchAlloc<char>(40);
        std::fill(early.begin(), early.end(), 'e');
        quor::ResetScratch(256);
        std::fill_n(quor::ScratchAlloc<char>(256).data(), 256, 'n');
        EXPECT_TRUE(std::all_of(early.begin(), early.end(), [](char c) { return c == 'e'; }));
    });
}

// ReleaseScratch gives the pools back: many short-lived threads with 4 MiB of
// scratch each leave the heap as it was, and scratch works again after it.
TEST(Scratch, ReleaseScratchGivesThePoolsBackAndStartsAfresh) {
    struct Case {
        const char* what;
        std::function<void()> use;
    };
    const Case cases[] = {
        {"ResetScratch and Scratchf",
         [] {
             quor::ResetScratch(quor::MB(4));
             EXPECT_EQ(quor::Scratchf("thread %s", 1), "thread 1");
         }},
        {"ScratchAlloc only, without ResetScratch", [] { quor::ScratchAlloc<char>(quor::MB(4)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u64 before = HeapBytesInUse();
        for (int i = 0; i < 100; ++i) {
            std::thread([&c] {
                c.use();
                quor::ReleaseScratch();
                EXPECT_FALSE(quor::g_scratch.init);
                EXPECT_EQ(quor::g_scratch.arena.first, nullptr);
            }).join();
        }
        // 100 threads would hold 400 MiB without it.
        EXPECT_LT(HeapBytesInUse(), before + quor::MB(16));
    }
    RunOnNewThread([] {
        quor::ResetScratch(quor::KB(64));
        quor::ReleaseScratch();
        quor::ResetScratch(quor::KB(16));
        EXPECT_EQ(PoolLengths(quor::g_scratch.arena), std::vector<u64>{quor::KB(16)});
        EXPECT_EQ(quor::Scratchf("again %s", 2), "again 2");
        quor::ReleaseScratch();
    });
}

// The pools ScratchAlloc took before the first ResetScratch are dropped then,
// not freed, and ReleaseScratch gives them back with the rest: 200 threads
// with 1 MiB of such scratch each would otherwise leave 200 MiB behind.
TEST(Scratch, ReleaseScratchGivesBackThePoolsTheFirstResetDropped) {
    const u64 before = HeapBytesInUse();
    for (int i = 0; i < 200; ++i) {
        std::thread([] {
            const std::span<char> early = quor::ScratchAlloc<char>(quor::MB(1));
            early[0] = 'e';
            quor::ResetScratch(quor::KB(64));
            EXPECT_EQ(early[0], 'e');  // dropped, still readable until ReleaseScratch
            quor::ReleaseScratch();
        }).join();
    }
    EXPECT_LT(HeapBytesInUse(), before + quor::MB(16));
}

// Each ReleaseScratch also gives back the pool the previous cycle's ResetScratch
// dropped, so cycles of release, allocation before the reset and reset keep the
// heap flat, where each would keep its 8 KiB pool.
TEST(Scratch, CyclesOfReleaseEarlyAllocationAndResetKeepTheHeapFlat) {
    RunOnNewThread([] {
        quor::ResetScratch(quor::KB(16));
        const u64 before = HeapBytesInUse();
        for (int cycle = 0; cycle < 5000; ++cycle) {
            quor::ReleaseScratch();
            quor::ScratchAlloc<char>(quor::KB(8));
            quor::ResetScratch(quor::KB(16));
        }
        EXPECT_LT(HeapBytesInUse(), before + quor::MB(1));  // 40 MiB if every dropped pool stayed
        quor::ReleaseScratch();
    });
}

// Threads that end holding scratch pools, of every kind, leave no leak for
// LeakSanitizer (which this test turns on for the program it runs, under
// AddressSanitizer): the pools stay reachable from the process-wide record.
// Without AddressSanitizer the program still checks that the text of ended
// threads reads back (and, under ThreadSanitizer, that ending threads hand
// their pools over without a race).
TEST(Scratch, ThreadsEndingWithScratchPoolsLeaveNoLeak) {
    SKIP_UNDER_EMULATION();
    const ChildResult r = RunInChild([] {
        setenv("ASAN_OPTIONS", "detect_leaks=1:halt_on_error=1", 1);
        execl(QUOR_SCRATCH_THREADS_PATH, QUOR_SCRATCH_THREADS_PATH, static_cast<char*>(nullptr));
        return 127;
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
}

// With the heap able to give the five-value copy but not the 512-byte block,
// the suite fails at its own check instead of passing steps it never checked.
TEST(Arena, SelfCheckSuiteFailsWhenTheHeapRefusesItsBlock) {
    SKIP_UNDER_EMULATION();
#if QUOR_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator does not run out under a small address-space cap";
#endif
    const ChildResult r = RunInChild([] {
        StarveHeap(512);
        try {
            quor::QuorTestAlloc();
            return 0;
        } catch (const AssertError& e) {
            if (write(2, e.file.data(), e.file.size()) < 0) return 2;
            return 1;
        }
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quor/alloc.cpp");
}

// ---------------------------------------------------------------------------
// Scratch memory

TEST(Scratch, FirstResetCreatesThePoolLaterResetsOnlyRewind) {
    RunOnNewThread([] {
        EXPECT_FALSE(quor::g_scratch.init);
        EXPECT_EQ(quor::g_scratch.arena.first, nullptr);
        quor::ResetScratch(quor::MB(4));
        EXPECT_TRUE(quor::g_scratch.init);
        ArenaPool* const pool = quor::g_scratch.arena.first;
        EXPECT_EQ(PoolLengths(quor::g_scratch.arena), std::vector<u64>{quor::MB(4)});
        quor::ScratchAlloc<char>(100);
        quor::ResetScratch(64);
        EXPECT_EQ(quor::g_scratch.arena.first, pool);
        EXPECT_EQ(pool->pos, 0u);
        EXPECT_EQ(quor::g_scratch.arena.def_size, quor::MB(4));
    });
}

TEST(Scratch, AllocBeforeFirstResetUsesPoolsOfItsOwnSize) {
    RunOnNewThread([] {
        quor::ScratchAlloc<char>(40);
        quor::ScratchAlloc<char>(30);
        EXPECT_EQ(PoolLengths(quor::g_scratch.arena), (std::vector<u64>{30, 40}));
        EXPECT_FALSE(quor::g_scratch.init);
        quor::ResetScratch(256);
        // The early pools are dropped: the arena starts over with one pool.
        EXPECT_EQ(PoolLengths(quor::g_scratch.arena), std::vector<u64>{256});
    });
}

TEST(Scratch, AllocIsZeroFilledAndFromThisThreadsArena) {
    quor::ResetScratch(quor::KB(64));
    std::span<char> first = quor::ScratchAlloc<char>(64);
    std::fill(first.begin(), first.end(), 'x');
    quor::ResetScratch(quor::KB(64));
    const std::span<char> again = quor::ScratchAlloc<char>(64);
    EXPECT_EQ(again.data(), first.data());
    EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](char c) { return c == 0; }));
    const ArenaPool* const main_pool = quor::g_scratch.arena.first;
    RunOnNewThread([main_pool] {
        EXPECT_NE(quor::g_scratch.arena.first, main_pool);
        EXPECT_FALSE(quor::g_scratch.init);
    });
}

// ---------------------------------------------------------------------------
// Copies

// A copy of an arena would share its pools: a Reset of one would rewind memory
// the other still hands out. Arenas and the records holding one move instead.
struct ArenaFields {
    ArenaPool* first;
    ArenaPool* last;
    u64 def_size;
    u64 older_free;
    u64 older_free_aligned;
};
static_assert(IS_MOVE_ONLY_AGGREGATE<Arena> && IS_MOVE_ONLY_AGGREGATE<quor::Scratch>);
static_assert(sizeof(Arena) == sizeof(ArenaFields) && alignof(Arena) == alignof(ArenaFields));

TEST(Arena, MovesKeepThePoolsAndTheirPositions) {
    Arena a = {.first = nullptr, .last = nullptr, .def_size = 64};
    quor::AddArenaPool(&a, 64);
    const u8* const first = Alloc<u8>(&a, 8).data();
    Arena moved = std::move(a);
    EXPECT_EQ(Alloc<u8>(&moved, 8).data(), first + 16);
    Arena assigned = {};
    assigned = std::move(moved);
    EXPECT_EQ(Alloc<u8>(&assigned, 8).data(), first + 32);
    EXPECT_EQ(PoolLengths(assigned), std::vector<u64>{64});
}

}  // namespace
