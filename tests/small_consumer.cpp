// tests/small_consumer.cpp - a small program built against the library as any
// consumer builds it (no self-check suites, no allocator settings of its own):
// it fills an arena, a hash table and scratch text and prints "done"; a failure
// is caught and reported on stderr as "caught TYPE: MESSAGE", with status 1.
#include <quor/alloc.h>
#include <quor/util.h>

#include <cstdio>

int main() {
    try {
        quor::Arena arena = quor::CreateArena(quor::MB(1));
        quor::Alloc<quor::u8>(&arena, quor::MB(2));
        auto table = quor::CreateHashTable<quor::u64, quor::u64>(4096);
        for (quor::u64 i = 0; i < 20000; ++i) quor::Push(&table, i, i * i);
        quor::ResetScratch(quor::KB(64));
        const std::string_view text = quor::Scratchf("%s entries", table.node_count);
        std::printf("done\n");
        return text == "20000 entries" ? 0 : 2;
    } catch (const quor::Failure& failure) {
        std::fprintf(stderr, "caught %s: %.*s\n", failure.type, static_cast<int>(failure.msg.size()),
                     failure.msg.data());
        return 1;
    }
}
