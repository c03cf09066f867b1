// quor/util.h - intrusive linked lists, byte helpers, views, scratch
// formatting, XXH64 hashing and the arena hash table.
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
// Hashing: bit-exact XXH64, streamed through one state record per thread
// (`XXHASH`) or one-shot; the `Hash` wrappers use the fixed seed HASH_SEED.
// Every one-shot call restarts the thread's stream.
//
// Hash table: a chained table whose sentinel, buckets and entries all live in
// its own arena; they stay valid as long as that arena's memory does.
//
// Threading: `Scratchf` uses the calling thread's scratch arena and hashing the
// calling thread's hash state, so a stream must not be interleaved with one-shot
// hashing or a table's `Push` or `Remove` on the same thread (`Get` leaves the
// state alone). A list or table belongs to one thread at a time.
#pragma once

#include <emmintrin.h>

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "quor/alloc.h"
#include "quor/base.h"

namespace quor {

// ---------------------------------------------------------------------------
// Intrusive linked lists

// The plain list record: both ends null (zero-filled) or both `nil` when empty.
template <typename T>
struct LinkedList {
    T* first;
    T* last;
};

namespace detail {
// The links of a ListBox: `next`, and `prev` only when DOUBLY is true.
template <typename T, bool DOUBLY>
struct ListBoxLinks {
    T* next;
    T* prev;
};
template <typename T>
struct ListBoxLinks<T, false> {
    T* next;
};
}  // namespace detail

// A ready-made node carrying one value; `prev` exists only when DOUBLY is true.
template <typename T, bool DOUBLY>
struct ListBox : detail::ListBoxLinks<ListBox<T, DOUBLY>, DOUBLY> {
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

namespace detail {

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

// Copies of this many bytes and more leave the inline path for the copy chosen
// once at run time (32-byte AVX2 moves where the processor has them).
inline constexpr u64 MEMCPY_LARGE = 128;

// Copies `length` bytes as MemCpy describes, with 16-byte moves only: 64-byte
// blocks, then one 32-byte block, each only while at least one byte follows it,
// then the last 1 to 32 bytes. After the 64-byte blocks at most 64 bytes remain,
// so there is at most one 32-byte block. When the range is longer than 32 bytes
// the last bytes move as the 32-byte window ending at `length`, rewriting bytes
// already copied with the same values; nothing outside the range is touched.
[[gnu::always_inline]] inline void MemCpySse2Inline(u8* dst, const u8* src, u64 length) {
    if (length <= 32) {
        CopyUpTo32(dst, src, length);
        return;
    }
    u64 i = 0;
    for (; i + 64 < length; i += 64) Copy64(dst + i, src + i);
    if (i + 32 < length) Copy32(dst + i, src + i);
    Copy32(dst + length - 32, src + length - 32);
}

// The 16-byte path at every length (the path of processors without AVX2).
QUOR_API void MemCpySse2(void* dst_p, const void* src_p, u64 length);

// Copies of MEMCPY_LARGE bytes and more with 32-byte AVX2 moves, shorter ones as
// MemCpySse2; only for processors where HasAvx2 is true.
QUOR_API void MemCpyAvx2(void* dst_p, const void* src_p, u64 length);

// True when the processor and the operating system support AVX2.
QUOR_API bool HasAvx2();

// Copies of MEMCPY_LARGE bytes and more: MemCpyAvx2 where HasAvx2, else
// MemCpySse2, chosen at the first call.
QUOR_API void MemCpyLarge(void* dst_p, const void* src_p, u64 length);

}  // namespace detail

// Copies `length` bytes from `src_p` to `dst_p`. Below 128 bytes the copy is
// inline, in 16-byte moves; longer copies use 32-byte AVX2 moves where the
// processor has them. Either way exactly the range's bytes are written.
inline void MemCpy(void* dst_p, const void* src_p, u64 length) {
    if (length >= detail::MEMCPY_LARGE) [[unlikely]] {
        detail::MemCpyLarge(dst_p, src_p, length);
        return;
    }
    detail::MemCpySse2Inline(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}

// `arr` viewed as text: same start, same length.
constexpr std::string_view Str(std::span<const char> arr) { return {arr.data(), arr.size()}; }

// The bytes of `bytes` viewed as text: same start, same length, nothing copied
// or checked. This is how a watcher event's name, a loaded file or
// `ExecLocation<u8>()` reads as text.
inline std::string_view AsText(std::span<const u8> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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

template <typename T>
inline constexpr bool IS_CHARACTER = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                                     std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                     std::is_same_v<T, char32_t>;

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

// ---------------------------------------------------------------------------
// XXH64 hashing

// The five XXH64 primes, PRIME64_1 to PRIME64_5 of the published algorithm.
inline constexpr u64 PRIME_1 = 0x9E3779B185EBCA87ull;
inline constexpr u64 PRIME_2 = 0xC2B2AE3D27D4EB4Full;
inline constexpr u64 PRIME_3 = 0x165667B19E3779F9ull;
inline constexpr u64 PRIME_4 = 0x85EBCA77C2B2AE63ull;
inline constexpr u64 PRIME_5 = 0x27D4EB2F165667C5ull;

// Seed of every `Hash` wrapper.
inline constexpr u64 HASH_SEED = 5995;
// Stripe length in bytes, and the capacity of `XXHash::buffer`.
inline constexpr u64 HASH_MAX_BUFFER_SIZE = 32;

// A streaming XXH64: the four accumulators, the bytes of a stripe not yet
// complete (`buffer_size` is 0 to 31 between calls) and the bytes added since
// `InitHash`.
struct XXHash {
    u64 state[4];
    u8 buffer[HASH_MAX_BUFFER_SIZE];
    u64 buffer_size;
    u64 total_length;
};

// The calling thread's hash state: zero-filled at thread start, meaningful after `InitHash`.
// The code here names it directly rather than binding references to it: with
// GCC 12 and UBSan, the null check of such a reference tests flags that ld's
// TLS relaxation no longer sets, and reports a null pointer at random.
extern QUOR_API constinit thread_local XXHash XXHASH;

static_assert(std::endian::native == std::endian::little,
              "XXH64 lanes are read in memory order, which is little-endian only here");

// `x` rotated left by `bits`.
constexpr u64 RotateLeft(u64 x, u8 bits) { return std::rotl(x, bits); }

// The XXH64 lane update: accumulator `previous` absorbs the 8-byte lane `input`.
constexpr u64 ProcessSingleHashValue(u64 previous, u64 input) {
    return RotateLeft(previous + input * PRIME_2, 31) * PRIME_1;
}

// The short-input path below is forced inline: the table hashes 8-byte keys, and
// with the length known at the call site the whole hash folds into a few
// multiplies, where a call would cost more than the hash.

namespace detail {
// The unaligned little-endian u64 at `p`.
[[gnu::always_inline]] inline u64 LoadHashLane(const u8* p) {
    u64 lane;
    std::memcpy(&lane, p, sizeof(lane));
    return lane;
}
}  // namespace detail

// Consumes the 32-byte stripe at `data`: accumulator i absorbs the i-th 8-byte lane.
[[gnu::always_inline]] inline void ProcessHash(const u8* data, u64& state_0, u64& state_1,
                                               u64& state_2, u64& state_3) {
    state_0 = ProcessSingleHashValue(state_0, detail::LoadHashLane(data));
    state_1 = ProcessSingleHashValue(state_1, detail::LoadHashLane(data + 8));
    state_2 = ProcessSingleHashValue(state_2, detail::LoadHashLane(data + 16));
    state_3 = ProcessSingleHashValue(state_3, detail::LoadHashLane(data + 24));
}

// Starts a new hash with `seed` on the calling thread (the buffer's bytes are left as they are).
[[gnu::always_inline]] inline void InitHash(u64 seed) {
    XXHASH.state[0] = seed + PRIME_1 + PRIME_2;
    XXHASH.state[1] = seed + PRIME_2;
    XXHASH.state[2] = seed;
    XXHASH.state[3] = seed - PRIME_1;
    XXHASH.buffer_size = 0;
    XXHASH.total_length = 0;
}

// Adds `length` bytes at `input` to the thread's hash; false, changing nothing,
// when `input` is null or `length` is 0. Whole stripes are read in place.
QUOR_API bool HashAdd(const u8* input, u64 length);

// XXH64 of every byte added since `InitHash`; the state is unchanged, so adding may go on.
QUOR_API u64 GetHash();

namespace detail {

// The four accumulators folded into one value (inputs of a stripe or more).
constexpr u64 MergeHashState(const u64 (&state)[4]) {
    u64 h = RotateLeft(state[0], 1) + RotateLeft(state[1], 7) + RotateLeft(state[2], 12) +
            RotateLeft(state[3], 18);
    h = (h ^ ProcessSingleHashValue(0, state[0])) * PRIME_1 + PRIME_4;
    h = (h ^ ProcessSingleHashValue(0, state[1])) * PRIME_1 + PRIME_4;
    h = (h ^ ProcessSingleHashValue(0, state[2])) * PRIME_1 + PRIME_4;
    h = (h ^ ProcessSingleHashValue(0, state[3])) * PRIME_1 + PRIME_4;
    return h;
}

// `h` after absorbing the `length` (< 32) trailing bytes at `tail`, then the final mix.
[[gnu::always_inline]] inline u64 FinishHash(u64 h, const u8* tail, u64 length) {
    for (; length >= 8; length -= 8, tail += 8) {
        h = RotateLeft(h ^ ProcessSingleHashValue(0, LoadHashLane(tail)), 27) * PRIME_1 + PRIME_4;
    }
    if (length >= 4) {
        u32 word;
        std::memcpy(&word, tail, sizeof(word));
        h = RotateLeft(h ^ u64{word} * PRIME_1, 23) * PRIME_2 + PRIME_3;
        length -= 4;
        tail += 4;
    }
    for (; length > 0; --length, ++tail) h = RotateLeft(h ^ u64{*tail} * PRIME_5, 11) * PRIME_1;
    h ^= h >> 33;
    h *= PRIME_2;
    h ^= h >> 29;
    h *= PRIME_3;
    h ^= h >> 32;
    return h;
}

// Consumes every whole stripe of the `length` bytes at `input` into the
// accumulators, reading them in place; returns where the remaining 0 to 31
// bytes start. Callers pass local accumulators: stores to the thread's state
// could alias the input bytes and would stay inside the loop.
[[gnu::always_inline]] inline const u8* ConsumeStripes(u64 (&state)[4], const u8* input, u64 length) {
    const u8* const end = input + (length - length % HASH_MAX_BUFFER_SIZE);
    for (; input != end; input += HASH_MAX_BUFFER_SIZE) {
        ProcessHash(input, state[0], state[1], state[2], state[3]);
    }
    return input;
}

// Two pieces that together cover `length` (< 32) bytes, read before anything is
// stored: `head` at offset 0 and `tail` ending at `length`, both `width` bytes
// wide (16, 8 or 4), or below 4 bytes the first, middle and last byte.
struct ShortInput {
    __m128i head;
    __m128i tail;
    u8 first, middle, last;
    u64 width;
};

[[gnu::always_inline]] inline ShortInput ReadShortInput(const u8* src, u64 length) {
    ShortInput in = {};
    in.width = length >= 16 ? 16 : length >= 8 ? 8 : length >= 4 ? 4 : 0;
    if (in.width == 16) {
        in.head = Load16(src);
        in.tail = Load16(src + length - 16);
    } else if (in.width == 8) {
        in.head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
        in.tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + length - 8));
    } else if (in.width == 4) {
        in.head = _mm_loadu_si32(src);
        in.tail = _mm_loadu_si32(src + length - 4);
    } else if (length > 0) {
        in.first = src[0];
        in.middle = src[length / 2];
        in.last = src[length - 1];
    }
    return in;
}

// Writes the thread's state as a stream that has consumed `total_length` bytes
// would hold it: the accumulators `state` and, as the buffered bytes, the
// `tail_length` (< 32) bytes at `tail`. The tail is read before the first
// store, so the stores neither wait for the loads nor make the compiler reload
// the input after them.
[[gnu::always_inline]] inline void StoreHashState(const u64 (&state)[4], const u8* tail, u64 tail_length,
                                                  u64 total_length) {
    const ShortInput in = ReadShortInput(tail, tail_length);
    std::memcpy(XXHASH.state, state, sizeof(XXHASH.state));
    u8* buffer = XXHASH.buffer;
    if (in.width == 16) {
        Store16(buffer, in.head);
        Store16(buffer + tail_length - 16, in.tail);
    } else if (in.width == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(buffer), in.head);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(buffer + tail_length - 8), in.tail);
    } else if (in.width == 4) {
        _mm_storeu_si32(buffer, in.head);
        _mm_storeu_si32(buffer + tail_length - 4, in.tail);
    } else if (tail_length > 0) {
        buffer[0] = in.first;
        buffer[tail_length / 2] = in.middle;
        buffer[tail_length - 1] = in.last;
    }
    XXHASH.buffer_size = tail_length;
    XXHASH.total_length = total_length;
}

// The accumulators as InitHash(seed) sets them.
[[gnu::always_inline]] inline void InitialHashState(u64 (&state)[4], u64 seed) {
    state[0] = seed + PRIME_1 + PRIME_2;
    state[1] = seed + PRIME_2;
    state[2] = seed;
    state[3] = seed - PRIME_1;
}

// The one-shot hash of an input of at least one stripe; `XXHash64` is the entry point.
QUOR_API u64 XXHash64Stripes(const u8* input, u64 length, u64 seed);

// The one-shot hash of an input of one stripe and a tail (32 to 63 bytes), inline
// because a call and the stripe loop's set-up would cost a fifth of the hash.
[[gnu::always_inline]] inline u64 XXHash64OneStripe(const u8* input, u64 length, u64 seed) {
    u64 state[4];
    InitialHashState(state, seed);
    ProcessHash(input, state[0], state[1], state[2], state[3]);
    const u8* tail = input + HASH_MAX_BUFFER_SIZE;
    const u64 tail_length = length - HASH_MAX_BUFFER_SIZE;
    const u64 h = FinishHash(MergeHashState(state) + length, tail, tail_length);
    StoreHashState(state, tail, tail_length, length);
    return h;
}

}  // namespace detail

