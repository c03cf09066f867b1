// quor-selfcheck: runs every module's self-check suite in the fixed order
// utility, platform, math, memory.
#include <array>

#include "selfcheck/runner.h"
#include "selfcheck/suites.h"

int main() {
    static constexpr std::array<quor::SuiteEntry, 4> SUITES = {{
        {"quor.util", quor::QuorTestUtil},
        {"quor.platform", quor::QuorTestPlatform},
        {"quor.math", quor::QuorTestMath},
        {"quor.alloc", quor::QuorTestAlloc},
    }};
    return quor::RunSuites(SUITES, quor::MainRoutine);
}
