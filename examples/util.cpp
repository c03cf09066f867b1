// Lists, hashing, the arena hash table and scratch formatting.
#include <quor/util.h>

#include <cstdio>

int main() {
    // An intrusive list: the nodes carry the links, nothing is allocated.
    using Node = quor::ListBox<int, true>;
    Node* const nil = nullptr;
    quor::LinkedList<Node> list = {};
    Node a = {}, b = {}, c = {};
    a.value = 1, b.value = 2, c.value = 3;
    quor::DLLPush(&list, &a, nil);
    quor::DLLPush(&list, &c, nil);
    quor::DLLInsert(&list, &b, &a, nil);  // 1, 2, 3
    int sum = 0;
    for (const Node* n = list.first; n != nil; n = n->next) sum = sum * 10 + n->value;

    // XXH64, one-shot and streamed in pieces: the same hash.
    const quor::u8 bytes[] = "the quick brown fox jumps over the lazy dog";
    const quor::u64 one_shot = quor::XXHash64(bytes, sizeof bytes - 1, 0);
    quor::InitHash(0);
    quor::HashAdd(bytes, 10);
    quor::HashAdd(bytes + 10, sizeof bytes - 11);
    const bool same_hash = quor::GetHash() == one_shot;

    // A table whose buckets and entries live in its own arena.
    auto table = quor::CreateHashTable<quor::u64, quor::u64>(64);
    table[7] = 70;
    table[7] = 71;  // a second entry; Get reports the newest
    const quor::Result<quor::u64> found = quor::Get(&table, 7);
    const bool table_ok = found.ok && found.value == 71 && !quor::Get(&table, 8).ok;

    // Formatting into this thread's scratch arena, valid until its next reset.
    quor::ResetScratch(quor::KB(64));
    const std::string_view text = quor::Scratchf("list %s, hash %s", sum, same_hash ? "same" : "differs");
    std::printf("%.*s, table %s\n", static_cast<int>(text.size()), text.data(), table_ok ? "ok" : "wrong");
    return sum == 123 && same_hash && table_ok ? 0 : 1;
}
