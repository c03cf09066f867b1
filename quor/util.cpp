#include "quor/util.h"

#include <immintrin.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>

namespace quor {

using namespace detail;

// ---------------------------------------------------------------------------
// Failures

void detail::RaiseAssert(std::string_view msg, const char* file, u32 line) {
    throw detail::MakeFailure<AssertError>("quor::AssertError", msg, file, line);
}

// A consumer's build names an installed header by the include directory it was
// found in ("/usr/include/quor/math.h"); the library's own build names it from
// the project root. Both become "quor/math.h".
static const char* FromQuorDirectory(const char* file) {
    const std::string_view path(file);
    if (path.starts_with("quor/")) return file;
    const u64 slash = path.rfind("/quor/");
    return slash == std::string_view::npos ? file : file + slash + 1;
}

void detail::RaiseHeaderAssert(std::string_view msg, const char* file, u32 line) {
    RaiseAssert(msg, FromQuorDirectory(file), line);
}

namespace detail {

// Appends `text` to `*out`, as far as it has room; returns false when cut.
static bool Put(std::span<char>* out, std::string_view text) {
    const u64 n = Min(text.size(), out->size());
    std::memcpy(out->data(), text.data(), n);
    *out = out->subspan(n);
    return n == text.size();
}

u64 FormatFailureReport(const Failure& failure, std::span<char> buf) {
    std::span<char> out = buf;
    char line[16];
    const std::to_chars_result digits = std::to_chars(line, line + sizeof line, failure.line);
    Put(&out, failure.type != nullptr ? std::string_view(failure.type) : std::string_view("quor::Failure"));
    Put(&out, "@");
    Put(&out, failure.file);
    Put(&out, "(");
    Put(&out, std::string_view(line, static_cast<u64>(digits.ptr - line)));
    Put(&out, ")");
    if (!failure.msg.empty()) {
        Put(&out, ": ");
        Put(&out, failure.msg);
    }
    if (!failure.trace.empty()) {
        Put(&out, "\n----------------\n");
        Put(&out, failure.trace);
    }
    // The closing newline always fits: it replaces the last byte if need be.
    if (!Put(&out, "\n")) buf.back() = '\n';
    return buf.size() - out.size();
}

// The handler that was in place when TerminateWithReport was installed.
static std::atomic<std::terminate_handler> g_previous_terminate = nullptr;
// Set while a report is written, so that a handler chain that leads back here
// ends instead of looping.
static std::atomic<bool> g_terminating = false;

// Reports a quor failure that nobody caught, then hands over to the handler
// that was in place before. Writes with write(2) from a buffer on the stack, so
// it works with the heap exhausted.
[[noreturn]] static void TerminateWithReport() {
    if (g_terminating.exchange(true)) std::abort();
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const Failure& failure) {
            char report[FAILURE_REPORT_CAPACITY];
            const u64 length = FormatFailureReport(failure, report);
            constexpr std::string_view PREFIX = "terminate called after a failure: ";
            if (write(2, PREFIX.data(), PREFIX.size()) >= 0 && write(2, report, length) >= 0) {}
        } catch (...) {
        }
    }
    const std::terminate_handler previous = g_previous_terminate.load();
    if (previous != nullptr && previous != TerminateWithReport) previous();
    std::abort();
}

// Installs TerminateWithReport in front of the handler in place, again whenever
// another handler replaced it; that handler still runs, after the report.
static void InstallTerminateReport() {
    const std::terminate_handler current = std::get_terminate();
    if (current == TerminateWithReport) return;
    g_previous_terminate.store(current);
    std::set_terminate(TerminateWithReport);
}

// Heap memory held back for raising failures once the heap has run out. The
// C++ runtime takes every exception object from the heap, and its emergency
// pool is missing when the process started too short of memory to make it.
static constexpr u64 FAILURE_RESERVE_SIZE = KB(16);
// glibc's default: the heap grows by each request plus this much.
static constexpr int GLIBC_TOP_PAD = 128 * 1024;

