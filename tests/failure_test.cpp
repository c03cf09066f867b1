// Failure paths that no module's own tests reach: a hash table whose bucket array
// cannot be sized or cannot be had, quor-selfcheck starved of memory, failures
// that own their texts, and failures that reach std::terminate.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <limits>
#include <vector>
#include <sstream>
#include <string>

#include <signal.h>

#include <exception>
#include <stdexcept>
#include <thread>

#include "child.h"
#include "emulation.h"
#include "quor/util.h"
#include "release.h"
#include "selfcheck/runner.h"
#include "starve.h"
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
    SKIP_UNDER_EMULATION();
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

// Runs quor-selfcheck once per limit, up to eight at a time, each in a fresh
// directory of its own under `dir` (a run creates its test file where it starts),
// which must be empty again when the run is over.
std::vector<LimitedRun> RunSelfCheckUnderLimits(const std::vector<u64>& limits_kib, const TempDir& dir) {
    const auto run_dir = [&](u64 i) { return dir / ("run-" + std::to_string(i)); };
    const std::vector<LimitedRun> runs = RunUnderLimits(QUOR_SELFCHECK_PATH, limits_kib, 8, [&](u64 i) {
        std::filesystem::create_directory(run_dir(i));
        return run_dir(i);
    });
    for (u64 i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(std::filesystem::is_empty(run_dir(i))) << runs[i].limit_kib << " KiB: test file left behind";
        std::filesystem::remove_all(run_dir(i));
    }
    return runs;
}

// What a run under a limit did, with digits masked: "never ran", "passed", or
// the first failure report; anything else starts with "BAD".
std::string RunOutcome(const ChildResult& r) {
    if (!r.exited) return "BAD: signal " + std::to_string(r.signal) + "\n" + r.err;
    if (!r.out.empty()) return "BAD: output on stdout: " + r.out;
    // The loader could not map or set up the program: it never ran.
    if (r.status == 127 && r.err.find("unittests") == std::string::npos) return "never ran";
    if (r.status == 0) return r.err == "4 modules passed unittests\n" ? "passed" : "BAD: " + r.err;
    if (r.status != 1) return "BAD: status " + std::to_string(r.status) + "\n" + r.err;
    // Failure reports, one per line, then the summary of a failed run.
    std::istringstream lines(r.err);
    std::string line, first;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    if (all.size() < 2 || all.back().find(" modules FAILED unittests") == std::string::npos) {
        return "BAD: no summary\n" + r.err;
    }
    for (u64 i = 0; i + 1 < all.size(); ++i) {
        if (all[i].rfind("quor::", 0) != 0 || all[i].find('@') == std::string::npos ||
            all[i].find("): ") == std::string::npos) {
            return "BAD: not a failure report: " + all[i];
        }
    }
    return MaskDigits(all.front());
}

// Under every address-space limit from 1 MiB up to where it passes,
// quor-selfcheck never runs, reports failures and exits 1, or passes; it never
// aborts or crashes. Limits are tried every 256 KiB, and every 4 KiB between two
// neighbours whose outcomes differ, where a limit leaves just enough memory for
// one step and not the next.
TEST(Failures, SelfCheckUnderEveryAddressSpaceLimitFailsCleanly) {
    SKIP_UNDER_EMULATION();
#if QUOR_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than any limit tried";
#endif
    TempDir dir;
    constexpr u64 COARSE_KIB = 256;
    std::vector<u64> coarse;
    for (u64 kib = 1024; kib <= 128 * 1024; kib += COARSE_KIB) coarse.push_back(kib);
    std::vector<LimitedRun> runs = RunSelfCheckUnderLimits(coarse, dir);
    std::vector<u64> fine;
    bool passed = false;
    for (u64 i = 0; i < runs.size() && !passed; ++i) {
        passed = RunOutcome(runs[i].result) == "passed";
        if (i > 0 && RunOutcome(runs[i].result) != RunOutcome(runs[i - 1].result)) {
            for (u64 kib = runs[i - 1].limit_kib + 4; kib < runs[i].limit_kib; kib += 4) fine.push_back(kib);
        }
    }
    ASSERT_TRUE(passed) << "no limit up to 128 MiB let it pass";
    const std::vector<LimitedRun> fine_runs = RunSelfCheckUnderLimits(fine, dir);
    runs.insert(runs.end(), fine_runs.begin(), fine_runs.end());
    int failed_cleanly = 0;
    for (const LimitedRun& run : runs) {
        const std::string outcome = RunOutcome(run.result);
        EXPECT_NE(outcome.rfind("BAD", 0), 0u) << run.limit_kib << " KiB: " << outcome;
        if (outcome != "passed" && outcome != "never ran") ++failed_cleanly;
    }
    EXPECT_GT(failed_cleanly, 0);
    EXPECT_GT(fine.size(), 0u);
}

// ---------------------------------------------------------------------------
// Failures own their texts

// The message of a failure whose text was built at run time and freed while
// the failure unwound; the heap memory it lay in is then filled with 'z'.
std::string MessageAfterItsSourceIsGone(const std::string& text) {
    try {
        const std::string built = text;
        quor::Assert(false, built);
    } catch (const quor::AssertError& e) {
        const std::string reuse(text.size(), 'z');  // likely takes the freed block
        return std::string(e.msg);
    }
    return "no failure";
}

