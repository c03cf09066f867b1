// quor/format.h - scratch formatting: `Scratchf` writes a format's text into
// this thread's scratch arena, valid until the thread's next `ResetScratch`.
// Output that does not fit its buffer, or a format that does not match its
// values, raises FormatError. Also the heap-free writer of failure reports.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "quor/alloc.h"
#include "quor/base.h"
#include "quor/bytes.h"

namespace quor {

// Raised by Scratchf for output that does not fit its buffer or a format that
// does not match its values; `file` and `line` name the Scratchf call.
struct QUOR_API FormatError : Failure {};

namespace detail {
// Room for one failure report: every field of a Failure with the punctuation.
inline constexpr u64 FAILURE_REPORT_CAPACITY =
    128 + FAILURE_MSG_CAPACITY + FAILURE_FILE_CAPACITY + FAILURE_TRACE_CAPACITY;

// Writes the report of `failure` into `buf`, "<type>@<file>(<line>)[: <msg>]
// [\n----------------\n<trace>]\n", every text byte for byte (zero bytes
// included), cut to `buf` if need be; returns its length. Needs no heap.
QUOR_API u64 FormatFailureReport(const Failure& failure, std::span<char> buf);
}  // namespace detail

inline constexpr std::string_view FORMAT_TOO_LONG_MSG = "Scratchf: output does not fit the buffer";
inline constexpr std::string_view FORMAT_BAD_CONVERSION_MSG =
    "Scratchf: conversion is not %s or %%";
inline constexpr std::string_view FORMAT_MISSING_VALUE_MSG = "Scratchf: conversion without a value";
inline constexpr std::string_view FORMAT_EXTRA_VALUE_MSG = "Scratchf: values left over";
inline constexpr std::string_view FORMAT_NULL_TEXT_MSG = "Scratchf: null text pointer";

namespace detail {

// The format text of a Scratchf call, with the file and line of that call
// (filled in where the text converts, that is at the call site).
struct FormatSite {
    std::string_view fmt;
    const char* file;
    u32 line;

    template <typename S>
        requires std::convertible_to<const S&, std::string_view>
    FormatSite(const S& text, const char* site_file = __builtin_FILE(),
               u32 site_line = __builtin_LINE())
        : fmt(text), file(site_file), line(site_line) {}
};

// One value for the formatter, reduced to the few forms it writes: a number in
// the union member that `kind` names, or `text`.
struct FormatArg {
    enum class Kind : u8 { SIGNED, UNSIGNED, FLOAT, DOUBLE, TEXT, NULL_TEXT };
    Kind kind;
    union {
        i64 i;
        u64 u;
        float f;
        double d;
    };
    std::string_view text;
};

// Byte slices, which Scratchf writes as text.
template <typename T>
inline constexpr bool IS_BYTE_SLICE = false;
template <typename B, std::size_t N>
    requires std::same_as<std::remove_const_t<B>, u8>
inline constexpr bool IS_BYTE_SLICE<std::span<B, N>> = true;

// `value` as a formatter value: integers in decimal, `char` as itself, bools as
// "true"/"false", floats in the shortest form that reads back to the same value,
// text and byte slices unchanged; a null `char*` is marked so that formatting
// it raises FormatError. Other types do not compile.
template <typename T>
FormatArg MakeFormatArg(const T& value) {
    using Kind = FormatArg::Kind;
    FormatArg arg{};
    if constexpr (std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
        arg.kind = value == nullptr ? Kind::NULL_TEXT : Kind::TEXT;
        if (value != nullptr) arg.text = value;
    } else if constexpr (std::is_same_v<T, bool>) {
        arg.kind = Kind::TEXT;
        arg.text = value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
        arg.kind = Kind::TEXT;
        arg.text = {&value, 1};
    } else if constexpr (std::is_integral_v<T> && !IS_CHARACTER<T> && std::is_signed_v<T>) {
        arg.kind = Kind::SIGNED;
        arg.i = value;
    } else if constexpr (std::is_integral_v<T> && !IS_CHARACTER<T>) {
        arg.kind = Kind::UNSIGNED;
        arg.u = value;
    } else if constexpr (std::is_same_v<T, float>) {
        arg.kind = Kind::FLOAT;
        arg.f = value;
    } else if constexpr (std::is_same_v<T, double>) {
        arg.kind = Kind::DOUBLE;
        arg.d = value;
    } else if constexpr (IS_BYTE_SLICE<T>) {
        arg.kind = Kind::TEXT;
        arg.text = AsText(value);
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>,
                      "Scratchf formats integers, char, bool, float, double, text and byte slices");
        arg.kind = Kind::TEXT;
        arg.text = value;
    }
    return arg;
}

// Writes `fmt` with `args` into `buf` from its start and returns the length
// written; raises FormatError (naming `file` and `line`) instead of truncating.
QUOR_API u64 FormatInto(std::span<char> buf, std::string_view fmt, std::span<const FormatArg> args,
                        const char* file, u32 line);

// Checks that ResetScratch ran on this thread. Out of line, so that its failure
// names the library's check rather than the caller.
QUOR_API void CheckScratchInit();
}  // namespace detail

// `fmt` with each "%s" replaced by the next value and "%%" by "%", written into a
// fresh scratch buffer of 32 chars (formats shorter than 16 bytes) or 128 chars.
// Needs ResetScratch on this thread first. A null `const char*` value raises
// FormatError naming the call, like every other formatting error.
template <typename... Args>
std::string_view Scratchf(detail::FormatSite fmt, const Args&... values) {
    if (!g_scratch.init) [[unlikely]] detail::CheckScratchInit();
    std::span<char> buf = ScratchAlloc<char>(fmt.fmt.size() < 16 ? 32 : 128);
    const std::array<detail::FormatArg, sizeof...(Args)> args = {detail::MakeFormatArg(values)...};
    return {buf.data(), detail::FormatInto(buf, fmt.fmt, args, fmt.file, fmt.line)};
}

}  // namespace quor
