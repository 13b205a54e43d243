// Modules/inittab.cpp: the table of built-in modules linked into the library.
// Rows keep the order of the full table below (a module that does not exist in this
// build yet has no row); `builtins` and `sys` have no init function because the runtime
// makes them itself. To add a module, add one ROW line at its place in the order.
//
// Full order: _abc array _ast binascii cmath errno faulthandler gc _math_integer math nt
// _operator _signal _sysconfig time _thread _tokenize _types _typing _statistics _blake2
// _md5 _sha1 _sha2 _sha3 _hmac msvcrt _locale _tracemalloc _winapi _codecs _weakref
// _random _bisect _heapq _lsprof itertools _collections _symtable mmap _csv _sre winreg
// _struct _datetime _functools _json _suggestions xxsubtype _interpreters
// _interpchannels _interpqueues zlib _multibytecodec _codecs_cn _codecs_hk
// _codecs_iso2022 _codecs_jp _codecs_kr _codecs_tw marshal _imp builtins sys _warnings
// _string _io _pickle atexit _stat _opcode _contextvars

#include "Kavrel.h"

// ROW(name): a module made by KvInit_<name>; CORE(name): a module the runtime makes.
#define KV_BUILTIN_MODULES(ROW, CORE) \
    ROW(_abc)                         \
    ROW(array)                        \
    ROW(_ast)                         \
    ROW(binascii)                     \
    ROW(cmath)                        \
    ROW(errno)                        \
    ROW(faulthandler)                 \
    ROW(gc)                           \
    ROW(_math_integer)                \
    ROW(math)                         \
    ROW(nt)                           \
    ROW(_operator)                    \
    ROW(_signal)                      \
    ROW(_sysconfig)                   \
    ROW(time)                         \
    ROW(_thread)                      \
    ROW(_tokenize)                    \
    ROW(_types)                       \
    ROW(_typing)                      \
    ROW(_statistics)                  \
    ROW(_blake2)                      \
    ROW(_md5)                         \
    ROW(_sha1)                        \
    ROW(_sha2)                        \
    ROW(_sha3)                        \
    ROW(_hmac)                        \
    ROW(msvcrt)                       \
    ROW(_locale)                      \
    ROW(_tracemalloc)                 \
    ROW(_winapi)                      \
    ROW(_codecs)                      \
    ROW(_weakref)                     \
    ROW(_random)                      \
    ROW(_bisect)                      \
    ROW(_heapq)                       \
    ROW(_lsprof)                      \
    ROW(itertools)                    \
    ROW(_collections)                 \
    ROW(_symtable)                    \
    ROW(mmap)                         \
    ROW(_csv)                         \
    ROW(_sre)                         \
    ROW(winreg)                       \
    ROW(_struct)                      \
    ROW(_datetime)                    \
    ROW(_json)                        \
    ROW(_functools)                   \
    ROW(_suggestions)                 \
    ROW(xxsubtype)                    \
    ROW(_interpreters)                \
    ROW(_interpchannels)              \
    ROW(_interpqueues)                \
    ROW(zlib)                         \
    ROW(_multibytecodec)              \
    ROW(_codecs_cn)                   \
    ROW(_codecs_hk)                   \
    ROW(_codecs_iso2022)              \
    ROW(_codecs_jp)                   \
    ROW(_codecs_kr)                   \
    ROW(_codecs_tw)                   \
    ROW(marshal)                      \
    ROW(_imp)                         \
    CORE(builtins)                    \
    CORE(sys)                         \
    ROW(_warnings)                    \
    ROW(_string)                      \
    ROW(_io)                          \
    ROW(_pickle)                      \
    ROW(atexit)                       \
    ROW(_stat)                        \
    ROW(_opcode)                      \
    ROW(_contextvars)

#define KV_DECLARE_INIT(name) extern "C" KvObject *KvInit_##name(void) noexcept;
#define KV_DECLARE_NONE(name)
KV_BUILTIN_MODULES(KV_DECLARE_INIT, KV_DECLARE_NONE)

namespace kv::imp {

#define KV_ROW(name) {#name, KvInit_##name},
#define KV_CORE(name) {#name, nullptr},
/// The static table; KvImport_Inittab points here until an embedder extends it.
KvInittab staticInittab[] = {KV_BUILTIN_MODULES(KV_ROW, KV_CORE){nullptr, nullptr}};

}  // namespace kv::imp

extern "C" {
KV_EXPORT KvInittab *KvImport_Inittab = kv::imp::staticInittab;
}
