// quor/util.h - size helpers, intrusive linked lists, byte helpers, views and
// scratch formatting.
//
// Lists: the operations link caller-owned nodes through their own `next` (and
// `prev`) fields. They never allocate, never fail and take a `nil` end marker
// from the caller: null, or the address of a sentinel node of the caller's.
//
// Bytes and views: `MemSet` and `MemCpy` need no alignment; `MemCpy` ranges must
// not overlap. `Str`, `CastStr` and `CastArr` copy nothing: their results share
// memory with their input. `Scratchf` writes into this thread's scratch arena;
// its text is valid until the thread's next `ResetScratch`. Output that does not
// fit its buffer, or a format that does not match its values, raises FormatError.
//
// Threading: nothing here keeps state of its own (`Scratchf` uses the calling
// thread's scratch arena); a list belongs to one thread at a time.
#pragma once

#include <emmintrin.h>

#include <array>
#include <concepts>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "quor/alloc.h"
#include "quor/base.h"

namespace quor {

// ---------------------------------------------------------------------------
// Size helpers

// `v` KiB in bytes, wrapping modulo 2^64.
constexpr u64 KB(u64 v) { return v << 10; }
// `v` MiB in bytes, wrapping modulo 2^64.
constexpr u64 MB(u64 v) { return KB(v) << 10; }

// ---------------------------------------------------------------------------
// Intrusive linked lists

// The plain list record: both ends null (zero-filled) or both `nil` when empty.
template <typename T>
struct LinkedList {
    T* first;
    T* last;
};

template <typename T, bool DOUBLY>
struct ListBoxLinks {
    T* next;
    T* prev;
};
template <typename T>
struct ListBoxLinks<T, false> {
    T* next;
};

// A ready-made node carrying one value; `prev` exists only when DOUBLY is true.
template <typename T, bool DOUBLY>
struct ListBox : ListBoxLinks<ListBox<T, DOUBLY>, DOUBLY> {
    T value;
};

// True when `node` is null or the caller's end marker.
template <typename N>
constexpr bool CheckNil(const N* nil, const N* node) {
    return node == nullptr || node == nil;
}

// Appends `node` to a singly linked list.
template <typename L, typename N>
constexpr void SLLPush(L* list, N* node, N* nil) {
    node->next = nil;
    if (CheckNil(nil, list->first)) {
        list->last = node;
        list->first = node;
    } else {
        list->last->next = node;
        list->last = node;
        node->next = nil;
    }
}

// Inserts `node` at the front of a singly linked list; `last` changes only if it was empty.
template <typename L, typename N>
constexpr void SLLPushFront(L* list, N* node, N* nil) {
    node->next = nil;
    if (CheckNil(nil, list->first)) {
        list->last = node;
        list->first = node;
    } else {
        node->next = list->first;
        list->first = node;
    }
}

// Takes the first node off a singly linked list; on an empty list returns what
// `first` held and leaves both ends `nil`. The node keeps its `next`.
template <typename L, typename N>
constexpr N* SLLPop(L* list, N* nil) {
    N* result = list->first;
    if (list->first == list->last) {
        list->last = nil;
        list->first = nil;
    } else {
        list->first = list->first->next;
    }
    return result;
}

// Unlinks `node`; `prev` is its predecessor (unused when `node` is first).
// A one-node list is emptied whatever `node` is.
template <typename L, typename N>
constexpr void SLLRemove(L* list, N* node, N* prev, N* nil) {
    if (list->first == list->last) {
        list->last = nil;
        list->first = nil;
    } else if (list->first == node) {
        list->first = node->next;
    } else if (list->last == node) {
        list->last = prev;
        prev->next = nil;
    } else {
        prev->next = node->next;
    }
}

// Appends `node` to a doubly linked list.
template <typename L, typename N>
constexpr void DLLPush(L* list, N* node, N* nil) {
    node->next = nil;
    node->prev = nil;
    if (CheckNil(nil, list->first)) {
        list->last = node;
        list->first = node;
    } else {
        list->last->next = node;
        node->prev = list->last;
        list->last = node;
        node->next = nil;
    }
}

// Inserts `node` at the front of a doubly linked list.
template <typename L, typename N>
constexpr void DLLPushFront(L* list, N* node, N* nil) {
    node->next = nil;
    node->prev = nil;
    if (CheckNil(nil, list->first)) {
        list->last = node;
        list->first = node;
    } else {
        node->next = list->first;
        node->prev = nil;
        list->first->prev = node;
        list->first = node;
    }
}

// Unlinks `node` from a doubly linked list; a one-node list is emptied whatever `node` is.
template <typename L, typename N>
constexpr void DLLRemove(L* list, N* node, N* nil) {
    if (list->first == list->last) {
        list->last = nil;
        list->first = nil;
    } else if (list->first == node) {
        list->first = node->next;
        list->first->prev = nil;
    } else if (list->last == node) {
        node->prev->next = nil;
        list->last = node->prev;
    } else {
        node->next->prev = node->prev;
        node->prev->next = node->next;
    }
}

// Inserts `node` just after `prev`, or at the front when `prev` is nil. A `prev`
// that ends a chain without being the list's last leaves `node` unlinked.
template <typename L, typename N>
constexpr void DLLInsert(L* list, N* node, N* prev, N* nil) {
    if (CheckNil(nil, list->first) && CheckNil(nil, list->last)) {
        list->last = node;
        list->first = node;
        node->prev = nil;
        node->next = nil;
    } else if (CheckNil(nil, prev)) {
        node->next = list->first;
        list->first->prev = node;
        list->first = node;
        node->prev = nil;
    } else if (list->last == prev) {
        list->last->next = node;
        node->prev = list->last;
        list->last = node;
        node->next = nil;
    } else if (CheckNil(nil, prev->next)) {
        return;
    } else {
        node->prev = prev;
        node->next = prev->next;
        node->next->prev = node;
        prev->next = node;
    }
}

// ---------------------------------------------------------------------------
// Byte helpers, views and scratch formatting

// Sets `count` bytes at `dst_p` to the low 8 bits of `ch`.
inline void MemSet(void* dst_p, i32 ch, u64 count) {
    std::memset(dst_p, ch & 0xFF, count);
}

// The 16 bytes at `p`, which need no alignment.
inline __m128i Load16(const u8* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Writes `v` to the 16 bytes at `p`, which need no alignment.
inline void Store16(u8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Copies 64 bytes as four 16-byte transfers, all loads before the stores.
inline void Copy64(u8* dst, const u8* src) {
    const __m128i a = Load16(src), b = Load16(src + 16), c = Load16(src + 32), d = Load16(src + 48);
    Store16(dst, a);
    Store16(dst + 16, b);
    Store16(dst + 32, c);
    Store16(dst + 48, d);
}

// Copies 32 bytes as two 16-byte transfers, both loads before the stores.
inline void Copy32(u8* dst, const u8* src) {
    const __m128i a = Load16(src), b = Load16(src + 16);
    Store16(dst, a);
    Store16(dst + 16, b);
}

// Copies `length` (at most 32) bytes as two possibly overlapping pieces of the
// widest size that fits (three single bytes below 4), all loaded before any is stored.
inline void CopyUpTo32(u8* dst, const u8* src, u64 length) {
    if (length >= 16) {
        const __m128i head = Load16(src), tail = Load16(src + length - 16);
        Store16(dst, head);
        Store16(dst + length - 16, tail);
    } else if (length >= 8) {
        const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
        const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + length - 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), head);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + length - 8), tail);
    } else if (length >= 4) {
        const __m128i head = _mm_loadu_si32(src);
        const __m128i tail = _mm_loadu_si32(src + length - 4);
        _mm_storeu_si32(dst, head);
        _mm_storeu_si32(dst + length - 4, tail);
    } else if (length > 0) {
        // The first, middle and last byte cover 1 to 3 bytes.
        const u8 first = src[0], middle = src[length / 2], last = src[length - 1];
        dst[0] = first;
        dst[length / 2] = middle;
        dst[length - 1] = last;
    }
}

