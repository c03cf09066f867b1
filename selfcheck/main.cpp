// quor-selfcheck: runs every module's self-check suite in the fixed order
// utility, platform, math, memory.
#include <malloc.h>

#include <array>

#include "selfcheck/runner.h"
#include "selfcheck/suites.h"

int main() {
    // Let the heap grow by exactly what a request needs instead of a further
    // 128 KiB: close to an address-space limit, the small blocks that raising
    // and reporting a failure take can then still be had.
    mallopt(M_TOP_PAD, 0);
    static constexpr std::array<quor::SuiteEntry, 4> SUITES = {{
        {"quor.util", quor::QuorTestUtil},
        {"quor.platform", quor::QuorTestPlatform},
        {"quor.math", quor::QuorTestMath},
        {"quor.alloc", quor::QuorTestAlloc},
    }};
    return quor::RunSuites(SUITES, quor::MainRoutine);
}
