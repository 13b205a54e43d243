// tests/capi/ffiprobe_test.cpp: the exported C functions and data of the _ffiprobe test library,
// called directly after dlopen, and its module face, imported into the same process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Kavrel.h"
#include "winapi.h"

namespace {

// KV_EXT_DIR is a string literal supplied by the build and joined here at compile time. Both
// dlopen calls in the tests use this one path.
constexpr const char *libraryPath = KV_EXT_DIR "/_ffiprobe.kvd";

// The function-local static opens the library on the first call and hands the same handle to later
// ones. It is kept for the rest of the process, so pointers obtained through fn stay valid between
// tests.
void *library() {
    static void *handle = dlopen(libraryPath, RTLD_NOW);
    return handle;
}

// F is a plain function type such as int32_t(int32_t), not a pointer type. Nothing checks it
// against the export, so argument widths and record layouts must match the library's exactly. A
// missing name is recorded as a failure, but EXPECT does not stop the test and null is returned.
template <typename F>
F *fn(const char *name) {
    void *address = dlsym(library(), name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<F *>(address);
}

// Imports the module once and keeps the reference in a static, so callers use the result without
// releasing it. A failed import is remembered as null.
KvObject *probeModule() {
    static KvObject *module = [] {
        KvObject *path = KvSys_GetObject("path");
        KvObject *dir = KvUnicode_FromString(KV_EXT_DIR);
        // Position 0 makes the import search this directory before the others on the path. The
        // list holds its own reference, so the one from creating the string is dropped right
        // after.
        KvList_Insert(path, 0, dir);
        Kv_DECREF(dir);
        return KvImport_ImportModule("_ffiprobe");
    }();
    return module;
}

// Calls a module function without arguments and returns its integer result.
long long callInt(const char *name) {
    // The null format string means no arguments. If the call fails, the failure is recorded under
    // the function's name and 0 is returned; Kv_XDECREF accepts the null result on that path.
    KvObject *r = KvObject_CallMethod(probeModule(), name, nullptr);
    EXPECT_NE(r, nullptr) << name;
    long long v = r ? KvLong_AsLongLong(r) : 0;
    Kv_XDECREF(r);
    return v;
}

// Unsigned counterpart of callInt, needed because a recorded value such as UINT64_MAX does not fit
// in a long long.
unsigned long long lastUnsigned() {
    KvObject *r = KvObject_CallMethod(probeModule(), "get_last_tf_arg_u", nullptr);
    EXPECT_NE(r, nullptr);
    unsigned long long v = r ? KvLong_AsUnsignedLongLong(r) : 0;
    Kv_XDECREF(r);
    return v;
}

TEST(FfiProbe, ImportAndDlopenShareOneCopy) {
    ASSERT_NE(library(), nullptr) << dlerror();
    ASSERT_NE(probeModule(), nullptr);
    // RTLD_NOLOAD loads nothing and yields a handle only if the library is already present. The
    // equal handle matters to the other tests: they change state through C exports and read it
    // back through the module. The dlclose below only gives back the reference taken here.
    void *again = dlopen(libraryPath, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, library());
    dlclose(again);
    auto *anInteger = static_cast<int32_t *>(dlsym(library(), "an_integer"));
    ASSERT_NE(anInteger, nullptr);
    EXPECT_EQ(*anInteger, 42);
    *anInteger = -7;
    // The getter must read the very variable that was just written through its dlsym address. The
    // value goes back to 42 afterwards because the library stays loaded for later tests.
    EXPECT_EQ(fn<int32_t()>("get_an_integer")(), -7);
    *anInteger = 42;
    // The other data items, in the order the library declares them.
    int32_t expected[] = {10, 20, 30, 40};
    const char *names[] = {"left", "top", "right", "bottom"};
    for (int k = 0; k < 4; k++) EXPECT_EQ(*static_cast<int32_t *>(dlsym(library(), names[k])), expected[k]);
    // The records a caller must never reach by name stay hidden.
    EXPECT_EQ(dlsym(library(), "_xxx_init"), nullptr);
}

// Each divide function returns a third of its argument and records the undivided argument, which
// is then read back through the module. Integer division truncates toward zero: -128 gives -42 and
// -7 gives -2.
TEST(FfiProbe, TypedArgumentsDivideAndRecord) {
    fn<void(int32_t)>("tv_i")(-5);
    EXPECT_EQ(callInt("get_last_tf_arg_s"), -5);
    EXPECT_EQ(fn<int8_t(int8_t)>("tf_b")(-128), -42);
    EXPECT_EQ(callInt("get_last_tf_arg_s"), -128);
    EXPECT_EQ(fn<uint8_t(uint8_t)>("tf_B")(255), 85);
    EXPECT_EQ(lastUnsigned(), 255u);
    EXPECT_EQ(fn<int64_t(int64_t)>("tf_q")(-7), -2);
    EXPECT_EQ(callInt("get_last_tf_arg_s"), -7);
    EXPECT_EQ(fn<uint64_t(uint64_t)>("tf_Q")(UINT64_MAX), 6148914691236517205u);
    EXPECT_EQ(lastUnsigned(), UINT64_MAX);
    EXPECT_NEAR(fn<float(float)>("tf_f")(-2.5f), -0.8333f, 1e-4);
    // A floating argument is recorded as an integer with its fraction cut off, so -2.5 reads back
    // as -2.
    EXPECT_EQ(callInt("get_last_tf_arg_s"), -2);
    // With a leading int8_t only the second argument counts: 9 / 3 is 3, and 9 is recorded rather
    // than 7.
    EXPECT_EQ(fn<int32_t(int8_t, int32_t)>("tf_bi")(7, 9), 3);
    EXPECT_EQ(callInt("get_last_tf_arg_s"), 9);
    EXPECT_EQ(fn<int16_t(int16_t)>("s_tf_h")(-32768), -10922);
    // 4000000000 is above INT32_MAX, so a signed reading anywhere on the way would give a negative
    // quotient.
    EXPECT_EQ(fn<uint32_t(int8_t, uint32_t)>("s_tf_bL")(1, 4000000000u), 1333333333u);
    EXPECT_EQ(lastUnsigned(), 4000000000u);
    EXPECT_DOUBLE_EQ(fn<double(int8_t, double)>("tf_bD")(0, 7.9), 7.9 / 3.0);
    EXPECT_EQ(callInt("get_last_tf_arg_s"), 7);
    // Each thread has its own slots.
    std::thread([] { fn<int8_t(int8_t)>("tf_b")(99); }).join();
    // The joined thread recorded 99 in its own slot. This thread must still see the 7 left by 7.9
    // above.
    EXPECT_EQ(callInt("get_last_tf_arg_s"), 7);
}

TEST(FfiProbe, MixedArgumentsRoundPerStep) {
    EXPECT_EQ((fn<int32_t(int8_t, int16_t, int32_t, int32_t, float, double)>("_testfunc_i_bhilfd")(1, 2, 3, 4, 5.0f, 6.0)), 21);
    // The float step loses the last unit before the double is added.
    EXPECT_EQ((fn<float(int8_t, int16_t, int32_t, int32_t, float, double)>("_testfunc_f_bhilfd")(0, 0, 16777217, 0, 0.0f, 0.0)),
              16777216.0f);
    // This case tells the two ways of adding apart. 16777217 is 2^24 + 1 and becomes 16777216 as a
    // float, so adding 0.5 gives 16777216.5; a sum done wholly in double would be 16777217.5. In
    // the float-returning case above, the final rounding would hide the difference.
    EXPECT_EQ((fn<double(int8_t, int16_t, int32_t, int32_t, float, double)>("_testfunc_d_bhilfd")(0, 0, 16777217, 0, 0.0f, 0.5)),
              16777216.5);
    EXPECT_EQ((fn<double(int8_t, int16_t, int32_t, int32_t, float, double)>("_testfunc_D_bhilfD")(-1, -2, -3, -4, -5.0f, -6.5)),
              -21.5);
    // The sum is 21.9, and the conversion to int64_t drops the fraction.
    EXPECT_EQ((fn<int64_t(int8_t, int16_t, int32_t, int32_t, float, double)>("_testfunc_q_bhilfd")(1, 2, 3, 4, 5.0f, 6.9)), 21);
    EXPECT_EQ((fn<int64_t(int8_t, int16_t, int32_t, int32_t, float, double, int64_t)>("_testfunc_q_bhilfdq")(1, 2, 3, 4, 5.0f,
                                                                                                         6.0, 1000)),
              1021);
}

// Log of callback arguments. It sits at file scope because the library takes plain function
// pointers, which carry no captured state. Tests must clear it before each run they check. A
// double holds each int32_t exactly, so both recorders can share it.
std::vector<double> seen;
// The factor of 10 separates the callback's result from its argument, so a loop that summed the
// arguments instead would give 18 rather than 180.
int32_t recordInt(int32_t x) {
    seen.push_back(x);
    return x * 10;
}
double recordDouble(double x) {
    seen.push_back(x);
    return x * x;
}

TEST(FfiProbe, CallbacksAreCalledAsDescribed) {
    using IntCallback = int32_t (*)(int32_t);
    // The export calls back with the value, halves it and repeats until it reaches zero, adding up
    // the results: (10 + 5 + 2 + 1) * 10 = 180.
    auto loop = fn<int32_t(int32_t, IntCallback)>("_testfunc_callback_i_if");
    seen.clear();
    EXPECT_EQ(loop(10, recordInt), 180);
    EXPECT_EQ(seen, (std::vector<double>{10, 5, 2, 1}));
    seen.clear();
    // Halving must truncate toward zero here. An arithmetic right shift would keep -1 at -1 and
    // the loop would not end.
    EXPECT_EQ(loop(-10, recordInt), -180);
    EXPECT_EQ(seen, (std::vector<double>{-10, -5, -2, -1}));
    seen.clear();
    EXPECT_EQ(loop(0, recordInt), 0);
    EXPECT_TRUE(seen.empty());
    auto loop64 = fn<int64_t(int64_t, int64_t (*)(int64_t))>("_testfunc_callback_q_qf");
    // The identity callback sums 2^40 + 2^39 + ... + 1 = 2^41 - 1, which needs all 64 bits to
    // survive in the argument, the result and the total.
    EXPECT_EQ(loop64(int64_t{1} << 40, [](int64_t x) { return x; }), (int64_t{1} << 41) - 1);
    // The callback's 32-bit -3 must be sign-extended; zero extension would give 4294967293.
    EXPECT_EQ(fn<int64_t(int32_t (*)())>("_testfunc_callback_int_to_longlong")([] { return int32_t{-3}; }), -3);
    EXPECT_EQ(fn<int32_t(int32_t (*)(int32_t, int32_t), int32_t, int32_t)>("_test_i38748_runCallback")(
                  [](int32_t a, int32_t b) { return a - b; }, 5, 8),
              -3);
    // The callback receives the squares of the five numbers. Weighting the fifth by 1000 exposes a
    // misplaced last argument: 1 + 4 + 9 + 16 + 25 * 1000.
    auto regInt = fn<int32_t(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t))>(
        "_testfunc_cbk_reg_int");
    EXPECT_EQ(regInt(1, 2, 3, 4, 5, [](int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) { return a + b + c + d + e * 1000; }),
              1 + 4 + 9 + 16 + 25000);
    auto regDouble = fn<double(double, double, double, double, double, double (*)(double, double, double, double, double))>(
        "_testfunc_cbk_reg_double");
    EXPECT_EQ(regDouble(1.5, 2, 3, 4, 5, [](double a, double b, double c, double d, double e) { return a + b + c + d + e * 1000; }),
              2.25 + 4 + 9 + 16 + 25000);
    // Static storage lets the lambdas below reach the vector without a capture, as a capturing
    // lambda does not convert to a function pointer.
    static std::vector<int32_t> calls;
    struct Table {
        int32_t (*first)(int32_t, int32_t), (*second)(int32_t, int32_t);
    } table{[](int32_t a, int32_t b) { calls.push_back(a * 10 + b); return 0; },
            [](int32_t a, int32_t b) { calls.push_back(a * 100 + b); return 0; }};
    EXPECT_EQ(fn<int32_t(Table *)>("_testfunc_callfuncp")(&table), 0);
    // The factors 10 and 100 show which entry ran and with what: first(1, 2) logs 12 and second(3,
    // 4) logs 304, in that order.
    EXPECT_EQ(calls, (std::vector<int32_t>{12, 304}));
    EXPECT_EQ(fn<int32_t(int32_t (*)(int32_t *))>("_testfunc_callback_with_pointer")([](int32_t *v) {
                  int32_t sum = 0;
                  // An element counts only if it equals its position plus one, so the total of 55
                  // requires 1 to 10 in order.
                  for (int k = 0; k < 10; k++) sum += v[k] * (k + 1 == v[k]);
                  return sum;
              }),
              55);
    auto integrate = fn<double(double, double, double (*)(double), int32_t)>("integrate");
    seen.clear();
    double mean = integrate(0.0, 1.0, recordDouble, 10);
    // The loop below indexes ten entries, so a wrong count has to end the test here.
    ASSERT_EQ(seen.size(), 10u);
    double sum = 0;
    for (int k = 0; k < 10; k++) {
        // The function is sampled at the middle of each step: ten steps over [0, 1] give 0.05,
        // 0.15 and so on up to 0.95. As the interval has width 1, the integral equals the mean of
        // the samples.
        EXPECT_NEAR(seen[k], 0.05 + 0.1 * k, 1e-12);
        sum += seen[k] * seen[k];
    }
    EXPECT_NEAR(mean, sum / 10, 1e-12);
    seen.clear();
    // An empty interval gives 0 without calling the function at all.
    EXPECT_EQ(integrate(2.0, 2.0, recordDouble, 4), 0.0);
    EXPECT_TRUE(seen.empty());
}

TEST(FfiProbe, StringAndMemoryWrappers) {
    char *copy = fn<char *(const char *)>("my_strdup")("abc");
    EXPECT_STREQ(copy, "abc");
    fn<void(void *)>("my_free")(copy);
    const char16_t text[] = u"h\u00e9llo \U0001F600";
    // The length counts 16-bit units, not characters: six for the text up to and including the
    // space, and two for the surrogate pair of the emoji.
    EXPECT_EQ(fn<size_t(const char16_t *)>("my_wcslen")(text), 8u);
    char16_t *wide = fn<char16_t *(const char16_t *)>("my_wcsdup")(text);
    // sizeof text includes the terminator, so the copy must carry that too.
    EXPECT_EQ(std::memcmp(wide, text, sizeof text), 0);
    fn<void(void *)>("my_free")(wide);
    const char *hay = "hello";
    EXPECT_EQ(fn<char *(const char *, int32_t)>("my_strchr")(hay, 'l'), hay + 2);
    auto strchrAddress = fn<void *()>("get_strchr")();
    EXPECT_EQ(reinterpret_cast<const char *(*)(const char *, int)>(strchrAddress)(hay, 'o'), hay + 4);
    // This must be a writable array, since strtok puts terminators into the text it splits. The
    // second argument is a set of separators, and a run such as ";;" counts as one, so no empty
    // token appears.
    char tokens[] = "a,b;;c";
    auto strtok = fn<char *(char *, const char *)>("my_strtok");
    EXPECT_STREQ(strtok(tokens, ",;"), "a");
    EXPECT_STREQ(strtok(nullptr, ",;"), "b");
    EXPECT_STREQ(strtok(nullptr, ",;"), "c");
    EXPECT_EQ(strtok(nullptr, ",;"), nullptr);
    EXPECT_EQ(fn<double(double)>("my_sqrt")(6.25), 2.5);
    EXPECT_TRUE(std::isnan(fn<double(double)>("my_sqrt")(-1.0)));
    int32_t values[] = {5, -2, 9, 0};
    // The sorted order is needed again below, where testfunc_array prints the same array.
    fn<void(void *, size_t, size_t, int32_t (*)(const void *, const void *))>("my_qsort")(
        values, 4, sizeof(int32_t), [](const void *a, const void *b) {
            return *static_cast<const int32_t *>(a) - *static_cast<const int32_t *>(b);
        });
    EXPECT_EQ((std::vector<int32_t>(values, values + 4)), (std::vector<int32_t>{-2, 0, 5, 9}));
    testing::internal::CaptureStdout();
    int32_t written = fn<int32_t(const char *, ...)>("myprintf")("%d-%s|", 42, "x");
    fn<void(const int32_t *)>("testfunc_array")(values);
    EXPECT_EQ(fn<double(double, double)>("testfunc_Ddd")(1.5, 4.0), 6.0);
    EXPECT_EQ(fn<int32_t(int32_t, int32_t)>("testfunc_iii")(6, 7), 42);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, 5);
    // rfind with position 0 tests for a prefix. Only the fixed part is compared; what follows the
    // parenthesis varies, apart from the next check that it has no 0x in it.
    EXPECT_EQ(out.rfind("42-x|testfunc_array -2 0 5 9\ntestfunc_Ddd(", 0), 0u) << out;
    EXPECT_EQ(out.find("0x"), std::string::npos) << out;
    EXPECT_NE(out.find("testfunc_Ddd(1.5, 4)\ntestfunc_iii("), std::string::npos) << out;
}

