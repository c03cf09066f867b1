// Failure paths that no module's own tests reach: a hash table whose bucket array
// cannot be sized or cannot be had, and quor-selfcheck starved of memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <limits>
#include <sstream>
#include <string>

#include "child.h"
#include "quor/util.h"
#include "temp_dir.h"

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

// True when every line of `err` but the last reports a failure to get memory and
// the last is the summary of a failed run.
bool OnlyResourceFailures(const std::string& err) {
    std::istringstream lines(err);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!last.empty() &&
            last.find("): Unable to allocate memory for arena") == std::string::npos &&
            last.find("): WatchDirectory failure: unable to initialize") == std::string::npos) {
            return false;
        }
        last = line;
    }
    return last.find(" modules FAILED unittests") != std::string::npos;
}

// quor-selfcheck under address-space limits from 1 MiB up to where it passes:
// each run fails to start, reports only failures to get memory and goes on with
// the later suites, or passes. No run may crash.
TEST(Failures, SelfCheckStarvedOfMemoryReportsItAndNeverCrashes) {
#if QUOR_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than any limit tried";
#endif
    TempDir dir;
    int starved = 0, passed = 0;
    for (u64 mib = 1; mib <= 64 && passed == 0; ++mib) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const ChildResult r = RunInChild([&] {
            const rlimit limit = {mib << 20, mib << 20};
            if (chdir(dir.path.c_str()) != 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 126;
            execl(QUOR_SELFCHECK_PATH, QUOR_SELFCHECK_PATH, static_cast<char*>(nullptr));
            return 126;
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        if (r.exited && r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) {
            continue;  // the loader could not map the libraries: the program never ran
        }
        if (r.exited && r.status == 0) {
            EXPECT_EQ(r.err, "4 modules passed unittests\n");
            ++passed;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(OnlyResourceFailures(r.err)) << r.err;
            ++starved;
        }
    }
    EXPECT_GT(starved, 0);
    EXPECT_EQ(passed, 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "test_file.txt left behind";
}

}  // namespace
