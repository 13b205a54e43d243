// Modules/_symtable.cpp: the _symtable module, through which programs obtain the symbol
// table the compiler would build for a piece of source (its module entry, with every
// entry below it analysed) and the constants needed to read the flags words.

#include <cstring>
#include <utility>

#include "Kavrel.h"
#include "internal/ast.h"
#include "internal/ast_validate.h"
#include "internal/compiler.h"
#include "internal/ast_objects.h"
#include "internal/codecs.h"
#include "internal/parser.h"
#include "internal/ref.h"
#include "internal/symtable.h"

// Turns source text or a syntax tree into the compiler's symbol table and returns its top entry.
// symtableEntry unpacks the arguments and symtableImpl checks them, then gets a module tree in one
// of two ways: by converting a tree object, or by parsing the text that sourceText extracts. Both
// ways scan the tree for future features before the table is built from it. The tree lives in an
// arena that is freed before the result is returned. When the module is executed, symtableExec
// adds the integer constants.
extern "C" KV_EXPORT int KvSys_Audit(const char *event, const char *format, ...) KV_NOEXCEPT;

namespace kv {
namespace {

/// UTF-8 text of a str, bytes or other bytes-like source; *extraFlags gains the flags a str
/// source implies. Null with TypeError or ValueError set. The pointer lives as long as *holder.
const char *sourceText(KvObject *source, Ref *holder, int *extraFlags) {
    const char *text = nullptr;
    Kv_ssize_t size = 0;
    if (KvUnicode_Check(source)) {
        // The UTF-8 form is cached inside the str object, which is why holding a reference to
        // source is enough to keep text valid.
        text = KvUnicode_AsUTF8AndSize(source, &size);
        if (text == nullptr) return nullptr;
        *extraFlags |= KvCF_IGNORE_COOKIE;  // already decoded: no encoding declaration
        *holder = Ref::borrow(source);
    } else if (KvBytes_Check(source)) {
        text = KvBytes_AS_STRING(source);
        size = KvBytes_GET_SIZE(source);
        *holder = Ref::borrow(source);
    } else {
        // A copy, so that the text stays put and ends in a NUL whatever the object does later.
        KvBufferView view{};
        // Whatever error the buffer request raised is replaced by a TypeError that names the kinds
        // accepted.
        if (KvObject_GetBuffer(source, &view, KvBUF_SIMPLE) < 0) {
            KvErr_Clear();
            KvErr_SetString(KvExc_TypeError, "symtable() arg 1 must be a string, bytes or AST object");
            return nullptr;
        }
        Ref copy{KvBytes_FromStringAndSize(static_cast<const char *>(view.data), view.byte_len)};
        // Released before the copy is tested, so the view is given back on the failure path too.
        KvBuffer_Release(&view);
        if (!copy) return nullptr;
        text = KvBytes_AS_STRING(copy.get());
        size = KvBytes_GET_SIZE(copy.get());
        *holder = std::move(copy);
    }
    // The parser is handed a plain C string and would stop at the first NUL. For the bytes "a",
    // NUL, "b", size is 3 but strlen gives 1, so the source is refused rather than cut short.
    if (std::strlen(text) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_ValueError, "source code string cannot contain null bytes");
        return nullptr;
    }
    return text;
}

/// The file name as a str, through the file-system path decoder (str, bytes or os.PathLike).
KvObject *decodeFilename(KvObject *filename) {
    KvObject *decoded = nullptr;
    // The decoder reports failure by returning 0 with an exception set, and on success stores a
    // new reference in decoded, which the caller's Ref takes over.
    if (!KvUnicode_FSDecoder(filename, &decoded)) return nullptr;
    return decoded;
}

KvObject *symtableImpl(KvObject *source, KvObject *filenameArg, KvObject *startstr, KvObject *module) {
    Ref filename(decodeFilename(filenameArg));  // before startstr: the arguments are taken in order
    if (!filename) return nullptr;
    if (!KvUnicode_Check(startstr)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "symtable", "argument 3", "str",
                     startstr == Kv_None ? "None" : KV_TYPE(startstr)->tp_name);
        return nullptr;
    }
    Kv_ssize_t modeLen = 0;
    const char *modeText = KvUnicode_AsUTF8AndSize(startstr, &modeLen);
    if (modeText == nullptr) return nullptr;
    // Without this test a mode of "exec", NUL, "x" would pass the strcmp below as "exec": its
    // length is 6 but strlen gives 4.
    if (std::strlen(modeText) != static_cast<size_t>(modeLen)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    // kind: the tree conversion's numbering (Module 0, Expression 1, Interactive 2).
    int startRule, kind;
    // One mode sets two values of which a call uses one: startRule goes to the parser for text,
    // kind to the conversion of a tree object.
    if (std::strcmp(modeText, "exec") == 0) startRule = Kv_file_input, kind = 0;
    else if (std::strcmp(modeText, "eval") == 0) startRule = Kv_eval_input, kind = 1;
    else if (std::strcmp(modeText, "single") == 0) startRule = Kv_single_input, kind = 2;
    else {
        KvErr_SetString(KvExc_ValueError, "symtable() arg 3 must be 'exec' or 'eval' or 'single'");
        return nullptr;
    }
    KvObject *moduleName = nullptr;
    // Null (argument left out) and None both leave moduleName null. The name is used for parsing
    // text and has no effect on a tree object.
    if (module != nullptr && module != Kv_None) {
        if (!KvUnicode_Check(module)) {
            KvErr_Format(KvExc_TypeError, "symtable() argument 'module' must be str or None, not %.200s",
                         KV_TYPE(module)->tp_name);
            return nullptr;
        }
        moduleName = module;
    }

    // Three outcomes: negative for an error, zero for text, positive for a tree object.
    int isAst = KvAST_IsNode(source);
    if (isAst < 0) return nullptr;
    KvArena *arena = _KvArena_New();
    if (arena == nullptr) return nullptr;
    // Stays null unless the last step of the block below succeeds, so after the block it is the
    // one sign of failure.
    KvSymtable *st = nullptr;
    KvFutureSet future = {0, kvNoLocation};
    // A block run once, so that a break from any failing step still reaches the arena's release.
    do {
        KvAstMod *mod = nullptr;
        if (isAst) {
            mod = KvAST_ObjectToModule(source, arena, kind);
            // A tree assembled by a program need not be well formed, so it is validated before the
            // scan and the table builder walk it.
            if (mod == nullptr || !_KvAST_CheckModule(mod)) break;
            if (!_KvFuture_ScanModule(&future, mod, filename.get())) break;
        } else {
            KvCompileOptions flags = {0x100, 16};
            // Declared outside the parse call because text may point into the copy it owns; it
            // must outlive the parsing.
            Ref holder;
            const char *text = sourceText(source, &holder, &flags.flags);
            if (text == nullptr) break;
            // Audit hooks see the text and the file name before the parser does, and a hook that
            // raises stops the call here.
            if (KvSys_Audit("compile", "yO", text, filename.get()) < 0) break;
            mod = _KvParser_ParseString(text, startRule, filename.get(), &flags, arena, moduleName, nullptr);
            if (mod == nullptr) break;
            if (!_KvFuture_ScanModule(&future, mod, filename.get())) break;
            // Merged with OR after the scan, so the bits the scan found are kept beside those of
            // the parse.
            future.features |= flags.flags;
        }
        st = _KvSymtable_FromModule(mod, filename.get(), &future);
    } while (false);
    // The tree's memory goes here, on success and failure alike; mod must not be used below this
    // line.
    _KvArena_Free(arena);
    if (st == nullptr) return nullptr;
    // The top entry gets a reference of its own before the table is released; in the other order
    // it could be freed along with the table.
    KvObject *top = Kv_NewRef(reinterpret_cast<KvObject *>(st->top));
    _KvSymtable_Release(st);
    return top;
}

/// symtable(source, filename, startstr, /, *, module=None)
KvObject *symtableEntry(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    // The common call, three positional arguments and no keywords, skips the parser; the null
    // stands for an absent module.
    if (nargs == 3 && kwnames == nullptr) return symtableImpl(args[0], args[1], args[2], nullptr);
    // An empty name marks a positional-only parameter, so just the fourth can be given by keyword.
    // The parser is static because it keeps what it prepares for later calls.
    static const char *const keywords[] = {"", "", "", "module", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "symtable", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[4] = {nullptr, nullptr, nullptr, nullptr};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 3, 3, 0, 0, buf);
    if (argv == nullptr) return nullptr;
    // Keywords always go through buf, where an absent "module" stays null.
    return symtableImpl(argv[0], argv[1], argv[2], argv == buf ? buf[3] : nullptr);
}

KvMethodEntry symtableMethods[] = {
    {"symtable", KV_CFUNC(symtableEntry), METH_VECTOR | METH_KWARGS,
     "symtable($module, source, filename, startstr, /, *, module=None)\n--\n\n"
     "Return symbol and scope dictionaries used internally by compiler.\n\n"
     "The source can be a string, a bytes object, or an AST object."},
    {nullptr, nullptr, 0, nullptr},
};

// Run when the module is executed. The first constant that cannot be added ends the loop with -1
// and the exception already set.
int symtableExec(KvObject *m) {
    // Left column, then right column, in this order.
    const struct {
        const char *name;
        int value;
    } constants[] = {
        {"USE", USE},
        {"DEF_GLOBAL", DEF_GLOBAL},
        {"DEF_NONLOCAL", DEF_NONLOCAL},
        {"DEF_LOCAL", DEF_LOCAL},
        {"DEF_PARAM", DEF_PARAM},
        {"DEF_TYPE_PARAM", DEF_TYPE_PARAM},
        {"DEF_FREE_CLASS", DEF_FREE_CLASS},
        {"DEF_IMPORT", DEF_IMPORT},
        {"DEF_BOUND", DEF_BOUND},
        {"DEF_ANNOT", DEF_ANNOT},
        {"DEF_COMP_ITER", DEF_COMP_ITER},
        {"TYPE_FUNCTION", TYPE_FUNCTION},
        {"TYPE_CLASS", TYPE_CLASS},
        {"TYPE_MODULE", TYPE_MODULE},
        {"TYPE_ANNOTATION", TYPE_ANNOTATION},
        {"TYPE_TYPE_ALIAS", TYPE_TYPE_ALIAS},
        {"TYPE_TYPE_PARAMETERS", TYPE_TYPE_PARAMETERS},
        {"TYPE_TYPE_VARIABLE", TYPE_TYPE_VARIABLE},
        {"TYPE_INLINED_COMPREHENSION", TYPE_INLINED_COMPREHENSION},
        {"LOCAL", LOCAL},
        {"GLOBAL_EXPLICIT", GLOBAL_EXPLICIT},
        {"GLOBAL_IMPLICIT", GLOBAL_IMPLICIT},
        {"FREE", FREE},
        {"CELL", CELL},
        {"SCOPE_OFF", SCOPE_OFF},
        {"SCOPE_MASK", SCOPE_MASK},
    };
    for (const auto &c : constants)
        if (KvModule_AddIntConstant(m, c.name, c.value) < 0) return -1;
    return 0;
}

KvABIInfo symtableAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry symtableSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(symtableExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {Kv_mod_abi, &symtableAbiInfo},
    {0, nullptr},
};

KvModuleDef symtableModuleDef = {KvModuleDef_HEAD_INIT, "_symtable", nullptr, 0, symtableMethods, symtableSlots,
                                 nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__symtable(void) noexcept { return KvModuleDef_Init(&kv::symtableModuleDef); }
