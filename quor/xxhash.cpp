// quor/xxhash.cpp - the out-of-line parts of XXH64: the thread's state and the
// streaming HashAdd and GetHash.
#include "quor/xxhash.h"

#include <cstring>

namespace quor {

using namespace detail;

constinit thread_local XXHash XXHASH = {};

bool HashAdd(const u8* input, u64 length) {
    if (input == nullptr || length == 0) return false;
    XXHASH.total_length += length;
    const u64 buffered = XXHASH.buffer_size;
    // Written as a difference so that no length can wrap the comparison.
    if (length < HASH_MAX_BUFFER_SIZE - buffered) {
        std::memcpy(XXHASH.buffer + buffered, input, length);
        XXHASH.buffer_size = buffered + length;
        return true;
    }
    u64 state[4];
    std::memcpy(state, XXHASH.state, sizeof(state));
    if (buffered > 0) {
        const u64 fill = HASH_MAX_BUFFER_SIZE - buffered;
        std::memcpy(XXHASH.buffer + buffered, input, fill);
        ProcessHash(XXHASH.buffer, state[0], state[1], state[2], state[3]);
        input += fill;
        length -= fill;
    }
    const u8* tail = detail::ConsumeStripes(state, input, length);
    std::memcpy(XXHASH.state, state, sizeof(state));
    XXHASH.buffer_size = length % HASH_MAX_BUFFER_SIZE;
    std::memcpy(XXHASH.buffer, tail, XXHASH.buffer_size);
    return true;
}

u64 GetHash() {
    u64 state[4];
    std::memcpy(state, XXHASH.state, sizeof(state));
    const u64 total = XXHASH.total_length;
    // Before the first stripe, state[2] still holds the seed.
    const u64 h = total >= HASH_MAX_BUFFER_SIZE ? MergeHashState(state) : state[2] + PRIME_5;
    return FinishHash(h + total, XXHASH.buffer, XXHASH.buffer_size);
}

}  // namespace quor
