// selfcheck/suites.h - the self-check suite of each library module. They are
// compiled into the module sources only when QUOR_SELF_CHECK is defined.
#pragma once

namespace quor {

// Lists, byte copy and fill, hashing, the hash table, views and scratch
// formatting (quor/util.cpp).
void QuorTestUtil();

// Directory watcher group, then the file group (quor/platform.cpp).
void QuorTestPlatform();

// Vectors, matrices, quaternions, transforms and the scalar helpers
// (quor/math.cpp).
void QuorTestMath();

// Heap blocks, arena growth and reuse after Reset (quor/alloc.cpp).
void QuorTestAlloc();

}  // namespace quor
