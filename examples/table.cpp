// The arena hash table: pushes, the newest entry wins, removal and reuse.
#include <quor/util.h>

#include <cstdio>

int main() {
    auto table = quor::CreateHashTable<quor::u64, quor::u64>(1024);
    table[7] = 1;                          // same as quor::Push(&table, 7, 1)
    table[7] = 2;                          // a second entry, behind the first
    quor::Result<quor::u64> r = quor::Get(&table, 7);  // r.ok, r.value == 2 (newest)
    quor::u64 gone = quor::Remove(&table, 7);  // 2; both entries go to free_lists
    quor::Push(&table, 8, 3);              // reuses a freed entry

    const quor::Result<quor::u64> eight = quor::Get(&table, 8);
    const bool ok = r.ok && r.value == 2 && gone == 2 && !quor::Get(&table, 7).ok && eight.ok &&
                    eight.value == 3 && table.node_count == 1;
    std::printf("table: %s\n", ok ? "ok" : "failed");
    return ok ? 0 : 1;
}
