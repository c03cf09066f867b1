/*
 * Runs small tables of named test functions through quor::RunSuites in a child process and
 * compares exit status, stdout and stderr with the exact text expected. The child keeps failures,
 * crashes and changed signal handlers out of the test process. RunTable passes the library's own
 * main routine, while tests that need a different one call RunInChild directly. The small
 * functions at the top are the table entries: one passes, the others fail, print or crash in a
 * known way.
 */
#include "selfcheck/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <string>

#include "child.h"

namespace {

using quor::Assert;
using quor::SuiteEntry;

void Passes() {}

// Expected reports contain the source line of the Assert call, so this constant must stay directly
// above the function: __LINE__ + 1 is the line that follows.
constexpr quor::u32 NO_MESSAGE_LINE = __LINE__ + 1;
void FailsWithoutMessage() { Assert(false); }

constexpr quor::u32 MESSAGE_LINE = __LINE__ + 1;
void FailsWithMessage() { Assert(1 + 1 == 3, "arithmetic is broken"); }

// The printed text is a marker: an empty r.out in the test shows that this function was not
// reached.
void WritesToStdout() { std::fputs("second group ran\n", stdout); }

// An entry of two groups: when the first fails, the second never runs.
void TwoGroupsFirstFails() {
    FailsWithoutMessage();
    WritesToStdout();
}

// Writes to an unmapped page (not null, which the UB sanitizer would catch first).
volatile std::uintptr_t g_unmapped_address = 64;
void Crashes() { *reinterpret_cast<volatile int*>(g_unmapped_address) = 1; }

// Builds one report line; the file path is fixed, so the expectation depends on this file being
// compiled as tests/runner_test.cpp.
std::string Report(quor::u32 line, const char* msg) {
    return "quor::AssertError@tests/runner_test.cpp(" + std::to_string(line) + "): " + msg + "\n";
}

ChildResult RunTable(std::span<const SuiteEntry> suites, const char* stdout_path = nullptr) {
    return RunInChild([&] { return quor::RunSuites(suites, quor::MainRoutine); }, stdout_path);
}

TEST(Runner, AllSuitesPassing) {
    const std::array<SuiteEntry, 4> suites = {{
        {"quor.util", Passes}, {"quor.platform", Passes}, {"quor.math", Passes}, {"quor.alloc", Passes}}};
    const ChildResult r = RunTable(suites);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "4 modules passed unittests\n");
    EXPECT_EQ(r.out, "");
}

TEST(Runner, FailureInFirstSuiteStillRunsTheOthers) {
    const std::array<SuiteEntry, 4> suites = {{
        {"quor.util", FailsWithoutMessage}, {"quor.platform", Passes}, {"quor.math", Passes},
        {"quor.alloc", Passes}}};
    const ChildResult r = RunTable(suites);
    EXPECT_EQ(r.status, 1);
    // The failure report comes first and the summary last, counting failed entries against the
    // table size: one failure among four gives 1/4.
    EXPECT_EQ(r.err, Report(NO_MESSAGE_LINE, "Assertion failure") + "1/4 modules FAILED unittests\n");
    EXPECT_EQ(r.out, "");
}

TEST(Runner, EverySuiteFailing) {
    const std::array<SuiteEntry, 4> suites = {{
        {"quor.util", FailsWithMessage}, {"quor.platform", FailsWithMessage},
        {"quor.math", FailsWithMessage}, {"quor.alloc", FailsWithMessage}}};
    const ChildResult r = RunTable(suites);
    const std::string report = Report(MESSAGE_LINE, "arithmetic is broken");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, report + report + report + report + "4/4 modules FAILED unittests\n");
}

TEST(Runner, FailingGroupEndsItsWholeEntry) {
    const std::array<SuiteEntry, 2> suites = {{{"quor.platform", TwoGroupsFirstFails}, {"quor.math", Passes}}};
    const ChildResult r = RunTable(suites);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Report(NO_MESSAGE_LINE, "Assertion failure") + "1/2 modules FAILED unittests\n");
    EXPECT_EQ(r.out, "");
}

TEST(Runner, EmptyTableRunsTheMainRoutine) {
    const ChildResult r = RunTable({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "No unittests run\n");
    EXPECT_EQ(r.out, "All unit tests have been run successfully.\n");
}

TEST(Runner, UnflushableStdoutTurnsSuccessIntoFailure) {
    // Writes to /dev/full fail with "No space left on device", so the success text of the main
    // routine is lost at the flush and the status becomes 1 instead of 0.
    const ChildResult r = RunTable({}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No unittests run\nFailed to flush stdout: No space left on device\n");
}

TEST(Runner, FailureInMainRoutineIsReported) {
    const ChildResult r = RunInChild([] {
        // The table is empty, so the only failure comes from the main routine; it ends in status 1
        // and a normal report, not in an uncaught exception.
        return quor::RunSuites({}, [] {
            FailsWithoutMessage();
            return 0;
        });
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No unittests run\n" + Report(NO_MESSAGE_LINE, "Assertion failure"));
}

TEST(Runner, CrashPrintsBacktraceAndEndsBySignal) {
    const std::array<SuiteEntry, 2> suites = {{{"quor.util", Crashes}, {"quor.math", Passes}}};
    const ChildResult r = RunTable(suites);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_NE(r.err, "");
    // The signal ends the child before a summary is printed, so quor.math adds nothing and no
    // "modules" count appears.
    EXPECT_EQ(r.err.find("unittests"), std::string::npos);
}

TEST(Runner, RestoresCrashDispositions) {
    const ChildResult r = RunInChild([] {
        struct sigaction before[2] = {};
        sigaction(SIGSEGV, nullptr, &before[0]);
        sigaction(SIGBUS, nullptr, &before[1]);
        quor::RunSuites({}, [] { return 0; });
        struct sigaction after[2] = {};
        sigaction(SIGSEGV, nullptr, &after[0]);
        sigaction(SIGBUS, nullptr, &after[1]);
        // Only the handler addresses are compared, not the flags or masks.
        const bool same = before[0].sa_sigaction == after[0].sa_sigaction &&
                          before[1].sa_sigaction == after[1].sa_sigaction;
        return same ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
}

TEST(FailureReport, OmitsEmptyMessageAndListsTraceFrames) {
    // The trace holds its frames one per line.
    const quor::Failure failure{"quor::FormatError", "", "quor/util.cpp", 57, "frame one\nframe two"};
    const ChildResult r = RunInChild([&] {
        quor::WriteFailureReport(stderr, failure);
        return 0;
    });
    // With an empty message the ": " after the location is left out too; the trace follows a
    // dashed separator.
    EXPECT_EQ(r.err, "quor::FormatError@quor/util.cpp(57)\n----------------\nframe one\nframe two\n");
}

}  // namespace
