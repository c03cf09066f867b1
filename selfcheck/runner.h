// selfcheck/runner.h - runs a table of self-check suites and reports on them.
//
// Each suite is a function with no arguments; a `quor::Failure` leaving it ends
// that suite, is reported on stderr at once, and the next suite still runs. The
// summary line goes to stderr, and the result is the process exit status.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

#include "quor/base.h"

namespace quor {

// One row of the suite table: the module's name and its suite entry.
struct SuiteEntry {
    std::string_view module;
    void (*entry)();
};

// Writes "All unit tests have been run successfully.\n" to stdout; returns 0.
int MainRoutine();

// Writes `failure` as "<type>@<file>(<line>)[: <msg>][\n----------------\n<frame>...]\n".
void WriteFailureReport(std::FILE* out, const Failure& failure);

// Runs `suites` in order under the crash handler, writes the summary and returns
// the exit status; `main_routine` runs only when the table is empty.
int RunSuites(std::span<const SuiteEntry> suites, int (*main_routine)());

}  // namespace quor
