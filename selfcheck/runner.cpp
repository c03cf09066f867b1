#include "selfcheck/runner.h"

#include <execinfo.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "quor/util.h"

namespace quor {

int MainRoutine() {
    std::fputs("All unit tests have been run successfully.\n", stdout);
    return 0;
}

void WriteFailureReport(std::FILE* out, const Failure& failure) {
    // Formatted on the stack and written in one piece: no heap, and every byte
    // of the texts as it is, zero bytes included.
    char report[detail::FAILURE_REPORT_CAPACITY];
    const u64 length = detail::FormatFailureReport(failure, report);
    std::fwrite(report, 1, length, out);
}

// ---------------------------------------------------------------------------
// Crash handler

static constexpr int MAX_CRASH_FRAMES = 128;

// Writes the faulting stack to fd 2 and returns; the handler was installed
// one-shot, so the access repeats under the default action and the signal ends
// the process. Allocates nothing: backtrace_symbols_fd writes directly.
static void CrashHandler(int, siginfo_t*, void*) {
    void* frames[MAX_CRASH_FRAMES] = {};
    const int count = backtrace(frames, MAX_CRASH_FRAMES);
    backtrace_symbols_fd(frames, count, 2);
}

struct CrashDispositions {
    struct sigaction segv;
    struct sigaction bus;
};

static CrashDispositions InstallCrashHandler() {
    // Resolve backtrace's lazily loaded dependencies now: doing it inside the
    // handler could allocate.
    void* warm_up[1];
    backtrace(warm_up, 1);

    struct sigaction action = {};
    action.sa_sigaction = CrashHandler;
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND);
    sigfillset(&action.sa_mask);
    CrashDispositions previous = {};
    sigaction(SIGSEGV, &action, &previous.segv);
    sigaction(SIGBUS, &action, &previous.bus);
    return previous;
}

static void RestoreCrashDispositions(const CrashDispositions& previous) {
    sigaction(SIGSEGV, &previous.segv, nullptr);
    sigaction(SIGBUS, &previous.bus, nullptr);
}

// ---------------------------------------------------------------------------
// Runner

// Runs one suite; a failure leaving it is reported, not raised further.
static bool RunSuite(void (*entry)()) {
    try {
        entry();
        return true;
    } catch (const Failure& failure) {
        WriteFailureReport(stderr, failure);
        return false;
    }
}

// The main routine's status; a failure leaving it is reported and gives 1.
static int RunMainRoutine(int (*main_routine)()) {
    try {
        return main_routine();
    } catch (const Failure& failure) {
        WriteFailureReport(stderr, failure);
        return 1;
    }
}

int RunSuites(std::span<const SuiteEntry> suites, int (*main_routine)()) {
    const CrashDispositions previous = InstallCrashHandler();
    u64 executed = 0;
    u64 passed = 0;
    for (const SuiteEntry& suite : suites) {
        ++executed;
        if (RunSuite(suite.entry)) ++passed;
    }
    RestoreCrashDispositions(previous);

    int status = 1;
    if (passed == executed && executed == 0) {
        std::fputs("No unittests run\n", stderr);
        status = RunMainRoutine(main_routine);
    } else if (passed == executed) {
        std::fprintf(stderr, "%d modules passed unittests\n", static_cast<i32>(passed));
        status = 0;
    } else {
        std::fprintf(stderr, "%d/%d modules FAILED unittests\n", static_cast<i32>(executed - passed),
                     static_cast<i32>(executed));
    }

    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "Failed to flush stdout: %s\n", std::strerror(errno));
        if (status == 0) status = 1;
    }
    return status;
}

}  // namespace quor
