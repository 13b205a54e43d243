// Modules/_limitedprobe/build.cpp: the runtime's description of itself (version banner,
// platform, rights notice, compiler, build, and whether the core keeps its own assertions) as
// the stable interface hands it out.
#include "limitedprobe.h"

namespace {

KvObject *text(const char *s) noexcept {
    KV_LIMITEDPROBE_ASSERT(s != nullptr);
    return KvUnicode_FromString(s);
}

KvObject *kv_getversion(KvObject *, KvObject *) noexcept { return text(Kv_GetVersion()); }
KvObject *kv_getplatform(KvObject *, KvObject *) noexcept { return text(Kv_GetPlatform()); }
KvObject *kv_getcopyright(KvObject *, KvObject *) noexcept { return text(Kv_GetCopyright()); }
KvObject *kv_getcompiler(KvObject *, KvObject *) noexcept { return text(Kv_GetCompiler()); }
KvObject *kv_getbuildinfo(KvObject *, KvObject *) noexcept { return text(Kv_GetBuildInfo()); }
KvObject *_kv_getbuiltwithassert(KvObject *, KvObject *) noexcept { return KvLong_FromLong(_Kv_GetBuiltWithAssert()); }

KvMethodEntry buildMethods[] = {
    {"kv_getversion", KV_CFUNC(kv_getversion), METH_ZEROARGS, nullptr},
    {"kv_getplatform", KV_CFUNC(kv_getplatform), METH_ZEROARGS, nullptr},
    {"kv_getcopyright", KV_CFUNC(kv_getcopyright), METH_ZEROARGS, nullptr},
    {"kv_getcompiler", KV_CFUNC(kv_getcompiler), METH_ZEROARGS, nullptr},
    {"kv_getbuildinfo", KV_CFUNC(kv_getbuildinfo), METH_ZEROARGS, nullptr},
    {"_kv_getbuiltwithassert", KV_CFUNC(_kv_getbuiltwithassert), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_build(KvObject *m) noexcept { return KvModule_AddFunctions(m, buildMethods) < 0 ? -1 : 0; }
