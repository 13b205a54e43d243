// The event-loop side of the thread and interpreter states: task lists start empty and
// circular, and a thread state deleted with pending tasks hands them to its interpreter.
#include <gtest/gtest.h>

#include <vector>

#include "Kavrel.h"
#include "internal/state.h"

namespace {

/// Appends `node` at the tail of the circular list `head`.
void linkTail(KvTaskLink *head, KvTaskLink *node) {
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

void unlink(KvTaskLink *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}

/// The nodes of a circular list from its head, following `next`; every `prev` must point back.
std::vector<KvTaskLink *> walk(KvTaskLink *head) {
    std::vector<KvTaskLink *> out;
    KvTaskLink *back = head;
    for (KvTaskLink *n = head->next; n != head && out.size() < 1000; n = n->next) {
        EXPECT_EQ(n->prev, back);
        out.push_back(n);
        back = n;
    }
    EXPECT_EQ(head->prev, back);
    return out;
}

TEST(AsyncloopState, ListHeadsStartCircular) {
    KvThreadState *me = KvThreadState_Get();
    KvInterpreterState *interp = me->interp;
    EXPECT_NE(interp->asyncloop_tasks_head.next, nullptr);
    EXPECT_EQ(me->asyncloop_tasks_head.next, &me->asyncloop_tasks_head);
    EXPECT_EQ(me->asyncloop_tasks_head.prev, &me->asyncloop_tasks_head);
    KvThreadState *other = _KvThreadState_New(interp, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(_KvTaskLink_IsEmpty(&other->asyncloop_tasks_head));
    EXPECT_EQ(other->asyncloop_tasks_head.prev, &other->asyncloop_tasks_head);
    KvThreadState_Clear(other);
    KvThreadState_Delete(other);
}

// Deleting a thread state appends its remaining tasks, in order, behind those the
// interpreter already holds; an empty list adds nothing.
TEST(AsyncloopState, DeletedThreadHandsItsTasksToTheInterpreter) {
    KvInterpreterState *interp = KvThreadState_Get()->interp;
    KvTaskLink *orphans = &interp->asyncloop_tasks_head;
    std::vector<KvTaskLink *> before = walk(orphans);

    KvTaskLink a{}, b{}, c{};
    KvThreadState *first = _KvThreadState_New(interp, 0);
    KvThreadState *second = _KvThreadState_New(interp, 0);
    KvThreadState *empty = _KvThreadState_New(interp, 0);
    ASSERT_TRUE(first && second && empty);
    linkTail(&first->asyncloop_tasks_head, &a);
    linkTail(&first->asyncloop_tasks_head, &b);
    linkTail(&second->asyncloop_tasks_head, &c);
    for (KvThreadState *t : {first, empty, second}) {
        KvThreadState_Clear(t);
        KvThreadState_Delete(t);
    }

    std::vector<KvTaskLink *> want = before;
    want.insert(want.end(), {&a, &b, &c});
    EXPECT_EQ(walk(orphans), want);
    for (KvTaskLink *n : {&a, &b, &c}) unlink(n);
    EXPECT_EQ(walk(orphans), before);
}

}  // namespace
