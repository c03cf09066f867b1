// XXH64 one-shot, streamed in pieces, and the Hash wrappers.
#include <quor/util.h>

#include <cstdio>

int main() {
    const quor::u8 bytes[200] = {1, 2, 3};   // any bytes
    const quor::u64 length = sizeof bytes, seed = 0;
    quor::u64 h = quor::XXHash64(bytes, length, seed);   // one-shot
    quor::InitHash(seed);                 // or stream it in pieces of any size
    quor::HashAdd(bytes, 100);            // false for a null pointer or 0 bytes
    quor::HashAdd(bytes + 100, length - 100);
    quor::u64 same = quor::GetHash();     // may be read any time; adding can go on
    quor::u64 k = 42;
    quor::u64 hk = quor::Hash(&k);                                 // the 8 bytes of one value
    quor::u64 hs = quor::Hash(std::span<const quor::u8>(bytes, 10)); // the bytes of a slice

    const bool streamed = h == same;
    const bool wrappers = hk == quor::XXHash64(reinterpret_cast<const quor::u8*>(&k), sizeof k, quor::HASH_SEED) &&
                          hs == quor::XXHash64(bytes, 10, quor::HASH_SEED);
    std::printf("streamed equals one-shot: %s, wrappers: %s\n", streamed ? "ok" : "failed",
                wrappers ? "ok" : "failed");
    return streamed && wrappers ? 0 : 1;
}
