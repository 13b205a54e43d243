// Modules/_pickle/pickle_internal.h: the pieces of the _pickle module shared by its files: the
// module state, the opcode bytes, the pickler and unpickler records and the type makers.
#pragma once

#include <cstdint>

#include "Kavrel.h"

namespace kv::pickle {

struct PickleModState {
    KvObject *PickleError;
    KvObject *PicklingError;
    KvObject *UnpicklingError;
    KvObject *dispatch_table;            // copyreg.dispatch_table
    KvObject *extension_registry;        // copyreg._extension_registry
    KvObject *extension_cache;           // copyreg._extension_cache
    KvObject *inverted_registry;         // copyreg._inverted_registry
    KvObject *name_mapping;              // _compat_pickle.NAME_MAPPING
    KvObject *import_mapping;            // _compat_pickle.IMPORT_MAPPING
    KvObject *reverse_name_mapping;      // _compat_pickle.REVERSE_NAME_MAPPING
    KvObject *reverse_import_mapping;    // _compat_pickle.REVERSE_IMPORT_MAPPING
    KvObject *codecs_encode;
    KvObject *getattr;
    KvObject *partial;
    KvTypeObject *Pickler_Type;
    KvTypeObject *Unpickler_Type;
    KvTypeObject *Pdata_Type;
    KvTypeObject *PicklerMemoProxy_Type;
    KvTypeObject *UnpicklerMemoProxy_Type;
};

enum Op : unsigned char {
    MARK = '(', NEWTUPLE = ')', END = '.', DROP = '0', DROP_MARK = '1', COPY_TOP = '2',
    BINBYTES = 'B', SMALL_BINBYTES = 'C', TEXT_FLOAT = 'F', BINDOUBLE = 'G', TEXT_INT = 'I',
    BININT32 = 'J', BINUINT8 = 'K', LONG = 'L', BINUINT16 = 'M', NIL = 'N', PID = 'P',
    BINPID = 'Q', APPLY = 'R', STRING = 'S', BINSTRING = 'T', SMALL_BINSTRING = 'U',
    TEXT_UNICODE = 'V', BINUNICODE = 'X', NEWLIST = ']', LIST_ADD = 'a', SETSTATE = 'b',
    TEXT_GLOBAL = 'c', DICT = 'd', LIST_EXTEND = 'e', TEXT_GET = 'g', SMALL_BINGET = 'h',
    TEXT_INST = 'i', LONG_BINGET = 'j', MAKE_LIST = 'l', MAKE_OBJ = 'o', PUT = 'p',
    SMALL_BINPUT = 'q', LONG_BINPUT = 'r', DICT_SET = 's', MAKE_TUPLE = 't', SETITEMS = 'u',
    NEWDICT = '}', PROTOCOL = 0x80, NEWOBJ = 0x81, EXT_U8 = 0x82, EXT_U16 = 0x83, EXT_I32 = 0x84,
    TUPLE_OF1 = 0x85, TUPLE_OF2 = 0x86, TUPLE_OF3 = 0x87, BINTRUE = 0x88, BINFALSE = 0x89,
    SMALL_BINLONG = 0x8A, BINLONG = 0x8B, SMALL_BINUNICODE = 0x8C, LARGE_BINUNICODE = 0x8D,
    LARGE_BINBYTES = 0x8E, NEWSET = 0x8F, SET_UPDATE = 0x90, MAKE_FROZENSET = 0x91,
    NEWOBJ_EX = 0x92, STACK_GLOBAL = 0x93, MEMO_STORE = 0x94, FRAME = 0x95, BYTEARRAY8 = 0x96,
    OOB_BUFFER = 0x97, OOB_READONLY = 0x98,
};

inline constexpr int kHighestProtocol = 5;
inline constexpr int kDefaultProtocol = 5;

extern KvModuleDef pickleModuleDef;

PickleModState *stateOfModule(KvObject *module) noexcept;
/// The state reached through the object's type (subclasses included); null with an error.
PickleModState *stateOfType(KvTypeObject *type) noexcept;

KvTypeObject *makePicklerType(KvObject *module) noexcept;
KvTypeObject *makePicklerMemoProxyType(KvObject *module) noexcept;
KvTypeObject *makeUnpicklerType(KvObject *module) noexcept;
KvTypeObject *makeUnpicklerMemoProxyType(KvObject *module) noexcept;
KvTypeObject *makePdataType(KvObject *module) noexcept;

/// The memo proxies of picklers and unpicklers share one layout: the header and the object
/// whose memo they show, held strongly so the memo outlives neither.
struct MemoProxy {
    KvObject ob_base;
    KvObject *owner;
};
/// A tracked proxy of `type` over `owner`; null with an error.
KvObject *newMemoProxy(KvTypeObject *type, KvObject *owner) noexcept;
int memoProxyTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept;
int memoProxyClear(KvObject *op) noexcept;
void memoProxyDealloc(KvObject *op) noexcept;

/// The module functions' halves: a fresh pickler or unpickler made without __init__.
KvObject *dumpToFile(PickleModState *st, KvObject *obj, KvObject *file, KvObject *protocol, int fix_imports,
                     KvObject *buffer_callback) noexcept;
KvObject *dumpToBytes(PickleModState *st, KvObject *obj, KvObject *protocol, int fix_imports,
                      KvObject *buffer_callback) noexcept;
KvObject *loadFrom(PickleModState *st, KvObject *file, KvObject *data, int fix_imports, const char *encoding,
                   const char *errors, KvObject *buffers) noexcept;
/// The encoding and errors arguments of the loaders: a str without NUL (the C text is the whole of it); the
/// messages name the function. An absent value leaves *out alone.
bool textArg(const char *fname, const char *argname, KvObject *value, const char **out) noexcept;

/// Follows the attributes named by the parts of path from obj; null at the first failure
/// (with raising clear, a missing attribute leaves no error set).
KvObject *resolveDottedPath(KvObject *obj, KvObject *path, bool raising) noexcept;
/// The list of the parts of a str split at ".".
KvObject *splitDottedName(KvObject *name) noexcept;

/// Calls func with arg, dropping the caller's reference to arg either way.
KvObject *callWithOneArg(KvObject *func, KvObject *arg) noexcept;

}  // namespace kv::pickle