// Copies `length` bytes from `src_p` to `dst_p`: 64-byte blocks, then one
// 32-byte block, each only while at least one byte follows it, then the last
// 1 to 32 bytes. After the 64-byte blocks at most 64 bytes remain, so there is
// at most one 32-byte block. When the range is longer than 32 bytes the last
// bytes move as the 32-byte window ending at `length`, rewriting bytes already
// copied with the same values; nothing outside the range is touched.
inline void MemCpy(void* dst_p, const void* src_p, u64 length) {
    u8* dst = static_cast<u8*>(dst_p);
    const u8* src = static_cast<const u8*>(src_p);
    if (length <= 32) {
        CopyUpTo32(dst, src, length);
        return;
    }
    u64 i = 0;
    for (; i + 64 < length; i += 64) Copy64(dst + i, src + i);
    if (i + 32 < length) Copy32(dst + i, src + i);
    Copy32(dst + length - 32, src + length - 32);
}

// `arr` viewed as text: same start, same length.
constexpr std::string_view Str(std::span<const char> arr) { return {arr.data(), arr.size()}; }

// The bytes of `str` viewed as one-byte elements of T: same start, same length.
template <typename T>
    requires(sizeof(T) == 1)
std::span<const T> CastStr(std::string_view str) {
    return {reinterpret_cast<const T*>(str.data()), str.size()};
}

