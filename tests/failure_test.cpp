// Failure paths that no module's own tests reach: a hash table whose bucket array
// cannot be sized or cannot be had raises the arena's failures from
// CreateHashTable, with its type and message.
#include <gtest/gtest.h>

#include <limits>

#include "quor/util.h"

namespace {

using quor::u64;

TEST(Failures, HashTableBucketArrayTooLargeToSizeOrToHave) {
    struct Case {
        const char* what;
        u64 buckets;
        const char* msg;
    };
    const Case cases[] = {
        // 16-byte bucket lists: more than 2^64 bytes.
        {"size overflow", std::numeric_limits<u64>::max() / 8, "Allocation size overflows"},
        // 2^62 bytes: more than the x86-64 address space.
        {"no heap block", u64{1} << 58, "Unable to allocate memory for arena"},
    };
    for (const Case& c : cases) {
        try {
            quor::CreateHashTable<u64, u64>(c.buckets);
            ADD_FAILURE() << c.what << ": no failure raised";
        } catch (const quor::AssertError& e) {
            EXPECT_STREQ(e.type, "quor::AssertError") << c.what;
            EXPECT_EQ(e.msg, c.msg) << c.what;
        }
    }
}

}  // namespace
