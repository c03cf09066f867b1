// A small consumer program (tests/small_consumer.cpp) under every address-space
// limit from 4 to 64 MiB: wherever it starts, it succeeds or catches a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "emulation.h"
#include "quor/alloc.h"

namespace {

using quor::u64;

// "never ran" (the loader could not map or set the program up), "done",
// "caught" (one failure reported), or a text starting with "BAD".
std::string ConsumerOutcome(const ChildResult& r) {
    if (!r.exited) return "BAD: signal " + std::to_string(r.signal) + "\n" + r.err;
    if (r.status == 127 && r.out.empty() && r.err.find("caught") == std::string::npos) return "never ran";
    if (r.status == 0 && r.out == "done\n" && r.err.empty()) return "done";
    if (r.status == 1 && r.out.empty() && r.err.rfind("caught quor::", 0) == 0 &&
        r.err.find('\n') == r.err.size() - 1) {
        return "caught";
    }
    return "BAD: status " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err;
}

// Every 16 KiB from 4 to 64 MiB. Close to the limit where it starts at all, the
// heap cannot grow by its usual padding: the failure must still be raised and
// caught, never abort for want of memory for the exception.
TEST(Failures, SmallConsumerUnderEveryAddressSpaceLimitSucceedsOrCatchesTheFailure) {
    SKIP_UNDER_EMULATION();
#if QUOR_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than any limit tried";
#endif
    std::vector<u64> limits_kib;
    for (u64 kib = 4 * 1024; kib <= 64 * 1024; kib += 16) limits_kib.push_back(kib);
    int caught = 0, done = 0;
    for (const LimitedRun& run : RunUnderLimits(QUOR_SMALL_CONSUMER_PATH, limits_kib, 16)) {
        const std::string outcome = ConsumerOutcome(run.result);
        EXPECT_NE(outcome.rfind("BAD", 0), 0u) << run.limit_kib << " KiB: " << outcome;
        caught += outcome == "caught";
        done += outcome == "done";
    }
    EXPECT_GT(caught, 0);
    EXPECT_GT(done, 0);
}

}  // namespace
