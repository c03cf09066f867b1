// quor/lists.h - intrusive linked lists: singly and doubly linked operations on
// caller-owned nodes, linked through their own `next` (and `prev`) fields. The
// operations never allocate, never fail and take a `nil` end marker from the
// caller: null, or the address of a sentinel node of the caller's. A list
// belongs to one thread at a time.
#pragma once

namespace quor {

// The plain list record: both ends null (zero-filled) or both `nil` when empty.
template <typename T>
struct LinkedList {
    T* first;
    T* last;
};

namespace detail {
// The links of a ListBox: `next`, and `prev` only when DOUBLY is true.
template <typename T, bool DOUBLY>
struct ListBoxLinks {
    T* next;
    T* prev;
};
template <typename T>
struct ListBoxLinks<T, false> {
    T* next;
};
}  // namespace detail

// A ready-made node carrying one value; `prev` exists only when DOUBLY is true.
template <typename T, bool DOUBLY>
struct ListBox : detail::ListBoxLinks<ListBox<T, DOUBLY>, DOUBLY> {
    T value;
};

// True when `node` is null or the caller's end marker.
template <typename N>
constexpr bool CheckNil(const N* nil, const N* node) {
    return node == nullptr || node == nil;
}

// Appends `node` to a singly linked list.
template <typename L, typename N>
constexpr void SLLPush(L* list, N* node, N* nil) {
    node->next = nil;
    if (CheckNil(nil, list->first)) {
        list->last = node;
        list->first = node;
    } else {
        list->last->next = node;
        list->last = node;
        node->next = nil;
    }
}

// Inserts `node` at the front of a singly linked list; `last` changes only if it was empty.
template <typename L, typename N>
constexpr void SLLPushFront(L* list, N* node, N* nil) {
    node->next = nil;
    if (CheckNil(nil, list->first)) {
        list->last = node;
        list->first = node;
    } else {
        node->next = list->first;
        list->first = node;
    }
}

// Takes the first node off a singly linked list; on an empty list returns what
// `first` held and leaves both ends `nil`. The node keeps its `next`.
template <typename L, typename N>
constexpr N* SLLPop(L* list, N* nil) {
    N* result = list->first;
    if (list->first == list->last) {
        list->last = nil;
        list->first = nil;
    } else {
        list->first = list->first->next;
    }
    return result;
}

// Unlinks `node`; `prev` is its predecessor (unused when `node` is first).
// A one-node list is emptied whatever `node` is.
template <typename L, typename N>
constexpr void SLLRemove(L* list, N* node, N* prev, N* nil) {
    if (list->first == list->last) {
        list->last = nil;
        list->first = nil;
    } else if (list->first == node) {
        list->first = node->next;
    } else if (list->last == node) {
        list->last = prev;
        prev->next = nil;
    } else {
        prev->next = node->next;
    }
}

// Appends `node` to a doubly linked list.
template <typename L, typename N>
constexpr void DLLPush(L* list, N* node, N* nil) {
    node->next = nil;
    node->prev = nil;
    if (CheckNil(nil, list->first)) {
        list->last = node;
        list->first = node;
    } else {
        list->last->next = node;
        node->prev = list->last;
        list->last = node;
        node->next = nil;
    }
}

// Inserts `node` at the front of a doubly linked list.
template <typename L, typename N>
constexpr void DLLPushFront(L* list, N* node, N* nil) {
    node->next = nil;
    node->prev = nil;
    if (CheckNil(nil, list->first)) {
        list->last = node;
        list->first = node;
    } else {
        node->next = list->first;
        node->prev = nil;
        list->first->prev = node;
        list->first = node;
    }
}

// Unlinks `node` from a doubly linked list; a one-node list is emptied whatever `node` is.
template <typename L, typename N>
constexpr void DLLRemove(L* list, N* node, N* nil) {
    if (list->first == list->last) {
        list->last = nil;
        list->first = nil;
    } else if (list->first == node) {
        list->first = node->next;
        list->first->prev = nil;
    } else if (list->last == node) {
        node->prev->next = nil;
        list->last = node->prev;
    } else {
        node->next->prev = node->prev;
        node->prev->next = node->next;
    }
}

// Inserts `node` just after `prev`, or at the front when `prev` is nil. A `prev`
// that ends a chain without being the list's last leaves `node` unlinked.
template <typename L, typename N>
constexpr void DLLInsert(L* list, N* node, N* prev, N* nil) {
    if (CheckNil(nil, list->first) && CheckNil(nil, list->last)) {
        list->last = node;
        list->first = node;
        node->prev = nil;
        node->next = nil;
    } else if (CheckNil(nil, prev)) {
        node->next = list->first;
        list->first->prev = node;
        list->first = node;
        node->prev = nil;
    } else if (list->last == prev) {
        list->last->next = node;
        node->prev = list->last;
        list->last = node;
        node->next = nil;
    } else if (CheckNil(nil, prev->next)) {
        return;
    } else {
        node->prev = prev;
        node->next = prev->next;
        node->next->prev = node;
        prev->next = node;
    }
}

}  // namespace quor