// The printing exports format by the Windows C runtime's rules: 32-bit long, long double as double,
// 16-bit wide text, pointers as sixteen hex digits, %n refused; the count is what was formatted.
TEST(FfiProbe, PrintingFollowsTheWindowsRuntime) {
    auto myprintf = fn<int32_t(const char *, ...)>("myprintf");
    const char16_t wide[] = u"w\u00e9de";
    struct Case {
        std::string expected;
        int32_t count;
        // The call is deferred so that it runs inside the loop, between the start and the end of
        // its own capture.
        std::function<int32_t()> call;
    };
    // The counts follow from the texts: sixteen digits and two brackets make 18, and a field of 20
    // with brackets makes 22. In the %ld case the low half of 0x1FFFFFFFF is all ones and prints
    // as -1. 3.0 is 1.5 * 2^1, hence 0x1.8 with thirteen hex digits and p+1.
    std::vector<Case> cases = {
        {"[0000000000001234]", 18, [&] { return myprintf("[%p]", reinterpret_cast<void *>(0x1234)); }},
        {"[    00000000DEADBEEF]", 22, [&] { return myprintf("[%20p]", reinterpret_cast<void *>(0xDEADBEEF)); }},
        {"(null)(null)", 12, [&] { return myprintf("%ls%s", static_cast<char16_t *>(nullptr), static_cast<char *>(nullptr)); }},
        // long is 32 bits: the upper half of the slot is not read.
        {"-1 4294967295 ffffffff", 22, [&] { return myprintf("%ld %lu %lx", int64_t{0x1FFFFFFFF}, int64_t{-1}, -1L); }},
        {"12345678901 12345678901 2.5", 27, [&] { return myprintf("%I64d %lld %Lg", int64_t{12345678901}, 12345678901LL, 2.5); }},
        {"inf -INF nan", 12, [&] { return myprintf("%g %G %f", HUGE_VAL, -HUGE_VAL, std::nan("")); }},
        {"0x1.8000000000000p+1", 20, [&] { return myprintf("%a", 3.0); }},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        int32_t count = c.call();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(count, c.count) << c.expected;
    }
    // A conversion the runtime does not have, or %n, fails the call after what came before it.
    int slot = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(myprintf("ab%n", &slot), -1);
    EXPECT_EQ(myprintf("cd%b", 1), -1);
    // The text before each refused conversion is already out when the call returns -1. Nothing is
    // stored for %n, so slot keeps its 0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "abcd");
    EXPECT_EQ(slot, 0);
    // Wide text takes the multibyte form of the C library's character type: in the "C" locale
    // the units below 256 as bytes (others have none, and the call fails), in a UTF-8 one UTF-8;
    // precision and width count 16-bit units.
    std::string locale = std::setlocale(LC_CTYPE, nullptr);
    const char16_t euro[] = u"\u20ac\U0001F600!";
    struct WideCase {
        const char *locale;
        std::string expected;
        std::vector<int32_t> counts;
    };
    for (const WideCase &c : std::vector<WideCase>{
             {"C", "w\xe9" "de|w\xe9|wide|x|\xe9  ", {15, -1, -1}},
             {"C.UTF-8", "w\xc3\xa9" "de|w\xc3\xa9|wide|x|\xc3\xa9  \xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80!",
              {17, 7, 8}}}) {
        // setlocale returns null for a locale the system does not have, and that case is then
        // skipped.
        if (!std::setlocale(LC_CTYPE, c.locale)) continue;
        testing::internal::CaptureStdout();
        // A braced list is evaluated from left to right, which fixes the order of the output. In
        // "C" the second call writes the byte for U+00E9 and two spaces of padding, then fails on
        // the euro sign; the third fails at once. In UTF-8 they write 2 + 2 + 3 = 7 and 3 + 4 + 1
        // = 8 bytes.
        std::vector<int32_t> counts = {myprintf("%ls|%.2S|%hs|%C|", wide, wide, "wide", u'x'),
                                       myprintf("%lc%3.1ls", u'\u00e9', euro), myprintf("%ls", euro)};
        std::string out = testing::internal::GetCapturedStdout();
        // The locale belongs to the whole process, so it is restored before the checks. The name
        // was copied into a string because a later setlocale call may overwrite the buffer it came
        // from.
        std::setlocale(LC_CTYPE, locale.c_str());
        EXPECT_EQ(out, c.expected) << c.locale;
        EXPECT_EQ(counts, c.counts) << c.locale;
    }
}

