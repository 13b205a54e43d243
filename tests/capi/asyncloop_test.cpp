// The event-loop side of the thread and interpreter states (task lists start empty and
// circular; a thread state deleted with pending tasks hands them to its interpreter), and
// the _asyncloop module over them: recycled future iterators, the debug section, and the
// task lists as readers in other processes walk them.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kavrel.h"
#include "internal/freelist.h"
#include "internal/state.h"
#include "../../Modules/_asyncloop/asyncloop_internal.h"
#include "test_support.h"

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

// ---- the module over these lists ----------------------------------------------------------

/// Runs Kavrel code with the _asyncloop module and a small loop class at hand.
class AsyncloopModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kvtest::prependToPath({KV_EXT_DIR, KV_SOURCE_DIR "/Lib"}));
        module = KvImport_ImportModule("_asyncloop");
        ASSERT_NE(module, nullptr) << pending();
        globals = KvDict_New();
        KvDict_SetItemString(globals, "__builtins__", KvThreadState_Get()->interp->builtins);
        KvDict_SetItemString(globals, "_asyncloop", module);
        run("class Loop:\n"
            "    def __init__(self): self.queue = []\n"
            "    def call_soon(self, cb, *args, context=None): self.queue.append((cb, args, context))\n"
            "    def get_debug(self): return False\n"
            "    def is_running(self): return False\n"
            "    def call_exception_handler(self, context): pass\n"
            "async def forever(fut):\n"
            "    await fut\n"
            "L = Loop()\n"
            "gate = _asyncloop.Future(loop=L)\n");
    }
    void TearDown() override {
        // Let every task finish, so that nothing pending outlives the test.
        run("gate.set_result(None)\n"
            "_asyncloop._set_running_loop(L)\n"
            "while L.queue:\n"
            "    cb, args, ctx = L.queue.pop(0)\n"
            "    ctx.run(cb, *args)\n"
            "_asyncloop._set_running_loop(None)\n");
        KvDict_Clear(globals);
        Kv_CLEAR(globals);
        Kv_CLEAR(module);
    }
    static std::string pending() { return kvtest::pendingRepr(); }
    void run(const char *source) {
        KvObject *r = KvRun_String(source, Kv_file_input, globals, globals);
        ASSERT_NE(r, nullptr) << pending();
        Kv_DECREF(r);
    }
    /// A new reference to the value of an expression.
    KvObject *eval(const char *expr) {
        KvObject *r = KvRun_String(expr, Kv_eval_input, globals, globals);
        EXPECT_NE(r, nullptr) << pending();
        return r;
    }

    KvObject *module = nullptr;
    KvObject *globals = nullptr;
};

using kv::asyncloop::DebugRecord;
using kv::asyncloop::TaskObj;

// Releasing many iterators at once parks at most 255 of them; the next one made is the
// most recently parked.
TEST_F(AsyncloopModule, FutureIteratorsAreRecycledUpTo255) {
    KvFreeList *fl = &KvThreadState_Get()->interp->freelists.future_iters;
    _KvObject_DrainFreeLists(&KvThreadState_Get()->interp->freelists, 0);
    ASSERT_EQ(fl->count, 0);
    KvObject *fut = eval("_asyncloop.Future(loop=L)");
    ASSERT_NE(fut, nullptr);
    std::vector<KvObject *> iters;
    for (int i = 0; i < 300; i++) {
        iters.push_back(KvObject_GetIter(fut));
        ASSERT_NE(iters.back(), nullptr);
    }
    KvObject *lastParked = iters[254];
    for (KvObject *it : iters) Kv_DECREF(it);
    EXPECT_EQ(fl->count, 255);
    KvObject *again = KvObject_GetIter(fut);
    EXPECT_EQ(again, lastParked);
    EXPECT_EQ(fl->count, 254);
    KvObject *owner = KvObject_GetAttrString(again, "fi_future");
    EXPECT_EQ(owner, fut);
    Kv_XDECREF(owner);
    Kv_DECREF(again);
    Kv_DECREF(fut);
}

