// tests/capi/kvimp_test.cpp: the import machinery written in Kavrel (Lib/importlib,
// Lib/_kvbuiltins.kv, Lib/io.kv, Lib/runpy.kv), run inside a private sandbox: a stand-in
// sys module with its own modules mapping, a stand-in _imp, the real _weakref and marshal
// modules, and a builtins copy whose __import__ is the bootstrap's own. Nothing here
// touches the interpreter's real import state or the file system.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/mod_weakref.h"
#include "internal/state.h"
#include "marshal.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Runs the import modules written in Kavrel from their real sources under Lib, in a namespace
// where sys, _imp and the thread module are fakes. The fixture compiles the two bootstrap files,
// puts them and two native modules into a globals dict, and executes kHarness there, which
// installs the bootstrap and leaves helpers such as bs, ext, run and error. Fixture tests then
// pass tables to runCases, which executes and evaluates row by row in those same globals. Rows
// build on what earlier rows left behind, so their order matters. Some tests first layer
// kMemLoader or kFakeDisk on top of the harness.
std::string repoRoot() {
    return std::string(KV_SOURCE_DIR) + "/";
}

// Binary mode keeps the bytes as they are on disk, with no newline translation before compiling.
// When the file cannot be opened the result is false and out is left untouched, so callers have to
// test the result before using the text.
bool readLib(const char *relative, std::string &out) {
    std::ifstream in(repoRoot() + "Lib/" + relative, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Carries out both phases of native module creation by hand, because the import system that would
// normally do it is the thing under test. It returns a new reference, or nullptr when a phase
// failed.
KvObject *nativeModule(KvObject *def, const char *name) {
    // Lets SetUp pass the result of an init function straight in; a null definition travels on to
    // put, which records the error.
    if (!def) return nullptr;
    // A plain module object serves as the spec, since attributes can be set on it freely. Only the
    // name is provided, so a native module that needs more from its spec would have to get it
    // here.
    KvObject *spec = KvModule_New("spec");
    KvObject *n = KvUnicode_FromString(name);
    KvObject_SetAttrString(spec, "name", n);
    Kv_DECREF(n);
    // The cast holds only for init functions that return a module definition. One that returns a
    // finished module could not be passed to this helper.
    KvObject *mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
    Kv_DECREF(spec);
    // Creation alone leaves the module without the contents its exec phase adds. If that phase
    // fails, the half-built module is dropped so that the caller sees nullptr and never a partly
    // filled module.
    if (mod && KvModule_Exec(mod) < 0) Kv_CLEAR(mod);
    return mod;
}

// The sandbox. `bs` is the bootstrap module, `ext` the path-based half, `kb` the builtins
// dict every sandboxed module runs with. A dict finder serves modules from `SOURCES`.
const char *kHarness = R"KV(
ModuleType = type(probe)

class NS:
    def __init__(self, **kw):
        self.__dict__.update(kw)

sys = ModuleType('sys')
sys.modules = {}
sys.meta_path = []
sys.path = []
sys.path_hooks = []
sys.path_importer_cache = {}
sys.platform = 'win32'
sys.implementation = NS(cache_tag='tolvane-316')
sys.flags = NS(verbose=0, optimize=0, ignore_environment=1)
sys.dont_write_bytecode = False
sys.kvcache_prefix = None
sys._stdlib_dir = None

class FakeLock:
    # Single-threaded stand-in for the thread module's locks.
    def __init__(self):
        self.held = 0
    def acquire(self, blocking=True):
        if self.held and not blocking:
            return False
        self.held += 1
        return True
    def release(self):
        if not self.held:
            raise RuntimeError('release unlocked lock')
        self.held -= 1
    def __enter__(self):
        self.acquire()
        return self
    def __exit__(self, *exc):
        self.release()

thread = ModuleType('_thread')
thread.RLock = FakeLock
thread.allocate_lock = FakeLock
thread.get_ident = lambda: 1

natives = {'_weakref': weakref_native, 'marshal': marshal_native, '_thread': thread,
           '_io': ModuleType('_io')}
frozen_codes = {}
import_lock = [0]

imp = ModuleType('_imp')
def _acquire():
    import_lock[0] += 1
def _release():
    if import_lock[0] == 0:
        raise RuntimeError('not holding the import lock')
    import_lock[0] -= 1
imp.acquire_lock = _acquire
imp.release_lock = _release
imp.is_builtin = lambda name: 1 if name in natives else 0
imp.create_builtin = lambda spec: natives[spec.name]
imp.exec_builtin = lambda module: 0
imp.is_frozen = lambda name: name in frozen_codes
imp.find_frozen = lambda name: (None, False, name) if name in frozen_codes else None
imp.get_frozen_object = lambda name: frozen_codes[name]
imp.is_frozen_package = lambda name: False
imp.kvc_magic_number_token = 168627834
imp.extension_suffixes = lambda: ['.tl316-win_amd64.kvd', '.kvd']
imp.check_hash_based_kvcs = 'default'
def _source_hash(key, source):
    # Any stable 8-byte digest serves the cache logic.
    h = key
    for b in source:
        h = (h * 1000003 + b) & 0xFFFFFFFFFFFFFFFF
    return h.to_bytes(8, 'little')
imp.source_hash = _source_hash
imp._fix_co_filename = lambda code, path: None
imp.create_dynamic = lambda spec, file=None: None
imp.exec_dynamic = lambda module: 0
sys.builtin_module_names = tuple(natives) + ('sys', '_imp')
natives['sys'] = sys
natives['_imp'] = imp

kb = dict(builtins_dict)

def load(name, code):
    module = ModuleType(name)
    module.__dict__['__builtins__'] = kb
    sys.modules[name] = module
    exec(code, module.__dict__)
    return module

bs = load('_frozen_importlib', bootstrap_code)
kb['__import__'] = bs.__import__
bs._install(sys, imp)

SOURCES = {}

class DictLoader:
    def __init__(self, source):
        self.source = source
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        module.__dict__['__builtins__'] = kb
        exec(self.get_code(module.__name__), module.__dict__)
    def get_code(self, name):
        return compile(self.source, '<' + name + '>', 'exec')

class DictFinder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name not in SOURCES:
            return None
        source, is_package = SOURCES[name]
        return bs.spec_from_loader(name, DictLoader(source), origin='dict', is_package=is_package)

sys.meta_path.append(DictFinder)
frozen_codes['_frozen_importlib_external'] = external_code
ext = bs._gcd_import('_frozen_importlib_external')
ext._set_bootstrap_module(bs)
bs._bootstrap_external = ext

def run(source):
    # Runs source as a sandboxed __main__ module and returns its namespace.
    namespace = {'__builtins__': kb, '__name__': '__main__'}
    exec(compile(source, '<test>', 'exec'), namespace)
    return namespace

def error(call, *args, **kw):
    try:
        call(*args, **kw)
    except BaseException as exc:
        return type(exc).__name__ + ': ' + str(exc)
    return 'no error'
)KV";

// GoogleTest makes a new fixture object for each test, so the whole harness is rebuilt every time
// and changes to the fake sys, SOURCES or the bootstrap do not reach the next test. Within one
// test everything is shared, because all rows run in the same globals.
class Kvimp : public ::testing::Test {
protected:
    // The order is fixed by what the harness script reads: builtins first, then the globals dict,
    // then the names probe, weakref_native, marshal_native, bootstrap_code and external_code, and
    // the script itself last. A name added to kHarness as an input must be put before the script
    // runs.
    void SetUp() override {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        // The interpreter may have no modules mapping at this point. One is created only then, and
        // the flag makes TearDown remove just that one, leaving a mapping that existed before in
        // place.
        if (interp->modules == nullptr) {
            interp->modules = KvDict_New();
            ownRegistry = true;
        }
        builtins = _KvBuiltins_CreateModule(interp);
        ASSERT_NE(builtins, nullptr) << pendingMessage();
        // The harness and the rows name exception classes such as RuntimeError and KeyError, which
        // are found through the builtins, so they have to be registered there before any Kavrel
        // code runs.
        ASSERT_EQ(_KvExc_RegisterInBuiltins(builtins), 0) << pendingMessage();
        globals = KvDict_New();
        KvDict_SetItemString(globals, "__builtins__", KvModule_GetDict(builtins));
        // The same dict is offered under a second name so that the harness can copy it into kb.
        // Only the copy gets the bootstrap's __import__; code run directly in these globals keeps
        // the unmodified builtins, which is why rows that test import statements go through the
        // harness's run helper.
        KvDict_SetItemString(globals, "builtins_dict", KvModule_GetDict(builtins));
        // Classes defined by the harness and by rows take their module name from this entry.
        put("__name__", KvUnicode_FromString("kvimp_harness"));
        // The script needs this object only for its type: type(probe) yields the module type
        // without importing anything, and that type then builds the fake sys, _thread, _io and
        // _imp modules.
        put("probe", KvModule_New("probe"));
        put("weakref_native", nativeModule(KvInit__weakref(), "_weakref"));
        put("marshal_native", nativeModule(KvInit_marshal(), "marshal"));
        // Both halves are only compiled here. The harness executes the first one itself through
        // load, while the second is registered in frozen_codes and imported by the bootstrap as a
        // frozen module, so the frozen importer is exercised before the first row runs.
        put("bootstrap_code", compileLib("importlib/_bootstrap.kv", "<frozen importlib._bootstrap>"));
        put("external_code",
            compileLib("importlib/_bootstrap_external.kv", "<frozen importlib._bootstrap_external>"));
        // Inside the script the order matters as well. The fake sys and _imp must exist before the
        // bootstrap's _install receives them, and kb must hold the new __import__ before sandboxed
        // code runs. DictFinder joins sys.meta_path next, and last the path-based half is imported
        // and linked with bs in both directions through _set_bootstrap_module and
        // _bootstrap_external.
        KvObject *r = KvRun_String(kHarness, Kv_file_input, globals, globals);
        // The message is stored instead of asserted, so that run can show it as the result of each
        // row, next to the text the row expected.
        if (r == nullptr) harnessError = pendingMessage();
        Kv_XDECREF(r);
    }
    void TearDown() override {
        // Functions and classes defined in the globals refer back to the dict, so releasing the
        // reference alone would leave a cycle alive. Clearing first breaks it. The null test
        // covers a SetUp that stopped at an assertion before the dict was made.
        if (globals) KvDict_Clear(globals);
        Kv_XDECREF(globals);
        Kv_XDECREF(builtins);
        if (ownRegistry) Kv_CLEAR(_KvInterpreterState_GET()->modules);
    }
    // Takes over the caller's reference: the dict holds its own, and the one passed in is released
    // here. That allows a creating call to be written directly as the argument. A null value means
    // that call failed, and its pending error is turned into harnessError, prefixed with the name
    // that could not be made.
    void put(const char *name, KvObject *value) {
        if (value == nullptr) {
            harnessError = std::string("cannot make ") + name + ": " + pendingMessage();
            return;
        }
        KvDict_SetItemString(globals, name, value);
        Kv_DECREF(value);
    }
    // Returns a new code object or nullptr with an error set. An unreadable file is reported as an
    // OSError, so that put can treat it just like a syntax error in the source. The second
    // parameter is the file name given to the compiler, not a path that is opened.
    KvObject *compileLib(const char *relative, const char *shown) {
        std::string source;
        if (!readLib(relative, source)) {
            KvErr_SetString(KvExc_OSError, relative);
            return nullptr;
        }
        return Kv_CompileString(source.c_str(), shown, Kv_file_input);
    }
    // One row: statements to execute, an expression to evaluate afterwards, and the expected text.
    // That text is a repr, so a string result carries its quotes. An exception caught by the
    // harness's error helper is such a string and appears quoted, whereas one that escapes the row
    // appears as bare "Type: message" text.
    struct Case {
        const char *source;
        const char *expr;
        const char *want;
    };
    // Rows run strictly in order, and a mismatch does not stop the table. After one failing row,
    // later failures may be mere consequences of it, so the first one reported is the one to look
    // at.
    void runCases(const Case *cases, size_t n) {
        for (size_t i = 0; i < n; i++) EXPECT_EQ(run(cases[i].source, cases[i].expr), cases[i].want) << cases[i].source;
    }
    /// Runs statements in the harness globals, then evaluates `expr`; repr or the error.
    std::string run(const char *source, const char *expr) {
        // A broken set-up thus shows up as a mismatch that names its cause, instead of a series of
        // unrelated name errors.
        if (!harnessError.empty()) return "harness: " + harnessError;
        // An empty source is valid here and executes nothing, which rows use when they only
        // inspect state left by earlier ones. If the statements raise, the expression is not
        // evaluated and the error text becomes the row's result.
        KvObject *r = KvRun_String(source, Kv_file_input, globals, globals);
        if (r == nullptr) return pendingMessage();
        Kv_DECREF(r);
        // Statements and expression need separate runs because evaluation mode accepts a single
        // expression only. Sharing the globals lets the expression see the names just bound.
        r = KvRun_String(expr, Kv_eval_input, globals, globals);
        std::string s = r ? repr(r) : pendingMessage();
        Kv_XDECREF(r);
        return s;
    }
    // Owned references, released in TearDown. They start as null so that TearDown also works after
    // a SetUp that ended early.
    KvObject *builtins = nullptr, *globals = nullptr;
    // True only if SetUp created the interpreter's modules mapping.
    bool ownRegistry = false;
    // Empty as long as the set-up succeeded; otherwise the failure recorded last.
    std::string harnessError;
};


// A plain test without the fixture, since the sources are compiled but not executed and need no
// sandbox. A syntax error is therefore reported here under the name of its file, even when it
// would also break the set-up of the other tests.
TEST(KvimpFiles, EveryModuleCompiles) {
    const char *files[] = {"importlib/_bootstrap.kv", "importlib/_bootstrap_external.kv", "importlib/__init__.kv",
                           "importlib/util.kv",       "importlib/machinery.kv",           "_kvbuiltins.kv",
                           "io.kv",                   "runpy.kv"};
    for (const char *f : files) {
        std::string source;
        // An unreadable file ends the test, while a compile error below lets the remaining files
        // be tried, so one run lists all the files that do not compile.
        ASSERT_TRUE(readLib(f, source)) << f;
        KvObject *code = Kv_CompileString(source.c_str(), f, Kv_file_input);
        EXPECT_NE(code, nullptr) << f << ": " << pendingMessage();
        Kv_XDECREF(code);
    }
}

// Covers how a ModuleSpec derives its attributes and how module_from_spec copies them to a module.
// These rows do not import the modules they name; specs are built by hand, with DictLoader or
// small loader classes where a loader is needed.
TEST_F(Kvimp, SpecsAndModuleAttributes) {
    // The parent depends on whether the spec is a package: 'a.b.c' gives 'a.b', but the package
    // 'pkg' is its own parent. An origin alone is only a label: with origin 'f.kv' the module gets
    // no __file__ until has_location is set to True. Then cached is derived too, so 'C:\p\m.kv'
    // gives 'C:\p\__kvcache__\m.tolvane-316.kvc'. A __path__ appears only for packages.
    const Case cases[] = {
        {"s = bs.ModuleSpec('a.b', None, origin='x.kv')", "repr(s)", "\"ModuleSpec(name='a.b', loader=None, origin='x.kv')\""},
        {"s = bs.ModuleSpec('pkg', None, is_package=True)", "(repr(s), s.parent, s.submodule_search_locations)",
         "(\"ModuleSpec(name='pkg', loader=None, submodule_search_locations=[])\", 'pkg', [])"},
        {"s = bs.ModuleSpec('a.b.c', None)", "(s.parent, s.has_location, s.cached)", "('a.b', False, None)"},
        {"s = bs.ModuleSpec('m', None, origin='C:\\\\p\\\\m.kv'); s.has_location = True", "s.cached",
         "'C:\\\\p\\\\__kvcache__\\\\m.tolvane-316.kvc'"},
        {"a = bs.ModuleSpec('m', None, origin='o'); b = bs.ModuleSpec('m', None, origin='o')",
         "(a == b, a == bs.ModuleSpec('n', None, origin='o'), a.__eq__(5))", "(True, False, NotImplemented)"},
        {"m = bs.module_from_spec(bs.ModuleSpec('p.q', DictLoader(''), origin='f.kv'))",
         "(m.__name__, m.__package__, m.__spec__.name, hasattr(m, '__file__'), hasattr(m, '__path__'))",
         "('p.q', 'p', 'p.q', False, False)"},
        {"s = bs.ModuleSpec('p', DictLoader(''), origin='f.kv', is_package=True); s.has_location = True\n"
         "m = bs.module_from_spec(s)",
         "(m.__file__, m.__path__, m.__package__)", "('f.kv', [], 'p')"},
        {"class OnlyExec:\n    def exec_module(self, m):\n        pass\n",
         "error(bs.module_from_spec, bs.ModuleSpec('z', OnlyExec()))",
         "'ImportError: loaders that define exec_module() must also define create_module()'"},
        // The forms of a module's repr.
        {"m = ModuleType('r')", "bs._module_repr(m)", "\"<module 'r'>\""},
        {"m = ModuleType('r'); m.__file__ = 'r.kv'", "bs._module_repr(m)", "\"<module 'r' from 'r.kv'>\""},
        {"m = bs.module_from_spec(bs.ModuleSpec('fz', bs.FrozenImporter, origin='frozen'))", "bs._module_repr(m)",
         "\"<module 'fz' (frozen)>\""},
        {"s = bs.ModuleSpec('d', None, origin='d.kv'); s.has_location = True; m = ModuleType('d'); m.__spec__ = s",
         "bs._module_repr(m)", "\"<module 'd' from 'd.kv'>\""},
        {"m = ModuleType('n'); m.__spec__ = bs.ModuleSpec('n', None)", "bs._module_repr(m)", "\"<module 'n'>\""},
        // spec_from_loader takes the package flag from the loader.
        {"class PkgLoader:\n    def is_package(self, name):\n        return True\n",
         "bs.spec_from_loader('k', PkgLoader()).submodule_search_locations", "[]"},
        {"class BadLoader:\n    def is_package(self, name):\n        raise ImportError('no')\n",
         "bs.spec_from_loader('k', BadLoader()).submodule_search_locations", "None"},
        // Specs of built-in modules and the built-in importer's checks.
        {"", "(bs.BuiltinImporter.find_spec('_weakref').origin, bs.BuiltinImporter.find_spec('nope'))",
         "('built-in', None)"},
        {"", "error(bs.BuiltinImporter.get_code, 'nope')", "\"ImportError: 'nope' is not a built-in module\""},
        {"", "error(bs.FrozenImporter.is_package, 'nope')", "\"ImportError: 'nope' is not a frozen module\""},
        {"", "(sys.modules['_weakref'].__spec__.origin, sys.modules['_weakref'].__loader__ is bs.BuiltinImporter)",
         "('built-in', True)"},
    };
    // The repr rows show the fallbacks: a spec with a location is shown with its origin, one
    // without loader and origin gives the bare name, and a module without a spec uses __file__ if
    // it has one. For spec_from_loader, an ImportError from is_package counts as "not a package"
    // and gives None instead of failing. _weakref is found because the harness listed it in
    // natives.
    runCases(cases, std::size(cases));
}

// Imports go through the real find-and-load sequence, with DictFinder looking names up in SOURCES
// as pairs of source text and package flag. Import statements are run by the harness's run helper,
// whose namespace uses kb and so reaches the bootstrap's __import__.
TEST_F(Kvimp, FindAndLoadThroughAStubFinder) {
    // In the first row, importing pkg.a loads pkg first. Its body imports pkg.b, so yy is 41 and
    // flag is 1; then pkg.a computes 41 + 1, which gives (42, 42, 41, 41, 1). The next rows rely
    // on pkg staying in sys.modules. They show that __import__('pkg.a') returns the top package,
    // while a non-empty from-list makes it return pkg.a itself.
    const Case cases[] = {
        // A package whose body imports a sibling relatively, and a from-list of submodules.
        {"SOURCES['pkg'] = ('from . import b\\nfrom .b import y as yy\\nflag = 1', True)\n"
         "SOURCES['pkg.a'] = ('from . import b\\nfrom .b import y\\nx = y + 1', False)\n"
         "SOURCES['pkg.b'] = ('y = 41', False)\n"
         "ns = run('import pkg.a\\nfrom pkg import a, b\\nr = (pkg.a.x, a.x, b.y, pkg.yy, pkg.flag)')",
         "ns['r']", "(42, 42, 41, 41, 1)"},
        {"", "(type(bs.__import__('pkg.a')).__name__, bs.__import__('pkg.a').__name__, "
             "bs.__import__('pkg.a', fromlist=['x']).__name__)",
         "('module', 'pkg', 'pkg.a')"},
        {"", "sys.modules['pkg.b'].__spec__._initializing", "False"},
        // Star imports honour __all__ and import listed submodules.
        {"SOURCES['star'] = ('__all__ = [\"one\", \"sub\"]\\none = 1\\ntwo = 2', True)\n"
         "SOURCES['star.sub'] = ('z = 3', False)\n"
         "ns = run('from star import *\\nr = (one, sub.z, \"two\" in dir())')",
         "ns['r']", "(1, 3, False)"},
        // Circular imports at module level get the partly initialised module.
        {"SOURCES['ca'] = ('import cb\\nA = 1\\ndef f():\\n    return cb.B', False)\n"
         "SOURCES['cb'] = ('import ca\\nB = 2\\nseen = hasattr(ca, \"A\")', False)\n"
         "ns = run('import ca\\nr = (ca.f(), ca.cb.seen)')",
         "ns['r']", "(2, False)"},
        // A module that replaces itself in sys.modules yields the replacement.
        {"SOURCES['swap'] = ('import sys\\nsys.modules[__name__] = 99', False)\n"
         "natives['sys'] = sys", "bs._gcd_import('swap')", "99"},
        // A failing body leaves no entry; parents imported on the way stay.
        {"SOURCES['bad'] = ('', True)\nSOURCES['bad.child'] = ('1/0', False)",
         "(error(bs._gcd_import, 'bad.child'), 'bad.child' in sys.modules, 'bad' in sys.modules)",
         "('ZeroDivisionError: division by zero', False, True)"},
        // Errors of the find-and-load sequence.
        {"", "error(bs._gcd_import, 'nowhere')", "\"ModuleNotFoundError: No module named 'nowhere'\""},
        {"", "error(bs._gcd_import, 'a.b.c')", "\"ModuleNotFoundError: No module named 'a'\""},
        {"SOURCES['plain'] = ('', False)", "error(bs._gcd_import, 'plain.sub')",
         "\"ModuleNotFoundError: No module named 'plain.sub'; 'plain' is not a package\""},
        {"SOURCES['hp'] = ('', True)", "error(bs._gcd_import, 'hp.missing.deeper')",
         "\"ModuleNotFoundError: No module named 'hp.missing'\""},
        {"sys.modules['blocked'] = None", "error(bs._gcd_import, 'blocked')",
         "'ModuleNotFoundError: import of blocked halted; None in sys.modules'"},
        {"", "error(bs.__import__, 'pkg', fromlist=[1])",
         "\"TypeError: Item in ``from list'' must be str, not int\""},
        {"", "error(bs._gcd_import, 'x', 'pkg.a', 3)",
         "'ImportError: attempted relative import beyond top-level package'"},
        {"", "(error(bs._gcd_import, ''), error(bs._gcd_import, 5), error(bs._gcd_import, 'x', None, -1), "
             "error(bs._gcd_import, 'x', '', 1), error(bs._gcd_import, 'x', 3, 1))",
         "('ValueError: Empty module name', \"TypeError: module name must be str, not <class 'int'>\", "
         "'ValueError: level must be >= 0', 'ImportError: attempted relative import with no known parent package', "
         "'TypeError: __package__ not set to a string')"},
        {"", "bs._resolve_name('m', 'p.q.r', 2)", "'p.q.m'"},
        {"sys.meta_path = None", "error(bs._find_spec, 'x', None)",
         "'ImportError: sys.meta_path is None, Kavrel is likely shutting down'"},
        // Nothing was left holding the import lock, and dead module locks removed their entries.
        {"sys.meta_path = [DictFinder]", "(import_lock[0], bs._module_locks)",
         "(0, {})"},
    };
    // In the circular rows cb runs while ca is still at its first line, so ca has no A yet and
    // seen is False; f reads cb.B only later and gets 2. Relative names drop level - 1 parts:
    // 'p.q.r' at level 2 gives 'p.q.m', while 'pkg.a' at level 3 has nothing left. The last row
    // must stay last: it restores sys.meta_path and then checks that all the imports above, failed
    // ones included, left the import lock at zero and no module locks behind.
    runCases(cases, std::size(cases));
}

// Everything runs on one real thread. The fake _thread module reports thread 1 from get_ident, and
// FakeLock merely counts, so other threads are simulated by writing owner and _blocking_on entries
// by hand. Rows must not reach a state where the lock would really wait, because nobody would ever
// release it.
TEST_F(Kvimp, ModuleLocksAndDeadlockDetection) {
    // The graph maps a thread to the locks it waits for. From candidate 2 the search goes to owner
    // 3 and then to owner 1, the target, so the answer is True. From 5 it goes to 6 and back to 5,
    // a cycle without thread 1, and has to end with False instead of looping. Candidate 1 is the
    // target itself and is True even with an empty graph; thread 4 waits for nothing and gives
    // False.
    const Case cases[] = {
        {"lock = bs._get_module_lock('m')", "(type(lock).__name__, lock is bs._get_module_lock('m'))",
         "('_ModuleLock', True)"},
        {"lock = bs._ModuleLock('m')\nlock.acquire(); lock.acquire(); lock.release()",
         "(lock.owner, lock.count, repr(lock)[:17])", "(1, [True], \"_ModuleLock('m') \")"},
        {"lock = bs._ModuleLock('m')", "error(lock.release)", "'RuntimeError: cannot release un-acquired lock'"},
        {"lock = bs._DummyModuleLock('m')", "(lock.acquire(), error(lock.release), error(lock.release))",
         "(True, 'no error', 'RuntimeError: cannot release un-acquired lock')"},
        // Thread 1 waits for a lock owned by 2, which waits for one owned by 3, which waits for 1.
        {"class L:\n    def __init__(self, owner):\n        self.owner = owner\n"
         "graph = {2: [L(3)], 3: [L(1)], 5: [L(6)], 6: [L(5)]}",
         "(bs._has_deadlocked(1, seen_ids=set(), candidate_ids=[2], blocking_on=graph), "
         "bs._has_deadlocked(1, seen_ids=set(), candidate_ids=[5], blocking_on=graph), "
         "bs._has_deadlocked(1, seen_ids=set(), candidate_ids=[1], blocking_on={}), "
         "bs._has_deadlocked(1, seen_ids=set(), candidate_ids=[4], blocking_on=graph))",
         "(True, False, True, False)"},
        // A lock owned by another thread that (through a second lock) waits for us.
        {"a = bs._ModuleLock('a'); a.owner = 7; a.count = [True]\n"
         "theirs = bs._List([bs._ModuleLock('b')]); theirs[0].owner = 1\n"
         "bs._blocking_on[7] = theirs",
         "error(a.acquire)[:53]", "\"_DeadlockError: deadlock detected by _ModuleLock('a')\""},
        // The weak-value mapping forgets entries whose value died.
        {"d = bs._WeakValueDictionary(); v = bs._List([1]); d[1] = v; d.setdefault(2, bs._List())",
         "(1 in d, 2 in d, d.get(1))", "(True, False, [1])"},
        // Without the thread module the machinery runs with counting locks.
        {"del natives['_thread']; del sys.modules['_thread']; bs._setup(sys, imp)\n"
         "SOURCES['solo'] = ('y = 41', False)",
         "(bs._thread, type(bs._get_module_lock('solo')).__name__, bs._gcd_import('solo').y)",
         "(None, '_DummyModuleLock', 41)"},
    };
    // Slices such as [:17] and [:53] cut the text right after the lock's name and so ignore the
    // rest of the repr. In the weak-value row only v is kept alive by a variable, so key 2 is gone
    // at once. The last row removes _thread and runs _setup again, which switches the whole
    // bootstrap to _DummyModuleLock; a row that needs real module locks has to come before it.
    runCases(cases, std::size(cases));
}

// Checks the mapping between source and cache names in both directions, then the path helpers
// underneath. Four backslashes in the C++ text are one in the path, because the C++ literal and
// the Kavrel literal each halve them. Eight appear in an expected text where a quoted path sits
// inside another repr.
TEST_F(Kvimp, CacheAndSourceNames) {
    // A cache name is folder, __kvcache__, stem, tag, an optional opt- part and a suffix chosen by
    // the source: .ulm and .ulmar give .ulmc, while .kv, .kvw and no suffix give .kvc. Only the
    // last suffix is removed, so 'a.b.kvw' becomes 'a.b.tolvane-316.kvc'. With a prefix the drive
    // is dropped and no __kvcache__ folder is used: 'C:\proj\m.kv' under 'D:\cache' gives
    // 'D:\cache\proj\m.tolvane-316.kvc', and the way back cannot restore the drive.
    const Case cases[] = {
        {"", "ext.cache_from_source('C:\\\\proj\\\\mod.ulm')", "'C:\\\\proj\\\\__kvcache__\\\\mod.tolvane-316.ulmc'"},
        {"", "ext.cache_from_source('pkg\\\\util.kv')", "'pkg\\\\__kvcache__\\\\util.tolvane-316.kvc'"},
        {"", "ext.cache_from_source('pkg/util.kv', optimization=2)", "'pkg\\\\__kvcache__\\\\util.tolvane-316.opt-2.kvc'"},
        {"", "ext.cache_from_source('app.ulmar')", "'__kvcache__\\\\app.tolvane-316.ulmc'"},
        {"", "ext.cache_from_source('noext')", "'__kvcache__\\\\noext.tolvane-316.kvc'"},
        {"", "ext.cache_from_source('a.b.kvw')", "'__kvcache__\\\\a.b.tolvane-316.kvc'"},
        {"sys.flags.optimize = 1", "ext.cache_from_source('m.kv')", "'__kvcache__\\\\m.tolvane-316.opt-1.kvc'"},
        {"sys.flags.optimize = 0", "error(ext.cache_from_source, 'm.kv', optimization='x!')",
         "\"ValueError: 'x!' is not alphanumeric\""},
        {"sys.kvcache_prefix = 'D:\\\\cache'", "ext.cache_from_source('C:\\\\proj\\\\m.kv')",
         "'D:\\\\cache\\\\proj\\\\m.tolvane-316.kvc'"},
        {"", "ext.source_from_cache('D:\\\\cache\\\\proj\\\\m.tolvane-316.kvc')", "'\\\\proj\\\\m.kv'"},
        {"sys.kvcache_prefix = None", "ext.source_from_cache('C:\\\\p\\\\__kvcache__\\\\mod.tolvane-316.ulmc')",
         "'C:\\\\p\\\\mod.ulm'"},
        // A source right under a root keeps the root: "C:" alone, or nothing, would name the
        // current folder, and its cache would be shared with a module there.
        {"", "(ext.cache_from_source('C:\\\\mod.ulm'), ext.cache_from_source('\\\\mod.kv'), "
             "ext.source_from_cache('C:\\\\__kvcache__\\\\mod.tolvane-316.ulmc'), "
             "ext.source_from_cache('/__kvcache__/mod.tolvane-316.kvc'))",
         "('C:\\\\__kvcache__\\\\mod.tolvane-316.ulmc', '\\\\__kvcache__\\\\mod.tolvane-316.kvc', 'C:\\\\mod.ulm', "
         "'\\\\mod.kv')"},
        {"", "ext.source_from_cache('__kvcache__/util.tolvane-316.opt-1.kvc')", "'util.kv'"},
        {"", "ext.source_from_cache('__kvcache__\\\\util.other-9.kvc')", "'util.kv'"},
        {"", "error(ext.source_from_cache, '__kvcache__\\\\util.kvc')",
         "\"ValueError: expected only 2 or 3 dots in 'util.kvc'\""},
        {"", "error(ext.source_from_cache, '__kvcache__\\\\a.b.c.d.kvc')",
         "\"ValueError: expected only 2 or 3 dots in 'a.b.c.d.kvc'\""},
        {"", "error(ext.source_from_cache, 'x\\\\util.tolvane-316.kvc')",
         "\"ValueError: __kvcache__ not bottom-level directory in 'x\\\\\\\\util.tolvane-316.kvc'\""},
        {"", "error(ext.source_from_cache, '__kvcache__\\\\u.t.xx-1.kvc')",
         "\"ValueError: optimization portion of filename does not start with 'opt-'\""},
        {"", "error(ext.source_from_cache, '__kvcache__\\\\u.t.opt-!.kvc')",
         "\"ValueError: optimization level 'opt-!' is not an alphanumeric value\""},
        {"sys.implementation.cache_tag = None", "(error(ext.cache_from_source, 'a.kv'), ext._get_cached('a.kv'))",
         "('NotImplementedError: sys.implementation.cache_tag is None', None)"},
        {"sys.implementation.cache_tag = 'tolvane-316'",
         "(ext._get_cached('x.kvc'), ext._get_cached('x.txt'), ext._get_cached('x.kv'))",
         "('x.kvc', None, '__kvcache__\\\\x.tolvane-316.kvc')"},
        // Path helpers.
        {"", "(ext._path_join('C:\\\\a', 'b\\\\', 'c'), ext._path_join('C:\\\\a', 'D:\\\\x'), ext._path_join('a', '\\\\r'), "
             "ext._path_join('c:\\\\a', 'C:b'), ext._path_split('a/b\\\\c'), ext._path_split('c'))",
         "('C:\\\\a\\\\b\\\\c', 'D:\\\\x', '\\\\r', 'c:\\\\a\\\\b', ('a/b', 'c'), ('', 'c'))"},
        // A split right under a root keeps the root, so that joining gives the path back.
        {"", "[ext._path_split(p) for p in ('C:\\\\kc', 'C:/kc', '\\\\kc', '\\\\\\\\srv\\\\share\\\\kc', 'C:\\\\', "
             "'C:\\\\kc\\\\x')]",
         "[('C:\\\\', 'kc'), ('C:/', 'kc'), ('\\\\', 'kc'), ('\\\\\\\\srv\\\\share\\\\', 'kc'), ('C:\\\\', ''), "
         "('C:\\\\kc', 'x')]"},
        {"", "(ext._path_isabs('C:\\\\x'), ext._path_isabs('C:/x'), ext._path_isabs('\\\\\\\\srv\\\\share\\\\x'), "
             "ext._path_isabs('C:x'), ext._path_isabs('\\\\x'), ext._path_isabs(''))",
         "(True, True, True, False, False, False)"},
        {"", "(ext.SOURCE_SUFFIXES, ext.BYTECODE_SUFFIXES, ext.MAGIC_NUMBER)",
         "(['.ulm', '.ulmar', '.kv', '.kvw'], ['.ulmc', '.kvc'], b'z\\x0e\\r\\n')"},
    };
    // Several rows change sys.flags.optimize, sys.kvcache_prefix or the cache tag and leave the
    // reset to a following row, so inserting or moving rows between them changes results. Going
    // back from a cache name, the dots are counted: 'util.kvc' has one and 'a.b.c.d.kvc' has four,
    // and both are refused. The tag itself is not compared, so 'util.other-9.kvc' maps to
    // 'util.kv'. An absolute path needs both a drive or share and a root, hence False for 'C:x'
    // and '\x'.
    runCases(cases, std::size(cases));
}

// An in-memory source loader: files live in a dict, stat results in another.
const char *kMemLoader = R"KV(
class MemLoader(ext.SourceLoader):
    files = {}
    mtimes = {}
    writes = []
    def __init__(self, name, path):
        self.name = name
        self.path = path
    def get_filename(self, name=None):
        return self.path
    def get_data(self, path):
        if path not in MemLoader.files:
            raise OSError('no such file: ' + path)
        return MemLoader.files[path]
    def path_stats(self, path):
        data = self.get_data(path)
        return {'mtime': MemLoader.mtimes[path], 'size': len(data)}
    def set_data(self, path, data):
        MemLoader.writes.append(path)
        MemLoader.files[path] = data

SRC = 'C:\\p\\m.kv'
KVC = ext.cache_from_source(SRC)
MemLoader.files[SRC] = b'value = 7\n'
MemLoader.mtimes[SRC] = 1000

def load_value():
    code = MemLoader('m', SRC).get_code('m')
    namespace = {'__builtins__': kb}
    exec(code, namespace)
    return namespace['value']

def header():
    return MemLoader.files[KVC][:16]
)KV";