// In text mode the C-runtime descriptor writes a line end as CR LF; the count stays the caller's.
TEST(FfiProbe, PrintingInTextMode) {
    testing::internal::CaptureStdout();
    // Returns the mode in force before, which is put back below so that later tests do not print
    // in text mode.
    int previous = kv::win::crtSetmode(1, kv::win::CRT_O_TEXT);
    int32_t count = fn<int32_t(const char *, ...)>("myprintf")("a\nb\n");
    fn<int32_t(int32_t, int32_t)>("testfunc_iii")(2, 3);
    kv::win::crtSetmode(1, previous);
    std::string out = testing::internal::GetCapturedStdout();
    // Four characters were formatted, although the two added carriage returns make six bytes on
    // the descriptor.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(out.rfind("a\r\nb\r\ntestfunc_iii(", 0), 0u) << out;
    // The output of testfunc_iii must be translated as well, so the mode belongs to the descriptor
    // and not to one printing function. The size check keeps substr within range.
    EXPECT_EQ(out.size() >= 2 ? out.substr(out.size() - 2) : out, "\r\n") << out;
}

// Each thread tokenises from its own position.
TEST(FfiProbe, TokenPositionIsPerThread) {
    auto strtok = fn<char *(char *, const char *)>("my_strtok");
    char mine[] = "a b c";
    EXPECT_STREQ(strtok(mine, " "), "a");
    std::string seen;
    // Runs while this thread is halfway through its own text. A dash stands for a null token, so
    // "-xy" means that the new thread found no text to continue and then split its own.
    std::thread([&] {
        char *first = strtok(nullptr, " ");   // this thread has not started any
        char theirs[] = "x y";
        char *x = strtok(theirs, " ");
        char *y = strtok(nullptr, " ");
        seen = std::string(first ? first : "-") + (x ? x : "-") + (y ? y : "-");
    }).join();
    EXPECT_EQ(seen, "-xy");
    // The outer position must have survived the other thread's calls, so splitting goes on at "b".
    EXPECT_STREQ(strtok(nullptr, " "), "b");
    EXPECT_STREQ(strtok(nullptr, " "), "c");
    EXPECT_EQ(strtok(nullptr, " "), nullptr);
}

