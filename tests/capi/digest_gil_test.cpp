// Digest updates above the threshold run with the interpreter lock released: a thread that
// is waiting for the lock gets it during the update, and not during a shorter one. The
// digest is the same as that of the same data fed in pieces, for a built-in digest object
// and one of the _digestlib extension.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Kavrel.h"
#include "internal/gil.h"
#include "internal/state.h"

namespace {

/// Runs `update(data)` on `hasher` while another thread asks for the interpreter lock; true
/// when that thread held the lock before the update returned. Nothing here races: a drop
/// request is posted on this thread first, so any release of the lock during the update
/// hands it over and waits until the other thread has taken it (however late that thread
/// arrives, within the wait's bound of twice the switch interval, raised to 5 s for the
/// call); an update that keeps the lock leaves the other thread no way to run.
bool otherThreadRanDuring(KvObject *hasher, KvObject *data) {
    KvThreadState *tstate = KvThreadState_Get();
    KvInterpreterState *interp = tstate->interp;
    uint32_t interval = _KvEval_GetSwitchInterval(interp);
    _KvEval_SetSwitchInterval(interp, 5'000'000);
    bool ran = false;  // written under the interpreter lock only
    std::thread other([&] {
        KvGILState_STATE st = KvGILState_Ensure();
        ran = true;
        KvGILState_Release(st);
    });
    _KvThreadState_SetBreakerBits(tstate, kKvGilDropRequestBit);
    KvObject *res = KvObject_CallMethod(hasher, "update", "O", data);
    EXPECT_NE(res, nullptr);
    Kv_XDECREF(res);
    bool seen = ran;
    Kv_BEGIN_ALLOW_THREADS
    other.join();
    Kv_END_ALLOW_THREADS
    _KvEval_SetSwitchInterval(interp, interval);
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