// Follows one source and its cache through many loads. The files, mtimes and writes of MemLoader
// are class attributes, so each load_value call makes a new loader that still sees the same files.
// The cache starts with a 16-byte header of four fields of four bytes: magic number, flags, source
// time and source size. Hash-based caches put an 8-byte source hash in place of the last two.
TEST_F(Kvimp, BytecodeCacheIsValidatedWrittenAndRewritten) {
    // Evaluating "1" just confirms that the script ran without an error. It is asserted because
    // the rows below cannot work without SRC, KVC and load_value.
    ASSERT_EQ(run(kMemLoader, "1"), "1");
    // The numbers are stored little-endian. Time 1000 is 0x3E8 and appears as e8 03 00 00, and the
    // ten bytes of 'value = 7' with its newline appear as 0a, which the repr shows as \n. Time
    // 2000 is 0x7D0, giving d0 07, and changing the value to 70 makes the size 11, or 0b. Each row
    // starts from the cache its predecessor left, so the planted value 8 is replaced as soon as
    // the time changes.
    const Case cases[] = {
        // First load compiles and writes the time-stamp form of the cache.
        {"MemLoader.writes.clear(); v = load_value()", "(v, MemLoader.writes == [KVC], header())",
         "(7, True, b'z\\x0e\\r\\n\\x00\\x00\\x00\\x00\\xe8\\x03\\x00\\x00\\n\\x00\\x00\\x00')"},
        // A valid cache is used as it is: proven by a cache whose code differs from the source.
        {"MemLoader.files[KVC] = header() + marshal_native.dumps(compile('value = 8', SRC, 'exec'))\n"
         "MemLoader.writes.clear(); v = load_value()",
         "(v, MemLoader.writes)", "(8, [])"},
        // A changed time stamp or size makes it stale: recompiled and rewritten.
        {"MemLoader.mtimes[SRC] = 2000; MemLoader.writes.clear(); v = load_value()",
         "(v, len(MemLoader.writes), header()[8:12])", "(7, 1, b'\\xd0\\x07\\x00\\x00')"},
        {"MemLoader.files[SRC] = b'value = 70\\n'; MemLoader.writes.clear(); v = load_value()",
         "(v, len(MemLoader.writes), header()[12:16])", "(70, 1, b'\\x0b\\x00\\x00\\x00')"},
        {"sys.dont_write_bytecode = True; MemLoader.mtimes[SRC] = 3000; MemLoader.files[SRC] = b'value = 71\\n'\n"
         "MemLoader.writes.clear()\n"
         "v = load_value(); sys.dont_write_bytecode = False",
         "(v, MemLoader.writes)", "(71, [])"},
    };
    // In the last row writing is switched off, so the stale cache stays in place while the fresh
    // value 71 is still returned. The switch is turned back on in the same row, because the damage
    // loop below depends on caches being rewritten.
    runCases(cases, std::size(cases));

    // Every kind of damage is ignored and the cache rewritten; none fails the import.
    const char *damage[] = {
        "b'XXXX' + header()[4:] + body",                           // bad magic number
        "header()[:4] + b'\\x04\\x00\\x00\\x00' + header()[8:] + body",  // unknown flag bit
        "header()[:12] + b'\\x00\\x00\\x00\\x00' + body",           // wrong source size
        "header()[:10]",                                             // cut inside the header
        "header()",                                                  // header without body
        "header() + body[:len(body) // 2]",                          // truncated body
        "b''",                                                       // empty file
    };
    // Each entry is a Kavrel expression for the complete new contents of the cache file, built
    // from the intact header and body.
    for (const char *d : damage) {
        // The first load_value guarantees a valid cache for value 5, whatever the previous round
        // left. The body is saved and the damaged contents are computed while that file is still
        // intact, since the right-hand side is evaluated before the assignment. The write log is
        // then cleared, so it shows only what the second load does.
        std::string setup = std::string("MemLoader.files[SRC] = b'value = 5\\n'; load_value()\n"
                                        "body = MemLoader.files[KVC][16:]\n"
                                        "MemLoader.files[KVC] = ") +
                            d + "\nMemLoader.writes.clear(); v = load_value()";
        // The four parts prove that the value came from the source, that exactly one write went to
        // the cache path, that the magic number is right again, and that code follows the 16-byte
        // header.
        EXPECT_EQ(run(setup.c_str(), "(v, MemLoader.writes == [KVC], header()[:4] == ext.MAGIC_NUMBER, "
                                     "len(MemLoader.files[KVC]) > 16)"),
                  "(5, True, True, True)")
            << d;
    }

    // The classification calls get hand-made headers padded to 16 bytes, for example 4 for the
    // magic number, 1 for the flag byte and 11 more. Flags 3 are returned as they are, 8 is
    // refused as unknown, and 8 bytes in total are too short. Time and size are compared modulo
    // 2**32, so 2**32 + 5 matches a stored 5 and 2**33 + 6 matches a stored 6.
    const Case headers[] = {
        // The header classification on its own.
        {"", "ext._classify_kvc(ext.MAGIC_NUMBER + b'\\x03' + bytes(11), 'm', {})", "3"},
        {"", "error(ext._classify_kvc, b'abcd' + bytes(12), 'm', {'name': 'm', 'path': 'p'})",
         "\"ImportError: bad magic number in 'm': b'abcd'\""},
        {"", "error(ext._classify_kvc, ext.MAGIC_NUMBER + bytes(4), 'm', {})",
         "\"EOFError: reached EOF while reading kvc header of 'm'\""},
        {"", "error(ext._classify_kvc, ext.MAGIC_NUMBER + b'\\x08' + bytes(11), 'm', {})",
         "\"ImportError: invalid flags 8 in 'm'\""},
        {"", "error(ext._validate_timestamp_kvc, ext.MAGIC_NUMBER + bytes(12), 5, None, 'm', {})",
         "\"ImportError: bytecode is stale for 'm'\""},
        {"", "error(ext._validate_timestamp_kvc, ext.MAGIC_NUMBER + bytes(4) + ext._pack_uint32(5) + ext._pack_uint32(6), "
             "2**32 + 5, 2**33 + 6, 'm', {})",
         "'no error'"},
        // A hash-based cache keeps its form when rewritten and is checked against the source.
        {"MemLoader.files[SRC] = b'value = 9\\n'\n"
         "MemLoader.files[KVC] = ext._code_to_hash_kvc(compile('value = 1', SRC, 'exec'), bytes(8), True)\n"
         "MemLoader.writes.clear(); v = load_value()",
         "(v, len(MemLoader.writes), header()[4:8], header()[8:16] == imp.source_hash(imp.kvc_magic_number_token, b'value = 9\\n'))",
         "(9, 1, b'\\x03\\x00\\x00\\x00', True)"},
        {"MemLoader.files[KVC] = ext._code_to_hash_kvc(compile('value = 2', SRC, 'exec'), bytes(8), True)\n"
         "imp.check_hash_based_kvcs = 'never'; v = load_value(); imp.check_hash_based_kvcs = 'default'",
         "v", "2"},
        {"MemLoader.files[KVC] = ext._code_to_hash_kvc(compile('value = 3', SRC, 'exec'), bytes(8), False)\n"
         "v = load_value()",
         "v", "3"},
        // A bytecode file without source: its header errors are the import's errors.
        {"class MemSourceless(ext.SourcelessFileLoader):\n    def get_data(self, path):\n        return MemLoader.files[path]\n"
         "MemLoader.files['C:\\\\only.kvc'] = b'bad!' + bytes(20)",
         "error(MemSourceless('only', 'C:\\\\only.kvc').get_code, 'only')",
         "\"ImportError: bad magic number in 'only': b'bad!'\""},
        {"MemLoader.files['C:\\\\only.kvc'] = ext._code_to_timestamp_kvc(compile('value = 4', 'x', 'exec'))\n"
         "ns = {}; exec(MemSourceless('only', 'C:\\\\only.kvc').get_code('only'), ns)",
         "ns['value']", "4"},
        {"", "error(MemSourceless('only', 'C:\\\\only.kvc').get_filename, 'other')",
         "\"ImportError: loader for 'only' cannot handle 'other'\""},
    };
    // The planted hash-based caches carry a hash that does not fit the source. With checking
    // requested the source wins, giving 9, and the new cache keeps flags 3 with the right hash.
    // With the setting 'never', or with a cache made without the check, the planted code runs and
    // gives 2 and 3. A bytecode file without source has nothing to fall back on, so here a bad
    // header does reach the importer as an error, unlike in the damage loop.
    runCases(headers, std::size(headers));
}

