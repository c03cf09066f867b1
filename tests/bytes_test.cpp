#include <gtest/gtest.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "quor/internal/cpu.h"
#include "quor/util.h"
#include "selfcheck/runner.h"

namespace {

using quor::FormatError;
using quor::i32;
using quor::Scratchf;
using quor::u16;
using quor::u64;
using quor::u8;

// Differs from every expected fill value in the MemSet cases, so both a byte left unwritten and a
// byte written too far show up.
constexpr u8 GUARD = 0xEE;
// A 32-byte store that starts right at the end of the range still lands wholly in the guard, where
// the comparison sees it.
constexpr u64 GUARD_BYTES = 32;

// A deterministic byte pattern with no short period (xorshift64).
std::vector<u8> Pattern(u64 size) {
    std::vector<u8> bytes(size);
    // The seed must not be zero: shifts and xors would keep the state at zero and every byte would
    // be the same. As it is fixed, a longer pattern begins with the bytes of a shorter one.
    u64 x = 0x9E3779B97F4A7C15ull;
    for (u8& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<u8>(x >> 56);
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// MemSet

TEST(MemSet, WritesTheLowByteOfChOverExactlyCountBytes) {
    struct Case {
        i32 ch;
        u64 count;
        u8 expected;
    };
    // 261 is 0x105, so its low byte is 5; -1 gives 0xFF and 0x7F00 gives 0. The count of 0 expects
    // every byte to stay GUARD, whatever its expected value says.
    const Case cases[] = {{261, 77, 5}, {-1, 33, 0xFF}, {0x7F00, 10, 0}, {42, 0, 0}, {5, 1, 5}};
    for (const Case& c : cases) {
        // The middle part of 100 bytes has to hold the largest count, 77; bytes between the count
        // and the end of that part are checked as guard too.
        std::array<u8, GUARD_BYTES + 100 + GUARD_BYTES> buf;
        buf.fill(GUARD);
        quor::MemSet(buf.data() + GUARD_BYTES, c.ch, c.count);
        for (u64 i = 0; i < buf.size(); ++i) {
            const bool inside = i >= GUARD_BYTES && i < GUARD_BYTES + c.count;
            ASSERT_EQ(buf[i], inside ? c.expected : GUARD) << c.ch << " " << c.count << " @" << i;
        }
    }
}

TEST(MemSet, FillsWordsWithTheRepeatedByte) {
    std::vector<u64> words(555);
    // 4440 bytes are 555 words of 8, so the last word is covered as well. With all eight bytes
    // equal, the expected word does not depend on byte order.
    quor::MemSet(words.data(), 5, 4440);
    EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](u64 w) { return w == 0x0505050505050505ull; }));
}

// ---------------------------------------------------------------------------
// MemCpy

using CopyFunction = void (*)(void*, const void*, u64);

// Copies `length` bytes from `src_offset` of a pattern to `dst_offset` of a
// guarded buffer with `copy` and with memcpy; the whole buffers must match.
void ExpectCopyMatchesMemcpy(CopyFunction copy, u64 length, u64 src_offset, u64 dst_offset) {
    // The source ends exactly where the copy ends, so a read past it leaves the allocation, which
    // AddressSanitizer can report.
    const std::vector<u8> src = Pattern(src_offset + length);
    std::vector<u8> got(GUARD_BYTES + dst_offset + length + GUARD_BYTES, GUARD);
    // Taken before the copy runs, so both buffers start as pure guard bytes and differ afterwards
    // only by what each copy wrote.
    std::vector<u8> want = got;
    copy(got.data() + GUARD_BYTES + dst_offset, src.data() + src_offset, length);
    // At length 0 and offset 0 the source vector is empty and its data() may be null, which memcpy
    // does not accept even for no bytes. The routine under test is still called with it.
    if (length > 0) std::memcpy(want.data() + GUARD_BYTES + dst_offset, src.data() + src_offset, length);
    ASSERT_EQ(got, want) << "length " << length << " src+" << src_offset << " dst+" << dst_offset;
}