// XXH64 of `length` bytes at `input` (no bytes when `input` is null) with `seed`;
// leaves the thread's state as InitHash + HashAdd of the same input would.
[[gnu::always_inline]] inline u64 XXHash64(const u8* input, u64 length, u64 seed) {
    if (input == nullptr) length = 0;
    if (length >= 2 * HASH_MAX_BUFFER_SIZE) return detail::XXHash64Stripes(input, length, seed);
    if (length >= HASH_MAX_BUFFER_SIZE) return detail::XXHash64OneStripe(input, length, seed);
    // No stripe: the accumulators keep their initial values and the whole input
    // is the buffered tail, hashed here straight from the caller's bytes before
    // the state is written.
    u64 state[4];
    detail::InitialHashState(state, seed);
    const u64 h = detail::FinishHash(seed + PRIME_5 + length, input, length);
    detail::StoreHashState(state, input, length, length);
    return h;
}

namespace detail {

// The element types of text. A pointer to one has no length the pointer form of
// `Hash` could use, and a character array may or may not end in a zero byte, so
// `Hash` refuses both and points to the text form instead.
template <typename T>
concept TextUnit = IS_CHARACTER<std::remove_cv_t<T>>;

}  // namespace detail

// XXH64 with HASH_SEED of the elements' bytes in memory order. Pass an array as
// a span: a bare array decays to a pointer and selects the single-value form.
template <typename T, std::size_t N>
[[gnu::always_inline]] inline u64 Hash(std::span<T, N> value) {
    return XXHash64(reinterpret_cast<const u8*>(value.data()), value.size_bytes(), HASH_SEED);
}

