// Digest updates above the threshold run with the interpreter lock released: a thread that
// is already waiting for the lock gets to run during the update, and not during a shorter
// one. The digest is the same as that of the same data fed in pieces, for a built-in
// digest object and one of the _digestlib extension.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Kavrel.h"

namespace {

/// Runs `update(size bytes)` on `hasher` while another thread waits for the interpreter
/// lock; true when that thread ran before the update returned.
bool otherThreadRanDuring(KvObject *hasher, KvObject *data) {
    std::atomic<bool> waiting{false};
    bool ran = false;   // written under the interpreter lock only
    std::thread other([&] {
        waiting = true;
        KvGILState_STATE st = KvGILState_Ensure();
        ran = true;
        KvGILState_Release(st);
    });
    while (!waiting) std::this_thread::yield();
    // Let the thread park on the lock; this thread keeps holding it meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    KvObject *res = KvObject_CallMethod(hasher, "update", "O", data);
    EXPECT_NE(res, nullptr);
    Kv_XDECREF(res);
    bool seen = ran;
    Kv_BEGIN_ALLOW_THREADS
    other.join();
    Kv_END_ALLOW_THREADS
    return seen;
}

std::string digestOf(KvObject *hasher) {
    KvObject *d = KvObject_CallMethod(hasher, "hexdigest", nullptr);
    EXPECT_NE(d, nullptr);
    std::string s = d ? KvUnicode_AsUTF8(d) : "";
    Kv_XDECREF(d);
    return s;
}

/// `whole` and `pieces` are fresh hash objects of one algorithm: 2049 bytes release the
/// interpreter lock, 2048 do not, and both ways of feeding give the same digest.
void checkThreshold(KvObject *whole, KvObject *pieces) {
    std::string bytes(2049, 'q');
    KvObject *big = KvBytes_FromStringAndSize(bytes.data(), 2049);
    KvObject *small = KvBytes_FromStringAndSize(bytes.data(), 2048);
    KvObject *rest = KvBytes_FromStringAndSize(bytes.data(), 1);
    ASSERT_TRUE(big && small && rest && whole && pieces);

    EXPECT_TRUE(otherThreadRanDuring(whole, big));
    EXPECT_FALSE(otherThreadRanDuring(pieces, small));
    KvObject *res = KvObject_CallMethod(pieces, "update", "O", rest);
    ASSERT_NE(res, nullptr);
    Kv_DECREF(res);
    EXPECT_EQ(digestOf(whole), digestOf(pieces));

    for (KvObject *o : {big, small, rest}) Kv_DECREF(o);
}

TEST(DigestGil, BuiltinUpdateReleasesTheLockAboveTheThreshold) {
    KvObject *mod = KvImport_ImportModule("_sha2");
    ASSERT_NE(mod, nullptr);
    KvObject *whole = KvObject_CallMethod(mod, "sha256", nullptr);
    KvObject *pieces = KvObject_CallMethod(mod, "sha256", nullptr);
    checkThreshold(whole, pieces);
    for (KvObject *o : {whole, pieces, mod}) Kv_XDECREF(o);
}

// The extension module is found where the build puts it.
TEST(DigestGil, DigestlibUpdateReleasesTheLockAboveTheThreshold) {
    KvObject *path = KvSys_GetObject("path");
    KvObject *dir = KvUnicode_FromString(KV_EXT_DIR);
    ASSERT_TRUE(path && dir);
    ASSERT_EQ(KvList_Insert(path, 0, dir), 0);
    Kv_DECREF(dir);
    KvObject *mod = KvImport_ImportModule("_digestlib");
    ASSERT_NE(mod, nullptr);
    KvObject *whole = KvObject_CallMethod(mod, "new", "s", "sha256");
    KvObject *pieces = KvObject_CallMethod(mod, "openssl_sha256", nullptr);
    checkThreshold(whole, pieces);
    for (KvObject *o : {whole, pieces, mod}) Kv_XDECREF(o);
}

}  // namespace
