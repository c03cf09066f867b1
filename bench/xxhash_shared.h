// libxxhash as the shared library exports it, for the second reference column.
// hash_bench.cpp includes xxhash.h with XXH_INLINE_ALL, which renames the
// library's functions, so the exported ones are reached through this unit.
#pragma once

#include <cstddef>
#include <cstdint>

// The shared library's XXH64 itself (called through this pointer, as through the PLT).
extern std::uint64_t (*const SHARED_XXH64)(const void* input, std::size_t length, std::uint64_t seed);

// The shared library's streaming XXH64 of `size` bytes at `data`, added `piece` bytes at a time.
std::uint64_t SharedXXH64Stream(const std::uint8_t* data, std::size_t size, std::size_t piece,
                                std::uint64_t seed);