// Takes the reserve at start-up. glibc grows the heap by a request plus its top
// pad, or else maps at least 1 MiB: a process that starts with less address
// space left than that is refused even this small block, the runtime's pool is
// missing too, and its first failure would abort. The request is then made once
// more with the pad off, and the pad is put back to glibc's default. Only such a
// process pays for it: mallopt also fixes glibc's mmap threshold from then on.
static void* TakeFailureReserve() {
    if (void* reserve = std::malloc(FAILURE_RESERVE_SIZE)) return reserve;
    mallopt(M_TOP_PAD, 0);
    void* reserve = std::malloc(FAILURE_RESERVE_SIZE);
    mallopt(M_TOP_PAD, GLIBC_TOP_PAD);
    return reserve;
}

static std::atomic<void*> g_failure_reserve = TakeFailureReserve();

// Makes sure the exception object of a failure can be had: when the heap
// refuses a block of its size, the reserve is given back so that the runtime's
// allocation succeeds; when the heap has room again, the reserve is taken anew.
static void KeepRoomToRaise() {
    void* probe = std::malloc(sizeof(Failure) + KB(1));
    if (probe == nullptr) {
        std::free(g_failure_reserve.exchange(nullptr));
        return;
    }
    std::free(probe);
    if (g_failure_reserve.load() == nullptr) {
        void* reserve = std::malloc(FAILURE_RESERVE_SIZE);
        void* expected = nullptr;
        if (!g_failure_reserve.compare_exchange_strong(expected, reserve)) std::free(reserve);
    }
}

