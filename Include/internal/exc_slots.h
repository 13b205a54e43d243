// Include/internal/exc_slots.h: the slot sets of the static exception classes. The base
// slots live in Objects/exceptions.cpp, those of the classes with fields in
// Objects/exception_fields.cpp; the class table picks one set per class.
#pragma once

#include "object.h"
#include "exceptions.h"
#include "methodobject.h"
#include "objimpl.h"
#include "structmember.h"

namespace kv {

// Slots of BaseException.
KvObject *excBaseNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept;
int excBaseInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
// fieldsClear ends with this call and returns its result, after the class's own fields have been
// cleared.
int excBaseClear(KvObject *op) noexcept;
// fieldsTraverse reaches this only once a class's own fields have all been visited with a zero
// result.
int excBaseTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept;
// Serves the sets that keep the default. fieldsDealloc does not call it, so a change to how the
// base is torn down has to be made in both places.
void excBaseDealloc(KvObject *op) noexcept;
KvObject *excBaseStr(KvObject *op) noexcept;
KvObject *excBaseRepr(KvObject *op) noexcept;

/// Members left out are those of BaseException. They are never compared with null: a
/// sanitizer build checks such comparisons at run time, which would make the static
/// classes built from them lose their constant initialisation.
struct ExcSlots {
    // The initialisers further down name members with designators, which C++ accepts only in
    // declaration order; moving a member here means reordering those lists too.
    KvDestructorFn dealloc = excBaseDealloc;
    KvTraverseFn traverse = excBaseTraverse;
    KvInquiryFn clear = excBaseClear;
    KvInitFn init = excBaseInit;
    KvNewFn create = excBaseNew;
    KvReprFn str = excBaseStr;
    KvReprFn repr = excBaseRepr;
    // The three tables default to null rather than to a base table, so a set that names none
    // carries none.
    KvMemberEntry *members = nullptr;
    KvMethodEntry *methods = nullptr;
    KvGetSetEntry *getset = nullptr;
};

// The slot is emptied before the count is dropped, because losing the last reference can run code
// that reaches this exception again; it then finds null instead of a dying object. A null slot is
// skipped, so clearing twice is harmless.
inline void clearField(KvObject *&slot) noexcept {
    KvObject *old = slot;
    if (old) {
        slot = nullptr;
        Kv_DECREF(old);
    }
}

// Own fields first, then the base fields, for clearing, traversal and deallocation.
template <class R, KvObject *R::*... F>
int fieldsClear(KvObject *op) noexcept {
    R *r = reinterpret_cast<R *>(op);
    (clearField(r->*F), ...);
    return excBaseClear(op);
}

// Takes the same field list as fieldsClear, so the collector is shown exactly the references that
// clearing will drop.
template <class R, KvObject *R::*... F>
int fieldsTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    R *r = reinterpret_cast<R *>(op);
    int rc = 0;
    // The fold goes left to right and stops at the first non-zero visit. With fields obj and name,
    // if obj gives 0 and name gives 5, rc is 5, that is returned and the base fields are not
    // visited. Null fields are never passed to visit.
    if (((r->*F && (rc = visit(r->*F, arg)) != 0) || ...)) return rc;
    return excBaseTraverse(op, visit, arg);
}

template <class R, KvObject *R::*... F>
void fieldsDealloc(KvObject *op) noexcept {
    // Untracking comes first so that a collection started while the fields are released cannot
    // traverse a half-cleared object.
    KvObject_GC_UnTrack(op);
    fieldsClear<R, F...>(op);
    // Must come last, since op is no longer valid afterwards.
    KV_TYPE(op)->tp_free(op);
}

// Overwrites dealloc, traverse and clear whatever s held, and passes the other members through. F
// has to name each owned object field of R: one left out would not be released here, and cycles
// through it would stay hidden from the collector.
template <class R, KvObject *R::*... F>
constexpr ExcSlots fieldSlots(ExcSlots s) {
    s.dealloc = fieldsDealloc<R, F...>;
    s.traverse = fieldsTraverse<R, F...>;
    s.clear = fieldsClear<R, F...>;
    return s;
}

// Slots of the classes with fields.
int stopIterationInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
int systemExitInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
int importErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
KvObject *importErrorStr(KvObject *self) noexcept;
KvObject *importErrorRepr(KvObject *self) noexcept;
int nameErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
int attributeErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
KvObject *attributeErrorStr(KvObject *self) noexcept;
int syntaxErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
KvObject *syntaxErrorStr(KvObject *self) noexcept;
KvObject *osErrorNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept;
int osErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
KvObject *osErrorStr(KvObject *self) noexcept;
int unicodeEncodeErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
int unicodeDecodeErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
int unicodeTranslateErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept;
KvObject *unicodeEncodeErrorStr(KvObject *self) noexcept;
KvObject *unicodeDecodeErrorStr(KvObject *self) noexcept;
KvObject *unicodeTranslateErrorStr(KvObject *self) noexcept;

