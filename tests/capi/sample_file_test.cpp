// The binary sample file of _remoteinspect when memory runs out: every allocation of a
// writer's and a reader's run is refused in turn, and each refusal must come back as
// MemoryError (the tables, thread lists and batches grow through arrays that report a failed
// growth instead of ending the process). Crafted files whose counts would need absurd
// amounts of memory are refused as malformed before anything is allocated for them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Kavrel.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {

class SampleFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kvtest::prependToPath({KV_EXT_DIR, KV_SOURCE_DIR "/Lib"}));
        globals = KvDict_New();
        KvObject *builtins = KvImport_ImportModule("builtins");
        ASSERT_NE(builtins, nullptr);
        KvDict_SetItemString(globals, "__builtins__", builtins);
        Kv_DECREF(builtins);
        folder = ::testing::TempDir() + "kvsamplemem-" + std::to_string(::getpid());
        // Forty threads over a pool of frames and names big enough that the string and frame
        // tables, the thread list and the repeat batches all grow more than once.
        run("import _remoteinspect as ri, os, struct\n"
            "def frame(i):\n"
            "    return ri.FrameInfo(('file%d.kv' % (i % 7), ri.LocationInfo((i, i, 0, 4)), 'f%d' % i, None))\n"
            "pool = [frame(i) for i in range(120)]\n"
            "def stacks(shift):\n"
            "    return [ri.InterpreterInfo((0, [ri.ThreadInfo((t, 1, pool[t + shift:t + shift + 6 + t % 5]))\n"
            "                                    for t in range(40)]))]\n"
            "samples = [stacks(0), stacks(0), stacks(0), stacks(70)]\n"
            "def write(path):\n"
            "    w = ri.BinaryWriter(path, 1000, 0)\n"
            "    try:\n"
            "        for i, s in enumerate(samples):\n"
            "            w.write_sample(s, i * 1000)\n"
            "        w.set_stats(1.0, 1000.0)\n"
            "        w.finalize()\n"
            "    finally:\n"
            "        w.close()\n"
            "class Collector:\n"
            "    def __init__(self):\n"
            "        self.frames = 0\n"
            "    def collect(self, stack, timestamps):\n"
            "        self.frames += len(stack[0].threads[0].frame_info) * len(timestamps)\n"
            "def read(path):\n"
            "    r = ri.BinaryReader(path)\n"
            "    try:\n"
            "        c = Collector()\n"
            "        return (r.replay(c), c.frames)\n"
            "    finally:\n"
            "        r.close()\n");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    void TearDown() override {
        KvDict_Clear(globals);
        Kv_CLEAR(globals);
        std::string cmd = "rm -rf '" + folder + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static std::string pending() { return kvtest::pendingRepr(); }
    void run(const char *source) {
        KvObject *r = KvRun_String(source, Kv_file_input, globals, globals);
        ASSERT_NE(r, nullptr) << pending();
        Kv_DECREF(r);
    }
    /// New reference to fn(arg), or null with the error set. The function and its argument
    /// are looked up and made first, when fail is given only around the call itself.
    KvObject *call(const char *fn, const std::string &arg, int64_t fail = 0, bool *fired = nullptr) {
        KvObject *f = KvDict_GetItemString(globals, fn);
        KvObject *a = KvUnicode_FromString(arg.c_str());
        if (f == nullptr || a == nullptr) {
            Kv_XDECREF(a);
            return nullptr;
        }
        KvObject *r;
        if (fail > 0) {
            kvtest::FailNthAllocation failing(fail, {KvMemDomain_Raw, KvMemDomain_Mem, KvMemDomain_Object});
            r = KvObject_CallOneArg(f, a);
            *fired = failing.fired();
        } else {
            r = KvObject_CallOneArg(f, a);
        }
        Kv_DECREF(a);
        return r;
    }
    std::string file(const std::string &name) const { return folder + "/" + name; }

    KvObject *globals = nullptr;
    std::string folder;
};

// 4 samples of 40 threads; frames per thread 6 + t % 5, four times over.
constexpr long kSamples = 160;
constexpr long kFrames = 4 * (40 * 6 + 8 * (0 + 1 + 2 + 3 + 4));

