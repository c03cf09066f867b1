/*
 * Takes xxhash.h without XXH_INLINE_ALL, so both definitions reach the exported functions;
 * streaming reuses one static state, reset at the start of each call.
 */
#include "xxhash_shared.h"

#include <xxhash.h>

std::uint64_t (*const SHARED_XXH64)(const void*, std::size_t, std::uint64_t) = XXH64;

std::uint64_t SharedXXH64Stream(const std::uint8_t* data, std::size_t size, std::size_t piece,
                                std::uint64_t seed) {
    static XXH64_state_t* const state = XXH64_createState();
    XXH64_reset(state, seed);
    for (std::size_t at = 0; at < size; at += piece) XXH64_update(state, data + at, piece);
    return XXH64_digest(state);
}
