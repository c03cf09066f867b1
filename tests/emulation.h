// tests/emulation.h - what the tests cannot do under qemu-user (the aarch64
// preset): start a program of their own with exec. qemu-user emulates one
// process; the kernel runs an aarch64 program started from it only where
// binfmt_misc hands such programs to qemu, which a build machine need not have.
// (An address-space limit would also bind qemu's own reservations, not the
// program's.) The aarch64 test preset sets QUOR_TEST_EMULATED.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

inline bool RunningUnderEmulation() { return std::getenv("QUOR_TEST_EMULATED") != nullptr; }

#define SKIP_UNDER_EMULATION()                                                                  \
    if (RunningUnderEmulation())                                                                \
    GTEST_SKIP() << "under qemu-user an exec'd aarch64 program cannot run (no binfmt_misc), and " \
                    "an address-space limit binds qemu's own reservations"
