// Kavrel/run_source.cpp: compiling source text and running it, a stream or a compiled file
// in given globals and locals. Each run owns one arena for its syntax tree and frees it
// whatever happens; audit hooks may refuse a compile or an exec.

#include "kvrun.h"

#include "Kavrel.h"
#include "fileobject.h"
#include "internal/arena.h"
#include "internal/compiler.h"
#include "internal/codecs.h"
#include "internal/eval_entry.h"
#include "internal/ast_objects.h"
#include "internal/parser.h"
#include "internal/ref.h"
#include "internal/state.h"

#include <cstring>

using kv::Ref;

namespace {

// Turns source text, an open stream or a marshalled file into a code object and evaluates it. Text
// and streams are parsed into an arena and meet in _KvRun_CompileAndRunTree, which compiles the
// tree, registers its source lines if it was given any, and hands the code to
// _KvRun_EvalCodeInGlobals; a marshalled file skips the parser and goes straight there. Callers
// that want a code object or a syntax tree without running it go through
// _Kv_CompileSourceWithModule. The shorter public variants fill in defaults for these workers. The
// tree lives in the arena, so compiling has to finish before the guard is destroyed.
constexpr uint32_t kCompiledMagic = 0x0A0D0E7A;

bool validStart(int start) {
    if (start == Kv_single_input || start == Kv_file_input || start == Kv_eval_input || start == Kv_func_type_input)
        return true;
    KvErr_SetString(KvExc_ValueError, "invalid start argument");
    return false;
}

/// Frees the arena when the run leaves.
struct ArenaGuard {
    // May be null when no arena could be made, so users test guard.arena before parsing. Returning
    // the result of a call that takes the arena is fine: the call finishes before the destructor
    // runs.
    KvArena *arena = _KvArena_New();
    ~ArenaGuard() {
        if (arena != nullptr) _KvArena_Free(arena);
    }
};

/// Hands the source to the line cache, so that tracebacks can show its lines.
int registerSource(KvObject *code, KvObject *source, KvObject *name) {
    // The function is looked up afresh on each call, and a failure here comes back as -1 with the
    // exception set, which makes the caller give up the run.
    Ref registerCode{KvImport_ImportModuleAttrString("linecache", "_register_code")};
    if (!registerCode) return -1;
    if (!KvCallable_Check(registerCode.get())) {
        KvErr_SetString(KvExc_ValueError, "linecache._register_code is not callable");
        return -1;
    }
    Ref r{KvObject_CallFunction(registerCode.get(), "OOO", code, source, name)};
    return r ? 0 : -1;
}

/// Reads globals["__name__"] into *name (new reference or null); -1 on a failed look-up.
int moduleNameOf(KvObject *globals, Ref &name) {
    // Null globals are no error at this point: the name stays empty and the compiler gets a null
    // module. It is _KvRun_EvalCodeInGlobals that refuses them later.
    if (globals == nullptr) return 0;
    KvObject *v = nullptr;
    if (KvMapping_GetOptionalItemString(globals, "__name__", &v) < 0) return -1;
    name.reset(v);
    return 0;
}

}  // namespace

