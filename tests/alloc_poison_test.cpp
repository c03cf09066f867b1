// Under AddressSanitizer, arena memory that no live allocation covers is
// poisoned; these death tests touch it. They exist only in sanitizer builds.
#include "quor/alloc.h"

#if QUOR_ASAN
#include <gtest/gtest.h>

namespace {

using quor::Arena;
using quor::u8;

// Reads one byte the optimiser cannot drop.
u8 Touch(const u8* p) { return *static_cast<const volatile u8*>(p); }

TEST(ArenaPoisonDeathTest, UseAfterResetIsReported) {
    Arena a = quor::CreateArena(64);
    const u8* p = quor::Alloc<u8>(&a, 8).data();
    Touch(p);
    quor::Reset(&a);
    EXPECT_DEATH(Touch(p), "use-after-poison");
}

TEST(ArenaPoisonDeathTest, ReadOneBytePastAnOddSizedAllocationIsReported) {
    Arena a = quor::CreateArena(64);
    const u8* p = quor::Alloc<u8>(&a, 5).data();
    Touch(p + 4);
    EXPECT_DEATH(Touch(p + 5), "use-after-poison");
}

TEST(ArenaPoisonDeathTest, FreePartOfEveryPoolIsPoisoned) {
    Arena a = quor::CreateArena(64);
    const u8* p = quor::AllocAlign(&a, 16, 16);
    EXPECT_DEATH(Touch(p + 16), "use-after-poison");
    quor::AddArenaPool(&a, 64);
    EXPECT_DEATH(Touch(a.first->mem), "use-after-poison");
}

TEST(ArenaPoison, MemoryTakenAgainAfterResetIsUsable) {
    Arena a = quor::CreateArena(64);
    u8* p = quor::Alloc<u8>(&a, 64).data();
    quor::Reset(&a);
    EXPECT_EQ(quor::Alloc<u8>(&a, 64).data(), p);
    p[63] = 1;
    EXPECT_EQ(Touch(p + 63), 1);
}

}  // namespace
#endif
