// The arena hash table against std::unordered_map, std::unordered_multimap and
// absl::flat_hash_map, on one million random 64-bit keys. Each timed iteration
// builds a table from nothing; tearing it down is not timed on either side.
// Lookups take the keys in a shuffled order, not the order of insertion.
//
// The main references are sized as a user sizes a map for a million keys:
// `reserve(1'000'000)`, about one bucket per key (`*_per_key`, and
// absl::flat_hash_map, whose open addressing has no bucket count to set). The
// std maps are also compared at quor's bucket count, rounded up to a prime by
// libstdc++ and kept by a maximum load factor above the keys per bucket
// (`unordered_map`, `unordered_multimap`): with 65,536 buckets (67,307 for the
// std maps) each bucket then holds about 15 keys on both sides. At 1,000,000
// buckets the two sizings give the std maps the same 1,056,323 buckets (the
// prime libstdc++ rounds both up to), so those rows differ by noise alone.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "quor/util.h"

namespace {

using quor::u64;

constexpr u64 KEY_COUNT = 1'000'000;

// `count` random keys from `seed`; the hit and miss sets share no key.
std::vector<u64> RandomKeys(u64 seed, u64 count) {
    std::mt19937_64 rng(seed);
    std::vector<u64> keys(count);
    for (u64& k : keys) k = rng();
    return keys;
}

const std::vector<u64>& Keys() {
    static const std::vector<u64> keys = RandomKeys(1, KEY_COUNT);
    return keys;
}

const std::vector<u64>& MissingKeys() {
    static const std::vector<u64> keys = RandomKeys(2, KEY_COUNT);
    return keys;
}

// The inserted keys in a shuffled order, so that lookups do not follow the
// order in which the entries were allocated.
const std::vector<u64>& ShuffledKeys() {
    static const std::vector<u64> keys = [] {
        std::vector<u64> v = Keys();
        std::shuffle(v.begin(), v.end(), std::mt19937_64(3));
        return v;
    }();
    return keys;
}

using Table = quor::HashTable<u64, u64>;

Table BuildQuor(u64 buckets) {
    Table ht = quor::CreateHashTable<u64, u64>(buckets);
    for (u64 k : Keys()) quor::Push(&ht, k, k);
    return ht;
}

void QuorPush(benchmark::State& state, u64 buckets) {
    for (auto _ : state) {
        Table ht = BuildQuor(buckets);
        benchmark::DoNotOptimize(ht.node_count);
        state.PauseTiming();
        quor::ReleaseArena(&ht.arena);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(KEY_COUNT));
}

// How a reference map is sized before the keys go in.
enum class Sizing {
    SAME_BUCKETS,  // quor's bucket count, kept while the keys go in
    PER_KEY,       // reserve(KEY_COUNT): about one bucket per key
};

template <typename Map>
void SizeReference(Map* map, Sizing sizing, u64 buckets) {
    if (sizing == Sizing::SAME_BUCKETS) {
        // A load factor above KEY_COUNT / buckets keeps the bucket count from
        // growing past the one asked for (libstdc++ rounds it up to a prime).
        map->max_load_factor(static_cast<float>(KEY_COUNT) / static_cast<float>(buckets) + 1.0f);
        map->rehash(buckets);
    } else {
        map->reserve(KEY_COUNT);
    }
}

template <typename Map>
Map* BuildReference(Sizing sizing, u64 buckets) {
    auto* map = new Map;
    SizeReference(map, sizing, buckets);
    for (u64 k : Keys()) map->insert({k, k});
    return map;
}

template <typename Map>
void ReferencePush(benchmark::State& state, Sizing sizing, u64 buckets) {
    for (auto _ : state) {
        Map* map = BuildReference<Map>(sizing, buckets);
        benchmark::DoNotOptimize(map->size());
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(KEY_COUNT));
}

using MultiMap = std::unordered_multimap<u64, u64>;
using Map = std::unordered_map<u64, u64>;
using FlatMap = absl::flat_hash_map<u64, u64>;

// Each group compares one bucket count of quor's with the std maps at the
// same bucket count, and with the std maps and absl's sized for the keys.
void PushGroup(const std::string& g, u64 buckets) {
    using enum Sizing;
    benchmark::RegisterBenchmark((g + "/quor").c_str(), QuorPush, buckets);
    benchmark::RegisterBenchmark((g + "/unordered_multimap").c_str(), ReferencePush<MultiMap>, SAME_BUCKETS,
                                 buckets);
    benchmark::RegisterBenchmark((g + "/unordered_map").c_str(), ReferencePush<Map>, SAME_BUCKETS, buckets);
    benchmark::RegisterBenchmark((g + "/unordered_multimap_per_key").c_str(), ReferencePush<MultiMap>, PER_KEY,
                                 buckets);
    benchmark::RegisterBenchmark((g + "/unordered_map_per_key").c_str(), ReferencePush<Map>, PER_KEY, buckets);
    benchmark::RegisterBenchmark((g + "/absl_flat_hash_map").c_str(), ReferencePush<FlatMap>, PER_KEY, buckets);
}

// Looks every key of `keys` up once per iteration; `expect_found` keeps the
// lookups from being dropped and checks that both sides agree on the keys.
template <typename Find>
void Lookups(benchmark::State& state, const std::vector<u64>& keys, u64 expect_found, Find find) {
    for (auto _ : state) {
        u64 found = 0;
        for (u64 k : keys) found += find(k);
        if (found != expect_found) state.SkipWithError("wrong number of keys found");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void QuorGet(benchmark::State& state, u64 buckets, bool hits) {
    Table ht = BuildQuor(buckets);
    Lookups(state, hits ? ShuffledKeys() : MissingKeys(), hits ? KEY_COUNT : 0,
            [&ht](u64 k) -> u64 { return quor::Get(&ht, k).ok; });
    quor::ReleaseArena(&ht.arena);
}

template <typename M>
void ReferenceGet(benchmark::State& state, Sizing sizing, u64 buckets, bool hits) {
    M* map = BuildReference<M>(sizing, buckets);
    state.counters["buckets"] = static_cast<double>(map->bucket_count());
    Lookups(state, hits ? ShuffledKeys() : MissingKeys(), hits ? KEY_COUNT : 0,
            [map](u64 k) -> u64 { return map->find(k) != map->end(); });
    delete map;
}

void GetGroup(const std::string& g, u64 buckets, bool hits) {
    using enum Sizing;
    benchmark::RegisterBenchmark((g + "/quor").c_str(), QuorGet, buckets, hits);
    benchmark::RegisterBenchmark((g + "/unordered_map").c_str(), ReferenceGet<Map>, SAME_BUCKETS, buckets, hits);
    benchmark::RegisterBenchmark((g + "/unordered_multimap").c_str(), ReferenceGet<MultiMap>, SAME_BUCKETS,
                                 buckets, hits);
    benchmark::RegisterBenchmark((g + "/unordered_map_per_key").c_str(), ReferenceGet<Map>, PER_KEY, buckets,
                                 hits);
    benchmark::RegisterBenchmark((g + "/absl_flat_hash_map").c_str(), ReferenceGet<FlatMap>, PER_KEY, buckets,
                                 hits);
}

[[maybe_unused]] const bool REGISTERED = [] {
    PushGroup("table_push_1M_buckets", 1'000'000);
    PushGroup("table_push_64K_buckets", 65'536);
    GetGroup("table_get_hit_1M_buckets", 1'000'000, true);
    GetGroup("table_get_miss_1M_buckets", 1'000'000, false);
    GetGroup("table_get_hit_64K_buckets", 65'536, true);
    GetGroup("table_get_miss_64K_buckets", 65'536, false);
    return true;
}();

}  // namespace