// Covers the choice of a loader for a file location and the computed __path__ of namespace
// packages. The finders for the namespace rows are small Portion objects, so no directory has to
// exist.
TEST_F(Kvimp, FileSpecsAndNamespacePaths) {
    // The suffix picks the loader: .kv and .ulmar the source loader, .kvc the sourceless one, .kvd
    // the extension one, and .txt none, which gives None instead of a spec. A file whose stem is
    // __init__ marks a package, except when the module name itself ends in __init__, so
    // 'p.__init__' is not one. Loaders are equal only if class and contents agree; the same name
    // and path in a different loader class compare unequal.
    const Case cases[] = {
        {"s = ext.spec_from_file_location('m', 'C:\\\\p\\\\m.kv')",
         "(type(s.loader).__name__, s.origin, s.has_location, s.submodule_search_locations, s.cached)",
         "('SourceFileLoader', 'C:\\\\p\\\\m.kv', True, None, 'C:\\\\p\\\\__kvcache__\\\\m.tolvane-316.kvc')"},
        {"s = ext.spec_from_file_location('p', 'C:\\\\p\\\\__init__.ulmar')",
         "(type(s.loader).__name__, s.submodule_search_locations)", "('SourceFileLoader', ['C:\\\\p'])"},
        {"s = ext.spec_from_file_location('b', 'C:\\\\p\\\\b.kvc')", "type(s.loader).__name__", "'SourcelessFileLoader'"},
        {"", "(ext.spec_from_file_location('t', 'C:\\\\p\\\\t.txt'), "
             "type(ext.spec_from_file_location('e', 'C:\\\\e.kvd').loader).__name__)",
         "(None, 'ExtensionFileLoader')"},
        {"", "(ext.SourceFileLoader('p.__init__', 'C:\\\\p\\\\__init__.kv').is_package('p.__init__'), "
             "ext.SourceFileLoader('p', 'C:\\\\p\\\\__init__.kv').is_package('p'), "
             "ext.ExtensionFileLoader('e', 'C:\\\\__init__.kvd').is_package('e'))",
         "(False, True, True)"},
        {"", "(ext.SourceFileLoader('a', 'x') == ext.SourceFileLoader('a', 'x'), "
             "ext.SourceFileLoader('a', 'x') == ext.SourcelessFileLoader('a', 'x'), "
             "hash(ext.SourceFileLoader('a', 'x')) == hash(('a', 'x')))",
         "(True, False, True)"},
        // A namespace package spans the portions the path finder collected.
        {"class Portion:\n    def __init__(self, where):\n        self.where = where\n"
         "    def find_spec(self, name, target=None):\n"
         "        s = bs.ModuleSpec(name, None)\n        s.submodule_search_locations = [self.where + '\\\\' + name]\n"
         "        return s\n"
         "sys.path = ['A', 'B', 7]\nsys.path_importer_cache = {'A': Portion('A'), 'B': Portion('B')}\n"
         "ns_spec = ext.PathFinder.find_spec('nsp')\nns_mod = bs._load(ns_spec)",
         "(ns_spec.loader is not None, list(ns_mod.__path__), repr(ns_mod.__path__), bs._module_repr(ns_mod))",
         "(True, ['A\\\\nsp', 'B\\\\nsp'], \"NamespacePath(['A\\\\\\\\nsp', 'B\\\\\\\\nsp'])\", "
         "\"<module 'nsp' (namespace) from ['A\\\\\\\\nsp', 'B\\\\\\\\nsp']>\")"},
        {"sys.path.append('C'); sys.path_importer_cache['C'] = Portion('C')",
         "len(ns_mod.__path__)", "3"},
        {"sys.path_importer_cache['D'] = None; sys.path = ['D']", "ext.PathFinder.find_spec('nothing')", "None"},
        {"", "(bs._bootstrap_external._bless_my_loader({'__loader__': 1, '__spec__': None, '__name__': '__main__'}), "
             "error(ext._bless_my_loader, {}), error(ext._bless_my_loader, {'__spec__': None}), ext._bless_my_loader(5))",
         "(1, 'AttributeError: Module globals is missing a __spec__.loader', "
         "'ValueError: Module globals is missing a __spec__.loader', None)"},
    };
    // Portion objects are put straight into sys.path_importer_cache, so no path hook is consulted
    // for them. The entry 7 in sys.path is not a string and is skipped, leaving A and B. The
    // namespace path is recomputed when sys.path changes: after 'C' is appended, the module loaded
    // earlier reports three portions. That row therefore needs Portion and ns_mod from the one
    // before it. A cached None means that no finder handles the entry.
    runCases(cases, std::size(cases));
}

