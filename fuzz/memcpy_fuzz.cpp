// MemCpy with arbitrary lengths and source and destination offsets, through
// the public call or one kernel forced (each long-copy kernel the processor
// runs, or the portable copy): the destination equals what memcpy writes and
// not one guard byte around it changes. The source ends exactly where its heap block ends, and so does the
// guard after the destination, so AddressSanitizer reports any read past the
// source or write past the guard.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quor/util.h"

namespace {

using quor::u64;
using quor::u8;

constexpr u64 MAX_LENGTH = 40000;  // past the length from which `rep movsb` copies
constexpr u64 GUARD = 64;  // checked bytes on each side of the destination

using CopyFunction = void (*)(void*, const void*, u64);

void PortableCopy(void* dst, const void* src, u64 length) {
    quor::detail::portable::CopyBytes(static_cast<u8*>(dst), static_cast<const u8*>(src), length);
}

// The copy that `choice` selects for `length` bytes: MemCpy, the portable
// copy, or one of the long-copy kernels the processor runs (each vector level,
// with and without `rep movsb`, and `rep movsb` alone), at any length or, above
// MEMCPY_INLINE_MAX, as the long copy MemCpy calls.
CopyFunction ChooseCopy(u8 choice, u64 length) {
    const std::span<const quor::detail::CopyKernel> kernels = quor::detail::CopyKernels();
    const u64 pick = choice % (2 * kernels.size() + 2);
    if (pick == 0) return quor::MemCpy;
    if (pick == 1) return PortableCopy;
    const quor::detail::CopyKernel& kernel = kernels[(pick - 2) / 2];
    const bool long_copy = (pick - 2) % 2 == 1 && length > quor::detail::MEMCPY_INLINE_MAX;
    return long_copy ? kernel.copy_long : kernel.copy;
}

[[noreturn]] void Fail(const char* what, u64 length) {
    std::fprintf(stderr, "MemCpy: %s (length %llu)\n", what, static_cast<unsigned long long>(length));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const auto length = input.ConsumeIntegralInRange<u64>(0, MAX_LENGTH);
    const auto src_offset = input.ConsumeIntegralInRange<u64>(0, 63);
    const auto dst_offset = input.ConsumeIntegralInRange<u64>(0, 63);
    const auto guard_byte = input.ConsumeIntegral<u8>();
    const CopyFunction copy = ChooseCopy(input.ConsumeIntegral<u8>(), length);
    const std::vector<u8> seed = input.ConsumeRemainingBytes<u8>();

    // Source bytes from the input, repeated; a counter breaks up the repeats.
    u8* src_block = static_cast<u8*>(std::malloc(src_offset + length));
    u8* src = src_block + src_offset;
    for (u64 i = 0; i < length; ++i) {
        src[i] = static_cast<u8>((seed.empty() ? 0 : seed[i % seed.size()]) + i / 251);
    }

    // A guard, the offset bytes, the destination, and a guard to the block's end.
    const u64 before = GUARD + dst_offset;
    const u64 block_size = before + length + GUARD;
    u8* dst_block = static_cast<u8*>(std::malloc(block_size));
    std::memset(dst_block, guard_byte, block_size);
    std::vector<u8> expected(dst_block, dst_block + block_size);
    if (length > 0) std::memcpy(expected.data() + before, src, length);

    copy(dst_block + before, src, length);
    for (u64 i = 0; i < block_size; ++i) {
        if (dst_block[i] == expected[i]) continue;
        Fail(i < before || i >= before + length ? "wrote outside the destination" : "copy differs from memcpy",
             length);
    }
    std::free(src_block);
    std::free(dst_block);
    return 0;
}