// Every length to 600 (both sides of every block size of every kernel), longer
// ones around the block loops, the choice of `rep movsb` (above half an L1 data
// cache, 24 KiB here) and beyond, each at several source and destination
// offsets (the kernels align their stores to 32 or 64 bytes). Lengths below
// `shortest` are left out.
void ExpectCopiesMatchMemcpy(CopyFunction copy, u64 shortest = 0) {
    std::vector<u64> lengths(601);
    for (u64 i = 0; i < lengths.size(); ++i) lengths[i] = i;
    for (u64 length : {777u, 1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 24575u, 24576u, 24577u, 65537u,
                       300001u}) {
        lengths.push_back(length);
    }
    std::erase_if(lengths, [&](u64 length) { return length < shortest; });
    for (u64 length : lengths) {
        for (u64 src_offset : {0u, 1u, 7u, 16u, 31u, 32u, 63u}) {
            for (u64 dst_offset : {0u, 1u, 3u, 15u, 17u, 31u, 48u, 63u}) {
                ExpectCopyMatchesMemcpy(copy, length, src_offset, dst_offset);
            }
        }
    }
}

TEST(MemCpy, EveryLengthAtSeveralOffsetsMatchesMemcpy) { ExpectCopiesMatchMemcpy(quor::MemCpy); }

// Every kernel the processor runs, whatever QUOR_KERNELS chose: the vector
// levels, each with and without `rep movsb` for long copies, and `rep movsb`
// alone at every length.
TEST(MemCpy, EveryKernelMatchesMemcpy) {
    for (const quor::detail::CopyKernel& kernel : quor::detail::CopyKernels()) {
        SCOPED_TRACE(kernel.name);
        ExpectCopiesMatchMemcpy(kernel.copy);
    }
}

// What MemCpy calls for the copies it does not make inline: each kernel's
// long copy, at every length above MEMCPY_INLINE_MAX.
TEST(MemCpy, EveryKernelsLongCopyMatchesMemcpy) {
    for (const quor::detail::CopyKernel& kernel : quor::detail::CopyKernels()) {
        SCOPED_TRACE(kernel.name);
        ExpectCopiesMatchMemcpy(kernel.copy_long, quor::detail::MEMCPY_INLINE_MAX + 1);
    }
}

// The portable copy, which a portable build uses at every length and every
// other build keeps as the reference of its vector copies.
TEST(MemCpy, PortablePathMatchesMemcpy) {
    ExpectCopiesMatchMemcpy([](void* dst, const void* src, u64 length) {
        quor::detail::portable::CopyBytes(static_cast<u8*>(dst), static_cast<const u8*>(src), length);
    });
}

// Every kernel of the processor's levels is listed, and the chosen one is the
// chosen level's, with `rep movsb` exactly where the processor reports ERMS
// (never under AddressSanitizer, which cannot see its accesses).
TEST(MemCpy, ChosenKernelsFollowTheChosenLevel) {
    const quor::detail::CpuFeatures& cpu = quor::detail::Cpu();
    std::vector<std::string> names;
    for (const quor::detail::CopyKernel& kernel : quor::detail::CopyKernels()) names.emplace_back(kernel.name);
    for (const quor::detail::ClearKernel& kernel : quor::detail::ClearKernels()) names.emplace_back(kernel.name);
#if QUOR_ARCH_AVX2
    using quor::detail::CpuLevel;
    const char* const levels[] = {"sse2", "avx2", "avx512"};
    const std::string level = levels[static_cast<int>(cpu.chosen)];
    const bool strings = cpu.erms && !QUOR_ASAN;
    EXPECT_EQ(quor::detail::ChosenCopyKernel().name, level + (strings ? " + rep movsb" : ""));
    EXPECT_EQ(quor::detail::ChosenClearKernel().name, level + (strings ? " + rep stosb" : ""));
    EXPECT_EQ(quor::detail::RepMovsbAbove(), strings ? cpu.l1d_bytes / 2 : ~u64{0});
    EXPECT_EQ(quor::detail::RepStosbAbove(), strings ? cpu.l2_bytes : ~u64{0});
    std::vector<std::string> want;
    for (int i = 0; i <= static_cast<int>(cpu.offered); ++i) {
        want.push_back(levels[i]);
        want.push_back(std::string(levels[i]) + " + rep movsb");
    }
    want.emplace_back("rep movsb");
    for (int i = 0; i <= static_cast<int>(cpu.offered); ++i) {
        want.push_back(levels[i]);
        want.push_back(std::string(levels[i]) + " + rep stosb");
    }
    want.emplace_back("rep stosb");
    EXPECT_EQ(names, want);
#else
    (void)cpu;
    EXPECT_EQ(names, (std::vector<std::string>{quor::detail::ChosenCopyKernel().name,
                                               quor::detail::ChosenClearKernel().name}));
    EXPECT_EQ(quor::detail::RepMovsbAbove(), ~u64{0});
#endif
}