// A file system in memory behind stand-ins of the operating-system module and of the
// _io calls the loaders make, so that the finders and the cache writer run unchanged.
const char *kFakeDisk = R"KV(
class FakeStat:
    def __init__(self, mode, mtime, size):
        self.st_mode = mode
        self.st_mtime = mtime
        self.st_size = size

class FakeOS:
    O_WRONLY = 1
    O_CREAT = 0x100
    O_EXCL = 0x400
    def __init__(self):
        self.files = {}
        self.mtimes = {}
        # The roots are there; the working folder is C:\w.
        self.dirs = {'C:\\': 1, '\\': 1, 'C:\\w': 1}
        self.clock = 10
        self.fds = {}
        self.log = []
        self.fail_mkdir = None
        self.fail_write = None
    def tick(self):
        self.clock += 1
        return self.clock
    def touch_parent(self, path):
        parent = ext._path_split(path)[0]
        if parent in self.dirs:
            self.dirs[parent] = self.tick()
    def put(self, path, data):
        folder = ext._path_split(path)[0]
        if folder not in self.dirs:
            self.put_dir(folder)
        self.files[path] = data
        self.mtimes[path] = self.tick()
        self.touch_parent(path)
    def put_dir(self, path):
        parent = ext._path_split(path)[0]
        if parent and parent != path and parent not in self.dirs:
            self.put_dir(parent)
        self.dirs[path] = self.tick()
        self.touch_parent(path)
    def getcwd(self):
        return 'C:\\w'
    def stat(self, path):
        if path == 'C:':   # a drive alone names its current folder
            path = self.getcwd()
        if path in self.files:
            return FakeStat(0o100644, self.mtimes[path], len(self.files[path]))
        if path in self.dirs:
            return FakeStat(0o040755, self.dirs[path], 0)
        raise FileNotFoundError(2, 'not found', path)
    def listdir(self, path):
        if path not in self.dirs:
            raise FileNotFoundError(2, 'not found', path)
        prefix = path + '\\'
        names = []
        for entry in list(self.files) + list(self.dirs):
            rest = entry[len(prefix):]
            if entry[:len(prefix)] == prefix and rest and '\\' not in rest:
                names.append(rest)
        return names
    def mkdir(self, path):
        self.log.append(('mkdir', path))
        if self.fail_mkdir is not None:
            raise self.fail_mkdir
        if path in self.dirs or path in self.files:
            raise FileExistsError(17, 'exists', path)
        self.put_dir(path)
    def open(self, path, flags, mode):
        self.log.append(('open', path, flags, oct(mode)))
        if path in self.files and flags & FakeOS.O_EXCL:
            raise FileExistsError(17, 'exists', path)
        self.put(path, b'')
        fd = 100 + len(self.fds)
        self.fds[fd] = path
        return fd
    def close(self, fd):
        pass
    def replace(self, source, target):
        self.log.append(('replace', source, target))
        self.files[target] = self.files.pop(source)
        self.mtimes[target] = self.mtimes.pop(source)
        self.touch_parent(target)
    def unlink(self, path):
        self.log.append(('unlink', path))
        del self.files[path]
        del self.mtimes[path]