// The group set replaces create but not init, so excBaseInit still runs on a new group.
KvObject *exceptionGroupNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept;
KvObject *exceptionGroupStr(KvObject *self) noexcept;
KvObject *exceptionGroupRepr(KvObject *self) noexcept;

// The tables are declared without a size because the sets store only their addresses, which are
// constant expressions even when the contents are not known here.
extern KvMemberEntry exceptionGroupMembers[];
extern KvMethodEntry exceptionGroupMethods[];
extern KvMemberEntry stopIterationMembers[];
extern KvMemberEntry systemExitMembers[];
extern KvMemberEntry importErrorMembers[];
extern KvMethodEntry importErrorMethods[];
extern KvMemberEntry nameErrorMembers[];
extern KvMemberEntry attributeErrorMembers[];
extern KvMethodEntry attributeErrorMethods[];
extern KvMemberEntry syntaxErrorMembers[];
extern KvMemberEntry osErrorMembers[];
extern KvMethodEntry osErrorMethods[];
extern KvGetSetEntry osErrorGetSet[];
extern KvMemberEntry unicodeErrorMembers[];

using SE = KvStopIterationObject;
using SX = KvSystemExitObject;
using IE = KvImportErrorObject;
using NE = KvNameErrorObject;
using AE = KvAttributeErrorObject;
using SY = KvSyntaxErrorObject;
using OE = KvOSErrorObject;
using UE = KvUnicodeErrorObject;
using EGR = KvBaseExceptionGroupObject;

// For classes that add no object fields to those of BaseException.
inline constexpr ExcSlots kPlainSlots{};
inline constexpr ExcSlots kBaseExceptionGroupSlots = fieldSlots<EGR, &EGR::msg, &EGR::excs, &EGR::excs_str>(
    {.create = exceptionGroupNew, .str = exceptionGroupStr, .repr = exceptionGroupRepr,
     .members = exceptionGroupMembers, .methods = exceptionGroupMethods});
inline constexpr ExcSlots kStopIterationSlots =
    fieldSlots<SE, &SE::value>({.init = stopIterationInit, .members = stopIterationMembers});
inline constexpr ExcSlots kSystemExitSlots =
    fieldSlots<SX, &SX::code>({.init = systemExitInit, .members = systemExitMembers});
inline constexpr ExcSlots kImportErrorSlots = fieldSlots<IE, &IE::msg, &IE::name, &IE::path, &IE::name_from>(
    {.init = importErrorInit, .str = importErrorStr, .repr = importErrorRepr, .members = importErrorMembers,
     .methods = importErrorMethods});
inline constexpr ExcSlots kNameErrorSlots =
    fieldSlots<NE, &NE::name>({.init = nameErrorInit, .members = nameErrorMembers});
inline constexpr ExcSlots kAttributeErrorSlots = fieldSlots<AE, &AE::obj, &AE::name>(
    {.init = attributeErrorInit, .str = attributeErrorStr, .members = attributeErrorMembers,
     .methods = attributeErrorMethods});
// The positions, such as lineno and offset, are in the list too, so they are object references
// that may be null, not C integers.
inline constexpr ExcSlots kSyntaxErrorSlots =
    fieldSlots<SY, &SY::msg, &SY::filename, &SY::lineno, &SY::offset, &SY::end_lineno, &SY::end_offset,
               &SY::text, &SY::print_file_and_line, &SY::metadata>(
        {.init = syntaxErrorInit, .str = syntaxErrorStr, .members = syntaxErrorMembers});
// Replaces both create and init, so construction passes through two functions of this class that
// have to agree on which one fills the fields.
inline constexpr ExcSlots kOSErrorSlots =
    fieldSlots<OE, &OE::myerrno, &OE::strerror, &OE::filename, &OE::filename2, &OE::winerror>(
        {.init = osErrorInit, .create = osErrorNew, .str = osErrorStr, .members = osErrorMembers,
         .methods = osErrorMethods, .getset = osErrorGetSet});
// The three Unicode sets share one struct, field list and member table, hence the same clear,
// traverse and dealloc instantiations; only init and str differ.
inline constexpr ExcSlots kUnicodeEncodeErrorSlots = fieldSlots<UE, &UE::encoding, &UE::object, &UE::reason>(
    {.init = unicodeEncodeErrorInit, .str = unicodeEncodeErrorStr, .members = unicodeErrorMembers});
inline constexpr ExcSlots kUnicodeDecodeErrorSlots = fieldSlots<UE, &UE::encoding, &UE::object, &UE::reason>(
    {.init = unicodeDecodeErrorInit, .str = unicodeDecodeErrorStr, .members = unicodeErrorMembers});
inline constexpr ExcSlots kUnicodeTranslateErrorSlots = fieldSlots<UE, &UE::encoding, &UE::object, &UE::reason>(
    {.init = unicodeTranslateErrorInit, .str = unicodeTranslateErrorStr, .members = unicodeErrorMembers});

}  // namespace kv
