// The arena hash table against std::unordered_multimap, std::unordered_map and
// absl::flat_hash_map, on one million random 64-bit keys. Each timed iteration
// builds a table from nothing; tearing it down is not timed on either side.
// Lookups take the keys in a shuffled order, not the order of insertion. The
// std references are compared at quor's bucket count (their maximum load factor
// set so that they keep it) and, for the 65,536-bucket table, also as a user
// would size them for a million keys (one bucket per key).
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdlib>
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

// The library never returns memory; the benchmark gives the table's pools back
// itself (each pool record starts its heap block).
void FreeQuor(Table* ht) {
    for (quor::ArenaPool* pool = ht->arena.first; pool != nullptr;) {
        quor::ArenaPool* next = pool->next;
        std::free(pool);
        pool = next;
    }
}

void QuorPush(benchmark::State& state, u64 buckets) {
    for (auto _ : state) {
        Table ht = BuildQuor(buckets);
        benchmark::DoNotOptimize(ht.node_count);
        state.PauseTiming();
        FreeQuor(&ht);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(KEY_COUNT));
}

// How a reference map is sized before the keys go in.
enum class Sizing {
    PER_KEY,    // reserve(KEY_COUNT): about one bucket per key
    FIXED_64K,  // 65,536 buckets kept, as in quor's 65,536-bucket table
};

constexpr u64 BUCKETS_64K = 65'536;

template <typename Map>
void SizeReference(Map* map, Sizing sizing) {
    if (sizing == Sizing::FIXED_64K) {
        // A load factor above KEY_COUNT / 65,536 keeps the bucket count from
        // growing past the one asked for (libstdc++ rounds it up to 65,537).
        map->max_load_factor(static_cast<float>(KEY_COUNT) / BUCKETS_64K + 1.0f);
        map->rehash(BUCKETS_64K);
    } else {
        map->reserve(KEY_COUNT);
    }
}

template <typename Map>
Map* BuildReference(Sizing sizing) {
    auto* map = new Map;
    SizeReference(map, sizing);
    for (u64 k : Keys()) map->insert({k, k});
    return map;
}

template <typename Map>
void ReferencePush(benchmark::State& state, Sizing sizing) {
    for (auto _ : state) {
        Map* map = BuildReference<Map>(sizing);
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

// Each group compares one bucket count of quor's with the references at the
// same bucket count; with 65,536 buckets the std maps sized one bucket per key
// are added as `*_per_key`. absl's open addressing has no bucket count to set:
// it always reserves room for all the keys.
void PushGroup(const std::string& g, u64 buckets) {
    const Sizing sizing = buckets == BUCKETS_64K ? Sizing::FIXED_64K : Sizing::PER_KEY;
    benchmark::RegisterBenchmark((g + "/quor").c_str(), QuorPush, buckets);
    benchmark::RegisterBenchmark((g + "/unordered_multimap").c_str(), ReferencePush<MultiMap>, sizing);
    benchmark::RegisterBenchmark((g + "/unordered_map").c_str(), ReferencePush<Map>, sizing);
    benchmark::RegisterBenchmark((g + "/absl_flat_hash_map").c_str(), ReferencePush<FlatMap>, Sizing::PER_KEY);
    if (sizing == Sizing::FIXED_64K) {
        benchmark::RegisterBenchmark((g + "/unordered_multimap_per_key").c_str(), ReferencePush<MultiMap>,
                                     Sizing::PER_KEY);
        benchmark::RegisterBenchmark((g + "/unordered_map_per_key").c_str(), ReferencePush<Map>,
                                     Sizing::PER_KEY);
    }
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
    FreeQuor(&ht);
}

template <typename M>
void ReferenceGet(benchmark::State& state, Sizing sizing, bool hits) {
    M* map = BuildReference<M>(sizing);
    state.counters["buckets"] = static_cast<double>(map->bucket_count());
    Lookups(state, hits ? ShuffledKeys() : MissingKeys(), hits ? KEY_COUNT : 0,
            [map](u64 k) -> u64 { return map->find(k) != map->end(); });
    delete map;
}

void GetGroup(const std::string& g, u64 buckets, bool hits) {
    const Sizing sizing = buckets == BUCKETS_64K ? Sizing::FIXED_64K : Sizing::PER_KEY;
    benchmark::RegisterBenchmark((g + "/quor").c_str(), QuorGet, buckets, hits);
    benchmark::RegisterBenchmark((g + "/unordered_map").c_str(), ReferenceGet<Map>, sizing, hits);
    benchmark::RegisterBenchmark((g + "/unordered_multimap").c_str(), ReferenceGet<MultiMap>, sizing, hits);
    benchmark::RegisterBenchmark((g + "/absl_flat_hash_map").c_str(), ReferenceGet<FlatMap>, Sizing::PER_KEY,
                                 hits);
    if (sizing == Sizing::FIXED_64K) {
        benchmark::RegisterBenchmark((g + "/unordered_map_per_key").c_str(), ReferenceGet<Map>,
                                     Sizing::PER_KEY, hits);
    }
}

[[maybe_unused]] const bool REGISTERED = [] {
    PushGroup("table_push_1M_buckets", 1'000'000);
    PushGroup("table_push_64K_buckets", BUCKETS_64K);
    GetGroup("table_get_hit_1M_buckets", 1'000'000, true);
    GetGroup("table_get_miss_1M_buckets", 1'000'000, false);
    GetGroup("table_get_hit_64K_buckets", BUCKETS_64K, true);
    GetGroup("table_get_miss_64K_buckets", BUCKETS_64K, false);
    return true;
}();

}  // namespace
