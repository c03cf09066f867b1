/*
 * Tests quor::HashTable, a chained table whose bucket lists and free list end in one shared
 * sentinel, nil, and whose memory comes from its own arena. Push appends to the tail of the key's
 * bucket and keeps duplicates, Get returns the newest value, and Remove moves matching entries to
 * the free list, from which later pushes take them first. Tests walk the lists directly through
 * Entries, and a random run is checked against standard containers. The last part checks which
 * operations change the thread's hash state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "move_only.h"
#include "quor/util.h"

namespace {

using quor::u32;
using quor::u64;
using Table = quor::HashTable<u64, u64>;
using Entry = quor::KVPair<u64, u64>;

// The entries of a list from `first` to `nil`; checks that the chain ends at `last`.
template <typename K, typename V>
std::vector<const quor::KVPair<K, V>*> Entries(const quor::HashTable<K, V>& ht,
                                              const quor::LinkedList<quor::KVPair<K, V>>& list) {
    // The list may be a bucket or the free list, since both end in ht.nil. The result holds
    // pointers into the table, so it shows entry identity as well as content.
    std::vector<const quor::KVPair<K, V>*> entries;
    for (const quor::KVPair<K, V>* e = list.first; e != ht.nil; e = e->next) {
        EXPECT_NE(e, nullptr) << "a list must end in the sentinel";
        // The sentinel's own next is null, so a walk that misses the sentinel would end up here.
        // EXPECT_NE does not stop the function, and without the break e->next would dereference
        // null.
        if (e == nullptr) break;
        entries.push_back(e);
    }
    if (entries.empty()) {
        // An empty list has both ends on the sentinel; a stale last pointer would send the next
        // append to an entry that is no longer in the list.
        EXPECT_EQ(list.last, ht.nil);
    } else {
        EXPECT_EQ(list.last, entries.back());
    }
    return entries;
}

// Keys and values of the bucket holding `key`, in list order.
std::vector<std::pair<u64, u64>> BucketOf(Table& ht, u64 key) {
    // Entries of other keys that share the bucket are included, so in a table with one bucket this
    // returns the whole content.
    std::vector<std::pair<u64, u64>> pairs;
    for (const Entry* e : Entries(ht, *quor::GetList(&ht, key))) {
        pairs.emplace_back(e->key, e->value);
    }
    return pairs;
}

size_t NonEmptyBuckets(const Table& ht) {
    return static_cast<size_t>(std::count_if(ht.lists.begin(), ht.lists.end(),
                                              [&](const auto& l) { return l.first != ht.nil; }));
}

TEST(HashTable, CreateMakesEmptyBucketsEndingInTheSentinel) {
    Table ht = quor::CreateHashTable<u64, u64>(10);
    EXPECT_EQ(ht.list_count, 10u);
    EXPECT_EQ(ht.lists.size(), 10u);
    EXPECT_EQ(ht.node_count, 0u);
    ASSERT_NE(ht.nil, nullptr);
    EXPECT_EQ(ht.nil->key, 0u);
    EXPECT_EQ(ht.nil->value, 0u);
    EXPECT_EQ(ht.nil->next, nullptr);
    // The free list starts empty in the same form as a bucket, with both ends on the sentinel.
    EXPECT_EQ(ht.free_lists.first, ht.nil);
    EXPECT_EQ(ht.free_lists.last, ht.nil);
    for (const auto& list : ht.lists) {
        EXPECT_EQ(list.first, ht.nil);
        EXPECT_EQ(list.last, ht.nil);
    }
    // Sentinel and buckets come from the table's own arena of 4 MiB pools.
    EXPECT_EQ(ht.arena.def_size, quor::MB(4));
    ASSERT_NE(ht.arena.first, nullptr);
    EXPECT_EQ(ht.arena.first, ht.arena.last);
    const quor::u8* mem = ht.arena.first->mem;
    // The sentinel is the first allocation in the pool and the bucket array comes after it; the
    // array's end must lie within the used part, mem + pos.
    EXPECT_EQ(reinterpret_cast<quor::u8*>(ht.nil), mem);
    EXPECT_GT(reinterpret_cast<quor::u8*>(ht.lists.data()), mem);
    EXPECT_LE(reinterpret_cast<quor::u8*>(ht.lists.data() + 10), mem + ht.arena.first->pos);
}

TEST(HashTable, ZeroBucketsIsAnAssertionFailureAtTheCaller) {
    // The failure must name the place that called CreateHashTable, not the header. The offset of 2
    // ties this constant to the call, so keep the distance when editing.
    const u32 line = __LINE__ + 2;
    try {
        quor::CreateHashTable<u64, u64>(0);
        FAIL() << "no failure raised";
    } catch (const quor::AssertError& e) {
        EXPECT_STREQ(e.type, "quor::AssertError");
        EXPECT_EQ(e.msg, "CreateHashTable: a table needs at least one bucket list");
        EXPECT_EQ(e.file, "tests/table_test.cpp");
        EXPECT_EQ(e.line, line);
    }
}

TEST(HashTable, IndexAssignmentPushesIntoTheKeysBucket) {
    Table table = quor::CreateHashTable<u64, u64>(10);
    // Assigning through the index adds an entry and does not overwrite: the next test assigns key
    // 7 twice and finds two entries.
    table[100] = 100;
    EXPECT_EQ(table.node_count, 1u);
    EXPECT_EQ(quor::GetList(&table, 100), &table.lists[5]);
    const u64 key = 100;
    // Shows where index 5 comes from: the bucket is the hash of the key's bytes modulo the bucket
    // count, here 10.
    EXPECT_EQ(quor::Hash(&key) % 10, 5u);
    const Entry* e = table.lists[5].first;
    EXPECT_EQ(e, table.lists[5].last);
    EXPECT_EQ(e->key, 100u);
    EXPECT_EQ(e->value, 100u);
    EXPECT_EQ(e->next, table.nil);
    EXPECT_EQ(NonEmptyBuckets(table), 1u);
}

TEST(HashTable, DuplicatePushesKeepBothOldestFirstAndGetReadsTheNewest) {
    Table table = quor::CreateHashTable<u64, u64>(10);
    table[7] = 1;
    table[7] = 2;
    EXPECT_EQ(table.node_count, 2u);
    EXPECT_EQ(BucketOf(table, 7), (std::vector<std::pair<u64, u64>>{{7, 1}, {7, 2}}));
    EXPECT_EQ(NonEmptyBuckets(table), 1u);
    const quor::Result<u64> r = quor::Get(&table, 7);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, 2u);
}

TEST(HashTable, PushReturnsTheEntryAtTheBucketTail) {
    // A single bucket forces both keys into one list, so the order of a and b can be checked
    // without knowing their hashes.
    Table table = quor::CreateHashTable<u64, u64>(1);
    const Entry* a = quor::Push(&table, 1, 10);
    const Entry* b = quor::Push(&table, 2, 20);
    EXPECT_EQ(table.lists[0].first, a);
    EXPECT_EQ(table.lists[0].last, b);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, table.nil);
}

TEST(HashTable, GetOfAMissingKeyIsNotOk) {
    Table table = quor::CreateHashTable<u64, u64>(3);
    const quor::Result<u64> empty = quor::Get(&table, 42);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.value, 0u);
    // Twenty even keys in three buckets put at least seven into one of them, so the lookups of odd
    // keys also have to walk past entries that do not match.
    for (u64 k = 0; k < 20; ++k) table[k * 2] = k;
    for (u64 k = 0; k < 20; ++k) {
        EXPECT_FALSE(quor::Get(&table, k * 2 + 1).ok) << k;
        EXPECT_EQ(quor::Get(&table, k * 2).value, k);
    }
}

// The sentinel that ends every empty bucket has key 0: a lookup of key 0 must
// not take it for an entry, in an empty bucket or behind other entries.
TEST(HashTable, KeyZeroIsFoundOnlyWhenPushed) {
    Table table = quor::CreateHashTable<u64, u64>(1);
    EXPECT_FALSE(quor::Get(&table, 0).ok);
    table[5] = 50;
    EXPECT_FALSE(quor::Get(&table, 0).ok);
    table[0] = 7;
    // Key 0 now sits between 5 and 6 in the only bucket, so the lookup has to find it in the
    // middle of the list.
    table[6] = 60;
    const quor::Result<u64> r = quor::Get(&table, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, 7u);
}

// Keys of a stripe and more are hashed by the stripe loop; Get must find them
// in the bucket that Push chose.
TEST(HashTable, KeysOfAStripeAndMoreAreFoundInTheirBuckets) {
    using Key = std::array<u64, 5>;  // 40 bytes
    quor::HashTable<Key, u64> table = quor::CreateHashTable<Key, u64>(17);
    // Each key is one 32-byte stripe plus an 8-byte tail. k changes words in both parts, so both
    // have to enter the hash and the comparison.
    for (u64 k = 0; k < 200; ++k) quor::Push(&table, Key{k, k * 3, 1, 2, k ^ 0xFF}, k);
    for (u64 k = 0; k < 200; ++k) {
        const quor::Result<u64> r = quor::Get(&table, Key{k, k * 3, 1, 2, k ^ 0xFF});
        ASSERT_TRUE(r.ok) << k;
        EXPECT_EQ(r.value, k);
    }
    // This key shares its first word with the pushed key for k = 1, which is {1, 3, 1, 2, 0xFE},
    // so a match on the first word alone would be wrong.
    EXPECT_FALSE(quor::Get(&table, Key{1, 2, 3, 4, 5}).ok);
}

TEST(HashTable, RemoveUnlinksEveryEntryOfTheKeyOnly) {
    struct Case {
        std::vector<u64> pushed;  // keys, each pushed with its position as value
        u64 key;
        std::vector<std::pair<u64, u64>> left;
    };
    // The cases remove the head, the tail, neighbours, the whole list and nothing. For {1, 2, 1,
    // 3, 1}, positions 0, 2 and 4 go, leaving {2, 1} and {3, 3}; last must then move back to the
    // entry of key 3, which Entries verifies.
    const Case cases[] = {
        {{1}, 1, {}},
        {{1, 2}, 1, {{2, 1}}},
        {{2, 1}, 1, {{2, 0}}},
        {{1, 1}, 1, {}},
        {{1, 2, 1, 3, 1}, 1, {{2, 1}, {3, 3}}},
        {{2, 1, 1, 3}, 1, {{2, 0}, {3, 3}}},
        {{2, 3}, 1, {{2, 0}, {3, 1}}},
        {{}, 1, {}},
    };
    for (const Case& c : cases) {
        // One bucket, so every key shares the list.
        Table table = quor::CreateHashTable<u64, u64>(1);
        for (u64 i = 0; i < c.pushed.size(); ++i) quor::Push(&table, c.pushed[i], i);
        const u64 matching = static_cast<u64>(std::count(c.pushed.begin(), c.pushed.end(), c.key));
        EXPECT_EQ(quor::Remove(&table, c.key), matching);
        EXPECT_EQ(BucketOf(table, c.key), c.left);
        EXPECT_EQ(table.node_count, c.left.size());
        EXPECT_FALSE(quor::Get(&table, c.key).ok);
        // The table is new in each case, so the free list can hold only what this Remove unlinked:
        // one entry per match, with the key still in place.
        EXPECT_EQ(Entries(table, table.free_lists).size(), matching);
        for (const Entry* e : Entries(table, table.free_lists)) EXPECT_EQ(e->key, c.key);
    }
}

TEST(HashTable, PushReusesFreedEntriesBeforeArenaMemory) {
    Table table = quor::CreateHashTable<u64, u64>(10);
    Entry* a = quor::Push(&table, 1, 1);
    Entry* b = quor::Push(&table, 1, 2);
    const quor::ArenaPool* pool = table.arena.first;
    // The pool's position is recorded after both pushes; it must not move while freed entries are
    // available.
    const u64 pos = pool->pos;
    ASSERT_EQ(quor::Remove(&table, 1), 2u);

    // Freed entries come back in the order they were freed, and the arena stays put.
    EXPECT_EQ(quor::Push(&table, 50, 5), a);
    EXPECT_EQ(quor::Push(&table, 60, 6), b);
    EXPECT_EQ(table.arena.first, pool);
    EXPECT_EQ(pool->pos, pos);
    EXPECT_EQ(table.free_lists.first, table.nil);
    EXPECT_EQ(table.free_lists.last, table.nil);
    EXPECT_EQ(quor::Get(&table, 50).value, 5u);
    EXPECT_EQ(quor::Get(&table, 60).value, 6u);
    EXPECT_FALSE(quor::Get(&table, 1).ok);
    // On the free list a pointed to b. That link must be cut on reuse, or the bucket of 50 would
    // run on into b. The check also relies on 50 and 60 falling into different buckets, since
    // otherwise b would rightly follow a.
    EXPECT_EQ(a->next, table.nil);

    // With the free list empty, a push takes arena memory again.
    const Entry* c = quor::Push(&table, 70, 7);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_GT(pool->pos, pos);
    EXPECT_EQ(table.node_count, 3u);
}

TEST(HashTable, RemoveOfAMissingKeyChangesNothing) {
    Table table = quor::CreateHashTable<u64, u64>(2);
    table[1] = 1;
    table[2] = 2;
    // A miss returns 0 and must leave the count, the free list and both entries alone.
    EXPECT_EQ(quor::Remove(&table, 3), 0u);
    EXPECT_EQ(table.node_count, 2u);
    EXPECT_EQ(table.free_lists.first, table.nil);
    EXPECT_EQ(quor::Get(&table, 1).value, 1u);
    EXPECT_EQ(quor::Get(&table, 2).value, 2u);
}

TEST(HashTable, GrowsItsArenaPastTheFirstPool) {
    Table table = quor::CreateHashTable<u64, u64>(1000);
    // The first pool already holds the sentinel and 1000 buckets, and the entries alone exceed 4
    // MiB by 1000 entries, so the arena must add a pool during the loop.
    const u64 count = quor::MB(4) / sizeof(Entry) + 1000;
    for (u64 k = 0; k < count; ++k) table[k] = k * 3;
    EXPECT_NE(table.arena.first, table.arena.last) << "the entries need a second pool";
    EXPECT_EQ(table.node_count, count);
    // Entries in the first pool must stay reachable after the arena has grown, because bucket
    // lists link across pools.
    for (u64 k = 0; k < count; ++k) {
        const quor::Result<u64> r = quor::Get(&table, k);
        ASSERT_TRUE(r.ok) << k;
        ASSERT_EQ(r.value, k * 3) << k;
    }
}

TEST(HashTable, OtherKeyAndValueTypes) {
    struct Point {
        double x, y;
    };
    quor::HashTable<u32, Point> table = quor::CreateHashTable<u32, Point>(7);
    for (u32 k = 0; k < 50; ++k) table[k] = Point{k * 0.5, -1.0 * k};
    // A second entry for key 3 brings the count to 51. Get then returns the 9, and removing key 3
    // takes both entries, which leaves 49.
    table[3] = Point{9, 9};
    for (u32 k = 0; k < 50; ++k) {
        const quor::LinkedList<quor::KVPair<u32, Point>>* list = quor::GetList(&table, k);
        EXPECT_EQ(list, &table.lists[quor::Hash(&k) % 7]);
        const quor::Result<Point> r = quor::Get(&table, k);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value.x, k == 3 ? 9 : k * 0.5);
    }
    EXPECT_EQ(quor::Remove(&table, 3), 2u);
    EXPECT_EQ(table.node_count, 49u);
}

// Every entry sits in its key's bucket, and the lists together hold exactly the
// model's pairs, each key's values in push order.
void ExpectSameContents(Table& table, const std::unordered_multimap<u64, u64>& model,
                        const std::unordered_map<u64, std::vector<u64>>& pushed_order) {
    std::unordered_multimap<u64, u64> seen;
    std::unordered_map<u64, std::vector<u64>> order;
    for (const auto& list : table.lists) {
        for (const Entry* e : Entries(table, list)) {
            // GetList returns the address of the bucket itself, so comparing addresses proves that
            // the entry is in the right list. ASSERT_EQ leaves only this helper, not the calling
            // test.
            ASSERT_EQ(quor::GetList(&table, e->key), &list) << "key " << e->key;
            seen.emplace(e->key, e->value);
            order[e->key].push_back(e->value);
        }
    }
    EXPECT_EQ(table.node_count, model.size());
    EXPECT_EQ(seen.size(), model.size());
    for (const auto& [key, values] : pushed_order) {
        // Removed keys, and keys that were only looked up, have an empty vector here. An entry
        // wrongly left behind for one of them still shows, as it makes seen larger than the model.
        if (values.empty()) continue;
        EXPECT_EQ(order[key], values) << "key " << key;
        EXPECT_EQ(model.count(key), values.size());
    }
}

TEST(HashTable, RandomOperationsMatchAMultimap) {
    constexpr u64 KEYS = 300;
    Table table = quor::CreateHashTable<u64, u64>(61);
    std::unordered_multimap<u64, u64> model;
    std::unordered_map<u64, std::vector<u64>> pushed_order;  // values of each key, oldest first
    std::set<const Entry*> entries;                          // every entry the table handed out
    std::mt19937_64 rng(2024);

    for (int step = 0; step < 30000; ++step) {
        // Sparse, large keys as well as small ones.
        const u64 key = rng() % 4 == 0 ? rng() % KEYS * 0x9E3779B97F4A7C15ull : rng() % KEYS;
        // Out of ten values, five push, two remove and three look up, so the table grows while the
        // free list is still refilled often.
        const u64 op = rng() % 10;
        if (op < 5) {
            const u64 value = rng();
            // Read before the push, which takes this entry off the free list. If there was one,
            // the push must return exactly it and leave the arena's first pool and position as
            // they were.
            const Entry* reusable = table.free_lists.first;
            const quor::ArenaPool* pool = table.arena.first;
            const u64 pos = pool->pos;
            const Entry* e = quor::Push(&table, key, value);
            if (reusable != table.nil) {
                ASSERT_EQ(e, reusable);
                ASSERT_EQ(table.arena.first, pool);
                ASSERT_EQ(pool->pos, pos);
            }
            entries.insert(e);
            model.emplace(key, value);
            pushed_order[key].push_back(value);
        } else if (op < 7) {
            // Both calls return the number of entries removed for the key, so one comparison
            // covers duplicates and misses.
            ASSERT_EQ(quor::Remove(&table, key), model.erase(key));
            pushed_order[key].clear();
        } else {
            const quor::Result<u64> r = quor::Get(&table, key);
            const std::vector<u64>& values = pushed_order[key];
            ASSERT_EQ(r.ok, !values.empty()) << "key " << key;
            if (r.ok) {
                ASSERT_EQ(r.value, values.back()) << "key " << key;
            }
        }
        ASSERT_EQ(table.node_count, model.size());
        if (step % 1000 == 0) {
            ExpectSameContents(table, model, pushed_order);
            // The set counts a reused entry once, so live plus free entries must equal all
            // distinct entries handed out; a lost or doubly linked entry breaks the sum. The full
            // walk is costly and runs every 1000 steps.
            ASSERT_EQ(Entries(table, table.free_lists).size() + table.node_count, entries.size());
        }
    }
    ExpectSameContents(table, model, pushed_order);
    EXPECT_EQ(Entries(table, table.free_lists).size() + table.node_count, entries.size());
}

// ---------------------------------------------------------------------------
// Copies and moves

// A copy would share the buckets and entries while keeping its own counts, so
// the two would drift apart after the next Push; a table moves instead, and
// stays an aggregate of its fields, no larger for it.
struct TableFields {
    quor::LinkedList<Entry> free_lists;
    std::span<quor::LinkedList<Entry>> lists;
    Entry* nil;
    quor::Arena arena;
    u64 node_count;
    u64 list_count;
};
static_assert(IS_MOVE_ONLY_AGGREGATE<Table> && IS_MOVE_ONLY_AGGREGATE<quor::HashTable<u32, u32>>);
// TableFields repeats the fields by hand, so a field that enlarges HashTable has to be added there
// as well.
static_assert(sizeof(Table) == sizeof(TableFields));

// A table filled with `count` keys, returned by value through a move (two
// candidates rule out copy elision).
Table Filled(u64 count) {
    Table odd = quor::CreateHashTable<u64, u64>(7);
    Table even = quor::CreateHashTable<u64, u64>(7);
    Table* target = count % 2 == 0 ? &even : &odd;
    for (u64 k = 0; k < count; ++k) (*target)[k] = k * 10;
    // Returning the local by name makes it a move. Returning *target would ask for a copy, which a
    // move-only table does not allow.
    if (count % 2 == 0) return even;
    return odd;
}

TEST(HashTable, MovedTablesKeepTheirEntriesAndCounts) {
    // Covers an empty table, a single entry, and 40 entries in 7 buckets, where at least one
    // bucket must hold several.
    for (u64 count : {u64{0}, u64{1}, u64{40}}) {
        Table returned = Filled(count);
        EXPECT_EQ(returned.node_count, count);
        std::vector<Table> tables;
        tables.push_back(std::move(returned));
        Table& table = tables.back();
        // Pushing after two moves shows that the buckets, sentinel and arena still work together
        // in the new object.
        table[count] = count * 10;
        for (u64 k = 0; k <= count; ++k) {
            const quor::Result<u64> r = quor::Get(&table, k);
            EXPECT_TRUE(r.ok && r.value == k * 10) << count << " " << k;
        }
        EXPECT_EQ(table.node_count, count + 1);
        EXPECT_EQ(quor::Remove(&table, count), 1u);
        Table assigned = quor::CreateHashTable<u64, u64>(1);
        // The target already is a one-bucket table, so a list_count of 7 afterwards shows that its
        // fields were replaced and not merged.
        assigned = std::move(table);
        EXPECT_EQ(assigned.node_count, count);
        EXPECT_EQ(assigned.list_count, 7u);
        EXPECT_FALSE(quor::Get(&assigned, count).ok);
        // With count 0 there is no entry left to read, and count - 1 would wrap around to the
        // largest u64.
        if (count > 0) {
            EXPECT_EQ(quor::Get(&assigned, count - 1).value, (count - 1) * 10);
        }
    }
}

}  // namespace

namespace {

// What a hash state means: the accumulators, the buffered bytes and the length.
struct HashStateView {
    std::array<u64, 4> state;
    std::vector<quor::u8> buffered;
    u64 total_length;
    bool operator==(const HashStateView&) const = default;
};

HashStateView CurrentHashState() {
    const quor::XXHash x = quor::XXHASH;  // a copy: see the note at XXHASH
    // Only the first buffer_size bytes are taken. What lies behind them is left over from earlier
    // input and would make equal states look different.
    return {{x.state[0], x.state[1], x.state[2], x.state[3]}, {x.buffer, x.buffer + x.buffer_size}, x.total_length};
}

// For keys below a stripe, of one stripe and a tail, and of two stripes and
// more: GetList and Push find the bucket Hash(&key) % list_count names and
// leave the thread's hash state as Hash(&key) leaves it; Get and Remove find
// the same bucket's entries and leave the state as it was.
template <typename Key>
void ExpectOneBucketAndTheHashStateOfHash(std::vector<Key> keys) {
    quor::HashTable<Key, u64> table = quor::CreateHashTable<Key, u64>(13);
    for (u64 i = 0; i < keys.size(); ++i) {
        const Key& key = keys[i];
        // The expected bucket is computed first, and the state this call leaves is saved as the
        // reference for GetList and Push.
        const u64 bucket = quor::Hash(&key) % table.list_count;
        const HashStateView after_hash = CurrentHashState();
        // Puts the state somewhere else first. Without this reset, a GetList that never wrote the
        // state would still match after_hash.
        quor::InitHash(99);
        EXPECT_EQ(quor::GetList(&table, key), &table.lists[bucket]) << i;
        EXPECT_EQ(CurrentHashState(), after_hash) << "GetList " << i;
        quor::InitHash(99);
        const quor::KVPair<Key, u64>* entry = quor::Push(&table, key, i);
        EXPECT_EQ(CurrentHashState(), after_hash) << "Push " << i;
        EXPECT_EQ(table.lists[bucket].last, entry) << i;
        quor::InitHash(99);
        // For Get the expectation is reversed: the state set by InitHash(99) must still be there
        // after the lookup.
        const HashStateView before_get = CurrentHashState();
        EXPECT_EQ(quor::Get(&table, key).value, i) << i;
        EXPECT_EQ(CurrentHashState(), before_get) << "Get " << i;
    }
    for (const Key& key : keys) {
        quor::InitHash(99);
        const HashStateView before_remove = CurrentHashState();
        // The keys are distinct, so each removal takes exactly one entry and the table is empty
        // after the loop.
        EXPECT_EQ(quor::Remove(&table, key), 1u);
        EXPECT_EQ(CurrentHashState(), before_remove) << "Remove";
    }
    EXPECT_EQ(table.node_count, 0u);
    // Gives back the memory behind the sentinel, buckets and entries together, so the table must
    // not be used after this.
    quor::ReleaseArena(&table.arena);
}

TEST(HashTable, EveryOperationFindsTheBucketOfHashAndOnlyGetListAndPushWriteTheHashState) {
    std::vector<u64> small;
    std::vector<std::array<u64, 5>> one_stripe;  // 40 bytes
    std::vector<std::array<u64, 9>> two_stripes;  // 72 bytes
    for (u64 k = 0; k < 40; ++k) {
        small.push_back(k * 0x9E3779B97F4A7C15ull);
        one_stripe.push_back({k, k * 3, 1, 2, k ^ 0xFF});
        // Nine words are 72 bytes: two 32-byte stripes and an 8-byte tail. k varies the first
        // stripe and ~k the tail, while the words between stay constant.
        two_stripes.push_back({k, 1, 2, 3, 4, 5, 6, 7, ~k});
    }
    ExpectOneBucketAndTheHashStateOfHash(small);
    ExpectOneBucketAndTheHashStateOfHash(one_stripe);
    ExpectOneBucketAndTheHashStateOfHash(two_stripes);
}

}  // namespace