// XXH64 with HASH_SEED of the bytes of `text`, without any terminating zero: the
// form for std::string and std::string_view (a literal or C string goes through
// std::string_view, since the pointer form refuses characters).
[[gnu::always_inline]] inline u64 Hash(std::string_view text) {
    return XXHash64(reinterpret_cast<const u8*>(text.data()), text.size(), HASH_SEED);
}

// XXH64 with HASH_SEED of the bytes of every element of the array `value`
// (without this, an array would decay to a pointer and hash one element).
template <typename T, size_t N>
    requires(!detail::TextUnit<T>)
[[gnu::always_inline]] inline u64 Hash(const T (&value)[N]) {
    return Hash(std::span<const T, N>(value));
}

// XXH64 with HASH_SEED of the bytes of the one value `value` points to.
template <typename P>
    requires(std::is_pointer_v<P> && !detail::TextUnit<std::remove_pointer_t<P>>)
[[gnu::always_inline]] inline u64 Hash(P value) {
    return XXHash64(reinterpret_cast<const u8*>(value), sizeof(*value), HASH_SEED);
}

// Not available for text: a pointer to characters, or a character array, would
// hash one character. The comment on the declaration is what compilers quote.
template <detail::TextUnit C>
u64 Hash(C* text) = delete;  // text: use Hash(std::string_view) or Hash(std::span<const u8>)

