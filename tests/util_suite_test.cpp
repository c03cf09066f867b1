#include <gtest/gtest.h>

#include "quor/alloc.h"
#include "selfcheck/suites.h"

namespace {

TEST(UtilSuite, PassesAndLeavesTheScratchArenaCreated) {
    EXPECT_NO_THROW(quor::QuorTestUtil());
    EXPECT_TRUE(quor::g_scratch.init);
    EXPECT_NO_THROW(quor::QuorTestUtil());  // a second run sees the state the first left
}

}  // namespace