disk = FakeOS()

class FakeStream:
    def __init__(self, target, mode='r'):
        self.path = disk.fds.get(target, target)
        self.mode = mode
        if 'w' not in mode and self.path not in disk.files:
            raise FileNotFoundError(2, 'not found', self.path)
    def read(self):
        return disk.files[self.path]
    def write(self, data):
        if disk.fail_write is not None:
            raise disk.fail_write
        disk.files[self.path] = disk.files[self.path] + data
        return len(data)
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        return False

fake_io = ModuleType('_io')
fake_io.FileIO = FakeStream
fake_io.open_code = FakeStream
ext._os = disk
ext._io = fake_io
sys.path = ['C:\\w\\lib']
sys.path_importer_cache = {}
sys.path_hooks.append(ext.FileFinder.path_hook(*ext._get_supported_file_loaders()))
sys.meta_path.append(ext.PathFinder)

def fresh(name):
    for key in list(sys.modules):
        if key == name or key[:len(name) + 1] == name + '.':
            del sys.modules[key]
    return bs._gcd_import(name)

def kvcache(*names):
    return sorted(disk.listdir('C:\\w\\lib\\__kvcache__')) if 'C:\\w\\lib\\__kvcache__' in disk.dirs else None
)KV";

// Lets the real finders and the real cache writer work on dictionaries. Every change to FakeOS
// advances a clock that also stamps the parent folder, because the finder notices new files by the
// folder's time. The log records mkdir, open, replace and unlink but no reads, so an empty log
// means that nothing was written. The helper fresh removes a module and its submodules from
// sys.modules first, which forces a new search instead of returning the loaded module.
TEST_F(Kvimp, FindersAndCacheFilesOnADiskInMemory) {
    // The script replaces ext._os and ext._io, points sys.path at C:\w\lib and appends PathFinder
    // after DictFinder. SOURCES is empty in this test, so each name falls through to the fake
    // disk.
    ASSERT_EQ(run(kFakeDisk, "1"), "1");
    // In the first rows both m.kv and m.ulm exist and .ulm wins, being earlier in the suffix list.
    // The log then shows a single exclusive open of a temporary name that begins with the final
    // cache path, followed by a replace onto that path, so a reader never meets a half-written
    // cache. The 'late' row fails once, then adds the file; the newer folder time makes the finder
    // list the directory again.
    const Case cases[] = {
        // .ulm before .kv; the cache is named after the .ulm form and written atomically.
        {"disk.put('C:\\\\w\\\\lib\\\\m.kv', b'WHICH = \"kv\"'); disk.put('C:\\\\w\\\\lib\\\\m.ulm', b'WHICH = \"ulm\"')\n"
         "m = fresh('m')",
         "(m.WHICH, type(m.__loader__).__name__, m.__file__, kvcache())",
         "('ulm', 'SourceFileLoader', 'C:\\\\w\\\\lib\\\\m.ulm', ['m.tolvane-316.ulmc'])"},
        {"opens = [e for e in disk.log if e[0] == 'open']; replaces = [e for e in disk.log if e[0] == 'replace']",
         "(len(opens), opens[0][1][:len(replaces[0][2])] == replaces[0][2], opens[0][1] != replaces[0][2], "
         "opens[0][2] == FakeOS.O_EXCL | FakeOS.O_CREAT | FakeOS.O_WRONLY, opens[0][3], "
         "disk.files[replaces[0][2]][:4] == ext.MAGIC_NUMBER)",
         "(1, True, True, True, '0o644', True)"},
        // The cache is reused on the next import: nothing is written.
        {"disk.log.clear(); m = fresh('m')", "(m.WHICH, disk.log)", "('ulm', [])"},
        // A package (__init__.ulmar) with a relative import, and a namespace package.
        {"disk.put('C:\\\\w\\\\lib\\\\p\\\\__init__.ulmar', b'from . import q\\nfrom .q import v')\n"
         "disk.put('C:\\\\w\\\\lib\\\\p\\\\q.kv', b'v = 3')\n"
         "disk.put('C:\\\\w\\\\lib\\\\ns\\\\x.kv', b'y = 4')\np = fresh('p'); x = fresh('ns.x')",
         "(p.v, p.q.v, p.__path__, p.__spec__.origin, x.y, list(sys.modules['ns'].__path__), sys.modules['ns'].__file__)",
         "(3, 3, ['C:\\\\w\\\\lib\\\\p'], 'C:\\\\w\\\\lib\\\\p\\\\__init__.ulmar', 4, ['C:\\\\w\\\\lib\\\\ns'], None)"},
        // A bytecode file alone is imported; a source beside it would win.
        {"disk.put('C:\\\\w\\\\lib\\\\bo.kvc', ext._code_to_timestamp_kvc(compile('z = 9', 'bo', 'exec')))\n"
         "bo = fresh('bo')",
         "(bo.z, type(bo.__loader__).__name__)", "(9, 'SourcelessFileLoader')"},
        {"disk.put('C:\\\\w\\\\lib\\\\bad.kvc', b'junk' + bytes(20))", "error(fresh, 'bad')",
         "\"ImportError: bad magic number in 'bad': b'junk'\""},
        // A file that appears after the directory was listed is found (the folder changed).
        {"e1 = error(fresh, 'late'); disk.put('C:\\\\w\\\\lib\\\\late.kv', b'ok = 1')", "(e1, fresh('late').ok)",
         "(\"ModuleNotFoundError: No module named 'late'\", 1)"},
        // Exact case of the name; the suffix case does not matter on Windows.
        {"disk.put('C:\\\\w\\\\lib\\\\Upper.KV', b'u = 1')", "(error(fresh, 'upper'), disk.files.get('C:\\\\w\\\\lib\\\\Upper.KV'))",
         "(\"ModuleNotFoundError: No module named 'upper'\", b'u = 1')"},
        // Failing to create the cache folder or to write the file never fails the import
        // and leaves no file behind.
        {"disk.put('C:\\\\w\\\\lib2\\\\w1.kv', b'a = 1'); sys.path.append('C:\\\\w\\\\lib2')\n"
         "disk.fail_mkdir = PermissionError(13, 'denied'); w1 = fresh('w1'); disk.fail_mkdir = None",
         "(w1.a, 'C:\\\\w\\\\lib2\\\\__kvcache__' in disk.dirs)", "(1, False)"},
        {"disk.put('C:\\\\w\\\\lib2\\\\w2.kv', b'b = 2'); disk.fail_write = OSError(28, 'No space left on device')\n"
         "w2 = fresh('w2'); disk.fail_write = None",
         "(w2.b, disk.listdir('C:\\\\w\\\\lib2\\\\__kvcache__'), disk.log[-1][0])", "(2, [], 'unlink')"},
        {"sys.dont_write_bytecode = True; disk.put('C:\\\\w\\\\lib2\\\\w3.kv', b'c = 3'); w3 = fresh('w3')\n"
         "sys.dont_write_bytecode = False",
         "(w3.c, disk.listdir('C:\\\\w\\\\lib2\\\\__kvcache__'))", "(3, [])"},
        // Verbose messages go to sys.stderr, "# " in front unless they start with "#" or "import ".
        {"class Capture:\n    def __init__(self):\n        self.text = ''\n    def write(self, s):\n        self.text += s\n"
         "sys.stderr = Capture(); sys.flags.verbose = 2; disk.put('C:\\\\w\\\\lib2\\\\vb.kv', b'v = 1'); fresh('vb')\n"
         "sys.flags.verbose = 0; lines = [l for l in bs._split(sys.stderr.text, '\\n') if l]",
         "(lines[0], lines[-3], lines[-2][:10], lines[-1][:34])",
         "('# trying C:\\\\w\\\\lib\\\\vb.tl316-win_amd64.kvd', '# code object from C:\\\\w\\\\lib2\\\\vb.kv', '# created ', "
         "\"import 'vb' # <_frozen_importlib_e\")"},
        // Discovery lists modules and packages, not the cache folder.
        {"", "sorted(s.name for s in ext.PathFinder.discover())",
         "['bad', 'bo', 'late', 'm', 'ns', 'p', 'vb', 'w1', 'w2', 'w3']"},
        {"", "error(lambda: list(ext.PathFinder.discover(bs.ModuleSpec('x', None))))",
         "\"ValueError: ModuleSpec(name='x', loader=None) is not a package module\""},
        // A cache prefix right under a root: its folders are made there, never under the
        // current folder, and the cache is written and found under it.
        {"disk.put('C:\\\\w\\\\lib3\\\\pa.kv', b'a = 1'); disk.put('C:\\\\w\\\\lib3\\\\pb.kv', b'b = 2')\n"
         "sys.path.append('C:\\\\w\\\\lib3'); made = []\n"
         "for prefix, name in (('C:\\\\kc', 'pa'), ('\\\\kd', 'pb')):\n"
         "    sys.kvcache_prefix = prefix; disk.log.clear(); fresh(name)\n"
         "    made.append([e[1] for e in disk.log if e[0] == 'mkdir'])\n"
         "sys.kvcache_prefix = 'C:\\\\kc'; disk.log.clear(); again = fresh('pa').a; sys.kvcache_prefix = None",
         "(made, sorted(p for p in disk.files if p[-4:] == '.kvc' and 'lib3' in p), again, disk.log)",
         "([['C:\\\\kc', 'C:\\\\kc\\\\w', 'C:\\\\kc\\\\w\\\\lib3'], ['\\\\kd', '\\\\kd\\\\w', '\\\\kd\\\\w\\\\lib3']], "
         "['C:\\\\kc\\\\w\\\\lib3\\\\pa.tolvane-316.kvc', '\\\\kd\\\\w\\\\lib3\\\\pb.tolvane-316.kvc'], 1, [])"},
    };
    // The fail_mkdir and fail_write switches are reset within their own rows, as the later ones
    // share the disk. A failed write must end with unlink, removing the temporary file. The
    // discovery row has to stay before lib3 joins sys.path, or pa and pb would be in its list. In
    // the last row, prefix 'C:\kc' and source 'C:\w\lib3\pa.kv' give three mkdir calls from the
    // top down, and the repeated import finds that cache and logs nothing.
    runCases(cases, std::size(cases));
}

