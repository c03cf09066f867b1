// XXHash64, Hash and the streaming HashAdd against libxxhash on the same bytes.
// The main reference is libxxhash as a speed-minded user builds it: inlined
// (XXH_INLINE_ALL) into this unit with the same flags as quor; the shared
// library is the second column. Lengths reach every side at run time only;
// `Hash` of one 64-bit value is the exception, as in the hash table, where the
// length is the key's size.
#include <benchmark/benchmark.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <bit>
#include <random>
#include <vector>

#include "quor/util.h"
#include "xxhash_shared.h"

namespace {

using quor::u64;
using quor::u8;

constexpr u64 DATA_SIZE = quor::MB(16);

const std::vector<u8>& RandomBytes() {
    static const std::vector<u8> bytes = [] {
        std::mt19937_64 rng(16);
        std::vector<u8> v(DATA_SIZE);
        for (u8& b : v) b = static_cast<u8>(rng());
        return v;
    }();
    return bytes;
}

// Both inline sides are inlined into the timed loops, as they would be into a
// user's code; the shared library's function is called.
[[gnu::always_inline]] inline u64 QuorXXH64(const u8* p, u64 n) { return quor::XXHash64(p, n, quor::HASH_SEED); }
// The same hash without storing the thread's state: the difference from
// `quor` is what that store costs.
[[gnu::always_inline]] inline u64 QuorXXH64Stateless(const u8* p, u64 n) {
    return quor::detail::XXHash64Pure(p, n, quor::HASH_SEED);
}
[[gnu::always_inline]] inline u64 InlineXXH64(const u8* p, u64 n) { return XXH64(p, n, quor::HASH_SEED); }
u64 SharedXXH64(const u8* p, u64 n) { return SHARED_XXH64(p, n, quor::HASH_SEED); }

template <u64 (*HASH)(const u8*, u64)>
void FixedLength(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    u64 n = static_cast<u64>(state.range(0));
    benchmark::DoNotOptimize(n);
    for (auto _ : state) benchmark::DoNotOptimize(HASH(data, n));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void TinyLengths(benchmark::internal::Benchmark* b) {
    for (int64_t n : {0, 4, 8}) b->Arg(n);
}

void Lengths(benchmark::internal::Benchmark* b) {
    for (int64_t n : {0, 4, 8, 16, 32, 64, 256, 4 << 10, 64 << 10, 1 << 20, 16 << 20}) b->Arg(n);
}

BENCHMARK(FixedLength<QuorXXH64>)->Name("xxh64/quor")->Apply(Lengths);
BENCHMARK(FixedLength<QuorXXH64Stateless>)->Name("xxh64/quor_stateless")->Apply(TinyLengths);
BENCHMARK(FixedLength<InlineXXH64>)->Name("xxh64/libxxhash_inline")->Apply(Lengths);
BENCHMARK(FixedLength<SharedXXH64>)->Name("xxh64/libxxhash_shared")->Apply(Lengths);

// The index streams below have a power-of-two length, so the loops step through
// them with a mask: a `%` would cost about as much as a short hash.
constexpr u64 STREAM_LENGTH = 4096;
static_assert(std::has_single_bit(STREAM_LENGTH));
constexpr u64 STREAM_MASK = STREAM_LENGTH - 1;

// 4096 lengths from 1 to 130 at 4096 different offsets, the same for every side.
struct Piece {
    u64 offset;
    u64 length;
};

const std::vector<Piece>& RandomPieces() {
    static const std::vector<Piece> pieces = [] {
        std::mt19937_64 rng(130);
        std::uniform_int_distribution<u64> length(1, 130);
        std::uniform_int_distribution<u64> offset(0, quor::KB(64));
        std::vector<Piece> v(STREAM_LENGTH);
        for (Piece& p : v) p = {offset(rng), length(rng)};
        return v;
    }();
    return pieces;
}

template <u64 (*HASH)(const u8*, u64)>
void RandomLength(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    const std::vector<Piece>& pieces = RandomPieces();
    u64 i = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const Piece p = pieces[i];
        i = (i + 1) & STREAM_MASK;
        benchmark::DoNotOptimize(HASH(data + p.offset, p.length));
        bytes += static_cast<int64_t>(p.length);
    }
    state.SetBytesProcessed(bytes);
}

BENCHMARK(RandomLength<QuorXXH64>)->Name("xxh64_random_1_130/quor");
BENCHMARK(RandomLength<InlineXXH64>)->Name("xxh64_random_1_130/libxxhash_inline");
BENCHMARK(RandomLength<SharedXXH64>)->Name("xxh64_random_1_130/libxxhash_shared");

// 4096 lengths from 0 to 8, the same for every side: the shortest inputs, whose
// length changes from call to call as a table's keys of text do.
const std::vector<u64>& ShortLengths() {
    static const std::vector<u64> lengths = [] {
        std::mt19937_64 rng(8);
        std::uniform_int_distribution<u64> length(0, 8);
        std::vector<u64> v(STREAM_LENGTH);
        for (u64& n : v) n = length(rng);
        return v;
    }();
    return lengths;
}

// Independent calls: the processor overlaps them, so this is throughput.
template <u64 (*HASH)(const u8*, u64)>
void ShortLengthThroughput(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    const std::vector<u64>& lengths = ShortLengths();
    u64 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HASH(data + i, lengths[i]));
        i = (i + 1) & STREAM_MASK;
    }
}

