// quor/base.h - the names every module shares: fixed-width integers, the size
// helpers KB and MB, and the check mechanism. A failed check throws a record
// derived from `Failure` carrying the message, the source file (relative to the
// project root) and the line of the check. The records have no virtual functions: `type` names the
// concrete type for reports, and callers catch the concrete type or `Failure`.
// (Kept apart from util.h, which needs alloc.h, so that alloc.h can use it.)
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Marks a declaration the shared library exports. The library is built with
// hidden visibility, so what is not marked stays inside libquor.so; the failure
// records are marked too, so that their type info is one across the boundary
// and a program catches what the library throws.
#define QUOR_API __attribute__((visibility("default")))

namespace quor {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// ---------------------------------------------------------------------------
// Size helpers

// `v` KiB in bytes, wrapping modulo 2^64.
constexpr u64 KB(u64 v) { return v << 10; }
// `v` MiB in bytes, wrapping modulo 2^64.
constexpr u64 MB(u64 v) { return KB(v) << 10; }

// ---------------------------------------------------------------------------
// Handles

namespace detail {

// The last member of a record that owns memory or descriptors through plain
// fields: `[[no_unique_address]] detail::NoCopy no_copy = {};` (the initializer
// keeps brace-initialization of the other fields free of missing-initializer
// warnings). It makes the record move-only while keeping it an aggregate of its
// documented fields, and takes no space. A copy would share the pools or
// descriptors with the original while each keeps its own bookkeeping, so the two
// would drift apart silently. A move copies the fields as they are; the
// moved-from record must not be used again.
struct NoCopy {
    NoCopy() = default;
    NoCopy(const NoCopy&) = delete;
    NoCopy& operator=(const NoCopy&) = delete;
    NoCopy(NoCopy&&) = default;
    NoCopy& operator=(NoCopy&&) = default;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Failures and checks

// Shared fields of every failure the library raises. `type` is the qualified
// type name the runner prints; `trace` lists frames innermost first, or none.
struct QUOR_API Failure {
    const char* type;
    std::string_view msg;
    std::string_view file;
    u32 line;
    std::span<const std::string_view> trace;
};

// Raised by a failed check or a violated library precondition.
struct QUOR_API AssertError : Failure {};

inline constexpr std::string_view ASSERT_DEFAULT_MSG = "Assertion failure";

// Throws the AssertError for a failed check; kept out of line so checks stay small.
[[noreturn]] QUOR_API void RaiseAssert(std::string_view msg, const char* file, u32 line);

// Checks `cond`; when false raises AssertError with `msg` and the caller's file and line.
constexpr void Assert(bool cond, std::string_view msg = ASSERT_DEFAULT_MSG,
                   const char* file = __builtin_FILE(), u32 line = __builtin_LINE()) {
    if (!cond) [[unlikely]] RaiseAssert(msg, file, line);
}

}  // namespace quor