#if defined(__x86_64__)
// The processor's AVX-512 F, BW, DQ and VL bits (leaf 7, EBX bits 16, 30, 17
// and 31) with the system saving the 64-byte registers and their masks (XCR0
// bits 1, 2 and 5 to 7) give the AVX-512 level, and AVX2 (EBX bit 5) with the
// 32-byte registers saved (XCR0 bits 1 and 2) at least the AVX2 level; ERMS is
// EBX bit 9, FSRM EDX bit 4; FMA is leaf 1, ECX bit 12, with the 32-byte
// registers saved.
TEST(Cpu, FeaturesFollowTheProcessor) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    ASSERT_TRUE(__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx));
    const bool cpu_avx2 = (ebx & (1u << 5)) != 0;
    const unsigned avx512_bits = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
    const bool cpu_avx512 = (ebx & avx512_bits) == avx512_bits;
    const bool erms = (ebx & (1u << 9)) != 0;
    const bool fsrm = (edx & (1u << 4)) != 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    unsigned xcr0 = 0;
    if ((ecx & (1u << 27)) != 0) {
        unsigned xcr0_high = 0;
        asm("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    }
    const bool os_saves_ymm = (xcr0 & 6) == 6;
    const bool os_saves_zmm = (xcr0 & 0xE6) == 0xE6;
    const bool fma = (ecx & (1u << 12)) != 0 && (xcr0 & 6) == 6;
    const quor::detail::CpuFeatures& cpu = quor::detail::Cpu();
    EXPECT_EQ(cpu.offered == quor::detail::CpuLevel::Avx512, cpu_avx512 && os_saves_zmm);
    EXPECT_EQ(cpu.offered >= quor::detail::CpuLevel::Avx2, cpu_avx2 && os_saves_ymm);
    EXPECT_EQ(cpu.erms, erms);
    EXPECT_EQ(cpu.fsrm, fsrm);
    // glibc reads the cache sizes from the same cpuid leaves.
    const long l1d = sysconf(_SC_LEVEL1_DCACHE_SIZE), l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    EXPECT_EQ(cpu.l1d_bytes, l1d > 0 ? static_cast<u64>(l1d) : quor::detail::DEFAULT_L1D_BYTES);
    EXPECT_EQ(cpu.l2_bytes, l2 > 0 ? static_cast<u64>(l2) : quor::detail::DEFAULT_L2_BYTES);
    EXPECT_EQ(cpu.fma, fma);
}
#else
// Only x86-64 has the wider levels.
TEST(Cpu, BaseLevelBeyondX86) { EXPECT_EQ(quor::detail::Cpu().offered, quor::detail::CpuLevel::Base); }
#endif

// QUOR_KERNELS caps the level at the one it names and never raises it; an
// unknown name leaves it as the processor offers.
TEST(Cpu, KernelSettingCapsTheLevel) {
    using quor::detail::CpuLevel;
    struct Case {
        CpuLevel offered;
        const char* setting;
        CpuLevel chosen;
    };
    const Case cases[] = {
        {CpuLevel::Avx512, nullptr, CpuLevel::Avx512}, {CpuLevel::Avx512, "avx2", CpuLevel::Avx2},
        {CpuLevel::Avx512, "base", CpuLevel::Base},    {CpuLevel::Avx512, "avx512", CpuLevel::Avx512},
        {CpuLevel::Avx2, "avx512", CpuLevel::Avx2},    {CpuLevel::Base, "avx2", CpuLevel::Base},
        {CpuLevel::Avx512, "AVX2", CpuLevel::Avx512},  {CpuLevel::Avx2, "", CpuLevel::Avx2},
        {CpuLevel::Avx512, "avx2 ", CpuLevel::Avx512},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quor::detail::CapLevel(c.offered, c.setting), c.chosen)
            << (c.setting == nullptr ? "(unset)" : c.setting);
    }
    const char* setting = std::getenv("QUOR_KERNELS");
    EXPECT_EQ(quor::detail::Cpu().chosen, quor::detail::CapLevel(quor::detail::Cpu().offered, setting));
}

TEST(MemCpy, ZeroLengthWritesNothing) {
    std::array<u8, 8> dst;
    dst.fill(GUARD);
    const u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Aims at the middle of the buffer, so a stray write on either side of the target changes a
    // checked byte.
    quor::MemCpy(dst.data() + 4, src, 0);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](u8 b) { return b == GUARD; }));
}