// Not available: a null pointer has no value to hash.
u64 Hash(std::nullptr_t) = delete;

// ---------------------------------------------------------------------------
// Arena hash table
//
// A key's bucket is lists[Hash(&key) % list_count]. `Push` appends without
// looking for the key, so a key pushed twice has two entries, oldest first;
// `Get` reports the newest. Every list ends in the table's sentinel `nil`, a
// zero-filled entry that is never on any list. Use one copy of a table record:
// `Push` and `Remove` update its fields and its arena bookkeeping.

// One entry: on its key's bucket list, or on the free list after `Remove`.
template <typename K, typename V>
struct KVPair {
    K key;
    V value;
    KVPair* next;
};

// A lookup's answer: `ok` is false, and `value` zero-filled, when nothing was found.
template <typename T>
struct Result {
    T value;
    bool ok;
};

namespace detail {
template <typename K, typename V>
struct HashTableSlot;
}  // namespace detail

// A chained table of `list_count` bucket lists; `node_count` counts the entries
// on them. Entries that `Remove` unlinks wait on `free_lists` for reuse.
template <typename K, typename V>
struct HashTable {
    static_assert(std::has_unique_object_representations_v<K>,
                  "keys are hashed by their bytes, so equal keys must have equal bytes");

    LinkedList<KVPair<K, V>> free_lists;
    std::span<LinkedList<KVPair<K, V>>> lists;
    KVPair<K, V>* nil;
    Arena arena;
    u64 node_count;
    u64 list_count;
    [[no_unique_address]] detail::NoCopy<HashTable<K, V>> no_copy = {};