// `input_array` viewed as elements of T, a type of the same size: same start,
// same length. A view of const elements stays const.
template <typename T, typename U>
    requires(sizeof(T) == sizeof(U) && (std::is_const_v<T> || !std::is_const_v<U>))
std::span<T> CastArr(std::span<U> input_array) {
    return {reinterpret_cast<T*>(input_array.data()), input_array.size()};
}

// Raised by Scratchf for output that does not fit its buffer or a format that
// does not match its values; `file` and `line` name the Scratchf call.
struct FormatError : Failure {};

inline constexpr std::string_view FORMAT_TOO_LONG_MSG = "Scratchf: output does not fit the buffer";
inline constexpr std::string_view FORMAT_BAD_CONVERSION_MSG =
    "Scratchf: conversion is not %s or %%";
inline constexpr std::string_view FORMAT_MISSING_VALUE_MSG = "Scratchf: conversion without a value";
inline constexpr std::string_view FORMAT_EXTRA_VALUE_MSG = "Scratchf: values left over";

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
    enum class Kind : u8 { SIGNED, UNSIGNED, FLOAT, DOUBLE, TEXT };
    Kind kind;
    union {
        i64 i;
        u64 u;
        float f;
        double d;
    };
    std::string_view text;
};

template <typename T>
inline constexpr bool IS_CHARACTER = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                                     std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                     std::is_same_v<T, char32_t>;

// `value` as a formatter value: integers in decimal, `char` as itself, bools as
// "true"/"false", floats in the shortest form that reads back to the same value,
// text unchanged. Other types do not compile.
template <typename T>
FormatArg MakeFormatArg(const T& value) {
    using Kind = FormatArg::Kind;
    FormatArg arg{};
    if constexpr (std::is_same_v<T, bool>) {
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
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>,
                      "Scratchf formats integers, char, bool, float, double and text");
        arg.kind = Kind::TEXT;
        arg.text = value;
    }
    return arg;
}

// Writes `fmt` with `args` into `buf` from its start and returns the length
// written; raises FormatError (naming `file` and `line`) instead of truncating.
u64 FormatInto(std::span<char> buf, std::string_view fmt, std::span<const FormatArg> args,
               const char* file, u32 line);

// `fmt` with each "%s" replaced by the next value and "%%" by "%", written into a
// fresh scratch buffer of 32 chars (formats shorter than 16 bytes) or 128 chars.
// Needs ResetScratch on this thread first.
template <typename... Args>
std::string_view Scratchf(FormatSite fmt, const Args&... values) {
    Assert(g_scratch.init, ASSERT_DEFAULT_MSG, fmt.file, fmt.line);
    std::span<char> buf = ScratchAlloc<char>(fmt.fmt.size() < 16 ? 32 : 128);
    const std::array<FormatArg, sizeof...(Args)> args = {MakeFormatArg(values)...};
    return {buf.data(), FormatInto(buf, fmt.fmt, args, fmt.file, fmt.line)};
}

}  // namespace quor