// ---------------------------------------------------------------------------
// Views

TEST(Views, KeepTheStartAndTheLength) {
    // There is no terminating zero, so the length of 5 has to come from the array bound.
    char chars[5] = {'a', 'b', 'c', 'd', 'e'};
    const std::string_view text = quor::Str(chars);
    EXPECT_EQ(text.data(), chars);
    EXPECT_EQ(text, "abcde");

    const std::string_view test = "Test";
    const std::span<const u8> bytes = quor::CastStr<u8>(test);
    EXPECT_EQ(static_cast<const void*>(bytes.data()), test.data());
    EXPECT_EQ(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 'T');

    const std::span<u8> writable = quor::CastArr<u8>(std::span<char>(chars));
    EXPECT_EQ(static_cast<void*>(writable.data()), chars);
    EXPECT_EQ(writable.size(), 5u);
    // A write through the view must appear in the original array, which a copy of the bytes would
    // not show.
    writable[0] = 'z';
    EXPECT_EQ(chars[0], 'z');
}

TEST(Views, AsTextKeepsTheStartAndTheLengthOfBytes) {
    const u8 bytes[] = {'n', 'a', 0, 'm', 'e'};
    // The zero inside the first view must not cut the text short, and the last view is empty with
    // a null start.
    const std::span<const u8> views[] = {bytes, std::span<const u8>(bytes).first(2), {}};
    for (std::span<const u8> view : views) {
        const std::string_view text = quor::AsText(view);
        EXPECT_EQ(static_cast<const void*>(text.data()), view.data());
        EXPECT_EQ(text.size(), view.size());
        EXPECT_TRUE(std::equal(text.begin(), text.end(), view.begin(), view.end()));
    }
}

// Turns a rejected call into false rather than a compile error, so the refusals below can be
// asserted.
template <typename T, typename U>
concept CanCastArr = requires(std::span<U> s) { quor::CastArr<T>(s); };

// A view must cover the same bytes and keep constness.
static_assert(CanCastArr<u8, char> && CanCastArr<const u8, const char> && CanCastArr<const u8, char>);
// The first two change the element size, so a count of elements would no longer cover the same
// bytes; the third would drop const.
static_assert(!CanCastArr<u16, char> && !CanCastArr<u8, u16> && !CanCastArr<u8, const char>);

// ---------------------------------------------------------------------------
// Scratchf

TEST(Scratchf, FormatsIntegersAndText) {
    // The size matters only for the first reset on a thread; later resets just rewind the existing
    // pool, so tests run on the same thread share it.
    quor::ResetScratch(quor::MB(1));
    const std::string_view text = Scratchf("%s testing %s", 55, "testing");
    EXPECT_EQ(text, "55 testing testing");
    EXPECT_EQ(text.size(), 18u);
    EXPECT_TRUE(text.data() >= reinterpret_cast<const char*>(quor::g_scratch.arena.first->mem));
}

TEST(Scratchf, ValueForms) {
    quor::ResetScratch(quor::MB(1));
    const std::string owned = "owned";
    // The smallest i64 has no positive counterpart in 64 bits, so negating it before writing the
    // digits would overflow.
    EXPECT_EQ(Scratchf("%s", std::numeric_limits<quor::i64>::min()), "-9223372036854775808");
    EXPECT_EQ(Scratchf("%s", std::numeric_limits<u64>::max()), "18446744073709551615");
    // The one-byte integers must come out as numbers, although the char on the next line is
    // written as a character.
    EXPECT_EQ(Scratchf("%s %s %s", quor::i8{-5}, u8{200}, u16{65535}), "-5 200 65535");
    EXPECT_EQ(Scratchf("%s%s%s", 'x', true, false), "xtruefalse");
    // 0.1f has to be formatted as a float: widened to double first, its shortest form would be
    // 0.10000000149011612.
    EXPECT_EQ(Scratchf("%s %s %s", 0.1f, 2.5, 1e300), "0.1 2.5 1e+300");
    EXPECT_EQ(Scratchf("[%s][%s][%s]", owned, std::string_view("view"), ""), "[owned][view][]");
    EXPECT_EQ(Scratchf("100%% %s%%", 7), "100% 7%");
    EXPECT_EQ(Scratchf(""), "");
}