// Each call's input starts where the previous hash points: one latency after
// another, as when a hash decides what is read next.
template <u64 (*HASH)(const u8*, u64)>
void ShortLengthLatency(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    const std::vector<u64>& lengths = ShortLengths();
    u64 i = 0;
    u64 h = 0;
    for (auto _ : state) {
        h = HASH(data + (h & 63), lengths[i]);
        i = (i + 1) & STREAM_MASK;
    }
    benchmark::DoNotOptimize(h);
}

BENCHMARK(ShortLengthThroughput<QuorXXH64>)->Name("xxh64_random_0_8/quor");
BENCHMARK(ShortLengthThroughput<QuorXXH64Stateless>)->Name("xxh64_random_0_8/quor_stateless");
BENCHMARK(ShortLengthThroughput<InlineXXH64>)->Name("xxh64_random_0_8/libxxhash_inline");
BENCHMARK(ShortLengthLatency<QuorXXH64>)->Name("xxh64_random_0_8_chain/quor");
BENCHMARK(ShortLengthLatency<QuorXXH64Stateless>)->Name("xxh64_random_0_8_chain/quor_stateless");
BENCHMARK(ShortLengthLatency<InlineXXH64>)->Name("xxh64_random_0_8_chain/libxxhash_inline");

// One 64-bit value per call, a different one each time, as a table key.
const std::vector<u64>& RandomKeys() {
    static const std::vector<u64> keys = [] {
        std::mt19937_64 rng(8);
        std::vector<u64> v(STREAM_LENGTH);
        for (u64& k : v) k = rng();
        return v;
    }();
    return keys;
}

// One 64-bit key per call; HASH is told the key's address.
template <u64 (*HASH)(const u64*)>
void HashU64(benchmark::State& state) {
    const u64* keys = RandomKeys().data();
    u64 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HASH(&keys[i]));
        i = (i + 1) & STREAM_MASK;
    }
}

[[gnu::always_inline]] inline u64 QuorHashU64(const u64* key) { return quor::Hash(key); }
[[gnu::always_inline]] inline u64 InlineHashU64(const u64* key) {
    return XXH64(key, sizeof(u64), quor::HASH_SEED);
}
u64 SharedHashU64(const u64* key) { return SHARED_XXH64(key, sizeof(u64), quor::HASH_SEED); }

BENCHMARK(HashU64<QuorHashU64>)->Name("hash_u64/quor");
BENCHMARK(HashU64<InlineHashU64>)->Name("hash_u64/libxxhash_inline");
BENCHMARK(HashU64<SharedHashU64>)->Name("hash_u64/libxxhash_shared");

// 64 KiB added in 1 KiB pieces, then the digest.
constexpr u64 STREAM_SIZE = quor::KB(64);
constexpr u64 PIECE_SIZE = quor::KB(1);

void QuorStream(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    for (auto _ : state) {
        quor::InitHash(quor::HASH_SEED);
        for (u64 at = 0; at < STREAM_SIZE; at += PIECE_SIZE) quor::HashAdd(data + at, PIECE_SIZE);
        benchmark::DoNotOptimize(quor::GetHash());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(STREAM_SIZE));
}

void InlineStream(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    XXH64_state_t xs;
    for (auto _ : state) {
        XXH64_reset(&xs, quor::HASH_SEED);
        for (u64 at = 0; at < STREAM_SIZE; at += PIECE_SIZE) XXH64_update(&xs, data + at, PIECE_SIZE);
        benchmark::DoNotOptimize(XXH64_digest(&xs));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(STREAM_SIZE));
}

void SharedStream(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SharedXXH64Stream(data, STREAM_SIZE, PIECE_SIZE, quor::HASH_SEED));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(STREAM_SIZE));
}

BENCHMARK(QuorStream)->Name("xxh64_stream_1KiB_pieces/quor");
BENCHMARK(InlineStream)->Name("xxh64_stream_1KiB_pieces/libxxhash_inline");
BENCHMARK(SharedStream)->Name("xxh64_stream_1KiB_pieces/libxxhash_shared");

}  // namespace
