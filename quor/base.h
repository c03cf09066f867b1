// quor/base.h - the names every module shares: fixed-width integers, the size
// helpers KB and MB, and the check mechanism. A failed check throws a record
// derived from `Failure` carrying the message, the source file (relative to the
// project root) and the line of the check, all kept inside the record. The
// records have no virtual functions: `type` names the concrete type for
// reports, and callers catch the concrete type or `Failure`. A failure nobody
// catches is reported on stderr before std::terminate ends the program.
// (Kept apart from util.h, which needs alloc.h, so that alloc.h can use it.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <span>
#include <string_view>

// Marks a declaration the shared library exports. The library is built with
// hidden visibility, so what is not marked stays inside libquor.so; the failure
// records are marked too, so that their type info is one across the boundary
// and a program catches what the library throws.
#define QUOR_API __attribute__((visibility("default")))

// 1 in a build with AddressSanitizer (GCC's or Clang's), 0 otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define QUOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOR_ASAN 1
#endif
#endif
#ifndef QUOR_ASAN
#define QUOR_ASAN 0
#endif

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
// fields: `[[no_unique_address]] detail::NoCopy<Record> no_copy = {};` (the
// initializer keeps brace-initialization of the other fields free of
// missing-initializer warnings). It makes the record move-only while keeping it
// an aggregate of its documented fields, and takes no space. A copy would share
// the pools or descriptors with the original while each keeps its own
// bookkeeping, so the two would drift apart silently. A move hands the fields
// over and leaves the source a zero record, as a moved-from std::vector is
// empty: releasing or closing it then does nothing.
template <typename Record>
struct NoCopy {
    NoCopy() = default;
    NoCopy(const NoCopy&) = delete;
    NoCopy& operator=(const NoCopy&) = delete;
    // The marker is the record's last member, so the other fields have been
    // moved by the time these run, and the source can be cleared.
    NoCopy(NoCopy&& from) noexcept { Vacate(&from); }
    NoCopy& operator=(NoCopy&& from) noexcept {
        if (&from != this) Vacate(&from);
        return *this;
    }

private:
    // Makes the record that holds `marker` a zero record.
    static void Vacate(NoCopy* marker) {
        static_assert(std::is_standard_layout_v<Record> && std::is_trivially_destructible_v<Record>);
        void* const record = reinterpret_cast<char*>(marker) - offsetof(Record, no_copy);
        ::new (record) Record{};
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Failures and checks

// A text kept inside a failure record, so that it lives exactly as long as the
// failure, whatever happens to the text it was made from, and needs no heap.
// Up to CAPACITY bytes are kept as they are, zero bytes included; a longer text
// is cut to end in "...".
template <u32 CAPACITY>
struct FailureText {
    static_assert(CAPACITY >= 3);
    u32 length = 0;
    char bytes[CAPACITY] = {};

    constexpr FailureText() = default;
    // A copy of `text`, cut visibly when it is longer than CAPACITY.
    constexpr FailureText(std::string_view text) { Assign(text); }
    // A copy of the zero-terminated `text`; null gives the empty text.
    constexpr FailureText(const char* text) { Assign(text != nullptr ? std::string_view(text) : std::string_view()); }

    // Replaces the content with a copy of `text`, cut visibly when too long.
    constexpr void Assign(std::string_view text) {
        const bool cut = text.size() > CAPACITY;
        length = cut ? CAPACITY : static_cast<u32>(text.size());
        const u32 kept = cut ? CAPACITY - 3 : length;
        for (u32 i = 0; i < kept; ++i) bytes[i] = text[i];
        for (u32 i = kept; i < length; ++i) bytes[i] = '.';
    }

    // The kept text.
    constexpr std::string_view view() const { return {bytes, length}; }
    // The kept text, where a std::string_view is wanted.
    constexpr operator std::string_view() const { return view(); }
    // The first byte of the kept text.
    constexpr const char* data() const { return bytes; }
    // Number of bytes kept.
    constexpr u64 size() const { return length; }
    // True when no byte is kept.
    constexpr bool empty() const { return length == 0; }

    // True when the kept text is `b`, byte for byte.
    friend constexpr bool operator==(const FailureText& a, std::string_view b) { return a.view() == b; }
    // Writes the kept text to an output stream (found only when one is used).
    template <typename Stream>
        requires requires(Stream& os, std::string_view v) { os << v; }
    friend Stream& operator<<(Stream& os, const FailureText& text) {
        os << text.view();
        return os;
    }
};

// Room for a failure's message, the source file and the captured trace.
inline constexpr u32 FAILURE_MSG_CAPACITY = 256;
inline constexpr u32 FAILURE_FILE_CAPACITY = 256;
inline constexpr u32 FAILURE_TRACE_CAPACITY = 512;

// Shared fields of every failure the library raises. `type` is the qualified
// type name the runner prints (a string literal); `msg` and `file` are copies
// kept in the record; `trace` holds the captured frames innermost first, one
// per line, or nothing.
struct QUOR_API Failure {
    const char* type;
    FailureText<FAILURE_MSG_CAPACITY> msg;
    FailureText<FAILURE_FILE_CAPACITY> file;
    u32 line;
    FailureText<FAILURE_TRACE_CAPACITY> trace;
};

namespace detail {
// Called before each failure is raised: makes sure the failure can be raised
// when the heap has run out (by giving back memory held for that), and that a
// failure reaching std::terminate is reported first (type, file, line and
// message on stderr), then handed to the terminate handler that was in place.
QUOR_API void PrepareToRaise();

// A failure of type F (derived from Failure) with copies of the texts.
template <typename F>
F MakeFailure(const char* type, std::string_view msg, const char* file, u32 line) {
    PrepareToRaise();
    F failure = {};
    failure.type = type;
    failure.msg.Assign(msg);
    failure.file.Assign(file != nullptr ? std::string_view(file) : std::string_view());
    failure.line = line;
    return failure;
}
}  // namespace detail

// Raised by a failed check or a violated library precondition.
struct QUOR_API AssertError : Failure {};

inline constexpr std::string_view ASSERT_DEFAULT_MSG = "Assertion failure";

namespace detail {
// Throws the AssertError for a failed check; kept out of line so checks stay small.
[[noreturn]] QUOR_API void RaiseAssert(std::string_view msg, const char* file, u32 line);
}  // namespace detail

// Checks `cond`; when false raises AssertError with `msg` and the caller's file and line.
constexpr void Assert(bool cond, std::string_view msg = ASSERT_DEFAULT_MSG,
                   const char* file = __builtin_FILE(), u32 line = __builtin_LINE()) {
    if (!cond) [[unlikely]] detail::RaiseAssert(msg, file, line);
}

namespace detail {
// RaiseAssert for a check in the library's headers: the file is named from its
// quor/ directory ("quor/math.h"), wherever the headers were installed.
[[noreturn]] QUOR_API void RaiseHeaderAssert(std::string_view msg, const char* file, u32 line);

// Assert for the library's header code, whose failures name the header as the
// library's sources name themselves.
constexpr void HeaderAssert(bool cond, std::string_view msg, const char* file = __builtin_FILE(),
                            u32 line = __builtin_LINE()) {
    if (!cond) [[unlikely]] RaiseHeaderAssert(msg, file, line);
}
}  // namespace detail

}  // namespace quor