TEST(Scratchf, ByteSlicesAreWrittenAsText) {
    quor::ResetScratch(quor::MB(1));
    u8 bytes[] = {'a', 'b', 0, 'c'};
    // The size is given because a string built from the pointer alone would stop at the zero at
    // index 2.
    const std::string whole(reinterpret_cast<const char*>(bytes), sizeof bytes);
    EXPECT_EQ(Scratchf("[%s]", std::span<const u8>(bytes)), "[" + whole + "]");
    EXPECT_EQ(Scratchf("[%s]", std::span<u8>(bytes)), "[" + whole + "]");
    EXPECT_EQ(Scratchf("[%s]", std::span<const u8, 2>(bytes, 2)), "[ab]");
    EXPECT_EQ(Scratchf("[%s]%s", std::span<const u8>(), 1), "[]1");
    EXPECT_EQ(Scratchf("[%s]", std::string_view()), "[]");  // null start, no bytes
    // The 32-byte buffer of a short format holds the brackets and 30 bytes, no more.
    const std::vector<u8> fits(30, 'x'), too_long(31, 'x');
    EXPECT_EQ(Scratchf("[%s]", std::span<const u8>(fits)).size(), 32u);
    EXPECT_THROW(Scratchf("[%s]", std::span<const u8>(too_long)), FormatError);
}

TEST(Scratchf, TwoTextsLiveSideBySideUntilReset) {
    quor::ResetScratch(quor::MB(1));
    const std::string_view a = Scratchf("first %s", 1);
    const std::string_view b = Scratchf("second %s", 2);
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(a, "first 1");
    EXPECT_EQ(b, "second 2");
}

// Returns how many scratch bytes a Scratchf call took and checks its text.
u64 ScratchBytesTaken(std::string_view fmt, std::string_view value) {
    quor::ResetScratch(quor::MB(1));
    const u64 before = quor::g_scratch.arena.first->pos;
    const std::string_view text = Scratchf(fmt, value);
    // The format holds one "%s", whose two characters the value replaces: 15 - 2 + 19 = 32.
    EXPECT_EQ(text.size(), fmt.size() - 2 + value.size());
    return quor::g_scratch.arena.first->pos - before;
}

TEST(Scratchf, BufferSizeFollowsTheFormatLength) {
    // One format character more moves the buffer from 32 to 128 bytes. The size follows the
    // format, not the output, so the values are chosen to fill each buffer: 13 + 19 = 32 and 14 +
    // 114 = 128.
    const std::string fmt15 = std::string(13, '-') + "%s";
    const std::string fmt16 = std::string(14, '-') + "%s";
    EXPECT_EQ(ScratchBytesTaken(fmt15, std::string(19, 'a')), 32u);  // exact fit
    EXPECT_EQ(ScratchBytesTaken(fmt16, std::string(114, 'a')), 128u);
}

TEST(Scratchf, OutputOneByteOverTheBufferFails) {
    struct Case {
        std::string fmt;
        u64 buffer;
    };
    const Case cases[] = {{std::string(13, '-') + "%s", 32}, {std::string(14, '-') + "%s", 128}};
    for (const Case& c : cases) {
        quor::ResetScratch(quor::MB(1));
        // Fills what the dashes leave free: 19 bytes of the 32, or 114 of the 128. One more "a"
        // below must then throw.
        const std::string fits(c.buffer - (c.fmt.size() - 2), 'a');
        EXPECT_EQ(Scratchf(c.fmt, fits).size(), c.buffer);
        EXPECT_THROW(Scratchf(c.fmt, fits + "a"), FormatError) << c.buffer;
    }
    // Numbers too: 13 + 19 digits fit 32 bytes, 13 + 20 do not.
    quor::ResetScratch(quor::MB(1));
    EXPECT_EQ(Scratchf("-------------%s", 1234567890123456789ull).size(), 32u);
    EXPECT_THROW(Scratchf("-------------%s", 12345678901234567890ull), FormatError);
    EXPECT_THROW(Scratchf("%s", std::string(33, 'a')), FormatError);
}