// The on-disk halves (importlib, its util and machinery, runpy, io) served by the dict
// finder from their real sources, imported through the bootstrap.
TEST_F(Kvimp, LibraryModulesImportAndWork) {
    // Only importlib is marked as a package; util and machinery are imported as its submodules and
    // need the search path that the flag provides.
    const struct {
        const char *module, *file;
        bool package;
    } libs[] = {{"importlib", "importlib/__init__.kv", true},
                {"importlib.util", "importlib/util.kv", false},
                {"importlib.machinery", "importlib/machinery.kv", false},
                {"runpy", "runpy.kv", false},
                {"io", "io.kv", false}};
    for (const auto &lib : libs) {
        std::string source;
        ASSERT_TRUE(readLib(lib.file, source)) << lib.file;
        // Builds the pair of source text and package flag that DictFinder.find_spec unpacks.
        KvObject *entry = Kv_BuildValue("(sO)", source.c_str(), lib.package ? Kv_True : Kv_False);
        ASSERT_NE(entry, nullptr) << pendingMessage();
        // A borrowed reference to the dict the harness's finder reads, so it is not released here,
        // and entries added to it can be imported at once.
        KvObject *sources = KvDict_GetItemString(globals, "SOURCES");
        // The name is absent if the harness script failed early. This has to be checked here,
        // because run reports a set-up failure only once the rows start.
        ASSERT_NE(sources, nullptr);
        KvDict_SetItemString(sources, lib.module, entry);
        Kv_DECREF(entry);
    }
    // The first row adds sys.argv, sys.executable and sys.exit, which the harness's sys lacks and
    // the runpy rows depend on, and binds il, iu and im for the rows after it. Its identity checks
    // show that importlib adopts the running bs and ext instead of loading second copies, which
    // would have separate classes and locks. Reloading executes the body in the same module
    // object, so v goes from 0 back to 6.
    const Case cases[] = {
        {"sys.argv = ['prog']; sys.executable = 'ulmar'\n"
         "def _exit(code=None):\n    raise SystemExit(code)\nsys.exit = _exit\n"
         "il = bs._gcd_import('importlib'); iu = bs._gcd_import('importlib.util'); im = bs._gcd_import('importlib.machinery')",
         "(il._bootstrap is bs, il._bootstrap_external is ext, sys.modules['importlib._bootstrap'] is bs, "
         "iu.MAGIC_NUMBER == ext.MAGIC_NUMBER, im.ModuleSpec is bs.ModuleSpec, im.FileFinder is ext.FileFinder)",
         "(True, True, True, True, True, True)"},
        {"SOURCES['lp'] = ('', True); SOURCES['lp.m'] = ('v = 6', False)",
         "(il.import_module('lp.m').v, il.import_module('.m', 'lp').v, error(il.import_module, '.m'))",
         "(6, 6, \"TypeError: the 'package' argument is required to perform a relative import for '.m'\")"},
        {"m = il.import_module('lp.m'); m.v = 0; il.reload(m)", "(m.v, sys.modules['lp.m'] is m)", "(6, True)"},
        {"", "(iu.resolve_name('..x', 'a.b.c'), iu.resolve_name('abs', None), error(iu.resolve_name, '.x', None))",
         "('a.b.x', 'abs', \"ImportError: no package specified for '.x' (required for relative module names)\")"},
        {"", "(iu.find_spec('lp.m').name, iu.find_spec('lp.nothing'), iu.find_spec('.m', 'lp').origin)",
         "('lp.m', None, 'dict')"},
        {"", "(iu.source_hash(b'abc') == imp.source_hash(imp.kvc_magic_number_token, b'abc'), "
             "iu.cache_from_source('x.ulm'), iu.source_from_cache('__kvcache__\\\\x.tolvane-316.ulmc'))",
         "(True, '__kvcache__\\\\x.tolvane-316.ulmc', 'x.ulm')"},
        {"", "(sorted(im.all_suffixes())[:3], im.SOURCE_SUFFIXES)",
         "(['.kv', '.kvc', '.kvd'], ['.ulm', '.ulmar', '.kv', '.kvw'])"},
        // Lazy loading defers the body until an attribute is first used.
        {"SOURCES['lazy'] = ('events.append(\"ran\")\\nvalue = 5', False); kb['events'] = events = []\n"
         "lazy_spec = DictFinder.find_spec('lazy'); lazy_spec.loader = iu.LazyLoader(lazy_spec.loader)\n"
         "lazy_mod = iu.module_from_spec(lazy_spec); lazy_spec.loader.exec_module(lazy_mod); before = list(events)",
         "(before, lazy_mod.value, events)", "([], 5, ['ran'])"},
        // runpy: a module run by name, a package's __main__, and the -m entry's errors.
        {"SOURCES['rp'] = ('here = __name__\\nspec_name = __spec__.name', False)\n"
         "SOURCES['rpk'] = ('', True); SOURCES['rpk.__main__'] = ('here = __name__', False)\n"
         "rp = bs._gcd_import('runpy'); g1 = rp.run_module('rp'); g2 = rp.run_module('rpk', run_name='__main__')",
         "(g1['here'], g1['spec_name'], g2['here'], g2['__spec__'].name, 'rp' in sys.modules)",
         "('rp', 'rp', '__main__', 'rpk.__main__', False)"},
        {"", "(error(rp._run_module_as_main, 'nothere'), error(rp._run_module_as_main, 'lp'), error(rp.run_module, '.rel'))",
         "('SystemExit: ulmar: No module named nothere', \"SystemExit: ulmar: No module named lp.__main__; 'lp' is a "
         "package and cannot be run directly\", 'ImportError: Relative module names not supported')"},
        {"sys.modules['__main__'] = ModuleType('__main__'); sys.modules['__main__'].__dict__['__builtins__'] = kb\n"
         "rp._run_module_as_main('rp')",
         "(sys.modules['__main__'].here, sys.argv[0])", "('__main__', 'dict')"},
        // io without abc and with an empty _io: the abstract classes and protocols still exist.
        {"iom = bs._gcd_import('io')",
         "(iom.SEEK_SET, iom.SEEK_CUR, iom.SEEK_END, issubclass(iom.RawIOBase, iom.IOBase), "
         "issubclass(iom.TextIOBase, iom.IOBase), iom.Reader.__name__, iom.Writer[int].__origin__ is iom.Writer, "
         "'open' in iom.__all__)",
         "(0, 1, 2, True, True, 'Reader', True, False)"},
    };
    // The lazy module's body finds events through kb, as its own namespace does not have that
    // name; the list stays empty until value is read. run_module returns the resulting namespace
    // and leaves no 'rp' entry in sys.modules, and run_name changes __name__ but not the spec,
    // which stays 'rpk.__main__'. _run_module_as_main executes in the existing __main__ module, so
    // its row has to install one first, and it sets argv[0] to the spec's origin, 'dict'.
    runCases(cases, std::size(cases));
}

