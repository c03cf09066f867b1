// XXH64 on arbitrary bytes and seeds, streamed in pieces of arbitrary sizes (zero
// included): the streamed hash equals the one-shot hash and libxxhash's XXH64,
// and so does GetHash of every prefix streamed so far. The input is an
// exact-size heap copy at an arbitrary alignment, so a read past it stops the run.
#include <fuzzer/FuzzedDataProvider.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quor/util.h"

namespace {

using quor::u64;
using quor::u8;

constexpr u64 MAX_PIECES = 16;
// GetHash is compared after each of the first pieces only, which keeps inputs
// streamed byte by byte from costing a full hash per byte.
constexpr u64 CHECKED_PREFIXES = 64;

[[noreturn]] void Fail(const char* what, u64 length) {
    std::fprintf(stderr, "XXH64: %s (%llu bytes)\n", what, static_cast<unsigned long long>(length));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const u64 seed = input.ConsumeIntegral<u64>();
    const auto shift = input.ConsumeIntegralInRange<u64>(0, 31);
    std::vector<u64> pieces(input.ConsumeIntegralInRange<u64>(1, MAX_PIECES));
    for (u64& piece : pieces) piece = input.ConsumeIntegralInRange<u64>(0, 300);
    const std::vector<u8> bytes = input.ConsumeRemainingBytes<u8>();

    u8* block = static_cast<u8*>(std::malloc(shift + bytes.size()));
    u8* message = block + shift;
    const u64 length = bytes.size();
    if (length > 0) std::memcpy(message, bytes.data(), length);

    const u64 expected = XXH64(message, length, seed);
    if (quor::XXHash64(message, length, seed) != expected) Fail("one-shot differs from libxxhash", length);

    quor::InitHash(seed);
    u64 done = 0;
    for (u64 i = 0; done < length || i < pieces.size(); ++i) {
        // Empty pieces after the first round would never finish the message.
        const u64 wanted = i < pieces.size() ? pieces[i] : std::max<u64>(pieces[i % pieces.size()], 1);
        const u64 piece = std::min(wanted, length - done);
        // An empty piece adds nothing and says so.
        if (quor::HashAdd(message + done, piece) != (piece > 0)) Fail("HashAdd result", piece);
        done += piece;
        if (i < CHECKED_PREFIXES && quor::GetHash() != XXH64(message, done, seed)) {
            Fail("GetHash of a streamed prefix differs from libxxhash", done);
        }
    }
    if (quor::GetHash() != expected) Fail("streamed differs from libxxhash", length);
    if (quor::GetHash() != expected) Fail("second GetHash differs", length);
    std::free(block);
    return 0;
}
