// Modules/hashframe.cpp: the input checks and argument rules shared by the digest modules.
#include "hashframe.h"

namespace kv::hashframe {

// On success the view belongs to the caller, who must release it as updateMethod does after
// feeding; on -1 nothing is left to release.
int hashInputView(KvObject *obj, KvBufferView *view) noexcept {
    if (KvUnicode_Check(obj)) {
        KvErr_SetString(KvExc_TypeError, "Strings must be encoded before hashing");
        return -1;
    }
    KvBufferSuite *bs = KV_TYPE(obj)->tp_as_buf;
    if (!bs || !bs->bf_getbuffer) {
        KvErr_SetString(KvExc_TypeError, "object supporting the buffer API required");
        return -1;
    }
    if (KvObject_GetBuffer(obj, view, KvBUF_SIMPLE) < 0) return -1;
    if (view->ndim > 1) {
        // The view is already held here, and a caller that sees -1 does not release it.
        KvBuffer_Release(view);
        KvErr_SetString(KvExc_BufferError, "Buffer must be single dimension");
        return -1;
    }
    return 0;
}

// The object stored in *out is borrowed: no reference is added on either path.
bool pickHashData(KvObject *data, KvObject *string, KvObject **out) noexcept {
    *out = nullptr;
    if (data && string) {
        KvErr_SetString(KvExc_TypeError,
                        "'data' and 'string' are mutually exclusive and support for 'string' keyword "
                        "parameter is slated for removal in a future version.");
        return false;
    }
    if (string) {
        // A negative result means the warning was raised as an exception, so the constructor has
        // to fail with *out still null.
        if (KvErr_WarnEx(KvExc_DeprecationWarning,
                         "the 'string' keyword parameter is deprecated since Kavrel 3.15 and slated for "
                         "removal in Kavrel 3.19; use the 'data' keyword parameter or pass the data to "
                         "hash as a positional argument instead",
                         1) < 0)
            return false;
        *out = string;
        return true;
    }
    *out = data;
    return true;
}

// The order matches the slots parseCtorArgs reads: 0 data, 1 usedforsecurity, 2 string.
const char *const kCtorKeywords[] = {"data", "usedforsecurity", "string", nullptr};

bool parseCtorArgs(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwargs, KvObject *kwnames,
                   CtorArgs &out) noexcept {
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, kwargs, kwnames, parser, 0, 1, 0, 0, buf);
    if (!argv) return false;
    // When the unpacking hands back args itself, only nargs entries exist. With one positional
    // argument, arg(0) is args[0], while arg(1) and arg(2) give null instead of reading past the
    // end.
    auto arg = [&](int i) -> KvObject * { return argv != args || i < nargs ? argv[i] : nullptr; };
    out.data = arg(0);
    out.string = arg(2);
    // The built-in modules ignore the value, but its truth test may fail.
    out.usedForSecurity = true;
    if (KvObject *ufs = arg(1)) {
        int t = KvObject_IsTrue(ufs);
        if (t < 0) return false;
        out.usedForSecurity = t != 0;
    }
    return true;
}

bool checkNoCopyArgs(Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // An empty kwnames tuple counts as no keywords.
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "copy() takes no arguments");
        return false;
    }
    return true;
}

// Reports just the type to the collector, so it suits objects that own no other collectable
// references.
int visitTypeOnly(KvObject *self, KvVisitFn visit, void *arg) noexcept { return _KvObject_VisitType(self, visit, arg); }

}  // namespace kv::hashframe
