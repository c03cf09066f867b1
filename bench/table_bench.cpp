// The arena hash table against std::unordered_multimap, std::unordered_map and
// absl::flat_hash_map, on one million random 64-bit keys. Each timed iteration
// builds a table from nothing; tearing it down is not timed on either side.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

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

template <typename Map>
Map* BuildReference() {
    auto* map = new Map;
    map->reserve(KEY_COUNT);
    for (u64 k : Keys()) map->insert({k, k});
    return map;
}

template <typename Map>
void ReferencePush(benchmark::State& state) {
    for (auto _ : state) {
        Map* map = BuildReference<Map>();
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

// Each group compares one bucket count of quor's with the references, which
// reserve room for all the keys.
void PushGroup(const std::string& g, u64 buckets) {
    benchmark::RegisterBenchmark((g + "/quor").c_str(), QuorPush, buckets);
    benchmark::RegisterBenchmark((g + "/unordered_multimap").c_str(), ReferencePush<MultiMap>);
    benchmark::RegisterBenchmark((g + "/unordered_map").c_str(), ReferencePush<Map>);
    benchmark::RegisterBenchmark((g + "/absl_flat_hash_map").c_str(), ReferencePush<FlatMap>);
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
    Lookups(state, hits ? Keys() : MissingKeys(), hits ? KEY_COUNT : 0,
            [&ht](u64 k) -> u64 { return quor::Get(&ht, k).ok; });
    FreeQuor(&ht);
}

template <typename M>
void ReferenceGet(benchmark::State& state, bool hits) {
    M* map = BuildReference<M>();
    Lookups(state, hits ? Keys() : MissingKeys(), hits ? KEY_COUNT : 0,
            [map](u64 k) -> u64 { return map->find(k) != map->end(); });
    delete map;
}

void GetGroup(const std::string& g, u64 buckets, bool hits) {
    benchmark::RegisterBenchmark((g + "/quor").c_str(), QuorGet, buckets, hits);
    benchmark::RegisterBenchmark((g + "/unordered_map").c_str(), ReferenceGet<Map>, hits);
    benchmark::RegisterBenchmark((g + "/unordered_multimap").c_str(), ReferenceGet<MultiMap>, hits);
    benchmark::RegisterBenchmark((g + "/absl_flat_hash_map").c_str(), ReferenceGet<FlatMap>, hits);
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
