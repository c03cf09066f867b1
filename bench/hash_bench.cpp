// XXHash64, Hash and the streaming HashAdd against libxxhash on the same bytes.
// Lengths reach both sides at run time only; `Hash` of one 64-bit value is the
// exception, as in the hash table, where the length is the key's size.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <random>
#include <vector>

#include "quor/util.h"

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

u64 QuorXXH64(const u8* p, u64 n) { return quor::XXHash64(p, n, quor::HASH_SEED); }
u64 LibXXH64(const u8* p, u64 n) { return XXH64(p, n, quor::HASH_SEED); }

template <u64 (*HASH)(const u8*, u64)>
void FixedLength(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    u64 n = static_cast<u64>(state.range(0));
    benchmark::DoNotOptimize(n);
    for (auto _ : state) benchmark::DoNotOptimize(HASH(data, n));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void Lengths(benchmark::internal::Benchmark* b) {
    for (int64_t n : {8, 16, 32, 64, 256, 4 << 10, 64 << 10, 1 << 20, 16 << 20}) b->Arg(n);
}

BENCHMARK(FixedLength<QuorXXH64>)->Name("xxh64/quor")->Apply(Lengths);
BENCHMARK(FixedLength<LibXXH64>)->Name("xxh64/libxxhash")->Apply(Lengths);

// 4096 lengths from 1 to 130 at 4096 different offsets, the same for both sides.
struct Piece {
    u64 offset;
    u64 length;
};

const std::vector<Piece>& RandomPieces() {
    static const std::vector<Piece> pieces = [] {
        std::mt19937_64 rng(130);
        std::uniform_int_distribution<u64> length(1, 130);
        std::uniform_int_distribution<u64> offset(0, quor::KB(64));
        std::vector<Piece> v(4096);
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
        i = (i + 1) % pieces.size();
        benchmark::DoNotOptimize(HASH(data + p.offset, p.length));
        bytes += static_cast<int64_t>(p.length);
    }
    state.SetBytesProcessed(bytes);
}

BENCHMARK(RandomLength<QuorXXH64>)->Name("xxh64_random_1_130/quor");
BENCHMARK(RandomLength<LibXXH64>)->Name("xxh64_random_1_130/libxxhash");

// One 64-bit value per call, a different one each time, as a table key.
const std::vector<u64>& RandomKeys() {
    static const std::vector<u64> keys = [] {
        std::mt19937_64 rng(8);
        std::vector<u64> v(4096);
        for (u64& k : v) k = rng();
        return v;
    }();
    return keys;
}

void QuorHashU64(benchmark::State& state) {
    const std::vector<u64>& keys = RandomKeys();
    u64 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quor::Hash(&keys[i]));
        i = (i + 1) % keys.size();
    }
}

void LibHashU64(benchmark::State& state) {
    const std::vector<u64>& keys = RandomKeys();
    u64 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH64(&keys[i], sizeof(u64), quor::HASH_SEED));
        i = (i + 1) % keys.size();
    }
}

BENCHMARK(QuorHashU64)->Name("hash_u64/quor");
BENCHMARK(LibHashU64)->Name("hash_u64/libxxhash");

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

void LibStream(benchmark::State& state) {
    const u8* data = RandomBytes().data();
    XXH64_state_t* xs = XXH64_createState();
    for (auto _ : state) {
        XXH64_reset(xs, quor::HASH_SEED);
        for (u64 at = 0; at < STREAM_SIZE; at += PIECE_SIZE) XXH64_update(xs, data + at, PIECE_SIZE);
        benchmark::DoNotOptimize(XXH64_digest(xs));
    }
    XXH64_freeState(xs);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(STREAM_SIZE));
}

BENCHMARK(QuorStream)->Name("xxh64_stream_1KiB_pieces/quor");
BENCHMARK(LibStream)->Name("xxh64_stream_1KiB_pieces/libxxhash");

}  // namespace
