// selfcheck/suites.h - the self-check suite of each library module. They are
// compiled into the module sources only when QUOR_SELF_CHECK is defined.
#pragma once

namespace quor {

// Vectors, matrices, quaternions, transforms and the scalar helpers.
void QuorTestMath();

}  // namespace quor
