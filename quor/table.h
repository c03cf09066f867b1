// quor/table.h - the arena hash table: a chained table whose sentinel, buckets
// and entries all live in its own arena; they stay valid as long as that
// arena's memory does. `GetList`, and `Push` through it, leave the thread's
// hash state as `Hash` of the key does; `Get` and `Remove` leave it alone. A
// table belongs to one thread at a time.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>

#include "quor/alloc.h"
#include "quor/base.h"
#include "quor/lists.h"
#include "quor/xxhash.h"

namespace quor {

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

namespace detail {

// Hash(&key), the same value, computed without touching the thread's hash
// state: a lookup then spends no stores on it and leaves a stream alone.
template <typename K>
[[gnu::always_inline]] inline u64 HashKey(const K& key) {
    return XXHash64Pure(reinterpret_cast<const u8*>(&key), sizeof(K), HASH_SEED);
}

// The index of the bucket of `key`, Hash(&key) % list_count: the one place the
// table maps a key to its bucket. It leaves the thread's hash state alone.
template <typename K, typename V>
[[gnu::always_inline]] inline u64 BucketIndex(const HashTable<K, V>* ht, const K& key) {
    return HashKey(key) % ht->list_count;
}

// Leaves the thread's hash state as Hash(&key) does (InitHash(HASH_SEED), then
// HashAdd of the key's bytes), without computing the hash.
template <typename K>
[[gnu::always_inline]] inline void StoreKeyHashState(const K& key) {
    const u8* p = reinterpret_cast<const u8*>(&key);
    constexpr u64 SIZE = sizeof(K);
    u64 state[4];
    InitialHashState(state, HASH_SEED);
    const u8* tail = SIZE < HASH_MAX_BUFFER_SIZE ? p : ConsumeStripes(state, p, SIZE);
    StoreHashState(state, tail, SIZE % HASH_MAX_BUFFER_SIZE, SIZE);
}

}  // namespace detail

// The bucket list of `key`. Leaves the thread's hash state as Hash(&key) does,
// as Push, which finds its bucket here, does too.
template <typename K, typename V>
[[gnu::always_inline]] inline LinkedList<KVPair<K, V>>* GetList(const HashTable<K, V>* ht,
                                                                std::type_identity_t<K> key) {
    const u64 bucket = detail::BucketIndex(ht, key);
    detail::StoreKeyHashState(key);
    return &ht->lists[bucket];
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

// The value pushed last for `key` with `ok` true, or `ok` false when `key` has
// no entry. Unlike Push, it leaves the thread's hash state as it was.
// Forced inline so that a caller's lookup loop keeps the hash constants in
// registers (bench/NOTES.md, table Get, says why that matters).
template <typename K, typename V>
[[gnu::always_inline]] inline Result<V> Get(const HashTable<K, V>* ht,
                                            std::type_identity_t<K> key) {
    const LinkedList<KVPair<K, V>>* list = &ht->lists[detail::BucketIndex(ht, key)];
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
// before arena memory; returns how many there were. Like Get, it leaves the
// thread's hash state as it was.
template <typename K, typename V>
u64 Remove(HashTable<K, V>* ht, std::type_identity_t<K> key) {
    LinkedList<KVPair<K, V>>* list = &ht->lists[detail::BucketIndex(ht, key)];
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
