// quor/util.cpp - failures (raising them, their reports, the terminate handler
// and the memory held back to raise them) and the utility self-check suite.
#include "quor/util.h"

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
// Scratch formatting's check, here so that its failure names this file as it
// always has

void detail::CheckScratchInit() { Assert(g_scratch.init); }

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