/// The bytes of the named section of an ELF image file, or an empty vector.
std::vector<unsigned char> elfSection(const std::string &file, const char *name) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(Elf64_Ehdr)) return {};
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    auto header = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    Elf64_Shdr names = header(eh.e_shstrndx);
    for (size_t i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh = header(i);
        const char *shName = reinterpret_cast<const char *>(image.data() + names.sh_offset + sh.sh_name);
        if (std::strcmp(shName, name) == 0)
            return {image.begin() + sh.sh_offset, image.begin() + sh.sh_offset + sh.sh_size};
    }
    return {};
}

// The module file carries the record in a section of its own, whole name and all, and its
// thirteen values are this build's sizes and offsets; the loaded module points at the same.
TEST_F(AsyncloopModule, DebugSectionHoldsTheLayout) {
    std::vector<unsigned char> bytes = elfSection(std::string(KV_EXT_DIR) + "/_asyncloop.kvd", "AsyncloopDebug");
    ASSERT_EQ(bytes.size(), 104u);
    uint64_t values[13];
    std::memcpy(values, bytes.data(), sizeof values);
    const uint64_t want[13] = {
        sizeof(TaskObj),
        offsetof(TaskObj, name),
        offsetof(TaskObj, awaited_by),
        offsetof(TaskObj, is_task),
        offsetof(TaskObj, awaited_by_is_set),
        offsetof(TaskObj, coro),
        offsetof(TaskObj, node),
        sizeof(KvInterpreterState),
        offsetof(KvInterpreterState, asyncloop_tasks_head),
        sizeof(KvThreadState),
        offsetof(KvThreadState, asyncloop_running_loop),
        offsetof(KvThreadState, asyncloop_running_task),
        offsetof(KvThreadState, asyncloop_tasks_head),
    };
    for (int i = 0; i < 13; i++) EXPECT_EQ(values[i], want[i]) << "value " << i;
    auto *st = static_cast<kv::asyncloop::ModuleState *>(KvModule_GetState(module));
    ASSERT_NE(st->debug_record, nullptr);
    EXPECT_EQ(std::memcmp(st->debug_record, bytes.data(), 104), 0);
}

// Walking the thread's list from its head through the task links, each link minus the
// published offset, visits every pending task once; a name is an int until asked for.
TEST_F(AsyncloopModule, WalkingTheThreadListFindsEachPendingTask) {
    run("tasks = [_asyncloop.Task(forever(gate), loop=L) for _ in range(3)]\n"
        "done = _asyncloop.Task(forever(gate), loop=L)\n"
        "_asyncloop._unregister_task(done)\n");
    KvObject *tasks = eval("tasks");
    ASSERT_NE(tasks, nullptr);
    KvThreadState *ts = KvThreadState_Get();
    std::multiset<KvObject *> visited;
    KvTaskLink *head = &ts->asyncloop_tasks_head;
    for (KvTaskLink *n = head->next; n != head && visited.size() < 100; n = n->next)
        visited.insert(reinterpret_cast<KvObject *>(reinterpret_cast<char *>(n) - offsetof(TaskObj, node)));
    std::multiset<KvObject *> want;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(tasks); i++) want.insert(KvList_GET_ITEM(tasks, i));
    EXPECT_EQ(visited, want);

    auto *first = reinterpret_cast<TaskObj *>(KvList_GET_ITEM(tasks, 0));
    EXPECT_EQ(first->is_task, 1);
    ASSERT_TRUE(KvLong_CheckExact(first->name));
    KvObject *number = Kv_NewRef(first->name);
    run("tasks[0].get_name()\n");
    ASSERT_TRUE(KvUnicode_CheckExact(first->name));
    KvObject *expected = KvUnicode_FromFormat("Task-%S", number);
    Kv_DECREF(number);
    EXPECT_EQ(KvUnicode_Compare(first->name, expected), 0);
    Kv_XDECREF(expected);
    Kv_DECREF(tasks);
}

