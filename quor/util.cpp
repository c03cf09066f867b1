#include "quor/util.h"

namespace quor {

// ---------------------------------------------------------------------------
// Failures

void RaiseAssert(std::string_view msg, const char* file, u32 line) {
    throw AssertError{{"quor::AssertError", msg, file, line, {}}};
}

}  // namespace quor