TEST(Failures, MessagesAreCopiesCutVisiblyWhenTooLong) {
    const u64 capacity = quor::FAILURE_MSG_CAPACITY;
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::string full(capacity, 'm');
    const std::string longer = std::string(capacity - 3, 'a') + "bcdefgh";
    const Case cases[] = {
        {"built at run time", "count " + std::to_string(12345) + " of " + std::string(40, 'x'),
         "count 12345 of " + std::string(40, 'x')},
        {"one byte", "!", "!"},
        {"exactly the capacity", full, full},
        {"one byte too long", full + "m", std::string(capacity - 3, 'm') + "..."},
        {"much too long", longer + std::string(5000, 'q'), std::string(capacity - 3, 'a') + "..."},
        {"zero bytes inside", std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageAfterItsSourceIsGone(c.text), c.expected) << c.what;
    }
}

TEST(Failures, FileNamesAreCopiesCutVisiblyWhenTooLong) {
    const std::string long_file(quor::FAILURE_FILE_CAPACITY + 50, 'f');
    try {
        const std::string file = long_file;
        quor::Assert(false, "m", file.c_str(), 7);
    } catch (const quor::AssertError& e) {
        EXPECT_EQ(e.file, std::string(quor::FAILURE_FILE_CAPACITY - 3, 'f') + "...");
        EXPECT_EQ(e.line, 7u);
    }
}

// The report writer prints every byte of the texts, zero bytes included.
TEST(Failures, ReportIsByteExact) {
    const std::string msg("zero\0inside\0", 13);
    const std::string file("odd\0file.cpp", 12);
    const ChildResult r = RunInChild([&] {
        try {
            quor::Assert(false, msg, file.c_str(), 9);  // the file name ends at its zero byte
        } catch (const quor::Failure& f) {
            quor::WriteFailureReport(stderr, f);
        }
        quor::Failure direct = {"quor::AssertError", std::string_view(msg), std::string_view(file), 10, {}};
        quor::WriteFailureReport(stderr, direct);
        return 0;
    });
    EXPECT_EQ(r.err, "quor::AssertError@odd(9): " + msg + "\n" + "quor::AssertError@" + file +
                         "(10): " + msg + "\n");
}

// With no heap left at all, a failure is still raised, caught and reported in full.
TEST(Failures, RaisingAndReportingNeedNoHeap) {
    SKIP_UNDER_EMULATION();
#if QUOR_ASAN
    GTEST_SKIP() << "AddressSanitizer's allocator does not run out under a small address-space cap";
#endif
    const ChildResult r = RunInChild([] {
        char text[64];
        const int n = std::snprintf(text, sizeof text, "no memory, attempt %d", 3);
        StarveHeap(1);
        if (HeapGives(1)) return 125;  // the heap must really be exhausted
        const std::array<quor::SuiteEntry, 1> suites = {{{"quor.util", [] {
            quor::CreateArena(quor::MB(1));  // refused: raises from the library
        }}}};
        try {
            quor::Assert(false, std::string_view(text, static_cast<u64>(n)), "here.cpp", 5);
        } catch (const quor::AssertError& e) {
            quor::WriteFailureReport(stderr, e);
        }
        return quor::RunSuites(suites, quor::MainRoutine);
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(MaskDigits(r.err),
              "quor::AssertError@here.cpp(#): no memory, attempt #\n"
              "quor::AssertError@quor/alloc.cpp(#): Unable to allocate memory for arena\n"
              "#/# modules FAILED unittests\n");
}

// ---------------------------------------------------------------------------
// Failures that nobody catches

constexpr quor::u32 UNCAUGHT_LINE = __LINE__ + 1;
[[noreturn]] void RaiseUncaught(const std::string& msg) { quor::Assert(false, msg); std::abort(); }

void CustomTerminate() {
    if (write(2, "custom handler\n", 15) < 0) _exit(4);
    _exit(3);
}

TEST(Failures, UncaughtFailureIsReportedBeforeTerminate) {
    const std::string report = "terminate called after a failure: quor::AssertError@tests/failure_test.cpp(" +
                               std::to_string(UNCAUGHT_LINE) + "): built " + std::to_string(77) + "\n";
    struct Case {
        const char* what;
        std::function<void()> body;
        bool custom_handler;
    };
    const Case cases[] = {
        // As from main: nothing up the thread's stack catches it.
        {"escaping a thread's function",
         [] { std::thread([] { RaiseUncaught("built " + std::to_string(77)); }).join(); }, false},
        {"leaving a noexcept function",
         [] { [&]() noexcept { RaiseUncaught("built " + std::to_string(77)); }(); }, false},
        {"another handler installed first", [] {
             std::set_terminate(CustomTerminate);
             RaiseUncaught("built " + std::to_string(77));
         }, true},
    };
    for (const Case& c : cases) {
        // The noexcept boundary keeps the failure from the test framework's
        // own handler further up the forked child's stack.
        const ChildResult r = RunInChild([&] {
            [&]() noexcept { c.body(); }();
            return 0;
        });
        if (c.custom_handler) {
            EXPECT_TRUE(r.exited) << c.what;
            EXPECT_EQ(r.status, 3) << c.what;
            EXPECT_EQ(r.err, report + "custom handler\n") << c.what;
        } else {
            EXPECT_FALSE(r.exited) << c.what;
            EXPECT_EQ(r.signal, SIGABRT) << c.what;
            // Then the standard library's own line follows.
            EXPECT_EQ(r.err.substr(0, report.size()), report) << c.what;
            EXPECT_NE(r.err.find("quor::AssertError", report.size()), std::string::npos) << r.err;
        }
    }
}

[[noreturn]] void ThrowOther() { throw std::runtime_error("not ours"); }

TEST(Failures, OtherExceptionsReachTerminateAsBefore) {
    const ChildResult r = RunInChild([] {
        try {
            quor::Assert(false);  // puts the library's handler in place
        } catch (const quor::AssertError&) {
        }
        [&]() noexcept { ThrowOther(); }();
        return 0;
    });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err.find("after a failure"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("std::runtime_error"), std::string::npos) << r.err;
}

}  // namespace
