// Modules/_apiprobe/docstring.cpp: the doc-string area of _apiprobe. Every function and method
// here does nothing; only their names, conventions and doc strings matter, because the tests
// check how the runtime recognises, rejects and renders the text signatures in them.
#include "apiprobe.h"

namespace {

// Gives the runtime method tables and two types whose doc strings range from missing to fully
// formed signatures. Each table entry points at the same function, which returns None, so entries
// differ only in name, calling convention and text. Two of the tables become the methods of static
// types and the third holds module functions. The init function at the end adds the functions
// first, then the types, then the constant ONE, which one of the method signatures names as a
// default.
KvObject *doNothing(KvObject *, KvObject *) noexcept { Kv_RETURN_NONE; }

// One text for entries that differ only in convention and flags, so a difference in how they are
// rendered can come only from those flags.
constexpr const char kNoSignature[] = "This docstring has no signature.";

// The well-formed entries share one shape: name and parameters, a line break, a line holding only
// "--", then a blank line. The first invalid entry has no "--" line, and the second puts a blank
// line before it. Exact newlines are therefore part of the data. An empty string and a null doc
// are separate cases, and the all-null entry ends the table.
KvMethodEntry docstringMethods[] = {
    {"docstring_empty", doNothing, METH_ARGTUPLE, ""},
    {"docstring_no_signature", doNothing, METH_ARGTUPLE, kNoSignature},
    {"docstring_no_signature_noargs", doNothing, METH_ZEROARGS, kNoSignature},
    {"docstring_no_signature_o", doNothing, METH_ONEARG, kNoSignature},
    {"docstring_with_invalid_signature", doNothing, METH_ARGTUPLE,
     "docstring_with_invalid_signature($module, /, boo)\n"
     "\n"
     "This docstring has an invalid signature."},
    {"docstring_with_invalid_signature2", doNothing, METH_ARGTUPLE,
     "docstring_with_invalid_signature2($module, /, boo)\n"
     "\n"
     "--\n"
     "\n"
     "This docstring also has an invalid signature."},
    {"docstring_with_signature", doNothing, METH_ARGTUPLE,
     "docstring_with_signature($module, /, sig)\n"
     "--\n"
     "\n"
     "This docstring has a valid signature."},
    {"docstring_with_signature_and_extra_newlines", doNothing, METH_ARGTUPLE,
     "docstring_with_signature_and_extra_newlines($module, /, parameter)\n"
     "--\n"
     "\n"
     "\n"
     "This docstring has a valid signature and some extra newlines."},
    {"docstring_with_signature_but_no_doc", doNothing, METH_ARGTUPLE,
     "docstring_with_signature_but_no_doc($module, /, sig)\n"
     "--\n"
     "\n"},
    {"docstring_with_signature_with_defaults", doNothing, METH_ARGTUPLE,
     "docstring_with_signature_with_defaults(module, s='avocado',\n"
     "        b=b'bytes', d=3.14, i=35, n=None, t=True, f=False,\n"
     "        local=the_number_three, sys=sys.maxsize,\n"
     "        exp=sys.maxsize - 1)\n"
     "--\n"
     "\n"
     "\n"
     "\n"
     "This docstring has a valid signature with parameters,\n"
     "and the parameters take defaults of varying types."},
    {"no_docstring", doNothing, METH_ARGTUPLE, nullptr},
    {"test_with_docstring", doNothing, METH_ARGTUPLE, "This is a pretty normal docstring."},
    {"func_with_unrepresentable_signature", doNothing, METH_ARGTUPLE,
     "func_with_unrepresentable_signature($module, /, a, b=<x>)\n"
     "--\n"
     "\n"
     "This docstring has a signature with unrepresentable default."},
    {nullptr, nullptr, 0, nullptr},
};

// Crosses two conventions, no argument and one argument, with four bindings: plain, class, static
// and replace. That gives the eight entries before the terminator.
KvMethodEntry noSignatureMethods[] = {
    {"meth_noargs", doNothing, METH_ZEROARGS, kNoSignature},
    {"meth_o", doNothing, METH_ONEARG, kNoSignature},
    {"meth_noargs_class", doNothing, METH_ZEROARGS | METH_CLASS, kNoSignature},
    {"meth_o_class", doNothing, METH_ONEARG | METH_CLASS, kNoSignature},
    {"meth_noargs_static", doNothing, METH_ZEROARGS | METH_STATIC, kNoSignature},
    {"meth_o_static", doNothing, METH_ONEARG | METH_STATIC, kNoSignature},
    {"meth_noargs_coexist", doNothing, METH_ZEROARGS | METH_REPLACE, kNoSignature},
    {"meth_o_coexist", doNothing, METH_ONEARG | METH_REPLACE, kNoSignature},
    {nullptr, nullptr, 0, nullptr},
};

// The default <x> is not a valid expression, which makes these signatures unrepresentable. The
// leading parameter follows the binding: $self for an instance method, $type for a class method
// and none for a static one. The last entry names ONE, so it depends on the constant that
// apiprobe_init_docstring puts in the module.
KvMethodEntry unrepresentableMethods[] = {
    {"meth", doNothing, METH_ARGTUPLE,
     "meth($self, /, a, b=<x>)\n"
     "--\n"
     "\n"
     "This docstring has a signature with unrepresentable default."},
    {"classmeth", doNothing, METH_ARGTUPLE | METH_CLASS,
     "classmeth($type, /, a, b=<x>)\n"
     "--\n"
     "\n"
     "This docstring has a signature with unrepresentable default."},
    {"staticmeth", doNothing, METH_ARGTUPLE | METH_STATIC,
     "staticmeth(a, b=<x>)\n"
     "--\n"
     "\n"
     "This docstring has a signature with unrepresentable default."},
    {"with_default", doNothing, METH_ARGTUPLE,
     "with_default($self, /, x=ONE)\n"
     "--\n"
     "\n"
     "This instance method has a default parameter value from the module scope."},
    {nullptr, nullptr, 0, nullptr},
};

KvTypeObject noSignatureType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_apiprobe.DocStringNoSignatureTest",
    .tp_basicsize = sizeof(KvObject),
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_methods = noSignatureMethods,
    .tp_new = KvType_GenericNew,
};

KvTypeObject unrepresentableType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_apiprobe.DocStringUnrepresentableSignatureTest",
    .tp_basicsize = sizeof(KvObject),
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_methods = unrepresentableMethods,
    .tp_new = KvType_GenericNew,
};

}  // namespace

// Stops at the first failure with -1 and does not undo what was already added to the module.
int apiprobe_init_docstring(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, docstringMethods) < 0) return -1;
    if (KvModule_AddType(m, &noSignatureType) < 0) return -1;
    if (KvModule_AddType(m, &unrepresentableType) < 0) return -1;
    KvObject *one = KvLong_FromLong(1);
    if (!one) return -1;
    // Success passes the reference to the module, so one is released here only when adding it
    // failed.
    if (KvModule_AddObject(m, "ONE", one) < 0) {
        Kv_DECREF(one);
        return -1;
    }
    return 0;
}
