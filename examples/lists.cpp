// Intrusive lists: the nodes carry their own links, nothing is allocated.
#include <quor/util.h>

#include <cstdio>

int main() {
    quor::ListBox<int, true>* const nil = nullptr;   // or the address of a sentinel node
    quor::LinkedList<quor::ListBox<int, true>> list = {};
    quor::ListBox<int, true> a = {}, b = {};
    quor::DLLPush(&list, &a, nil);
    quor::DLLInsert(&list, &b, &a, nil);   // b after a: the list is a, b

    const bool linked = list.first == &a && list.last == &b && a.next == &b && b.prev == &a &&
                        a.prev == nil && b.next == nil;
    std::printf("two nodes linked in order: %s\n", linked ? "ok" : "failed");
    return linked ? 0 : 1;
}