// A thread that ends with a task pending leaves it on the interpreter's list, where
// all_tasks still finds it.
TEST_F(AsyncloopModule, TaskOfAnEndedThreadStaysFindable) {
    KvObject *orphan = nullptr;
    Kv_BEGIN_ALLOW_THREADS
    std::thread worker([&] {
        KvGILState_STATE g = KvGILState_Ensure();
        run("_asyncloop._set_running_loop(L)\n"
            "orphan = _asyncloop.Task(forever(gate), loop=L)\n"
            "_asyncloop._set_running_loop(None)\n");
        orphan = eval("orphan");
        KvGILState_Release(g);
    });
    worker.join();
    Kv_END_ALLOW_THREADS
    ASSERT_NE(orphan, nullptr);
    KvInterpreterState *interp = KvThreadState_Get()->interp;
    KvTaskLink *node = &reinterpret_cast<TaskObj *>(orphan)->node;
    bool onInterpList = false;
    for (KvTaskLink *n = interp->asyncloop_tasks_head.next; n != &interp->asyncloop_tasks_head; n = n->next)
        onInterpList |= n == node;
    EXPECT_TRUE(onInterpList);
    KvObject *found = eval("orphan in _asyncloop.all_tasks(L)");
    EXPECT_EQ(found, Kv_True);
    Kv_XDECREF(found);
    Kv_DECREF(orphan);
}

// A remote reader checks the record before it trusts it: every refused variant names the
// value, and the reader's limits for the core records are this build's own sizes.
TEST_F(AsyncloopModule, RemoteReaderRefusesABrokenRecord) {
    auto *st = static_cast<kv::asyncloop::ModuleState *>(KvModule_GetState(module));
    auto *record = const_cast<DebugRecord *>(st->debug_record);
    const DebugRecord saved = *record;
    run("import os, _remoteinspect\n");
    // The exception the expression raises, as its repr; "" when it succeeds.
    auto refusal = [this](const char *expr) {
        KvObject *r = KvRun_String(expr, Kv_eval_input, globals, globals);
        if (r == nullptr) return pending();
        Kv_DECREF(r);
        return std::string();
    };
    const std::string tsize = std::to_string(sizeof(KvThreadState));
    const std::string isize = std::to_string(sizeof(KvInterpreterState));
    struct Case {
        uint64_t DebugRecord::*field;
        uint64_t value;
        std::string message;
    } cases[] = {
        {&DebugRecord::task_size, 0, "asyncloop_task_object.size must be greater than zero"},
        {&DebugRecord::task_size, 4097, "asyncloop_task_object.size=4097 exceeds local buffer size 4096"},
        {&DebugRecord::task_name, 3, "asyncloop_task_object.task_name=3 is not aligned to 8 bytes"},
        {&DebugRecord::task_node, saved.task_size - 8,
         "asyncloop_task_object.task_node=" + std::to_string(saved.task_size - 8) +
             " with width 16 exceeds reported size " + std::to_string(saved.task_size)},
        {&DebugRecord::task_is_task, saved.task_size,
         "asyncloop_task_object.task_is_task=" + std::to_string(saved.task_size) +
             " with width 1 exceeds reported size " + std::to_string(saved.task_size)},
        {&DebugRecord::interp_size, 0, "asyncloop_interpreter_state.size must be greater than zero"},
        {&DebugRecord::tstate_running_task, saved.tstate_size,
         "asyncloop_thread_state.asyncloop_running_task=" + tsize + " with width 8 exceeds reported size " + tsize},
    };
    for (const Case &c : cases) {
        *record = saved;
        record->*c.field = c.value;
        EXPECT_EQ(refusal("_remoteinspect.RemoteUnwinder(os.getpid())"),
                  "RuntimeError('Invalid debug offsets: " + c.message + "')");
    }
    // Past this build's own records, even when the record claims bigger ones.
    *record = saved;
    record->tstate_size = saved.tstate_size + 64;
    record->tstate_tasks_head = saved.tstate_size;
    EXPECT_EQ(refusal("_remoteinspect.RemoteUnwinder(os.getpid())"),
              "RuntimeError('Invalid debug offsets: asyncloop_thread_state.asyncloop_tasks_head=" + tsize +
                  " with width 16 exceeds local buffer size " + tsize + "')");
    *record = saved;
    record->interp_size = saved.interp_size + 64;
    record->interp_tasks_head = saved.interp_size;
    // With debug on, the step's message comes on top of the check's.
    run("try:\n"
        "    _remoteinspect.RemoteUnwinder(os.getpid(), debug=True)\n"
        "except RuntimeError as e:\n"
        "    caught = str(e) + ' / ' + str(e.__cause__)\n");
    KvObject *caught = eval("caught");
    ASSERT_NE(caught, nullptr);
    EXPECT_EQ(std::string(KvUnicode_AsUTF8(caught)),
              "Invalid AsyncloopDebug offsets / Invalid debug offsets: "
              "asyncloop_interpreter_state.asyncloop_tasks_head=" + isize +
                  " with width 16 exceeds local buffer size " + isize);
    Kv_DECREF(caught);
    *record = saved;
    KvObject *u = eval("_remoteinspect.RemoteUnwinder(os.getpid()).get_all_awaited_by()[-1].thread_id");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(KvLong_AsLong(u), 0);
    Kv_DECREF(u);
}