void PrepareToRaise() {
    KeepRoomToRaise();
    InstallTerminateReport();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Byte helpers, views and scratch formatting

[[noreturn]] static void RaiseFormatError(std::string_view msg, const char* file, u32 line) {
    throw detail::MakeFailure<FormatError>("quor::FormatError", msg, file, line);
}

void detail::CheckScratchInit() { Assert(g_scratch.init); }

// The output side of FormatInto: appends to a fixed buffer and raises
// FormatError rather than write past its end.
struct FormatOutput {
    char* pos;
    char* end;
    const char* file;
    u32 line;
};

static void PutText(FormatOutput* out, std::string_view text) {
    if (text.size() > static_cast<u64>(out->end - out->pos)) {
        RaiseFormatError(FORMAT_TOO_LONG_MSG, out->file, out->line);
    }
    // An empty text may have a null start (an absent name), which memcpy must not get.
    if (text.empty()) return;
    std::memcpy(out->pos, text.data(), text.size());
    out->pos += text.size();
}

// Writes a number with std::to_chars, which fails instead of truncating when the
// room left is too small.
template <typename T>
static void PutNumber(FormatOutput* out, T value) {
    const std::to_chars_result result = std::to_chars(out->pos, out->end, value);
    if (result.ec != std::errc{}) RaiseFormatError(FORMAT_TOO_LONG_MSG, out->file, out->line);
    out->pos = result.ptr;
}

static void PutValue(FormatOutput* out, const FormatArg& arg) {
    switch (arg.kind) {
        case FormatArg::Kind::SIGNED: PutNumber(out, arg.i); break;
        case FormatArg::Kind::UNSIGNED: PutNumber(out, arg.u); break;
        case FormatArg::Kind::FLOAT: PutNumber(out, arg.f); break;
        case FormatArg::Kind::DOUBLE: PutNumber(out, arg.d); break;
        case FormatArg::Kind::TEXT: PutText(out, arg.text); break;
        case FormatArg::Kind::NULL_TEXT: RaiseFormatError(FORMAT_NULL_TEXT_MSG, out->file, out->line);
    }
}

u64 detail::FormatInto(std::span<char> buf, std::string_view fmt, std::span<const FormatArg> args,
               const char* file, u32 line) {
    FormatOutput out{buf.data(), buf.data() + buf.size(), file, line};
    u64 next_arg = 0;
    u64 i = 0;
    while (i < fmt.size()) {
        // Everything up to the next '%' is copied as it is.
        const u64 percent = Min(fmt.find('%', i), fmt.size());
        PutText(&out, fmt.substr(i, percent - i));
        if (percent == fmt.size()) break;
        const char conversion = percent + 1 < fmt.size() ? fmt[percent + 1] : '\0';
        if (conversion == '%') {
            PutText(&out, "%");
        } else if (conversion == 's') {
            if (next_arg == args.size()) RaiseFormatError(FORMAT_MISSING_VALUE_MSG, file, line);
            PutValue(&out, args[next_arg++]);
        } else {
            RaiseFormatError(FORMAT_BAD_CONVERSION_MSG, file, line);
        }
        i = percent + 2;
    }
    if (next_arg != args.size()) RaiseFormatError(FORMAT_EXTRA_VALUE_MSG, file, line);
    return static_cast<u64>(out.pos - buf.data());
}

// ---------------------------------------------------------------------------
// MemCpy's copies of 128 bytes and more

namespace detail {

void MemCpySse2(void* dst_p, const void* src_p, u64 length) {
    MemCpySse2Inline(static_cast<u8*>(dst_p), static_cast<const u8*>(src_p), length);
}

namespace {

using CopyFunction = void (*)(void*, const void*, u64);

[[gnu::target("avx2")]] inline __m256i Load32(const u8* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] inline void Store32(u8* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// 128 to 256 bytes: the first and the last 128 bytes, overlapping in the middle,
// all loaded before anything is stored. The blocks are named registers: held in
// an array or a struct, GCC 12 copies them through the stack.
[[gnu::target("avx2")]] inline void CopyUpTo256(u8* dst, const u8* src, u64 length) {
    const u8* src_tail = src + length - 128;
    const __m256i a = Load32(src), b = Load32(src + 32), c = Load32(src + 64), d = Load32(src + 96);
    const __m256i e = Load32(src_tail), f = Load32(src_tail + 32), g = Load32(src_tail + 64),
                  h = Load32(src_tail + 96);
    u8* dst_tail = dst + length - 128;
    Store32(dst, a);
    Store32(dst + 32, b);
    Store32(dst + 64, c);
    Store32(dst + 96, d);
    Store32(dst_tail, e);
    Store32(dst_tail + 32, f);
    Store32(dst_tail + 64, g);
    Store32(dst_tail + 96, h);
}

// More than 256 bytes: the first 32 bytes, then 128-byte blocks stored at
// 32-byte aligned destinations (no store splits a cache line), then the last
// 128 bytes, which cover whatever the blocks left; the head and the tail are
// loaded first and overlap bytes of the blocks with the same values.
[[gnu::target("avx2")]] inline void CopyOver256(u8* dst, const u8* src, u64 length) {
    const __m256i head = Load32(src);
    const u8* src_tail = src + length - 128;
    const __m256i e = Load32(src_tail), f = Load32(src_tail + 32), g = Load32(src_tail + 64),
                  h = Load32(src_tail + 96);
    const u64 skip = (0 - reinterpret_cast<std::uintptr_t>(dst)) & 31;
    u8* d = dst + skip;
    const u8* s = src + skip;
    for (u8* const end = dst + length - 128; d < end; d += 128, s += 128) {
        const __m256i a = Load32(s), b = Load32(s + 32), c = Load32(s + 64), x = Load32(s + 96);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d), a);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 32), b);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 64), c);
        _mm256_store_si256(reinterpret_cast<__m256i*>(d + 96), x);
    }
    u8* dst_tail = dst + length - 128;
    Store32(dst_tail, e);
    Store32(dst_tail + 32, f);
    Store32(dst_tail + 64, g);
    Store32(dst_tail + 96, h);
    Store32(dst, head);
}

void ChooseAndCopy(void* dst_p, const void* src_p, u64 length);

// The copy MemCpyLarge calls; ChooseAndCopy replaces itself here at the first call.
std::atomic<CopyFunction> g_copy_large{ChooseAndCopy};

void ChooseAndCopy(void* dst_p, const void* src_p, u64 length) {
    const CopyFunction copy = HasAvx2() ? MemCpyAvx2 : MemCpySse2;
    g_copy_large.store(copy, std::memory_order_relaxed);
    copy(dst_p, src_p, length);
}

}  // namespace