extern "C" {

// Runs text under a given filename, or under "<string>" when filename is null. Only the named form
// keeps the text as an object, so only that form has its lines registered for tracebacks.
KvObject *_KvRun_StringNamed(const char *str, KvObject *filename, int start, KvObject *globals, KvObject *locals,
                             KvCompileFlags *flags) noexcept {
    if (!validStart(start)) return nullptr;
    ArenaGuard guard;
    if (guard.arena == nullptr) return nullptr;
    Ref source;
    Ref name;
    if (filename != nullptr) {
        source.reset(KvUnicode_FromString(str));
        // Text that does not decode is not fatal here: the parser works from the raw str, and what
        // is lost is the registration of its lines, since source stays empty.
        if (!source) KvErr_Clear();
        name = Ref::borrow(filename);
    } else {
        name.reset(KvUnicode_FromString("<string>"));
        if (!name) return nullptr;
    }
    Ref module;
    if (moduleNameOf(globals, module) < 0) return nullptr;
    KvAstMod *mod =
        _KvParser_ParseStringAudited(str, name.get(), start, flags, guard.arena, module.get(), nullptr);
    if (mod == nullptr) return nullptr;
    return _KvRun_CompileAndRunTree(mod, name.get(), globals, locals, flags, guard.arena, source.get(), 0);
}

KvObject *KvRun_StringFlags(const char *str, int start, KvObject *globals, KvObject *locals,
                            KvCompileFlags *flags) noexcept {
    return _KvRun_StringNamed(str, nullptr, start, globals, locals, flags);
}

KvObject *KvRun_String(const char *str, int start, KvObject *globals, KvObject *locals) noexcept {
    return _KvRun_StringNamed(str, nullptr, start, globals, locals, nullptr);
}

// When closeit is set this function owns the stream and closes it exactly once on every path,
// including the early return for a bad start mode.
KvObject *_KvRun_FileNamed(FILE *fp, KvObject *filename, int start, KvObject *globals, KvObject *locals, int closeit,
                           KvCompileFlags *flags) noexcept {
    if (!validStart(start)) {
        if (closeit) std::fclose(fp);
        return nullptr;
    }
    ArenaGuard guard;
    KvAstMod *mod = nullptr;
    // A missing arena, a refused audit and a failed parse all leave mod null, so the stream is
    // still closed before the one check that returns.
    if (guard.arena != nullptr && KvSys_Audit("compile", "OO", Kv_None, filename) >= 0)
        mod = _KvParser_ParseFileStream(fp, start, filename, nullptr, nullptr, nullptr, flags, nullptr, nullptr,
                                        guard.arena);
    // Parsing is over, so the stream is closed before the code runs rather than being held open
    // for as long as the program lasts.
    if (closeit) std::fclose(fp);
    if (mod == nullptr) return nullptr;
    return _KvRun_CompileAndRunTree(mod, filename, globals, locals, flags, guard.arena, nullptr, 0);
}

KvObject *KvRun_FileExFlags(FILE *fp, const char *filename, int start, KvObject *globals, KvObject *locals,
                            int closeit, KvCompileFlags *flags) noexcept {
    Ref name{KvUnicode_DecodeFSDefault(filename)};
    if (!name) {
        // The exception is printed here instead of being left to the caller, unlike in
        // Kv_CompileStringExFlags, which returns with it set when the same decoding fails.
        KvErr_PrintEx(1);
        if (closeit) std::fclose(fp);
        return nullptr;
    }
    return _KvRun_FileNamed(fp, name.get(), start, globals, locals, closeit, flags);
}

KvObject *KvRun_File(FILE *fp, const char *filename, int start, KvObject *globals, KvObject *locals) noexcept {
    return KvRun_FileExFlags(fp, filename, start, globals, locals, 0, nullptr);
}

KvObject *KvRun_FileEx(FILE *fp, const char *filename, int start, KvObject *globals, KvObject *locals,
                       int closeit) noexcept {
    return KvRun_FileExFlags(fp, filename, start, globals, locals, closeit, nullptr);
}

KvObject *KvRun_FileFlags(FILE *fp, const char *filename, int start, KvObject *globals, KvObject *locals,
                          KvCompileFlags *flags) noexcept {
    return KvRun_FileExFlags(fp, filename, start, globals, locals, 0, flags);
}

// The common last stage for text and streams. It borrows its arguments, compiles under codeName,
// and runs nothing unless the registration and the audit both succeed.
KvObject *_KvRun_CompileAndRunTree(KvAstMod *mod, KvObject *filename, KvObject *globals, KvObject *locals,
                                   KvCompileFlags *flags, KvArena *arena, KvObject *interactiveSrc,
                                   int generateNewSource) noexcept {
    Ref codeName = Ref::borrow(filename);
    if (interactiveSrc != nullptr && generateNewSource) {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        // The count goes up before any step that can fail, so a failed run leaves a gap in the
        // numbers but a number is not handed out twice.
        int64_t n = interp->interactive_src_count++;
        Kv_ssize_t len = KvUnicode_GET_LENGTH(filename);
        // Puts the number inside angle brackets when the name has them: with n = 4, "<stdin>"
        // becomes "<stdin-4>" and "cell" becomes "cell-4". The length test comes first because an
        // empty name has no character to read.
        if (len >= 2 && KvUnicode_READ_CHAR(filename, 0) == '<' && KvUnicode_READ_CHAR(filename, len - 1) == '>') {
            Ref inner{KvUnicode_Substring(filename, 1, len - 1)};
            if (!inner) return nullptr;
            codeName.reset(KvUnicode_FromFormat("<%U-%zd>", inner.get(), static_cast<Kv_ssize_t>(n)));
        } else {
            codeName.reset(KvUnicode_FromFormat("%U-%zd", filename, static_cast<Kv_ssize_t>(n)));
        }
        if (!codeName) return nullptr;
    }
    Ref module;
    if (moduleNameOf(globals, module) < 0) return nullptr;
    Ref code{_KvAST_Compile(mod, codeName.get(), flags, -1, arena, module.get())};
    if (!code) return nullptr;
    // The code object may carry the numbered name, while the line cache is given the plain
    // filename beside it.
    if (interactiveSrc != nullptr && registerSource(code.get(), interactiveSrc, filename) < 0) return nullptr;
    // Audited after compiling, since the hook receives the code object itself, and before any of
    // it is run.
    if (KvSys_Audit("exec", "O", code.get()) < 0) return nullptr;
    return _KvRun_EvalCodeInGlobals(_KvThreadState_GET(), code.get(), globals, locals);
}

KvObject *_KvRun_EvalCodeInGlobals(KvThreadState *, KvObject *code, KvObject *globals, KvObject *locals) noexcept {
    bool frozen = globals != nullptr &&
                  (KvFrozenDict_CheckExact(globals) || KvType_IsSubtype(KV_TYPE(globals), &KvFrozenDict_Type));
    // Accepts a dict, a frozendict or a subclass of either; other mappings are refused with
    // SystemError before anything is looked up in them.
    if (globals == nullptr || (!KvDict_Check(globals) && !frozen)) {
        KvErr_SetString(KvExc_SystemError, "globals must be a real dict or a real frozendict");
        return nullptr;
    }
    int has = KvMapping_HasKeyStringWithError(globals, "__builtins__");
    if (has < 0) return nullptr;
    if (!has) {
        KvObject *builtins = _KvInterpreterState_GET()->builtins;
        // Writes into the caller's own globals, and only when the key is missing, so a caller that
        // supplies its own "__builtins__" keeps it.
        if (builtins != nullptr && KvDict_SetItemString(globals, "__builtins__", builtins) < 0) return nullptr;
    }
    return KvEval_EvalCode(code, globals, locals);
}

// Takes ownership of fp and closes it on every path; there is no closeit here. The flags are an
// output: they gain the future bits of code that ran without an exception.
KvObject *_KvRun_CompiledFile(FILE *fp, KvObject *globals, KvObject *locals, KvCompileFlags *flags) noexcept {
    uint32_t magic = static_cast<uint32_t>(KvMarshal_ReadLongFromFile(fp));
    if (magic != kCompiledMagic) {
        // A read error has already set its own exception, which is kept; the message about the
        // magic number is for a read that worked but gave another value.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "Bad magic number in .kvc file");
        std::fclose(fp);
        return nullptr;
    }
    // Moves past the rest of the header: 1 + 3 = 4 longs come before the code object. The values
    // are not used, and one error check after the loop covers all three reads.
    for (int i = 0; i < 3; i++) (void)KvMarshal_ReadLongFromFile(fp);
    if (KvErr_Occurred()) {
        std::fclose(fp);
        return nullptr;
    }
    Ref code{KvMarshal_ReadLastObjectFromFile(fp)};
    // Whatever went wrong, a failed read or an object that is not code, ends as the same
    // RuntimeError, so an earlier exception is cleared first.
    if (!code || !KvCode_Check(code.get())) {
        KvErr_Clear();
        KvErr_SetString(KvExc_RuntimeError, "Bad code object in .kvc file");
        std::fclose(fp);
        return nullptr;
    }
    std::fclose(fp);
    KvObject *result = _KvRun_EvalCodeInGlobals(_KvThreadState_GET(), code.get(), globals, locals);
    if (result != nullptr && flags != nullptr)
        flags->flags |= reinterpret_cast<KvCodeObj *>(code.get())->co_flags & KV_CO_FUTURE_MASK;
    return result;
}

// Clears the exception state on the way out, even one that was pending at the call. Callers that
// have an exception to keep must save it, as _KvRun_FlushOutputs does.
void _KvRun_FlushSysStream(const char *name) noexcept {
    KvObject *stream = nullptr;
    if (KvSys_GetOptionalAttrString(name, &stream) < 0) KvErr_Clear();
    // The stream may be absent or set to None, and neither has anything to flush.
    if (stream != nullptr && stream != Kv_None) {
        if (_KvFile_CallFlush(stream) < 0) KvErr_Clear();
    }
    Kv_XDECREF(stream);
    KvErr_Clear();
}

void _KvRun_FlushOutputs(void) noexcept {
    KvObject *saved = KvErr_GetRaisedException();
    _KvRun_FlushSysStream("stderr");
    _KvRun_FlushSysStream("stdout");
    KvErr_SetRaisedException(saved);
}

// Compiles without running. The parser can return a tree and a deferred exception together; that
// exception is raised at the end unless a later step fails with one of its own.
KvObject *_Kv_CompileSourceWithModule(const char *str, KvObject *filename, int start, KvCompileFlags *flags,
                                      int optimize, KvObject *module) noexcept {
    if (!validStart(start)) return nullptr;
    ArenaGuard guard;
    if (guard.arena == nullptr) return nullptr;
    KvObject *deferred = nullptr;
    KvAstMod *mod = _KvParser_ParseStringAudited(str, filename, start, flags, guard.arena, module, &deferred);
    // Taken into a Ref at once, so that each return below releases it, including the one for a
    // null tree.
    Ref deferredRef{deferred};
    if (mod == nullptr) return nullptr;
    Ref result;
    if (flags != nullptr && (flags->flags & KvCF_ONLY_AST)) {
        // True when KvCF_ONLY_AST is the one bit set among those of KvCF_OPTIMIZED_AST, that is,
        // when the caller did not ask for the optimised tree.
        bool plainTree = (flags->flags & KvCF_OPTIMIZED_AST) == KvCF_ONLY_AST;
        if (_KvCompile_PrepareAst(mod, filename, flags, optimize, guard.arena, plainTree ? 1 : 0, module) < 0)
            return nullptr;
        // With an exception waiting the converted tree would be thrown away, so it is not built.
        if (!deferredRef) {
            result.reset(KvAST_ModuleToObject(mod));
        }
    } else {
        result.reset(_KvAST_Compile(mod, filename, flags, optimize, guard.arena, module));
    }
    // An exception from the compile step wins over the deferred one. Otherwise the finished result
    // is dropped and the deferred exception takes its place.
    if (deferredRef && !KvErr_Occurred()) {
        result.reset(nullptr);
        KvErr_SetRaisedException(deferredRef.release());
        return nullptr;
    }
    return result.release();
}

KvObject *Kv_CompileStringObject(const char *str, KvObject *filename, int start, KvCompileFlags *flags,
                                 int optimize) noexcept {
    return _Kv_CompileSourceWithModule(str, filename, start, flags, optimize, nullptr);
}

KvObject *Kv_CompileStringExFlags(const char *str, const char *filename, int start, KvCompileFlags *flags,
                                  int optimize) noexcept {
    Ref name{KvUnicode_DecodeFSDefault(filename)};
    if (!name) return nullptr;
    return Kv_CompileStringObject(str, name.get(), start, flags, optimize);
}

KvObject *Kv_CompileStringFlags(const char *str, const char *filename, int start, KvCompileFlags *flags) noexcept {
    return Kv_CompileStringExFlags(str, filename, start, flags, -1);
}

KvObject *Kv_CompileString(const char *str, const char *filename, int start) noexcept {
    return Kv_CompileStringExFlags(str, filename, start, nullptr, -1);
}

// Returns a pointer into obj, or into a bytes copy handed over through *owner. The caller keeps
// obj alive while it reads the text and releases *owner afterwards; on failure *owner is null.
const char *_Kv_SourceTextFromObject(KvObject *obj, const char *funcname, const char *what, KvCompileFlags *flags,
                                     KvObject **owner) noexcept {
    *owner = nullptr;
    const char *text;
    Kv_ssize_t size;
    if (KvUnicode_Check(obj)) {
        // A str is already decoded and is passed on as UTF-8, so an encoding cookie in its first
        // lines must not be obeyed.
        if (flags != nullptr) flags->flags |= KvCF_IGNORE_COOKIE;
        text = KvUnicode_AsUTF8AndSize(obj, &size);
        if (text == nullptr) return nullptr;
    } else if (KvBytes_Check(obj)) {
        text = KvBytes_AS_STRING(obj);
        size = KvBytes_GET_SIZE(obj);
    } else {
        KvBufferView view{};
        if (KvObject_GetBuffer(obj, &view, KvBUF_SIMPLE) < 0) {
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "%s() arg 1 must be a %s object", funcname, what);
            return nullptr;
        }
        // The text has to outlive the buffer view, which is released on the next line, so the
        // bytes are copied.
        KvObject *copy = KvBytes_FromStringAndSize(static_cast<const char *>(view.data), view.byte_len);
        KvBuffer_Release(&view);
        if (copy == nullptr) return nullptr;
        *owner = copy;
        text = KvBytes_AS_STRING(copy);
        size = KvBytes_GET_SIZE(copy);
    }
    // Later stages receive a bare char pointer and would stop at the first null: "a\0b" has size 3
    // but strlen 1, and is refused rather than cut short.
    if (std::strlen(text) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_SyntaxError, "source code string cannot contain null bytes");
        Kv_CLEAR(*owner);
        return nullptr;
    }
    return text;
}

// Uses the address of a local as the current stack position. The test assumes a stack that grows
// downwards, and without a thread state it answers 0.
int KvOS_CheckStack(void) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    char here;
    return tstate != nullptr && reinterpret_cast<uintptr_t>(&here) < tstate->c_stack_soft_limit;
}

}  // extern "C"