// A task's name still held as an int is read back as "Task-N" only while N fits a signed
// 32-bit long; a bigger or corrupted int is refused, and the reader says why.
TEST_F(AsyncloopModule, RemoteReaderChecksTheIntOfATaskName) {
    run("import os, _remoteinspect\n"
        "named = _asyncloop.Task(forever(gate), loop=L)\n"
        "def sample(debug=False):\n"
        "    try:\n"
        "        return repr(_remoteinspect.RemoteUnwinder(os.getpid(), debug=debug).get_all_awaited_by())\n"
        "    except Exception as e:\n"
        "        chain = [type(e).__name__ + ': ' + str(e)]\n"
        "        while e.__cause__ is not None:\n"
        "            e = e.__cause__\n"
        "            chain.append(str(e))\n"
        "        return ' / '.join(chain)\n");
    KvObject *task = eval("named");
    ASSERT_NE(task, nullptr);
    auto *t = reinterpret_cast<TaskObj *>(task);
    ASSERT_TRUE(KvLong_CheckExact(t->name));
    struct Case {
        const char *value;
        bool debug;
        std::string want;   // the sample contains it, or starts with it for an error
    } cases[] = {
        {"-2**31", false, "'Task--2147483648'"},
        {"2**31 - 1", false, "'Task-2147483647'"},
        {"2**31", false, "OverflowError: Remote KvLong value does not fit in C long"},
        {"2**1900", false, "OverflowError: Remote KvLong value does not fit in C long"},   // 64 digits
        {"2**1920", false, "RuntimeError: Invalid KvLong digit count: 65 (expected 0-64)"},
        {"2**31", true, "RuntimeError: "},
    };
    for (const Case &c : cases) {
        KvObject *value = eval(c.value);
        ASSERT_NE(value, nullptr);
        Kv_SETREF(t->name, value);
        KvObject *result = eval(c.debug ? "sample(True)" : "sample()");
        ASSERT_NE(result, nullptr);
        std::string text = KvUnicode_AsUTF8(result);
        Kv_DECREF(result);
        if (c.want.find(": ") != std::string::npos)
            EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.value << ": " << text;
        else
            EXPECT_NE(text.find(c.want), std::string::npos) << c.value << ": " << text;
        if (c.debug) {
            EXPECT_NE(text.find("Remote KvLong value is too large"), std::string::npos) << text;
        }
    }
    Kv_DECREF(task);
}

}  // namespace
