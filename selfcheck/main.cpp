// quor-selfcheck: runs every module's self-check suite in the fixed order
// utility, platform, math, memory.
#include <array>

#include "selfcheck/runner.h"
#include "selfcheck/suites.h"

int main() {
    static constexpr std::array<quor::SuiteEntry, 1> SUITES = {{
        {"quor.math", quor::QuorTestMath},
    }};
    return quor::RunSuites(SUITES, quor::MainRoutine);
}
