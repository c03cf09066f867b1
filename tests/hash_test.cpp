/*
 * Checks the library's XXH64 against libxxhash over many lengths, seeds and ways of splitting the
 * input, then the Hash wrappers and a table lookup built on it. InitHash, HashAdd and GetHash work
 * on one state per thread and must run in that order; a one-shot XXHash64 call replaces that state
 * with the one that streaming its input would leave. The tests compare snapshots of the state as
 * well as hash values, since later additions continue from it.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quor/util.h"

namespace {

using quor::u64;
using quor::u8;

// A fixed pseudo-random input, so that every failure reproduces.
std::vector<u8> TestBytes(size_t length, u64 seed = 42) {
    // The standard fixes the output of mt19937_64 for a given seed, so the bytes are the same on
    // each platform, and a shorter request yields a prefix of a longer one.
    std::mt19937_64 rng(seed);
    std::vector<u8> bytes(length);
    for (u8& b : bytes) b = static_cast<u8>(rng());
    return bytes;
}

// The fixed seeds plus a few random ones.
std::vector<u64> TestSeeds() {
    // The largest seed makes the additions that set up the hash state wrap around. With the three
    // drawn below there are seven seeds, the same in each run.
    std::vector<u64> seeds = {0, 1, quor::HASH_SEED, std::numeric_limits<u64>::max()};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3; ++i) seeds.push_back(rng());
    return seeds;
}

// Expected values come from a separate implementation, so an error shared by the library's
// one-shot and streaming code still shows up.
u64 Reference(const u8* input, size_t length, u64 seed) { return XXH64(input, length, seed); }

// `length` bytes at `input` streamed in pieces whose sizes `next_piece` picks.
template <typename PieceSize>
u64 Streamed(const u8* input, size_t length, u64 seed, PieceSize next_piece) {
    quor::InitHash(seed);
    for (size_t done = 0; done < length;) {
        // The last piece is cut to what is left: 70 bytes in pieces of 32 go in as 32, 32 and 6.
        // next_piece must return at least 1, or done would stop advancing and the loop would not
        // end. A length of 0 makes no HashAdd call at all.
        const size_t piece = std::min<size_t>(next_piece(), length - done);
        EXPECT_TRUE(quor::HashAdd(input + done, piece));
        done += piece;
    }
    return quor::GetHash();
}

// Unlike Streamed, this calls HashAdd even for length 0, so an empty addition is part of the path
// tested.
u64 StreamedWhole(const u8* input, size_t length, u64 seed) {
    quor::InitHash(seed);
    quor::HashAdd(input, length);
    return quor::GetHash();
}

// The parts of the thread's state that carry meaning.
struct StateView {
    std::array<u64, 4> state;
    // Holds only the bytes in use. Stale bytes past buffer_size may differ between two equivalent
    // states and must not make them unequal.
    std::vector<u8> buffered;
    u64 total_length;
    bool operator==(const StateView&) const = default;
};

StateView CurrentState() {
    const quor::XXHash x = quor::XXHASH;  // a copy: see the note at XXHASH
    // A buffer that fills up has to be consumed at once, so between calls it is never completely
    // full.
    EXPECT_LT(x.buffer_size, quor::HASH_MAX_BUFFER_SIZE);
    return {{x.state[0], x.state[1], x.state[2], x.state[3]},
            {x.buffer, x.buffer + x.buffer_size},
            x.total_length};
}

TEST(XXHash64, MatchesLibxxhashForEveryLengthAndSeed) {
    // The spare 8 bytes make room for the shifted start below: the offset is at most 7, so even
    // 1100 bytes from there stay inside the vector.
    const std::vector<u8> bytes = TestBytes(1100 + 8);
    for (u64 seed : TestSeeds()) {
        // XXH64 takes 32-byte stripes and then a tail, so lengths up to 1100 meet each tail of 0
        // to 31 bytes, both with no stripe before it and after many.
        for (size_t length = 0; length <= 1100; ++length) {
            // Vary the start so that lanes are read at every alignment.
            const u8* input = bytes.data() + length % 8;
            ASSERT_EQ(quor::XXHash64(input, length, seed), Reference(input, length, seed))
                << "length " << length << " seed " << seed;
        }
    }
}

TEST(XXHash64, StreamingMatchesForEveryLengthAndSplit) {
    const std::vector<u8> bytes = TestBytes(1100);
    std::mt19937_64 rng(3);
    for (u64 seed : TestSeeds()) {
        for (size_t length = 0; length <= 1100; ++length) {
            const u64 expected = Reference(bytes.data(), length, seed);
            const u8* input = bytes.data();
            // Three ways through the buffer: everything in one call, single bytes that fill it
            // step by step, and pieces of 1 to 70 bytes that may end inside a stripe, complete one
            // or span several.
            ASSERT_EQ(StreamedWhole(input, length, seed), expected) << "length " << length;
            ASSERT_EQ(Streamed(input, length, seed, [] { return 1; }), expected)
                << "byte by byte, length " << length;
            ASSERT_EQ(Streamed(input, length, seed, [&] { return 1 + rng() % 70; }), expected)
                << "random pieces, length " << length;
        }
    }
}

TEST(XXHash64, FixedPieceSizesMatch) {
    const std::vector<u8> bytes = TestBytes(777);
    // Sizes next to the 32-byte stripe matter most: 31 leaves the buffer one byte short, 32 fits
    // exactly, and 33 carries one byte over each time. The 777 bytes are 24 stripes and a tail of
    // 9.
    for (size_t piece : {1u, 7u, 31u, 32u, 33u, 64u, 100u}) {
        for (u64 seed : TestSeeds()) {
            EXPECT_EQ(Streamed(bytes.data(), bytes.size(), seed, [&] { return piece; }),
                      Reference(bytes.data(), bytes.size(), seed))
                << "pieces of " << piece;
        }
    }
}

TEST(XXHash64, LargeInputsMatch) {
    std::mt19937_64 rng(11);
    // The tails differ: 2^20 is a whole number of stripes, the second length leaves 17 bytes, and
    // 3'000'001 leaves a single byte.
    for (size_t length : {size_t{1} << 20, (size_t{1} << 20) + 17, size_t{3'000'001}}) {
        const std::vector<u8> bytes = TestBytes(length, length);
        for (u64 seed : {u64{0}, quor::HASH_SEED, std::numeric_limits<u64>::max()}) {
            const u64 expected = Reference(bytes.data(), length, seed);
            EXPECT_EQ(quor::XXHash64(bytes.data(), length, seed), expected) << length;
            EXPECT_EQ(StreamedWhole(bytes.data(), length, seed), expected) << length;
            EXPECT_EQ(Streamed(bytes.data(), length, seed, [&] { return 1 + rng() % 5000; }),
                      expected)
                << length;
        }
    }
}

TEST(XXHash64, OneShotLeavesTheStreamedState) {
    const std::vector<u8> bytes = TestBytes(300);
    const std::vector<u8> more = TestBytes(50, 9);
    std::vector<u8> whole;
    for (size_t length = 0; length <= bytes.size(); ++length) {
        StreamedWhole(bytes.data(), length, quor::HASH_SEED);
        const StateView streamed = CurrentState();
        // Other bytes in the buffer first, so that only the one-shot call can put them back.
        quor::XXHash64(more.data(), 31, 0);
        quor::XXHash64(bytes.data(), length, quor::HASH_SEED);
        ASSERT_EQ(CurrentState(), streamed) << "length " << length;
        // Adding after the one-shot call continues the same input.
        whole.assign(bytes.begin(), bytes.begin() + static_cast<long>(length));
        whole.insert(whole.end(), more.begin(), more.end());
        // There is no InitHash before this, so the result is right only if the one-shot call left
        // its lanes, buffered tail and total length behind.
        quor::HashAdd(more.data(), more.size());
        ASSERT_EQ(quor::GetHash(), Reference(whole.data(), whole.size(), quor::HASH_SEED))
            << "length " << length;
    }
}

TEST(XXHash64, GetHashTwiceAndAddAfterIt) {
    const std::vector<u8> bytes = TestBytes(200);
    // The splits leave the buffer empty, partly filled or one byte short of full, with no stripe,
    // one or several already consumed.
    for (size_t split : {0u, 5u, 31u, 32u, 33u, 64u, 100u, 199u}) {
        quor::InitHash(1);
        quor::HashAdd(bytes.data(), split);
        const StateView before = CurrentState();
        const u64 first = quor::GetHash();
        EXPECT_EQ(first, Reference(bytes.data(), split, 1)) << split;
        // GetHash must finish the hash on values of its own. If it folded the tail into the stored
        // lanes, this second call and the addition below would give other results.
        EXPECT_EQ(quor::GetHash(), first) << split;
        EXPECT_EQ(CurrentState(), before) << split;
        quor::HashAdd(bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(quor::GetHash(), Reference(bytes.data(), bytes.size(), 1)) << split;
    }
}

TEST(XXHash64, EmptyAdditionsReturnFalseAndChangeNothing) {
    const std::vector<u8> bytes = TestBytes(45);
    // The prefixes give an empty state, 10 buffered bytes, and one consumed stripe with 8 bytes
    // buffered.
    for (size_t prefix : {0u, 10u, 40u}) {
        quor::InitHash(quor::HASH_SEED);
        quor::HashAdd(bytes.data(), prefix);
        const StateView before = CurrentState();
        quor::XXHash snapshot;
        // Takes the raw bytes of the whole structure, which is stricter than CurrentState: a write
        // to an unused part of the buffer would show too.
        std::memcpy(&snapshot, &quor::XXHASH, sizeof(snapshot));

        EXPECT_FALSE(quor::HashAdd(nullptr, 5));
        EXPECT_FALSE(quor::HashAdd(bytes.data(), 0));
        EXPECT_FALSE(quor::HashAdd(nullptr, 0));
        EXPECT_EQ(std::memcmp(&snapshot, &quor::XXHASH, sizeof(snapshot)), 0) << prefix;
        EXPECT_EQ(CurrentState(), before);
        EXPECT_EQ(quor::GetHash(), Reference(bytes.data(), prefix, quor::HASH_SEED));
        EXPECT_TRUE(quor::HashAdd(bytes.data(), 1));
    }
}

TEST(XXHash64, NullInputHashesNoBytes) {
    for (u64 seed : TestSeeds()) {
        // Lengths 10 and 100 lie on either side of a stripe, so a null pointer has to be caught
        // before both the tail code and the stripe loop. The stated length is ignored and the hash
        // is that of empty input.
        EXPECT_EQ(quor::XXHash64(nullptr, 10, seed), Reference(nullptr, 0, seed));
        EXPECT_EQ(quor::XXHash64(nullptr, 100, seed), Reference(nullptr, 0, seed));
        EXPECT_EQ(quor::XXHASH.total_length, 0u);
        EXPECT_EQ(quor::XXHASH.buffer_size, 0u);
    }
}

TEST(XXHash64, InitHashStartsOver) {
    const std::vector<u8> bytes = TestBytes(100);
    quor::InitHash(3);
    // 70 bytes leave two consumed stripes and 6 buffered bytes, so the second InitHash has lanes,
    // buffer and total length to discard.
    quor::HashAdd(bytes.data(), 70);
    quor::InitHash(4);
    quor::HashAdd(bytes.data(), 20);
    EXPECT_EQ(quor::GetHash(), Reference(bytes.data(), 20, 4));
}

TEST(XXHash64, StateIsPerThread) {
    const std::vector<u8> bytes = TestBytes(100);
    quor::InitHash(quor::HASH_SEED);
    quor::HashAdd(bytes.data(), 50);
    bool fresh = false;
    u64 other = 0;
    std::thread worker([&] {
        const quor::XXHash zero = {};
        fresh = std::memcmp(&quor::XXHASH, &zero, sizeof(zero)) == 0;
        // Runs while the main thread is halfway through its stream. With a shared state this call
        // would replace those 50 bytes, and the last check of the test would fail.
        other = quor::XXHash64(bytes.data(), 7, 0);
    });
    // The join makes the worker's writes to fresh and other visible here; reading them earlier
    // would be a data race.
    worker.join();
    EXPECT_TRUE(fresh) << "a new thread's state starts zero-filled";
    EXPECT_EQ(other, Reference(bytes.data(), 7, 0));
    quor::HashAdd(bytes.data() + 50, 50);
    EXPECT_EQ(quor::GetHash(), Reference(bytes.data(), 100, quor::HASH_SEED));
}

TEST(Hash, WrappersHashTheBytesWithTheFixedSeed) {
    std::array<u8, 10> arr_1;
    arr_1.fill(5);
    std::array<u64, 10> arr_2;
    arr_2.fill(555);
    const u64 val_1 = 555555;

    const u64 h1 = quor::Hash(std::span(arr_1));
    const u64 h2 = quor::Hash(std::span<const u64>(arr_2));
    const u64 h3 = quor::Hash(&val_1);
    EXPECT_EQ(h1, Reference(arr_1.data(), 10, quor::HASH_SEED));
    // Ten u64 elements are hashed as 80 bytes: the wrapper has to turn the element count into a
    // byte count.
    EXPECT_EQ(h2, Reference(reinterpret_cast<const u8*>(arr_2.data()), 80, quor::HASH_SEED));
    // Pins the value of the seed itself. The checks against HASH_SEED would still pass if the
    // constant changed, but the hashes would not be the same.
    EXPECT_EQ(h2, quor::XXHash64(reinterpret_cast<const u8*>(arr_2.data()), 80, 5995));
    EXPECT_EQ(h3, Reference(reinterpret_cast<const u8*>(&val_1), 8, quor::HASH_SEED));
    EXPECT_NE(h1, 0u);
    EXPECT_NE(h2, 0u);
    EXPECT_NE(h3, 0u);
    EXPECT_EQ(quor::Hash(std::span<const u8>()), Reference(nullptr, 0, quor::HASH_SEED));

    const u64 plain_array[10] = {555, 555, 555, 555, 555, 555, 555, 555, 555, 555};
    EXPECT_EQ(quor::Hash(plain_array), h2);  // hashed whole, not decayed to one element
}

// The pointer form hashes the one value pointed to, which for text would be its
// first character: character pointers and arrays do not compile, while the
// other forms keep working.
template <typename T>
concept Hashable = requires(T value) { quor::Hash(value); };

// Arrays are named as references because passing them by value would turn them into pointers, and
// the array forms would go untested.
static_assert(!Hashable<const char*> && !Hashable<char*> && !Hashable<const char8_t*> &&
              !Hashable<const wchar_t*> && !Hashable<const char (&)[6]> && !Hashable<char (&)[4]>);
static_assert(!Hashable<std::nullptr_t>);
// Pointers to u8 stay allowed: they count as bytes, not as text.
static_assert(Hashable<const u64*> && Hashable<u64*> && Hashable<const u8*> &&
              Hashable<std::span<const u8>> && Hashable<std::span<u64, 3>> &&
              Hashable<const u64 (&)[4]> && Hashable<const u8 (&)[4]>);
static_assert(Hashable<std::string_view> && Hashable<const std::string&> &&
              Hashable<std::span<const char>>);

TEST(Hash, TextFormHashesTheCharactersWithoutATerminator) {
    const std::string_view texts[] = {"", "a", "apple", "avocado",
                                      std::string_view("nul\0inside", 10),
                                      "a text of more than thirty-two bytes, so whole stripes"};
    for (std::string_view text : texts) {
        const u64 expected =
            Reference(reinterpret_cast<const u8*>(text.data()), text.size(), quor::HASH_SEED);
        const std::string owned(text);
        EXPECT_EQ(quor::Hash(text), expected) << text;
        EXPECT_EQ(quor::Hash(owned), expected) << text;
        EXPECT_EQ(quor::Hash(std::span<const char>(text)), expected) << text;
    }
    EXPECT_NE(quor::Hash(std::string_view("apple")), quor::Hash(std::string_view("avocado")));
}

// A lookup hashes the key without the thread's hash state, so a stream in
// progress goes on as if nothing had happened; the bucket is still Hash's.
TEST(HashTable, GetLeavesAStreamInProgressAlone) {
    // 100 keys in 13 buckets must share buckets, so lookups also have to tell apart keys that
    // landed together.
    quor::HashTable<u64, u64> table = quor::CreateHashTable<u64, u64>(13);
    for (u64 k = 0; k < 100; ++k) table[k] = k;
    const std::string text = "a stream that a lookup must not disturb";
    const auto* bytes = reinterpret_cast<const u8*>(text.data());
    quor::InitHash(3);
    quor::HashAdd(bytes, 10);
    // Keys below 100 are found and the rest are not, so hits and misses both run while 10 bytes of
    // the stream wait in the buffer. The full text has 39 bytes, so its first stripe is completed
    // only after the lookups.
    for (u64 k = 0; k < 200; ++k) EXPECT_EQ(quor::Get(&table, k).ok, k < 100);
    quor::HashAdd(bytes + 10, text.size() - 10);
    EXPECT_EQ(quor::GetHash(), Reference(bytes, text.size(), 3));
}

}  // namespace
