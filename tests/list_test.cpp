/*
 * Checks intrusive lists whose nodes the caller owns and whose list object holds just a first and
 * a last pointer. Each operation is given a nil value, either a null pointer or the address of a
 * sentinel node, and that value marks the end of a chain. The tests link local nodes through the
 * SLL or DLL functions and then compare pointers, or walk the list with Forward and Backward and
 * compare the values with an expected order. Walking a doubly linked list both ways shows that
 * next and prev agree.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "quor/util.h"

namespace {

using quor::u32;
using SNode = quor::ListBox<u32, false>;
using DNode = quor::ListBox<u32, true>;

// The 4-byte value is padded to pointer alignment where pointers are 8 bytes, so value and next
// take 16 bytes there.
static_assert(sizeof(SNode) == sizeof(SNode*) + sizeof(SNode*), "singly linked box has no prev");
static_assert(sizeof(DNode) == 3 * sizeof(DNode*));

// Values from `first` along `next`; checks that the chain ends at `last` with `nil`.
template <typename N>
std::vector<u32> Forward(const quor::LinkedList<N>& list, const N* nil) {
    std::vector<u32> values;
    const N* node = list.first;
    // The walk stops at list.last even if that node's next is wrong, so a bad tail link gives a
    // failed expectation and not an endless loop.
    for (; !quor::CheckNil(nil, node); node = node->next) {
        values.push_back(node->value);
        if (node == list.last) {
            EXPECT_EQ(node->next, nil);
            return values;
        }
    }
    // Reached when nil came before last; this is right just for an empty list, whose last must be
    // nil too.
    EXPECT_TRUE(quor::CheckNil(nil, list.last)) << "chain ended before last";
    return values;
}

// Values from `last` along `prev`; checks that the chain ends at `first` with `nil`.
std::vector<u32> Backward(const quor::LinkedList<DNode>& list, const DNode* nil) {
    std::vector<u32> values;
    for (const DNode* node = list.last; !quor::CheckNil(nil, node); node = node->prev) {
        // Inserting at the front turns the backward walk into forward order, so both directions
        // can be compared with the same expected values.
        values.insert(values.begin(), node->value);
        if (node == list.first) {
            EXPECT_EQ(node->prev, nil);
            break;
        }
    }
    return values;
}

using Values = std::vector<u32>;

// Each value equals its node's index, so an expected list such as {0, 2, 4} names n[0], n[2] and
// n[4] directly. The links start out null.
template <typename N>
std::array<N, 5> Numbered() {
    std::array<N, 5> nodes = {};
    for (u32 i = 0; i < 5; ++i) nodes[i].value = i;
    return nodes;
}

TEST(LinkedList, PushOntoZeroFilledListMakesOnlyNode) {
    quor::LinkedList<SNode> list = {};
    SNode node = {};
    SNode sentinel = {};
    // The list holds null pointers while nil is &sentinel, so the push has to take null as empty
    // as well.
    quor::SLLPush(&list, &node, &sentinel);
    EXPECT_EQ(list.first, &node);
    EXPECT_EQ(list.last, &node);
    EXPECT_EQ(node.next, &sentinel);
}

TEST(LinkedList, SinglyLinkedPushRemoveSequence) {
    quor::LinkedList<SNode> list = {};
    auto n = Numbered<SNode>();
    for (SNode& node : n) quor::SLLPush(&list, &node, static_cast<SNode*>(nullptr));
    EXPECT_EQ(Forward(list, static_cast<SNode*>(nullptr)), (Values{0, 1, 2, 3, 4}));

    // A singly linked node can't find its predecessor, so the caller passes it. Once n[1] is gone,
    // n[2] still stands before n[3].
    quor::SLLRemove(&list, &n[1], &n[0], static_cast<SNode*>(nullptr));
    quor::SLLRemove(&list, &n[3], &n[2], static_cast<SNode*>(nullptr));
    EXPECT_EQ(Forward(list, static_cast<SNode*>(nullptr)), (Values{0, 2, 4}));

    // The removed nodes are reused with their old links, which the pushes must overwrite.
    quor::SLLPushFront(&list, &n[3], static_cast<SNode*>(nullptr));
    quor::SLLPush(&list, &n[1], static_cast<SNode*>(nullptr));
    EXPECT_EQ(Forward(list, static_cast<SNode*>(nullptr)), (Values{3, 0, 2, 4, 1}));

    // n[3] is first, so its predecessor is nil. n[1] is last, so removing it must move last back
    // to n[4].
    quor::SLLRemove(&list, &n[3], static_cast<SNode*>(nullptr), static_cast<SNode*>(nullptr));
    quor::SLLRemove(&list, &n[1], &n[4], static_cast<SNode*>(nullptr));
    EXPECT_EQ(Forward(list, static_cast<SNode*>(nullptr)), (Values{0, 2, 4}));
    EXPECT_EQ(list.last, &n[4]);
    EXPECT_EQ(n[4].next, nullptr);
}

TEST(LinkedList, DoublyLinkedPushRemoveSequenceBothWays) {
    quor::LinkedList<DNode> list = {};
    auto n = Numbered<DNode>();
    DNode* nil = nullptr;
    for (DNode& node : n) quor::DLLPush(&list, &node, nil);
    EXPECT_EQ(Backward(list, nil), (Values{0, 1, 2, 3, 4}));

    quor::DLLRemove(&list, &n[1], nil);
    quor::DLLRemove(&list, &n[3], nil);
    EXPECT_EQ(Forward(list, nil), (Values{0, 2, 4}));
    EXPECT_EQ(Backward(list, nil), (Values{0, 2, 4}));

    quor::DLLPushFront(&list, &n[3], nil);
    quor::DLLPush(&list, &n[1], nil);
    EXPECT_EQ(Forward(list, nil), (Values{3, 0, 2, 4, 1}));
    EXPECT_EQ(Backward(list, nil), (Values{3, 0, 2, 4, 1}));

    quor::DLLRemove(&list, &n[3], nil);
    quor::DLLRemove(&list, &n[1], nil);
    EXPECT_EQ(Forward(list, nil), (Values{0, 2, 4}));
    EXPECT_EQ(Backward(list, nil), (Values{0, 2, 4}));
    EXPECT_EQ(list.first->prev, nullptr);
}

TEST(LinkedList, DLLInsertPlacesNodeAfterPrev) {
    struct Case {
        const char* name;
        int prev;  // index of the node to insert after, -1 for nil
        Values expected;
    };
    const Case cases[] = {
        {"after first", 0, {0, 1, 2, 4}},
        {"nil prev goes to front", -1, {1, 0, 2, 4}},
        {"after last goes to back", 4, {0, 2, 4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quor::LinkedList<DNode> list = {};
        auto n = Numbered<DNode>();
        DNode* nil = nullptr;
        for (std::size_t i : {0u, 2u, 4u}) quor::DLLPush(&list, &n[i], nil);
        // The starting list is 0, 2, 4 in every case; n[1] is the node inserted.
        quor::DLLInsert(&list, &n[1], c.prev < 0 ? nil : &n[static_cast<std::size_t>(c.prev)], nil);
        EXPECT_EQ(Forward(list, nil), c.expected);
        EXPECT_EQ(Backward(list, nil), c.expected);
    }
}

TEST(LinkedList, DLLInsertIntoEmptyListMakesOnlyNode) {
    quor::LinkedList<DNode> list = {};
    DNode node = {};
    DNode other = {};
    // The list is empty, so `other`, which isn't in it, is ignored as a predecessor.
    quor::DLLInsert(&list, &node, &other, static_cast<DNode*>(nullptr));
    EXPECT_EQ(list.first, &node);
    EXPECT_EQ(list.last, &node);
    EXPECT_EQ(node.prev, nullptr);
    EXPECT_EQ(node.next, nullptr);
}

TEST(LinkedList, DLLInsertAfterDetachedChainEndChangesNothing) {
    quor::LinkedList<DNode> list = {};
    auto n = Numbered<DNode>();
    DNode* nil = nullptr;
    quor::DLLPush(&list, &n[0], nil);
    quor::DLLPush(&list, &n[2], nil);
    quor::DLLInsert(&list, &n[1], &n[4], nil);  // n[4] ends no chain of this list
    EXPECT_EQ(Forward(list, nil), (Values{0, 2}));
    EXPECT_EQ(n[1].next, nullptr);
}

TEST(LinkedList, PopAndRemoveEmptyOneNodeLists) {
    SNode sentinel = {};
    SNode node = {};
    SNode stranger = {};
    quor::LinkedList<SNode> list = {&sentinel, &sentinel};
    quor::SLLPush(&list, &node, &sentinel);
    EXPECT_EQ(quor::SLLPop(&list, &sentinel), &node);
    EXPECT_EQ(list.first, &sentinel);
    EXPECT_EQ(list.last, &sentinel);
    // Popping an empty list returns nil itself, here the sentinel.
    EXPECT_EQ(quor::SLLPop(&list, &sentinel), &sentinel);

    quor::SLLPush(&list, &node, &sentinel);
    // With one node in the list, a removal empties it even though the node passed is another one.
    quor::SLLRemove(&list, &stranger, static_cast<SNode*>(nullptr), &sentinel);
    EXPECT_EQ(list.first, &sentinel);
    EXPECT_EQ(list.last, &sentinel);

    DNode d_sentinel = {};
    DNode d_node = {};
    DNode d_stranger = {};
    quor::LinkedList<DNode> d_list = {&d_sentinel, &d_sentinel};
    quor::DLLPush(&d_list, &d_node, &d_sentinel);
    quor::DLLRemove(&d_list, &d_stranger, &d_sentinel);
    EXPECT_EQ(d_list.first, &d_sentinel);
    EXPECT_EQ(d_list.last, &d_sentinel);
}

TEST(LinkedList, SentinelEndsEveryChain) {
    DNode sentinel = {};
    quor::LinkedList<DNode> list = {&sentinel, &sentinel};
    auto n = Numbered<DNode>();
    quor::DLLPush(&list, &n[0], &sentinel);
    quor::DLLPushFront(&list, &n[1], &sentinel);
    // n[0] is the last node here, so this insertion must also move last to n[2].
    quor::DLLInsert(&list, &n[2], &n[0], &sentinel);
    EXPECT_EQ(Forward(list, &sentinel), (Values{1, 0, 2}));
    EXPECT_EQ(Backward(list, &sentinel), (Values{1, 0, 2}));
    EXPECT_EQ(n[1].prev, &sentinel);
    EXPECT_EQ(n[2].next, &sentinel);
    quor::DLLRemove(&list, &n[1], &sentinel);
    EXPECT_EQ(n[0].prev, &sentinel);
    quor::DLLRemove(&list, &n[2], &sentinel);
    EXPECT_EQ(n[0].next, &sentinel);
    quor::DLLRemove(&list, &n[0], &sentinel);
    EXPECT_EQ(list.first, &sentinel);
    EXPECT_EQ(list.last, &sentinel);
    // The sentinel serves as a neighbour throughout, yet its own links must stay unwritten,
    // because it marks both ends.
    EXPECT_EQ(sentinel.next, nullptr);
    EXPECT_EQ(sentinel.prev, nullptr);
}

}  // namespace
