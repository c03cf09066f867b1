// quor/xxhash.h - bit-exact XXH64 hashing, streamed through one state record
// per thread (`XXHASH`) or one-shot; the `Hash` wrappers use the fixed seed
// HASH_SEED. Every one-shot call restarts the thread's stream, so a stream must
// not be interleaved with one-shot hashing on the same thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "quor/arch/kernels.h"
#include "quor/base.h"
#include "quor/bytes.h"

namespace quor {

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

// Writes the thread's state as a stream that has consumed `total_length` bytes
// would hold it: the accumulators `state` and, as the buffered bytes, the
// `tail_length` (< 32) bytes at `tail`. The tail is read before the first
// store, so the stores neither wait for the loads nor make the compiler reload
// the input after them. The accumulators are assigned one by one: a memcpy
// would pass the state's address, which UBSan checks (see XXHASH).
[[gnu::always_inline]] inline void StoreHashState(const u64 (&state)[4], const u8* tail, u64 tail_length,
                                                  u64 total_length) {
    const arch::ShortBytes in = arch::ReadShortBytes(tail, tail_length);
    for (u32 i = 0; i < 4; ++i) XXHASH.state[i] = state[i];
    arch::WriteShortBytes(XXHASH.buffer, in, tail_length);
    XXHASH.buffer_size = tail_length;
    XXHASH.total_length = total_length;
}

// StoreHashState for an input of at least one stripe, whose buffered tail is
// its last `tail_length` (< 32) bytes, ending at `input_end`: the 32 bytes
// that end the input are stored so that they end at the tail's end in
// `buffer`, which needs no test of the tail's length. What falls before the
// buffer lands on the accumulators, which are stored after it; bytes past
// `buffer_size` are never read. The 32 bytes are read before the first store.
[[gnu::always_inline]] inline void StoreStripedHashState(const u64 (&state)[4], const u8* input_end,
                                                         u64 tail_length, u64 total_length) {
    static_assert(offsetof(XXHash, buffer) == sizeof(XXHash::state));
    const arch::ShortBytes last = arch::ReadShortBytes(input_end - HASH_MAX_BUFFER_SIZE, HASH_MAX_BUFFER_SIZE);
    arch::WriteShortBytes(reinterpret_cast<u8*>(&XXHASH) + tail_length, last, HASH_MAX_BUFFER_SIZE);
    for (u32 i = 0; i < 4; ++i) XXHASH.state[i] = state[i];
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

// XXH64 of `length` bytes at `input` with `seed`, the value XXHash64 gives,
// without writing the thread's hash state: for hashes that are no stream's
// beginning, such as a table's own buckets.
[[gnu::always_inline]] inline u64 XXHash64Pure(const u8* input, u64 length, u64 seed) {
    if (length < HASH_MAX_BUFFER_SIZE) return FinishHash(seed + PRIME_5 + length, input, length);
    u64 state[4];
    InitialHashState(state, seed);
    const u8* tail = ConsumeStripes(state, input, length);
    return FinishHash(MergeHashState(state) + length, tail, length % HASH_MAX_BUFFER_SIZE);
}

}  // namespace detail

// XXH64 of `length` bytes at `input` (no bytes when `input` is null) with `seed`;
// leaves the thread's state as InitHash + HashAdd of the same input would.
// Inline at every length: a call would cost the caller's loop the set-up it can
// hoist out, a fifth of the hash at 64 bytes.
[[gnu::always_inline]] inline u64 XXHash64(const u8* input, u64 length, u64 seed) {
    if (input == nullptr) length = 0;
    if (length >= HASH_MAX_BUFFER_SIZE) {
        // The state is stored as soon as the stripes are consumed, before the
        // tail is hashed: the accumulators then leave their registers early.
        u64 state[4];
        detail::InitialHashState(state, seed);
        const u8* tail = detail::ConsumeStripes(state, input, length);
        const u64 tail_length = length % HASH_MAX_BUFFER_SIZE;
        detail::StoreStripedHashState(state, input + length, tail_length, length);
        return detail::FinishHash(detail::MergeHashState(state) + length, tail, tail_length);
    }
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

}  // namespace quor