    // The slot of `key`: `table[key] = value` pushes (key, value).
    [[nodiscard]] detail::HashTableSlot<K, V> operator[](const K& key) { return {this, key}; }
};

namespace detail {
// What `table[key]` gives; it reads nothing, and assigning a value to it pushes.
template <typename K, typename V>
struct HashTableSlot {
    HashTable<K, V>* table;
    K key;

    // Pushes (key, value) onto the table.
    void operator=(const V& value);
};
}  // namespace detail

inline constexpr std::string_view HASH_TABLE_NO_BUCKETS_MSG =
    "CreateHashTable: a table needs at least one bucket list";

// A table of `size` empty bucket lists in a new arena of MB(4) pools; a `size`
// of 0 raises AssertError HASH_TABLE_NO_BUCKETS_MSG at the caller's line.
template <typename K, typename V>
HashTable<K, V> CreateHashTable(u64 size, const char* file = __builtin_FILE(),
                                u32 line = __builtin_LINE()) {
    Assert(size > 0, HASH_TABLE_NO_BUCKETS_MSG, file, line);
    HashTable<K, V> ht = {};
    ht.arena = CreateArena(MB(4));
    ht.nil = Alloc<KVPair<K, V>>(&ht.arena);
    ht.lists = Alloc<LinkedList<KVPair<K, V>>>(&ht.arena, size);
    ht.free_lists = {ht.nil, ht.nil};
    for (LinkedList<KVPair<K, V>>& list : ht.lists) list = {ht.nil, ht.nil};
    ht.list_count = size;
    return ht;
}