TEST_F(SampleFile, WriterRunsOutOfMemoryWithMemoryError) {
    int64_t refused = 0;
    for (int64_t n = 1;; n += kvtest::kSweepStep) {
        bool fired = false;
        KvObject *r = call("write", file("w" + std::to_string(n) + ".bin"), n, &fired);
        if (!fired) {
            ASSERT_NE(r, nullptr) << pending();
            Kv_DECREF(r);
            break;
        }
        if (r != nullptr) {
            Kv_DECREF(r);   // the refused allocation was one the run could do without
            continue;
        }
        ASSERT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << "allocation " << n << ": " << pending();
        KvErr_Clear();
        refused++;
    }
    EXPECT_GT(refused * kvtest::kSweepStep, 100);
}

TEST_F(SampleFile, ReaderRunsOutOfMemoryWithMemoryError) {
    const std::string path = file("whole.bin");
    KvObject *w = call("write", path);
    ASSERT_NE(w, nullptr) << pending();
    Kv_DECREF(w);
    int64_t refused = 0;
    for (int64_t n = 1;; n += kvtest::kSweepStep) {
        bool fired = false;
        KvObject *r = call("read", path, n, &fired);
        if (r == nullptr) {
            ASSERT_TRUE(fired) << pending();
            ASSERT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << "allocation " << n << ": " << pending();
            KvErr_Clear();
            refused++;
            continue;
        }
        long samples = KvLong_AsLong(KvTuple_GetItem(r, 0)), frames = KvLong_AsLong(KvTuple_GetItem(r, 1));
        Kv_DECREF(r);
        EXPECT_EQ(samples, kSamples) << "allocation " << n;
        EXPECT_EQ(frames, kFrames) << "allocation " << n;
        if (!fired) break;
    }
    EXPECT_GT(refused * kvtest::kSweepStep, 100);
}

// Counts that would need far more memory than the file could describe are format errors.
TEST_F(SampleFile, AbsurdCountsAreRefusedAsMalformed) {
    run("def craft(name, body, strings, frames, string_count, frame_count, threads=1, samples=1):\n"
        "    sto = 64 + len(body)\n"
        "    fto = sto + len(strings)\n"
        "    header = struct.pack('<IIBBBBQQQIQQII', 0x534D504C, 1, 3, 16, 0, 0, 0, 10, samples, threads,\n"
        "                         sto, fto, 0, 0)\n"
        "    footer = struct.pack('<IIQ16x', string_count, frame_count, fto + len(frames) + 32)\n"
        "    with open(name, 'wb') as f:\n"
        "        f.write(header + body + strings + frames + footer)\n"
        "    return name\n"
        "def refusal(path):\n"
        "    try:\n"
        "        r = ri.BinaryReader(path)\n"
        "        try:\n"
        "            r.replay(Collector())\n"
        "        finally:\n"
        "            r.close()\n"
        "    except ValueError as e:\n"
        "        return str(e)\n"
        "    return 'accepted'\n");
    const std::string dir = folder + "/";
    const std::string script =
        "one = b'\\x01a'\n"
        "frame0 = b'\\x00\\x00\\x02\\x00\\x00\\x00\\xff'\n"
        "repeat = struct.pack('<QIB', 7, 0, 0) + b'\\x80\\x80\\x80\\x80\\x80\\x80\\x80\\x80\\x01'\n"
        "got = [refusal(craft(r'" + dir + "s.bin', b'', one, frame0, 0xFFFFFFFF, 1)),\n"
        "       refusal(craft(r'" + dir + "f.bin', b'', one, frame0, 1, 0xFFFFFFFF)),\n"
        "       refusal(craft(r'" + dir + "r.bin', repeat, one, frame0, 1, 1, samples=2**56))]\n";
    run(script.c_str());
    KvObject *got = KvRun_String("got", Kv_eval_input, globals, globals);
    ASSERT_NE(got, nullptr) << pending();
    ASSERT_EQ(KvList_GET_SIZE(got), 3);
    const char *want[3] = {"Invalid string count 4294967295 exceeds maximum possible 41",
                           "Invalid frame count 4294967295 exceeds maximum possible 5",
                           "Invalid RLE count 72057594037927936 exceeds maximum possible 0"};
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(KvUnicode_AsUTF8(KvList_GET_ITEM(got, i)), want[i]) << "case " << i;
    Kv_DECREF(got);
}

}  // namespace
