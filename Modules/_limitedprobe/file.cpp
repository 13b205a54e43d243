// Modules/_limitedprobe/file.cpp: the file-object helpers of the stable interface: a file object
// over a descriptor, a line read from and objects and strings written to any file-like object,
// and the descriptor behind an object.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// Lets Kavrel code open a file object over a descriptor, read a line, write objects and strings,
// and ask an object for its descriptor. Handlers that get a tuple leave counting and conversion to
// the parser, while the two that get an argument vector do both by hand. Calls that return a
// status or a descriptor pass it through intResult.
KvObject *kvfile_fromfd(KvObject *, KvObject *args) noexcept {
    int fd, buffering, closefd;
    const char *name, *mode, *encoding, *errors, *newline;
    Kv_ssize_t size;
    // One size variable takes the lengths of all five strings, each overwriting the last. That
    // does no harm because KvFile_FromFd is given only the pointers.
    if (!KvArg_ParseTuple(args, "iz#z#iz#z#z#i", &fd, &name, &size, &mode, &size, &buffering, &encoding, &size,
                          &errors, &size, &newline, &size, &closefd))
        return nullptr;
    return KvFile_FromFd(fd, name, mode, buffering, encoding, errors, newline, closefd);
}

KvObject *kvfile_getline(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    // No parser has counted the arguments, so this must come before args[1] is read.
    if (nargs != 2) {
        KvErr_Format(KvExc_TypeError, "kvfile_getline expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    int n = KvLong_AsInt(args[1]);
    // -1 is also a number the caller may pass, so only a set exception makes it a failure.
    if (n == -1 && KvErr_Occurred()) return nullptr;
    return KvFile_GetLine(args[0], n);
}

KvObject *kvfile_writeobject(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs != 3) {
        KvErr_Format(KvExc_TypeError, "kvfile_writeobject expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    // Converted before anything is written, so a bad flags argument leaves the file as it was.
    int flags = KvLong_AsInt(args[2]);
    if (flags == -1 && KvErr_Occurred()) return nullptr;
    return intResult(KvFile_WriteObject(nullable(args[0]), nullable(args[1]), flags));
}

KvObject *kvfile_writestring(KvObject *, KvObject *args) noexcept {
    const char *text;
    Kv_ssize_t size;
    KvObject *file;
    if (!KvArg_ParseTuple(args, "z#O", &text, &size, &file)) return nullptr;
    if (!textGiven(text, "text")) return nullptr;
    return intResult(KvFile_WriteString(text, nullable(file)));
}

KvObject *kvobject_asfiledescriptor(KvObject *, KvObject *arg) noexcept {
    return objectGiven(nullable(arg)) ? intResult(KvObject_AsFileDescriptor(arg)) : nullptr;
}

KvMethodEntry fileMethods[] = {
    {"kvfile_fromfd", KV_CFUNC(kvfile_fromfd), METH_ARGTUPLE, nullptr},
    {"kvfile_getline", KV_CFUNC(kvfile_getline), METH_VECTOR, "kvfile_getline($module, file, n, /)\n--\n\n"},
    {"kvfile_writeobject", KV_CFUNC(kvfile_writeobject), METH_VECTOR,
     "kvfile_writeobject($module, obj, file, flags, /)\n--\n\n"},
    {"kvfile_writestring", KV_CFUNC(kvfile_writestring), METH_ARGTUPLE, nullptr},
    {"kvobject_asfiledescriptor", KV_CFUNC(kvobject_asfiledescriptor), METH_ONEARG,
     "kvobject_asfiledescriptor($module, obj, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_file(KvObject *m) noexcept { return KvModule_AddFunctions(m, fileMethods) < 0 ? -1 : 0; }
