// tests/capi/int_recycling_test.cpp: the ints and the floats that the evaluation loop's
// arithmetic makes and drops in line (one-digit ints and floats through their free lists,
// wider ints through the allocator's pools): a reference tracer still sees each one made and
// each one destroyed, and reused objects and blocks never change a value something still holds.

#include <gtest/gtest.h>

#include "Kavrel.h"
#include "kavrel_fixture.h"

namespace {

struct IntEvents {
    long created = 0;
    long destroyed = 0;
};

int countInts(KvObject *op, KvRefTracerEvent event, void *data) {
    auto *log = static_cast<IntEvents *>(data);
    if (op == nullptr || op->ob_type != &KvLong_Type) return 0;
    if (event == KvRefTracer_CREATE) log->created++;
    if (event == KvRefTracer_DESTROY) log->destroyed++;
    return 0;
}

class IntRecycling : public kvtest::KavrelCode {
protected:
    // The int events a tracer sees while `call` (an expression) runs, after `warm` has run
    // (so that the loop's forms are specialised by then).
    IntEvents traced(const char *warm, const char *call) {
        exec(warm);
        IntEvents log;
        EXPECT_EQ(KvRefTracer_SetTracer(countInts, &log), 0);
        KvObject *r = KvRun_String(call, Kv_eval_input, globals, globals);
        EXPECT_EQ(KvRefTracer_SetTracer(nullptr, nullptr), 0);
        EXPECT_NE(r, nullptr) << kvtest::pendingMessage();
        Kv_XDECREF(r);
        return log;
    }
};

// Specialised add, subtract, multiply and compare, the generic operator's one-digit cases
// (remainder, shift, floor division, and), and range iteration all make and drop ints. Inside
// the loop the results stay tagged words; each one stored into the list becomes an object.
const char *kLoop =
    "def churn(n):\n"
    "    total = 0\n"
    "    held = [0]\n"
    "    for i in range(n):\n"
    "        total = (total + i * 7 - (i >> 3)) % 1000003\n"
    "        held[0] = total\n"
    "        total = (total // 3) & 0xFFFFFF\n"
    "        held[0] = total\n"
    "        if total < 2000:\n"
    "            total = total + 5000\n"
    "        held[0] = total\n"
    "    return None\n";

TEST_F(IntRecycling, ATracerSeesEveryIntMadeAndDestroyed) {
    exec(kLoop);
    IntEvents log = traced("for _ in range(5): churn(100)\n", "churn(3000)");
    // About three a round: the stored results past the cached range (the loop boxes nothing else).
    EXPECT_GT(log.created, 2 * 3000);
    EXPECT_EQ(log.created, log.destroyed);
}

// Ints past one digit: an accumulator past 2^30, a product of one-digit ints, a three-digit
// difference, each made and dropped every round, by a local store, an operand the next
// operator consumes and an item store.
const char *kWideLoop =
    "def wide(n):\n"
    "    total = 2**30\n"
    "    held = [0]\n"
    "    for i in range(n):\n"
    "        total = total + (i * 1000003) % 99991\n"
    "        held[0] = i * 1000003 - 2**61\n"
    "    return None\n";

TEST_F(IntRecycling, ATracerSeesEveryWideIntMadeAndDestroyed) {
    exec(kWideLoop);
    IntEvents log = traced("for _ in range(5): wide(100)\n", "wide(3000)");
    EXPECT_GE(log.created, 3 * 3000);   // the product, the total and the stored difference
    EXPECT_EQ(log.created, log.destroyed);
}

TEST_F(IntRecycling, HeldResultsKeepTheirValues) {
    // Results are kept while later ones are made from recycled objects: every one must
    // still read as computed, on both sides of the one-digit and cached-int limits.
    runTable<6>({
        {"def keep(n, base):\n"
         "    out = []\n"
         "    for i in range(n):\n"
         "        out.append(base + i * 3 - 1)\n"
         "        out.append((base - i) % 1000)\n"
         "        out.append(i * i >> 1)\n"
         "    return out\n"
         "for _ in range(4): keep(10, 0)\n"
         "v = keep(3000, 1070000000)\n"
         "ok = lambda i: v[3 * i] == 1070000000 + i * 3 - 1 and v[3 * i + 1] == (1070000000 - i) % 1000\n"
         "all(ok(i) and v[3 * i + 2] == i * i // 2 for i in range(3000))",
         "True"},
        {"w = keep(600, -300)\n"
         "[w[3 * i] for i in (0, 99, 100, 101, 599)]",
         "[-301, -4, -1, 2, 1496]"},
        {"def near(n):\n"
         "    return [n + 1, n - 1, n * 2, -n - 1]\n"
         "for _ in range(4): near(3)\n"
         "near(2**30 - 1)",
         "[1073741824, 1073741822, 2147483646, -1073741824]"},
        {"[near(1023)[0] is near(1023)[0], near(1024)[0] is near(1024)[0], near(-4)[1] is near(-4)[1]]",
         "[True, False, True]"},
        // Two and three digits, either sign, at the edges of each.
        {"[near(2**60 - 1), near(-2**60), near(2**62 - 1)]",
         "[[1152921504606846976, 1152921504606846974, 2305843009213693950, -1152921504606846976], "
         "[-1152921504606846975, -1152921504606846977, -2305843009213693952, 1152921504606846975], "
         "[4611686018427387904, 4611686018427387902, 9223372036854775806, -4611686018427387904]]"},
        {"x = keep(3000, 2**60 - 4000)\n"
         "y = keep(3000, -2**61)\n"
         "ok = lambda i: x[3 * i] == 2**60 - 4000 + i * 3 - 1 and y[3 * i] == -2**61 + i * 3 - 1\n"
         "all(ok(i) and y[3 * i + 1] == (-2**61 - i) % 1000 for i in range(3000))",
         "True"},
    });
}

}  // namespace