// The extra builtins are not imported. The source is compiled here and executed by the harness's
// load, which gives the module kb as its builtins.
TEST_F(Kvimp, BuiltinsExtras) {
    std::string source;
    ASSERT_TRUE(readLib("_kvbuiltins.kv", source));
    KvObject *code = Kv_CompileString(source.c_str(), "<frozen builtins>", Kv_file_input);
    ASSERT_NE(code, nullptr) << pendingMessage();
    // The first row reads this name, so it has to be set before the table runs.
    KvDict_SetItemString(globals, "kvbuiltins_code", code);
    Kv_DECREF(code);
    // No event loop is involved. drive sends None once into a coroutine and takes its result from
    // the StopIteration that ends it; a coroutine that suspends instead raises an AssertionError.
    // collect repeats this until StopAsyncIteration. counter returns a new callable whose results
    // count up from 1, so with sentinel 4 the collected list is [1, 2, 3].
    const Case cases[] = {
        {"kx = load('_kvbuiltins', kvbuiltins_code)\n"
         "def drive(coro):\n    try:\n        coro.send(None)\n    except StopIteration as stop:\n        return stop.value\n"
         "    raise AssertionError('suspended')\n"
         "def collect(it):\n    out = []\n    while True:\n        try:\n            out.append(drive(it.__anext__()))\n"
         "        except StopAsyncIteration:\n            return out\n"
         "def counter():\n    n = [0]\n    async def step():\n        n[0] += 1\n        return n[0]\n    return step\n",
         "(kx.__all__, kx.aiter.__module__, kx.anext.__module__, kx.async_callable_iterator.__module__)",
         "(['aiter', 'anext'], 'builtins', 'builtins', 'builtins')"},
        {"", "collect(kx.aiter(counter(), 4))", "[1, 2, 3]"},
        {"async def raiser():\n    raise KeyError('k')\n",
         "(collect(kx.aiter(raiser, stop_exception=KeyError)), collect(kx.aiter(raiser, stop_exception=(ValueError, KeyError))))",
         "([], [])"},
        {"", "error(kx.aiter, raiser, stop_exception=(KeyError, int))",
         "'TypeError: catching classes that do not inherit from BaseException is not allowed'"},
        {"", "error(kx.aiter, 5, None)", "'TypeError: aiter(): the first argument must be callable'"},
        {"", "error(kx.aiter, 5)", "\"TypeError: 'int' object is not an async iterable\""},
        {"class BadAIter:\n    def __aiter__(self):\n        return 1\n", "error(kx.aiter, BadAIter())",
         "'TypeError: BadAIter.__aiter__() must return an async iterator, not int'"},
        {"def stopper():\n    raise StopIteration\nit = kx.aiter(stopper, None)",
         "(error(drive, it.__anext__()), error(drive, it.__anext__()))",
         "('RuntimeError: callable raised StopIteration', 'RuntimeError: callable raised StopIteration')"},
        {"it = kx.aiter(counter(), 1); first = error(drive, it.__anext__())",
         "(first, error(drive, it.__anext__()), it._callable)", "('StopAsyncIteration: ', 'StopAsyncIteration: ', None)"},
        {"it = kx.aiter(counter(), 3)", "(drive(kx.anext(it)), drive(kx.anext(it, 0)), drive(kx.anext(it, 0)), "
                                        "error(drive, kx.anext(it)))",
         "(1, 2, 0, 'StopAsyncIteration: ')"},
        {"", "error(kx.anext, 5)", "\"TypeError: 'int' object is not an async iterator\""},
    };
    // A stop_exception may be one class or a tuple, and each member must be an exception class. A
    // StopIteration from the callable becomes a RuntimeError and does not exhaust the iterator, so
    // the second call fails the same way. Reaching the sentinel does exhaust it: the callable is
    // dropped and later calls keep raising StopAsyncIteration. With sentinel 3 the anext row gets
    // 1, then 2, then the default 0, and without a default the exception.
    runCases(cases, std::size(cases));
}

}  // namespace