TEST(Scratchf, MismatchedFormatsRaiseFormatErrorAtTheCall) {
    quor::ResetScratch(quor::MB(1));
    struct Case {
        std::function<void()> call;
        std::string_view msg;
        quor::u32 line;
    };
    // Each Scratchf call has to stay on the same source line as its __LINE__, because the error is
    // expected to carry the line of the call.
    const Case cases[] = {
        {[] { Scratchf("%d", 1); }, "Scratchf: conversion is not %s or %%", __LINE__},
        {[] { Scratchf("50%", 1); }, "Scratchf: conversion is not %s or %%", __LINE__},
        {[] { Scratchf("%s and %s", 1); }, "Scratchf: conversion without a value", __LINE__},
        {[] { Scratchf("%s", 1, 2); }, "Scratchf: values left over", __LINE__},
        {[] { Scratchf("plain", "x"); }, "Scratchf: values left over", __LINE__},
        {[] { Scratchf("%s", std::string(40, 'a')); }, "Scratchf: output does not fit the buffer", __LINE__},
        {[] { Scratchf("%s", static_cast<const char*>(nullptr)); }, "Scratchf: null text pointer", __LINE__},
        {[] { Scratchf("a %s b %s", "x", static_cast<char*>(nullptr)); }, "Scratchf: null text pointer", __LINE__},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no FormatError for " << c.msg;
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.type, "quor::FormatError");
            EXPECT_EQ(e.msg, c.msg);
            EXPECT_EQ(e.file, "tests/bytes_test.cpp");
            EXPECT_EQ(e.line, c.line);
        }
    }
}

// FormatsTooMuch must follow on the very next line: even a comment or blank line in between makes
// this constant wrong and fails the runner test below.
constexpr quor::u32 TOO_LONG_LINE = __LINE__ + 1;
void FormatsTooMuch() { Scratchf("%s", std::string(64, 'a')); }

TEST(Scratchf, RunnerReportsFormatErrorLikeAnAssertion) {
    // Runs in a child process so that the runner's error output and its return value can be
    // compared as a whole. The child does its own reset, so the suite fails on the text's size and
    // not on missing scratch.
    const ChildResult r = RunInChild([] {
        quor::ResetScratch(quor::MB(1));
        const std::array<quor::SuiteEntry, 1> suites = {{{"quor.util", FormatsTooMuch}}};
        return quor::RunSuites(suites, quor::MainRoutine);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quor::FormatError@tests/bytes_test.cpp(" + std::to_string(TOO_LONG_LINE) +
                         "): Scratchf: output does not fit the buffer\n1/1 modules FAILED unittests\n");
}

TEST(Scratchf, EachThreadNeedsItsOwnResetScratch) {
    quor::ResetScratch(quor::MB(1));
    const std::string_view main_text = Scratchf("main %s", 1);
    std::thread([] {
        // Caught inside the thread, since an exception that leaves a thread's function ends the
        // whole process.
        try {
            Scratchf("thread %s", 2);
            ADD_FAILURE() << "Scratchf ran before ResetScratch";
        } catch (const quor::AssertError& e) {
            EXPECT_EQ(e.msg, "Assertion failure");
            EXPECT_EQ(e.file, "quor/util.cpp");
        }
        quor::ResetScratch(quor::KB(4));
        EXPECT_EQ(Scratchf("thread %s", 2), "thread 2");
        // Rewinds this thread's arena only; the text made on the main thread must still read the
        // same after the join.
        quor::ResetScratch(quor::KB(4));
    }).join();
    EXPECT_EQ(main_text, "main 1");
}

// The line `line` (from 1) of the project file `path`, or empty.
std::string SourceLine(const std::string& path, quor::u32 line) {
    std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/" + path);
    std::string text;
    for (quor::u32 i = 0; i < line && std::getline(in, text); ++i) {}
    return in ? text : std::string();
}

TEST(Scratchf, BeforeResetScratchNamesTheLibrarysCheck) {
    std::thread([] {
        try {
            Scratchf("early %s", 1);
            ADD_FAILURE() << "Scratchf ran before ResetScratch";
        } catch (const quor::AssertError& e) {
            EXPECT_EQ(e.file, "quor/util.cpp");
            // Looks up the reported line in the source, which proves that this very check fired.
            // An unreadable file gives an empty line and so fails here too.
            EXPECT_NE(SourceLine(std::string(e.file), e.line).find("Assert(g_scratch.init)"),
                      std::string::npos)
                << "line " << e.line;
        }
    }).join();
}

TEST(Scratchf, NullTextIsAFormatErrorAndNonNullPointersAreText) {
    quor::ResetScratch(quor::MB(1));
    // A writable array, so that the same text can be passed both as char* and as const char*.
    char word[] = "word";
    char* p = word;
    const char* cp = word;
    EXPECT_EQ(Scratchf("%s %s", p, cp), "word word");
}

}  // namespace