namespace {

struct FloatEvents {
    long created = 0;
    long destroyed = 0;
};

int countFloats(KvObject *op, KvRefTracerEvent event, void *data) {
    auto *log = static_cast<FloatEvents *>(data);
    if (op == nullptr || op->ob_type != &KvFloat_Type) return 0;
    if (event == KvRefTracer_CREATE) log->created++;
    if (event == KvRefTracer_DESTROY) log->destroyed++;
    return 0;
}

// Specialised float add, subtract, multiply and compare make and drop floats the same way.
TEST_F(IntRecycling, FloatArithmeticIsTracedAndKeepsHeldValues) {
    exec("def fl(n):\n"
         "    x, out = 0.5, []\n"
         "    for i in range(n):\n"
         "        x = x * 1.0001 + 0.5 - 0.25\n"
         "        if x > 0.0 and i % 7 == 0:\n"
         "            out.append(x)\n"
         "    return out\n"
         "for _ in range(5): fl(20)\n");
    FloatEvents log;
    ASSERT_EQ(KvRefTracer_SetTracer(countFloats, &log), 0);
    KvObject *r = KvRun_String("fl(2000)", Kv_eval_input, globals, globals);
    ASSERT_EQ(KvRefTracer_SetTracer(nullptr, nullptr), 0);
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    Kv_ssize_t kept = KvList_Size(r);
    Kv_DECREF(r);
    EXPECT_GE(log.created, 3 * 2000);
    EXPECT_EQ(log.created, log.destroyed + kept);  // the kept ones outlived the tracer
    // Values held while later ones come from recycled objects stay as computed.
    EXPECT_EQ(run("v = fl(3000)\n"
                  "fl(3000)\n"
                  "w = fl(3000)\n"
                  "len(v) == 429 and v == w and v[0] == 0.5 * 1.0001 + 0.5 - 0.25"),
              "True");
}

}  // namespace