[[gnu::target("avx2")]] void MemCpyAvx2(void* dst_p, const void* src_p, u64 length) {
    u8* dst = static_cast<u8*>(dst_p);
    const u8* src = static_cast<const u8*>(src_p);
    if (length < MEMCPY_LARGE) {
        MemCpySse2Inline(dst, src, length);
    } else if (length <= 256) {
        CopyUpTo256(dst, src, length);
    } else {
        CopyOver256(dst, src, length);
    }
}

bool HasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void MemCpyLarge(void* dst_p, const void* src_p, u64 length) {
    g_copy_large.load(std::memory_order_relaxed)(dst_p, src_p, length);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// XXH64 hashing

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

u64 detail::XXHash64Stripes(const u8* input, u64 length, u64 seed) {
    // Hashed in locals, the thread's state written once at the end.
    u64 state[4];
    detail::InitialHashState(state, seed);
    const u8* tail = detail::ConsumeStripes(state, input, length);
    const u64 tail_length = length % HASH_MAX_BUFFER_SIZE;
    const u64 h = FinishHash(MergeHashState(state) + length, tail, tail_length);
    detail::StoreHashState(state, tail, tail_length, length);
    return h;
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

// ---------------------------------------------------------------------------
// Self-check suite

#ifdef QUOR_SELF_CHECK

namespace quor {

using SNode = ListBox<u32, false>;
using DNode = ListBox<u32, true>;

// Walks `list` from `first` and checks each value against `result`, and that
// the last node ends the chain and is the list's `last`.
static void TestSLList(const LinkedList<SNode>* list, std::span<const u32> result) {
    const SNode* node = list->first;
    for (u64 i = 0; i < result.size(); ++i) {
        Assert(node != nullptr);
        Assert(node->value == result[i]);
        if (i == result.size() - 1) {
            Assert(node->next == nullptr);
            Assert(node == list->last);
        }
        node = node->next;
    }
}

// Walks `list` forwards, then backwards from `last`, checking values and links.
static void TestDLList(const LinkedList<DNode>* list, std::span<const u32> result) {
    const DNode* node = list->first;
    for (u64 i = 0; i < result.size(); ++i) {
        Assert(node != nullptr);
        Assert(node->value == result[i]);
        if (i > 0) Assert(node->prev != nullptr);
        if (i == result.size() - 1) {
            Assert(node->next == nullptr);
            Assert(node == list->last);
        }
        node = node->next;
    }
    node = list->last;
    for (u64 i = result.size(); i-- > 0;) {
        Assert(node != nullptr);
        Assert(node->value == result[i]);
        if (i == result.size() - 1) Assert(node->next == nullptr);
        if (i == 0) {
            Assert(node->prev == nullptr);
            Assert(node == list->first);
        }
        node = node->prev;
    }
}

static void TestSinglyLinkedList() {
    SNode* const nil = nullptr;
    LinkedList<SNode> list = {};
    SNode nodes[5] = {};
    for (u32 i = 0; i < 5; ++i) {
        nodes[i].value = i;
        SLLPush(&list, &nodes[i], nil);
    }
    SLLRemove(&list, &nodes[1], &nodes[0], nil);
    SLLRemove(&list, &nodes[3], &nodes[2], nil);
    Assert(list.first != nullptr && list.last != nullptr);
    Assert(list.first != nullptr);
    Assert(list.first->next != nullptr);
    const u32 res1[] = {0, 2, 4};
    TestSLList(&list, res1);

    SLLPushFront(&list, &nodes[3], nil);
    SLLPush(&list, &nodes[1], nil);
    const u32 res2[] = {3, 0, 2, 4, 1};
    TestSLList(&list, res2);

    SLLRemove(&list, &nodes[3], nil, nil);
    SLLRemove(&list, &nodes[1], &nodes[4], nil);
    TestSLList(&list, res1);
}

static void TestDoublyLinkedList() {
    DNode* const nil = nullptr;
    LinkedList<DNode> list = {};
    DNode nodes[5] = {};
    for (u32 i = 0; i < 5; ++i) {
        nodes[i].value = i;
        DLLPush(&list, &nodes[i], nil);
    }
    Assert(list.first != nullptr && list.last != nullptr);
    const u32 test1[] = {0, 1, 2, 3, 4};
    TestDLList(&list, test1);

    DLLRemove(&list, &nodes[1], nil);
    DLLRemove(&list, &nodes[3], nil);
    const u32 test2[] = {0, 2, 4};
    TestDLList(&list, test2);

    DLLPushFront(&list, &nodes[3], nil);
    DLLPush(&list, &nodes[1], nil);
    const u32 test3[] = {3, 0, 2, 4, 1};
    TestDLList(&list, test3);

    DLLRemove(&list, &nodes[3], nil);
    DLLRemove(&list, &nodes[1], nil);
    TestDLList(&list, test2);

    DLLInsert(&list, &nodes[1], &nodes[0], nil);
}

static void TestByteCopy() {
    constexpr u64 SIZE = 777;
    u8 bytes[SIZE] = {};
    u8 test_bytes[SIZE] = {};
    MemSet(bytes, 123, 123);
    MemSet(bytes + 123, 133, 333 - 123);
    MemSet(bytes + 333, 155, 655 - 333);
    MemSet(bytes + 655, 199, SIZE - 655);

    for (u64 i = 0; i < SIZE; ++i) test_bytes[i] = bytes[i];
    Assert(std::memcmp(bytes, test_bytes, SIZE) == 0);

    MemSet(test_bytes, 0, SIZE);
    MemCpy(test_bytes, bytes, SIZE);
    Assert(std::memcmp(bytes, test_bytes, SIZE) == 0);

    MemSet(test_bytes, 0, SIZE);
    MemCpy(test_bytes + 100, bytes, 32);
    for (u64 k = 0; k < 32; ++k) Assert(test_bytes[100 + k] == bytes[k]);
    Assert(std::memcmp(test_bytes + 100, bytes, 32) == 0);

    MemSet(test_bytes, 0, SIZE);
    MemCpy(test_bytes, bytes, 33);
    Assert(std::memcmp(test_bytes, bytes, 33) == 0);

    MemSet(test_bytes, 0, SIZE);
    MemCpy(test_bytes, bytes, 65);
    Assert(std::memcmp(test_bytes, bytes, 65) == 0);

    MemSet(test_bytes, 0, SIZE);
    MemCpy(test_bytes, bytes, 96);
    for (u64 k = 0; k < 96; ++k) Assert(test_bytes[k] == bytes[k]);
    Assert(std::memcmp(test_bytes, bytes, 96) == 0);
}

static void TestHashing() {
    auto table = CreateHashTable<u64, u64>(10);
    table[100] = 100;

    u8 arr_1[10];
    MemSet(arr_1, 5, sizeof arr_1);
    u64 arr_2[10];
    for (u64& v : arr_2) v = 555;
    const u64 val_1 = 555555;
    const u64 hash_1 = Hash(arr_1);
    const u64 hash_2 = Hash(arr_2);
    const u64 hash_3 = Hash(&val_1);
    Assert(hash_1 > 0);
    Assert(hash_2 > 0);
    Assert(hash_3 > 0);
}

static void TestViewsAndFormatting() {
    std::span<const u8> arr = CastStr<u8>("Test");
    const char char_arr[] = {'a', 'b'};
    arr = CastArr<const u8>(std::span<const char>(char_arr));
    (void)arr;

    ResetScratch(MB(4));
    const std::string_view str = Scratchf("%s testing %s", 55, "testing");
    Assert(str == "55 testing testing");
}

static void TestByteFill() {
    constexpr u64 COUNT = 555;
    u64 slice[COUNT];
    for (u64& v : slice) v = 53321;
    MemSet(slice, 0, sizeof slice);
    for (u64 v : slice) Assert(v == 0);

    MemSet(slice, 5, sizeof slice);
    const u64 cmp = 0x0505050505050505ull;
    for (u64 v : slice) Assert(v == cmp);
}

void QuorTestUtil() {
    TestSinglyLinkedList();
    TestDoublyLinkedList();
    TestByteCopy();
    TestHashing();
    TestViewsAndFormatting();
    TestByteFill();
}

}  // namespace quor

#endif  // QUOR_SELF_CHECK