TEST(FfiProbe, PointersAndStaticData) {
    int32_t eight[8] = {};
    EXPECT_EQ(fn<int32_t *(int32_t *)>("_testfunc_ai8")(eight), eight);
    EXPECT_EQ(fn<void *(void *)>("_testfunc_p_p")(eight), eight);
    int32_t n = 2;
    const char *strings[] = {"first", "second"};
    // The count is read through the pointer: with n = 2 the result is the second and last string,
    // strings[1].
    EXPECT_STREQ(fn<const char *(int32_t *, const char **)>("_testfunc_c_p_p")(&n, strings), "second");
    int32_t x = -99;
    EXPECT_EQ(fn<int32_t(int32_t *)>("_testfunc_deref_pointer")(&x), -99);
    fn<void(int32_t, int32_t, int32_t *)>("_testfunc_v")(INT32_MAX, 1, &x);
    // The sum INT32_MAX + 1 is expected to wrap to INT32_MIN and is stored through the pointer.
    EXPECT_EQ(x, INT32_MIN);
    // These two records mirror the library's layout, so the order and widths of their fields must
    // stay as they are. Reading quuxes[1] also depends on the size of Quux.
    struct Quux {
        const char *name, *value;
    };
    struct Corge {
        const char *name;
        int32_t count;
        Quux *quuxes;
    } *corge = nullptr;
    EXPECT_EQ(fn<int32_t(Corge **)>("getQUUXANDCORGE")(&corge), 1);
    ASSERT_NE(corge, nullptr);
    EXPECT_STREQ(corge->name, "first corge");
    EXPECT_EQ(corge->count, 1);
    EXPECT_STREQ(corge->quuxes[1].value, "value2");
    using Alloc = void *(*)(int32_t);
    using Release = void (*)(void *);
    struct AllocatorLibrary {
        void (*init)(Alloc, Release);
    } *lib = fn<AllocatorLibrary *()>("library_get")();
    static int32_t asked = 0;
    static void *given = nullptr, *released = nullptr;
    testing::internal::CaptureStdout();
    // init calls both functions before it returns: it asks for 32 bytes, uses them and hands the
    // same pointer back for release. The variables are static so that the captureless lambdas can
    // reach them.
    lib->init([](int32_t size) -> void * { asked = size; return given = std::malloc(size); },
              [](void *p) { released = p; std::free(p); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(asked, 32);
    EXPECT_EQ(released, given);
    EXPECT_NE(out.find("calling\ncalls done, ptr was "), std::string::npos) << out;
    // These two return nothing to compare; the test only needs the calls to come back.
    fn<void()>("_kv_func")();
    fn<void(const char *, int32_t)>("_kv_func_si")("x", 1);
}

TEST(FfiProbe, ListAppendGoesThroughTheRuntime) {
    auto append = fn<int32_t(KvObject *, KvObject *)>("_testfunc_kvlist_append");
    KvObject *list = KvList_New(0);
    KvObject *item = KvLong_FromLong(5);
    EXPECT_EQ(append(list, item), 0);
    EXPECT_EQ(KvList_Size(list), 1);
    // An integer in place of the list makes the append fail with -1 and leaves an exception set.
    // It has to be cleared before other runtime calls are made.
    EXPECT_EQ(append(item, item), -1);
    EXPECT_NE(KvErr_Occurred(), nullptr);
    KvErr_Clear();
    Kv_DECREF(item);
    Kv_DECREF(list);
}

// Passed and returned by value through fn, so its size and field order are part of the call. It
// takes 8 bytes, against 12 for Large, which no longer fits in one 64-bit register.
struct Reg {
    int32_t x, y;
};
struct Large {
    int32_t a, b, c;
};
struct Point {
    int32_t x, y;
};
struct Rect {
    int32_t left, top, right, bottom;
};

TEST(FfiProbe, RecordsByValueAndReference) {
    Large large{1, 2, 3};
    // The callee changes only its own copy, so the caller's 3 must remain.
    fn<void(Large)>("_testfunc_large_struct_update_value")(large);
    EXPECT_EQ(large.c, 3);
    auto getLast = fn<Reg()>("get_last_tfrsuv_arg");
    fn<void(Reg)>("_testfunc_reg_struct_update_value")(Reg{-4, 9});
    Reg last = getLast();
    EXPECT_EQ(last.x, -4);
    EXPECT_EQ(last.y, 9);
    // A thread that has stored nothing reads zeros. The OR of both fields is 0 only if each of
    // them is.
    std::thread([&] { Reg fresh = getLast(); EXPECT_EQ(fresh.x | fresh.y, 0); }).join();
    Point out{0, 0};
    EXPECT_EQ(fn<int32_t(Point, Point *)>("_testfunc_byval")(Point{3, 4}, &out), 7);
    EXPECT_EQ(out.y, 4);
    // The output pointer is optional: with null, only the sum is returned.
    EXPECT_EQ(fn<int32_t(Point, Point *)>("_testfunc_byval")(Point{3, 4}, nullptr), 7);
    static Large given{};
    fn<void(Large, void (*)(Large))>("_testfunc_cbk_large_struct")(Large{7, 8, 9}, [](Large l) { given = l; });
    EXPECT_EQ(given.b, 8);
    EXPECT_EQ(fn<int32_t(Reg (*)())>("_testfunc_cbk_ret_small_struct_sum")([] { return Reg{40, 2}; }), 42);
    EXPECT_EQ(fn<Large(Large (*)())>("_testfunc_cbk_ret_large_struct")([] { return Large{4, 5, 6}; }).c, 6);
    struct Bytes16 {
        uint8_t b[16];
    } bytes;
    // The bytes wrap at 256: the first six are 250 to 255 and the other ten are 0 to 9. The sum
    // below therefore takes off 256 ten times and comes to 1560.
    for (int k = 0; k < 16; k++) bytes.b[k] = static_cast<uint8_t>(250 + k);
    EXPECT_EQ(fn<int32_t(Bytes16)>("_testfunc_array_in_struct2")(bytes), 16 * 250 + 120 - 256 * 10);
    struct D4 {
        double d[4];
    };
    D4 d4 = fn<D4()>("_testfunc_array_in_struct3C_set_defaults")();
    EXPECT_EQ(d4.d[3], 4.0);
    // The defaults are 1 to 4, which add up to 10; the nine-element record below holds 1 to 9,
    // adding up to 45.
    EXPECT_EQ(fn<double(D4)>("_testfunc_array_in_struct3C")(d4), 10.0);
    struct D9 {
        double d[9];
    };
    EXPECT_EQ(fn<double(D9)>("_testfunc_array_in_struct3E")(fn<D9()>("_testfunc_array_in_struct3E_set_defaults")()), 45.0);
    struct F4 {
        float f[4];
    };
    EXPECT_EQ(fn<double(F4)>("_testfunc_array_in_struct3A")(F4{{0.5f, 1, 2, 3}}), 6.5);
}

TEST(FfiProbe, UnionsAndBitFields) {
    union Pair {
        int32_t i;
        int32_t w[2];
    };
    Pair pair;
    pair.w[0] = 1;
    pair.w[1] = 2;
    // i and w[0] share the same four bytes, so the 1 counts twice: 1 + 1 + 2 = 4. The call by
    // reference below returns 1 + 2 and also clears the caller's union.
    EXPECT_EQ(fn<int32_t(Pair)>("_testfunc_union_by_value1")(pair), 4);
    EXPECT_EQ(fn<int32_t(Pair *)>("_testfunc_union_by_reference2")(&pair), 3);
    EXPECT_EQ(pair.w[0] | pair.w[1], 0);
    // The two -1 words must stay out of the sum, 1 + 2 + 4 = 7, yet they are cleared with the
    // rest.
    int32_t nested[5] = {1, 2, -1, -1, 4};
    EXPECT_EQ(fn<int32_t(int32_t *)>("_testfunc_union_by_reference3")(nested), 7);
    for (int32_t w : nested) EXPECT_EQ(w, 0);
    uint32_t bits4 = 0xFF;
    // The low eight bits hold four signed fields. With all bits set each one reads as -1, while
    // the unsigned variant below sees 1, 3, 7 and 3.
    EXPECT_EQ(fn<int32_t(uint32_t)>("_testfunc_bitfield_by_value1")(bits4), -4);
    EXPECT_EQ(fn<int32_t(uint32_t *)>("_testfunc_bitfield_by_reference2")(&bits4), 1 + 3 + 7 + 3);
    EXPECT_EQ(bits4, 0u);
    EXPECT_EQ(fn<int32_t(uint32_t)>("_testfunc_bitfield_by_value2")(0x7), -1 - 2 - 1);
    EXPECT_EQ(fn<int32_t(uint32_t)>("_testfunc_bitfield_by_value2")(0x1), -1 + 2 + 1);
    // bits8: a 16-bit integer, then 9,1,1,1,1,3 in a 16-bit unit, then 10,20,2 in a 32-bit unit.
    uint8_t bits8[8];
    // 300 fits the 9-bit field, bits 9 to 11 stay clear, bit 12 sets the last one-bit field and 5
    // fills the top three bits.
    uint16_t first = 0xBEEF, second = static_cast<uint16_t>(300 | (1u << 12) | (5u << 13));
    uint32_t third = 1000u | (999999u << 10) | (2u << 30);
    // Copying each unit to its fixed offset, 0, 2 and 4, builds the record without relying on how
    // this compiler lays out bit fields.
    std::memcpy(bits8, &first, 2);
    std::memcpy(bits8 + 2, &second, 2);
    std::memcpy(bits8 + 4, &third, 4);
    auto field = fn<int32_t(const uint8_t *, int32_t)>("_testfunc_bitfield_by_reference3");
    int32_t expected[] = {0xBEEF, 300, 0, 0, 0, 1, 5, 1000, 999999, 2};
    for (int32_t k = 0; k < 10; k++) EXPECT_EQ(field(bits8, k), expected[k]) << k;
    // Indexes outside 0 to 9 give -1.
    EXPECT_EQ(field(bits8, 10), -1);
    EXPECT_EQ(field(bits8, -1), -1);
    // The "Bits" record: widths 1..9 in 32-bit units, then 1..7 in 16-bit units.
    uint8_t bits[12] = {};
    bits[5] = 0xFF;  // I (9 bits at byte 5) = 255 with its sign bit clear
    bits[0] = 0x01;  // A = -1
    auto unpack = fn<int32_t(const uint8_t *, char)>("unpack_bitfields");
    EXPECT_EQ(unpack(bits, 'I'), 255);
    EXPECT_EQ(unpack(bits, 'A'), -1);
    // A letter that names no field gives 999.
    EXPECT_EQ(unpack(bits, 'J'), 999);
    bits[10] = 0xC0;  // S: 7 bits from byte 10 bit 6
    bits[11] = 0x1F;
    // Widths 1 to 5 use 15 bits of the unit at byte 8. The 6-bit field does not fit there and
    // opens the unit at byte 10, which puts S at bit 6: two bits from 0xC0 and five from 0x1F, all
    // ones, so -1.
    EXPECT_EQ(fn<int32_t(const uint8_t *, char)>("unpack_bitfields_msvc")(bits, 'S'), -1);
    EXPECT_EQ(unpack(bits, 'R'), 0);
}

TEST(FfiProbe, RectanglesPointsAndSizes) {
    auto returnRect = fn<Rect(int32_t, Rect, const Rect *, Point, Rect, const Rect *, Point, Rect)>("ReturnRect");
    // All five rectangles share left 10 and right 30, the values the library exports under those
    // names. The tops differ, so the result shows which one came back.
    Rect a{10, 1, 30, 2}, b{10, 3, 30, 4}, d{10, 5, 30, 6}, e{10, 7, 30, 8}, g{10, 9, 30, 10};
    EXPECT_EQ(returnRect(2, a, &b, Point{1, 2}, d, &e, Point{1, 2}, g).top, 9);
    EXPECT_EQ(returnRect(2, a, &b, Point{1, 2}, d, &e, Point{1, 3}, g).top, 9);
    // The index picks the result: 0 gives a, 1 gives d and 2 gives g. Points that differ in y mark
    // only a, with left -200, which is why the same mismatch went unnoticed with index 2 above.
    EXPECT_EQ(returnRect(0, a, &b, Point{1, 2}, d, &e, Point{1, 3}, g).left, -200);
    EXPECT_EQ(returnRect(1, a, &b, Point{1, 2}, d, &e, Point{0, 2}, g).top, 5);
    a.left = 11;
    // A single left edge changed from 10 to 11 makes the call return 100 as left, even though
    // index 1 selected d before.
    EXPECT_EQ(returnRect(1, a, &b, Point{1, 2}, d, &e, Point{1, 2}, g).left, 100);
    Rect r{1, 2, 3, 4};
    auto getRect = fn<int32_t(int32_t, Rect *)>("GetRectangle");
    EXPECT_EQ(getRect(0, &r), 0);
    EXPECT_EQ(r.left, 1);
    EXPECT_EQ(getRect(5, &r), 1);
    EXPECT_EQ(r.bottom, 8);
    // The edges count as inside: y = 8 lies on the bottom edge checked above. Moving x from 7 to 8
    // leaves the rectangle.
    EXPECT_EQ(fn<int32_t(const Rect *, Point)>("PointInRect")(&r, Point{7, 8}), 1);
    EXPECT_EQ(fn<int32_t(const Rect *, Point)>("PointInRect")(&r, Point{8, 8}), 0);
    int32_t i = 1, j = 2;
    fn<void(int32_t, int32_t *, int32_t, int32_t *)>("TwoOutArgs")(10, &i, 20, &j);
    // Each amount is added to what its variable already held: 1 + 10 and 2 + 20.
    EXPECT_EQ(i + j, 33);
    struct TwoShorts {
        int16_t a, b;
    };
    TwoShorts s = fn<TwoShorts(TwoShorts)>("s_ret_2h_func")(TwoShorts{20000, -3});
    // The first field is doubled to 40000, which wraps to -25536 in 16 bits; the second is
    // tripled.
    EXPECT_EQ(s.a, -25536);
    EXPECT_EQ(s.b, -9);
    struct Eight {
        int32_t v[8];
    };
    Eight eight = fn<Eight(Eight)>("ret_8i_func")(Eight{{1, 1, 1, 1, 1, 1, 1, -1}});
    // Element k is multiplied by k + 2, so the first gives 1 * 2 and the last -1 * 9.
    EXPECT_EQ(eight.v[0], 2);
    EXPECT_EQ(eight.v[7], -9);
    struct Three {
        char c[3];
    };
    struct Ten {
        char c[10];
    };
    // The arrays hold no terminator, so the length is passed explicitly.
    EXPECT_EQ(std::string(fn<Three()>("TestSize3")().c, 3), "abc");
    EXPECT_EQ(std::string(fn<Ten()>("TestSize10")().c, 10), "abcdefghij");
}

// Stand-alone COM object in C layout: the table pointer must come first, and the table must list
// query, addRef and release in this order, because the library calls through those positions.
// release only counts down and frees nothing, as the object lives on the test's stack.
struct FakeUnknown {
    struct Table {
        int32_t (*query)(void *, const void *, void **);
        uint32_t (*addRef)(void *);
        uint32_t (*release)(void *);
    };
    const Table *table;
    uint32_t count;
    static uint32_t addRef(void *self) { return ++static_cast<FakeUnknown *>(self)->count; }
    static uint32_t release(void *self) { return --static_cast<FakeUnknown *>(self)->count; }
};
const FakeUnknown::Table fakeTable = {nullptr, FakeUnknown::addRef, FakeUnknown::release};

TEST(FfiProbe, ComObjectsAndAutomationStrings) {
    // The count starts at 1 for the test's own reference. The call below returns 1 again, so it
    // leaves no reference behind.
    FakeUnknown object{&fakeTable, 1};
    EXPECT_EQ(fn<uint32_t(FakeUnknown *)>("_testfunc_piunk")(&object), 1u);
    auto keep = fn<int32_t(FakeUnknown *)>("KeepObject");
    EXPECT_EQ(keep(&object), 0);
    EXPECT_EQ(keep(&object), 0);
    // Keeping the same object twice still holds one reference, as the earlier one is released when
    // the new one is taken.
    EXPECT_EQ(object.count, 2u);
    // Passing null makes the library let go of the object. This must happen before the test
    // returns, since the object is a local variable.
    EXPECT_EQ(keep(nullptr), 0);
    EXPECT_EQ(object.count, 1u);
    kv::win::BSTR text = nullptr;
    fn<void(kv::win::BSTR *)>("GetString")(&text);
    ASSERT_NE(text, nullptr);
    // The length counts 16-bit units without the terminator. The string belongs to the caller, who
    // frees it with SysFreeString.
    EXPECT_EQ(kv::win::SysStringLen(text), 8u);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(text)), u"Goodbye!");
    kv::win::SysFreeString(text);
}

TEST(FfiProbe, ModuleFace) {
    KvObject *m = probeModule();
    ASSERT_NE(m, nullptr);
    KvObject *r = KvObject_CallMethod(m, "func_si", "si", "a", 1);
    EXPECT_EQ(r, Kv_None);
    Kv_XDECREF(r);
    // Swapped argument types must be refused with a TypeError and a null result. The error is
    // cleared so that the next call starts without one pending.
    r = KvObject_CallMethod(m, "func_si", "is", 1, "a");
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_TypeError));
    KvErr_Clear();
    r = KvObject_CallMethod(m, "get_generated_test_data", "s", "SingleInt");
    ASSERT_NE(r, nullptr);
    // Stops the test unless all seven entries are there, because items 1 and 5 are read next.
    // Those items are borrowed from the list, so only the list itself is released.
    ASSERT_EQ(KvList_Size(r), 7);
    EXPECT_EQ(KvLong_AsLong(KvList_GetItem(r, 1)), 4);
    EXPECT_EQ(std::string(KvBytes_AsString(KvList_GetItem(r, 5)), 4), "\xdb\x96\x75\xae");
    Kv_DECREF(r);
}

}  // namespace
