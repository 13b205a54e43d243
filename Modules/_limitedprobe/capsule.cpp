// Modules/_limitedprobe/capsule.cpp: capsules of the stable interface, made here and imported
// back by their dotted name.
#include "limitedprobe.h"

#include <cstdlib>
#include <cstring>

using namespace kv::limitedprobe;

namespace {

const char emptyText[] = "";

// The capsule's name is the one heap copy that also serves as its pointer.
void capsuleDestructor(KvObject *capsule) noexcept {
    std::free(const_cast<char *>(KvCapsule_GetName(capsule)));
}

KvObject *capsule_new(KvObject *, KvObject *arg) noexcept {
    const char *text;
    Kv_ssize_t size;
    if (!KvArg_Parse(arg, "z#", &text, &size)) return nullptr;
    if (!text) return KvCapsule_New(const_cast<char *>(emptyText), nullptr, capsuleDestructor);
    char *copy = strdup(text);
    if (!copy) return KvErr_NoMemory();
    KvObject *capsule = KvCapsule_New(copy, copy, capsuleDestructor);
    if (!capsule) std::free(copy);
    return capsule;
}

KvObject *capsule_import(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ssize_t size;
    int noBlock = 0;
    if (!KvArg_ParseTuple(args, "z#|i", &name, &size, &noBlock)) return nullptr;
    if (!textGiven(name, "name")) return nullptr;
    const char *pointer = static_cast<const char *>(KvCapsule_Import(name, noBlock));
    if (!pointer) return nullptr;
    return KvUnicode_FromString(pointer);
}

KvMethodEntry capsuleMethods[] = {
    {"capsule_new", KV_CFUNC(capsule_new), METH_ONEARG, nullptr},
    {"KvCapsule_Import", KV_CFUNC(capsule_import), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_capsule(KvObject *m) noexcept { return KvModule_AddFunctions(m, capsuleMethods) < 0 ? -1 : 0; }