// The bucket list of `key`.
template <typename K, typename V>
[[gnu::always_inline]] inline LinkedList<KVPair<K, V>>* GetList(const HashTable<K, V>* ht,
                                                                std::type_identity_t<K> key) {
    return &ht->lists[Hash(&key) % ht->list_count];
}

// Appends a new entry (key, value) to its bucket, reusing a free-list entry
// before taking arena memory; returns the entry.
template <typename K, typename V>
KVPair<K, V>* Push(HashTable<K, V>* ht, std::type_identity_t<K> key,
                   std::type_identity_t<V> value) {
    KVPair<K, V>* entry = CheckNil(ht->nil, ht->free_lists.first)
                              ? Alloc<KVPair<K, V>>(&ht->arena)
                              : SLLPop(&ht->free_lists, ht->nil);
    entry->next = ht->nil;
    entry->key = key;
    entry->value = value;
    SLLPush(GetList(ht, key), entry, ht->nil);
    ++ht->node_count;
    return entry;
}

template <typename K, typename V>
void detail::HashTableSlot<K, V>::operator=(const V& value) {
    quor::Push(table, key, value);
}

namespace detail {

// Hash(&key), the same value, computed without touching the thread's hash
// state: a lookup then spends no stores on it and leaves a stream alone.
template <typename K>
[[gnu::always_inline]] inline u64 HashKey(const K& key) {
    const u8* p = reinterpret_cast<const u8*>(&key);
    constexpr u64 SIZE = sizeof(K);
    if constexpr (SIZE < HASH_MAX_BUFFER_SIZE) {
        return FinishHash(HASH_SEED + PRIME_5 + SIZE, p, SIZE);
    } else {
        u64 state[4];
        InitialHashState(state, HASH_SEED);
        const u8* tail = ConsumeStripes(state, p, SIZE);
        return FinishHash(MergeHashState(state) + SIZE, tail, SIZE % HASH_MAX_BUFFER_SIZE);
    }
}

}  // namespace detail

// The value pushed last for `key` with `ok` true, or `ok` false when `key` has
// no entry. Unlike Push, it leaves the thread's hash state as it was.
// Inlined into the caller's loop, the hash constants stay in registers: with
// lookups bound by cache misses, fewer instructions each let more overlap.
template <typename K, typename V>
[[gnu::always_inline]] inline Result<V> Get(const HashTable<K, V>* ht,
                                            std::type_identity_t<K> key) {
    const LinkedList<KVPair<K, V>>* list = &ht->lists[detail::HashKey(key) % ht->list_count];
    const KVPair<K, V>* last = list->last;
    const KVPair<K, V>* first = list->first;
    // The walk below starts at `first`: fetching it beside `last` keeps a miss
    // on it from waiting for the comparison with `last`.
    __builtin_prefetch(first);
    // A bucket keeps push order, so its last entry is its newest: a match there
    // ends the search, and otherwise the newest match before it is the answer.
    // An empty bucket's `last` is the sentinel, a valid zero-filled entry, so
    // its key is compared first and the sentinel ruled out only on a match.
    if (last->key == key && last != ht->nil) return {last->value, true};
    Result<V> result = {};
    for (const KVPair<K, V>* entry = first; entry != last; entry = entry->next) {
        if (entry->key == key) result = {entry->value, true};
    }
    return result;
}

// Unlinks every entry of `key` onto the free list, where later pushes take them
// before arena memory; returns how many there were.
template <typename K, typename V>
u64 Remove(HashTable<K, V>* ht, std::type_identity_t<K> key) {
    LinkedList<KVPair<K, V>>* list = GetList(ht, key);
    KVPair<K, V>* prev = ht->nil;
    u64 removed = 0;
    for (KVPair<K, V>* entry = list->first; !CheckNil(ht->nil, entry);) {
        KVPair<K, V>* next = entry->next;
        if (entry->key == key) {
            SLLRemove(list, entry, prev, ht->nil);
            SLLPush(&ht->free_lists, entry, ht->nil);
            ++removed;
        } else {
            prev = entry;
        }
        entry = next;
    }
    ht->node_count -= removed;
    return removed;
}

}  // namespace quor
