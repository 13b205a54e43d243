// tests/capi/warnings_test.cpp: the warnings engine behind `_warnings` and the native
// entry points: default filters, actions and registries, malformed filters, frame
// attribution, the warnings lock, context filters and the built-in writer. The Kavrel
// `warnings` module is hidden (sys.modules entry None) so that the engine's own writer
// shows what it decided; tests/lang/warnings covers the module on top.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/state.h"
#include "internal/warnings.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;

// Run before each test. Every name that the tests go on to change is saved first: 0 marks a
// missing `warnings` entry, since None is itself a possible value in sys.modules, and the filters
// are copied with [:] so that inserts into the live list leave the saved copy alone. Sink.take()
// joins what was written and empties the sink, so each call returns only the text since the last
// one.
constexpr const char kPrelude[] =
    "import sys, _warnings\n"
    "class Sink:\n"
    "    def __init__(self):\n"
    "        self.parts = []\n"
    "    def write(self, s):\n"
    "        self.parts.append(s)\n"
    "    def flush(self):\n"
    "        pass\n"
    "    def take(self):\n"
    "        t = ''.join(self.parts)\n"
    "        self.parts.clear()\n"
    "        return t\n"
    "sink = Sink()\n"
    "saved_stderr = sys.stderr\n"
    "saved_module = sys.modules.get('warnings', 0)\n"
    "saved_filters = _warnings.filters[:]\n"
    "sys.stderr = sink\n"
    "sys.modules['warnings'] = None\n";

// Undoes the prelude. The slice assignment refills the same list object instead of binding a new
// one. The filters are then announced as changed, which resets registries filled during the test;
// that call raises unless the warnings lock is held, hence the acquire and release around it.
constexpr const char kRestore[] =
    "sys.stderr = saved_stderr\n"
    "if saved_module == 0:\n"
    "    del sys.modules['warnings']\n"
    "else:\n"
    "    sys.modules['warnings'] = saved_module\n"
    "_warnings.filters[:] = saved_filters\n"
    "_warnings._acquire_lock()\n"
    "_warnings._filters_mutated_lock_held()\n"
    "_warnings._release_lock()\n";

class Warnings : public kvtest::KavrelCode {
public:
    void SetUp() override {
        KavrelCode::SetUp();
        // Runs after the inherited set-up, because the script is executed through that fixture and
        // leaves its names (sink, saved_filters and so on) for the later snippets.
        exec(kPrelude);
    }
    void TearDown() override {
        // A failed restore is recorded with EXPECT, not ASSERT, so the function goes on to the
        // inherited tear-down. The result may be null at that point, which is why it is released
        // with Kv_XDECREF.
        KvObject *r = KvRun_String(kRestore, Kv_file_input, globals, globals);
        EXPECT_NE(r, nullptr) << pendingMessage();
        Kv_XDECREF(r);
        KavrelCode::TearDown();
    }
    // Returns the repr of the text, so expectations carry quotes and escaped newlines, and an
    // empty sink reads as ''. It also drains the sink: a second call shows only newer warnings.
    std::string shown() { return run("sink.take()"); }
};

// In the first two cases both warnings share reg, so the second is recognised as already shown and
// one line comes out. The third case passes a new dict for each category, so the silence there
// comes from the filters and not from a remembered warning.
TEST_F(Warnings, DefaultFiltersDecideByCategoryModuleAndLocation) {
    // Each case warns twice at one location with a fresh registry: what the sink got.
    const Case cases[] = {
        {"reg = {}\n"
         "for i in range(2): _warnings.warn_explicit('u', UserWarning, 'f.kv', 3, 'mod', reg)\n"
         "sink.take()",
         "'f.kv:3: UserWarning: u\\n'"},
        {"reg = {}\n"
         "for i in range(2): _warnings.warn_explicit('d', DeprecationWarning, 'f.kv', 4, '__main__', reg)\n"
         "sink.take()",
         "'f.kv:4: DeprecationWarning: d\\n'"},
        {"for c in (DeprecationWarning, PendingDeprecationWarning, ImportWarning, ResourceWarning):\n"
         "    _warnings.warn_explicit('q', c, 'f.kv', 5, 'other', {})\n"
         "sink.take()",
         "''"},
        // An explicit module of None suppresses the warning altogether.
        {"_warnings.warn_explicit('n', UserWarning, 'f.kv', 6, None, {})\nsink.take()", "''"},
        // Without a registry nothing is remembered: "default" shows every time.
        {"for i in range(2): _warnings.warn_explicit('r', UserWarning, 'g.kv', 1, 'm')\nsink.take()",
         "'g.kv:1: UserWarning: r\\ng.kv:1: UserWarning: r\\n'"},
        // The instance's class wins over the category argument.
        {"_warnings.warn_explicit(UserWarning('i'), DeprecationWarning, 'h.kv', 2, 'm', {})\nsink.take()",
         "'h.kv:2: UserWarning: i\\n'"},
    };
    runTable(cases);
}

TEST_F(Warnings, ActionsAndRegistries) {
    const Case cases[] = {
        {"_warnings.filters.insert(0, ('error', None, Warning, None, 0))\n"
         "_warnings.warn_explicit('boom', UserWarning, 'f.kv', 1, 'm', {})",
         "UserWarning: boom"},
        {"_warnings.filters.insert(0, ('error', None, Warning, None, 0))\n"
         "try:\n"
         "    _warnings.warn_explicit('boom', RuntimeWarning, 'f.kv', 1, 'm', {})\n"
         "except RuntimeWarning as e:\n"
         "    got = (type(e).__name__, e.args)\n"
         "got",
         "('RuntimeWarning', ('boom',))"},
        {"_warnings.filters.insert(0, ('ignore', None, UserWarning, None, 0))\n"
         "_warnings.warn_explicit('x', UserWarning, 'f.kv', 1, 'm', {})\nsink.take()",
         "''"},
        // "always" ignores the registry; "once" and "module" record the pair, so another
        // line with the same text stays quiet.
        {"_warnings.filters.insert(0, ('always', None, UserWarning, None, 0))\nreg = {}\n"
         "for i in range(2): _warnings.warn_explicit('a', UserWarning, 'f.kv', 1, 'm', reg)\n"
         "sink.take().count('UserWarning: a')",
         "2"},
        {"_warnings.filters.insert(0, ('once', None, UserWarning, None, 0))\nreg = {}\n"
         "for ln in (1, 2, 3): _warnings.warn_explicit('o', UserWarning, 'f.kv', ln, 'm', reg)\n"
         "sink.take()",
         "'f.kv:1: UserWarning: o\\n'"},
        {"_warnings.filters.insert(0, ('module', None, UserWarning, None, 0))\nreg = {}\n"
         "for ln in (1, 2): _warnings.warn_explicit('p', UserWarning, 'f.kv', ln, 'm', reg)\n"
         "sink.take()",
         "'f.kv:1: UserWarning: p\\n'"},
        // "once" without a registry uses the interpreter's once registry.
        {"_warnings.filters.insert(0, ('once', None, UserWarning, None, 0))\n"
         "for ln in (1, 2): _warnings.warn_explicit('unique-once', UserWarning, 'f.kv', ln, 'm')\n"
         "(sink.take(), ('unique-once', UserWarning) in _warnings._onceregistry)",
         "('f.kv:1: UserWarning: unique-once\\n', True)"},
        // A message filter: exact text, or anything with a match method.
        {"_warnings.filters.insert(0, ('error', 'exact', Warning, None, 0))\n"
         "_warnings.warn_explicit('exact!', UserWarning, 'f.kv', 1, 'm', {})\n"
         "_warnings.warn_explicit('exact', UserWarning, 'f.kv', 1, 'm', {})",
         "UserWarning: exact"},
        {"class Starts:\n"
         "    def match(self, text): return text.startswith('pre')\n"
         "_warnings.filters.insert(0, ('error', None, Warning, Starts(), 0))\n"
         "_warnings.warn_explicit('w', UserWarning, 'f.kv', 1, 'prefix.mod', {})",
         "UserWarning: w"},
        // The line number field limits the filter to one line.
        {"_warnings.filters.insert(0, ('error', None, Warning, None, 7))\n"
         "_warnings.warn_explicit('l6', UserWarning, 'f.kv', 6, 'm', {})\n"
         "_warnings.warn_explicit('l7', UserWarning, 'f.kv', 7, 'm', {})",
         "UserWarning: l7"},
    };
    // The table is walked by hand because each case leaves a filter at the front of the list that
    // would also decide the cases after it.
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.expr), c.want) << c.expr;
        // Draining the sink matters after the raising cases: 'exact!' and 'l6' were written there
        // before the exception and would turn up in a later take(). The filters are put back
        // without announcing a change, which is enough here because a case passes either a new
        // registry dict or none.
        exec("_warnings.filters[:] = saved_filters\nsink.take()\n");
    }
}

// The first filter has five items but is a list, so the check is on the tuple type as well as the
// length. The two category errors differ by what was passed: a class that is not a warning is
// reported as "class 'int'", while the instance 5 is reported by its type, 'int'.
TEST_F(Warnings, MalformedFiltersAndArgumentsAreReported) {
    const Case cases[] = {
        {"_warnings.filters.insert(0, ['error', None, Warning, None, 0])\n"
         "_warnings.warn_explicit('x', UserWarning, 'f.kv', 1, 'm', {})",
         "ValueError: warnings.filters item 0 isn't a 5-tuple"},
        {"_warnings.filters.insert(0, (5, None, Warning, None, 0))\n"
         "_warnings.warn_explicit('x', UserWarning, 'f.kv', 1, 'm', {})",
         "TypeError: action must be a string, not 'int'"},
        {"_warnings.filters.insert(0, ('bogus', None, Warning, None, 0))\n"
         "_warnings.warn_explicit('x', UserWarning, 'f.kv', 1, 'm', {})",
         "RuntimeError: Unrecognized action ('bogus') in warnings.filters:\n"
         " ('bogus', None, <class 'Warning'>, None, 0)"},
        {"_warnings.warn_explicit('x', UserWarning, 'f.kv', 1, 'm', [])",
         "TypeError: 'registry' must be a dict or None"},
        {"_warnings.warn_explicit('x', UserWarning, b'f.kv', 1)",
         "TypeError: warn_explicit() argument 'filename' must be str, not bytes"},
        {"_warnings.warn_explicit('x', UserWarning, 'f.kv', 1, module_globals=5)",
         "TypeError: module_globals must be a dict or a frozendict, not int"},
        {"_warnings.warn('x', int)", "TypeError: category must be a Warning subclass, not class 'int'"},
        {"_warnings.warn('x', 5)", "TypeError: category must be a Warning subclass, not 'int'"},
        {"_warnings.warn('x', skip_file_prefixes=None)",
         "TypeError: warn() argument 'skip_file_prefixes' must be tuple, not None"},
        {"_warnings.warn('x', skip_file_prefixes=(1,))",
         "TypeError: Found non-str 'int' in skip_file_prefixes."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.expr), c.want) << c.expr;
        // Without this the malformed filter would stay at index 0, and the following cases would
        // report its error instead of their own. The sink is not drained, since no case here reads
        // it.
        exec("_warnings.filters[:] = saved_filters\n");
    }
}

TEST_F(Warnings, ChangingTheFiltersResetsRegistries) {
    // The first warning is shown, the second is suppressed by reg, and the third is shown again
    // because the change was announced in between, giving 2. A registry that survived the change
    // would give 1, and one that was never consulted would give 3.
    EXPECT_EQ(run("reg = {}\n"
                  "_warnings.warn_explicit('v', UserWarning, 'f.kv', 1, 'm', reg)\n"
                  "_warnings.warn_explicit('v', UserWarning, 'f.kv', 1, 'm', reg)\n"
                  "_warnings._acquire_lock()\n"
                  "_warnings._filters_mutated_lock_held()\n"
                  "_warnings._release_lock()\n"
                  "_warnings.warn_explicit('v', UserWarning, 'f.kv', 1, 'm', reg)\n"
                  "sink.take().count('UserWarning: v')"),
              "2");
}

TEST_F(Warnings, LockFunctions) {
    // The lock is re-entrant and counts its holders' calls. In the last case two acquires make the
    // depth 2; after one release it is 1, so the filters call still finds the lock held; the next
    // release makes it 0 and the one after that fails. Each case therefore ends with the lock
    // free, which the next one relies on.
    const Case cases[] = {
        {"_warnings._release_lock()", "RuntimeError: cannot release un-acquired lock"},
        {"_warnings._filters_mutated_lock_held()", "RuntimeError: warnings lock is not held"},
        {"_warnings._acquire_lock()\n_warnings._acquire_lock()\n_warnings._release_lock()\n"
         "_warnings._filters_mutated_lock_held()\n_warnings._release_lock()\n"
         "_warnings._release_lock()",
         "RuntimeError: cannot release un-acquired lock"},
    };
    runTable(cases);
}

TEST_F(Warnings, AttributionToFrames) {
    exec("def deep():\n"
         "    _warnings.warn('deep', stacklevel=50)\n"
         "ns = {'__name__': 'lib.helper', '_warnings': _warnings}\n"
         "exec(compile('def helper(text, p=()):\\n    _warnings.warn(text, skip_file_prefixes=p)\\n', "
         "'/lib/helper.kv', 'exec'), ns)\n");
    const Case cases[] = {
        // Past the end of the stack: the sys module's namespace and "<sys>".
        {"deep()\n(sink.take(), '__warningregistry__' in sys.__dict__)",
         "('<sys>:0: UserWarning: deep\\n', True)"},
        {"ns['helper']('h1')\nsink.take()", "'/lib/helper.kv:2: UserWarning: h1\\n'"},
        {"ns['helper']('h2', ())\nsink.take()", "'/lib/helper.kv:2: UserWarning: h2\\n'"},
        {"ns['helper']('h3', ('/lib/',))\nsink.take()", "'<string>:1: UserWarning: h3\\n'"},
        // The registry of the module the warning is attributed to.
        {"def here(): _warnings.warn('reg')\nhere()\nsink.take()\nlen(globals()['__warningregistry__']) > 1",
         "True"},
    };
    runTable(cases);
}

TEST_F(Warnings, ModuleNameOfTheAttributedFrame) {
    // In the first case __name__ is not a string, so the module name is taken from the file name.
    // The inserted filter matches only the module '<string>', so the exception appears only if
    // that fallback was used. In the second case the module is '__main__', where
    // DeprecationWarning is shown by default, and both passes of the loop warn from one line, so
    // the count is 1.
    const Case cases[] = {
        {"__name__ = 5\n"
         "_warnings.filters.insert(0, ('error', None, Warning, '<string>', 0))\n"
         "_warnings.warn('named')",
         "UserWarning: named"},
        {"__name__ = '__main__'\n"
         "for i in range(2): _warnings.warn('dep', DeprecationWarning)\n"
         "sink.take().count('DeprecationWarning: dep')",
         "1"},
        {"__name__ = 'elsewhere'\n_warnings.warn('dep', DeprecationWarning)\nsink.take()", "''"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.expr), c.want) << c.expr;
        // Removes the first case's error filter, so that the later cases are decided by the
        // default filters.
        exec("_warnings.filters[:] = saved_filters\n");
    }
}

TEST_F(Warnings, ContextFiltersReplaceTheInterpreterFilters) {
    // The engine reads the filters from the _filters attribute of whatever object the context
    // variable holds, so a bare class is enough.
    exec("class Ctx:\n"
         "    def __init__(self, filters): self._filters = filters\n");
    // The variable is reset in a finally block because three of the cases raise, and a context
    // left behind would decide the next case. The interpreter's own filters are never touched, so
    // runTable needs no clean-up between cases. The wording of the 5-tuple error tells which list
    // was read: it names _warnings_context here and warnings.filters for the interpreter's list. A
    // value of None falls back to the interpreter's filters.
    const Case cases[] = {
        {"t = _warnings._warnings_context.set(Ctx([('error', None, Warning, None, 0)]))\n"
         "try:\n"
         "    _warnings.warn_explicit('c', UserWarning, 'f.kv', 1, 'm', {})\n"
         "finally:\n"
         "    _warnings._warnings_context.reset(t)\n",
         "UserWarning: c"},
        {"t = _warnings._warnings_context.set(Ctx(5))\n"
         "try:\n"
         "    _warnings.warn_explicit('c', UserWarning, 'f.kv', 1, 'm', {})\n"
         "finally:\n"
         "    _warnings._warnings_context.reset(t)\n",
         "ValueError: _filters of warnings._warnings_context must be a list"},
        {"t = _warnings._warnings_context.set(Ctx([()]))\n"
         "try:\n"
         "    _warnings.warn_explicit('c', UserWarning, 'f.kv', 1, 'm', {})\n"
         "finally:\n"
         "    _warnings._warnings_context.reset(t)\n",
         "ValueError: warnings._warnings_context _filters item 0 isn't a 5-tuple"},
        {"t = _warnings._warnings_context.set(None)\n"
         "_warnings.warn_explicit('plain', UserWarning, 'f.kv', 1, 'm', {})\n"
         "_warnings._warnings_context.reset(t)\n"
         "sink.take()",
         "'f.kv:1: UserWarning: plain\\n'"},
    };
    runTable(cases);
}

TEST_F(Warnings, WriterShowsTheSourceLineAndSurvivesAMissingStderr) {
    // The last two arguments are the module globals and the source object. Passing None for both
    // gives the location line alone, with no source text below it.
    EXPECT_EQ(run("_warnings.warn_explicit('s', UserWarning, 'f.kv', 9, 'm', {}, None, None)\n"
                  "sink.take()"),
              "'f.kv:9: UserWarning: s\\n'");
    // Without a stream the warning is dropped and nothing escapes.
    EXPECT_EQ(run("sys.stderr = None\n"
                  "_warnings.warn_explicit('gone', UserWarning, 'f.kv', 1, 'm', {})\n"
                  "sys.stderr = sink\n"
                  "sink.take()"),
              "''");
}

TEST_F(Warnings, SourceLineFromTheModuleLoader) {
    // The escapes are doubled so that the newlines and the tab are still escapes when the snippet
    // is parsed. The source has three lines, and the second begins with two spaces and a tab to
    // show that leading white space is stripped.
    exec("class Loader:\n"
         "    def __init__(self, exc=None): self.exc = exc\n"
         "    def get_source(self, name):\n"
         "        if self.exc: raise self.exc\n"
         "        return 'first\\n  \\tsecond line\\nthird'\n"
         "def g(loader): return {'__name__': '__main__', '__spec__': None, '__loader__': loader}\n");
    const Case cases[] = {
        {"_warnings.warn_explicit('s2', UserWarning, 'f.kv', 2, 'm', {}, g(Loader()))\nsink.take()",
         "'f.kv:2: UserWarning: s2\\nsecond line\\n'"},
        {"_warnings.warn_explicit('s9', UserWarning, 'f.kv', 9, 'm', {}, g(Loader()))\nsink.take()",
         "'f.kv:9: UserWarning: s9\\n'"},
        // A loader that cannot find the source gives no line; other failures propagate.
        {"_warnings.warn_explicit('si', UserWarning, 'f.kv', 1, 'm', {}, g(Loader(ImportError('no'))))\n"
         "sink.take()",
         "'f.kv:1: UserWarning: si\\n'"},
        {"_warnings.warn_explicit('sv', UserWarning, 'f.kv', 1, 'm', {}, g(Loader(ValueError('broken'))))",
         "ValueError: broken"},
    };
    runTable(cases);
}

TEST_F(Warnings, NativeEntryPoints) {
    EXPECT_EQ(KvErr_WarnEx(nullptr, "native text", 1), 0) << pendingMessage();
    EXPECT_EQ(shown(), "'<sys>:0: RuntimeWarning: native text\\n'");

    KvObject *registry = KvDict_New();
    ASSERT_NE(registry, nullptr);
    // Both passes return 0, although only the first writes: a suppressed warning counts as
    // success. The formatted warning that follows uses the same registry but another text and
    // line, so it is shown.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(KvErr_WarnExplicit(KvExc_UserWarning, "ex", "n.kv", 4, "mod", registry), 0);
    EXPECT_EQ(KvErr_WarnExplicitFormat(KvExc_UserWarning, "n.kv", 5, nullptr, registry, "fmt %d", 42), 0);
    EXPECT_EQ(shown(), "'n.kv:4: UserWarning: ex\\nn.kv:5: UserWarning: fmt 42\\n'");
    // A file name that is not in the file-system encoding fails before anything is shown.
    EXPECT_EQ(KvErr_WarnExplicit(KvExc_UserWarning, "ex", "n\xff.kv", 4, "mod", registry), -1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_UnicodeDecodeError));
    // Cleared so that the next check sees the exception of its own call and not this one.
    KvErr_Clear();
    EXPECT_EQ(KvErr_WarnExplicitFormat(KvExc_UserWarning, "n\xff.kv", 5, nullptr, registry, "fmt"), -1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_UnicodeDecodeError));
    KvErr_Clear();
    // One check covers both failed calls, since neither should have written to the sink.
    EXPECT_EQ(shown(), "''");
    Kv_DECREF(registry);

    // ResourceWarning is ignored by default; an "always" filter shows it.
    EXPECT_EQ(KvErr_ResourceWarning(Kv_None, 1, "unclosed %s", "thing"), 0);
    EXPECT_EQ(shown(), "''");
    // Goes in front of the default filter that ignores ResourceWarning. It stays in the list for
    // the rest of the test, and the error filter added later is inserted ahead of it.
    exec("_warnings.filters.insert(0, ('always', None, ResourceWarning, None, 0))\n");
    EXPECT_EQ(KvErr_ResourceWarning(Kv_None, 1, "unclosed %s", "thing"), 0);
    EXPECT_EQ(shown(), "'<sys>:0: ResourceWarning: unclosed thing\\n'");

    // An "error" filter turns the warning into the pending exception of its category.
    exec("_warnings.filters.insert(0, ('error', None, Warning, None, 0))\n");
    // With an error filter the warning call returns -1 and leaves an exception set, so native
    // callers have to treat the result like that of any other failing call.
    EXPECT_EQ(KvErr_WarnFormat(nullptr, 1, "as error %d", 7), -1);
    EXPECT_EQ(pendingMessage(), "RuntimeWarning: as error 7");
    // The message need not be a string: None is turned into the text "None", and the null category
    // again means RuntimeWarning.
    EXPECT_EQ(KvErr_WarnExplicitObject(nullptr, Kv_None, Kv_None, 1, nullptr, nullptr), -1);
    EXPECT_EQ(pendingMessage(), "RuntimeWarning: None");
}

// Uses no fixture and works on the current interpreter's state. The first call makes sure the
// state is filled, and the second must leave the same list object in place; replacing it would
// drop filters the program had added.
TEST(WarningsState, SetUpKeepsExistingObjectsAndDefaultFilters) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    ASSERT_EQ(_KvWarnings_SetUpState(interp), 0) << pendingMessage();
    _KvInterpWarningState *st = interp->warnings;
    KvObject *filters = st->filters;
    ASSERT_EQ(_KvWarnings_SetUpState(interp), 0);
    EXPECT_EQ(st->filters, filters);
    EXPECT_EQ(kvtest::repr(st->defaultaction), "'default'");
    // KvList_GetItem gives a borrowed reference, so nothing is released here. A filter left at
    // index 0 by an earlier test in the same interpreter would break this check.
    EXPECT_EQ(kvtest::repr(KvList_GetItem(st->filters, 0)),
              "('default', None, <class 'DeprecationWarning'>, '__main__', 0)");
}

}  // namespace

namespace {

// With the real sys.stderr and the Kavrel warnings module (imported to show), a native
// warning reaches the process's standard error.
class WarningsToStderr : public kvtest::KavrelCode {};

TEST_F(WarningsToStderr, ANativeWarningIsWrittenToSysStderr) {
    // The "always" filter is needed because the warning is attributed to sys and not to
    // '__main__', where DeprecationWarning would be shown by default.
    exec("import sys, _warnings\n_warnings.filters.insert(0, ('always', None, Warning, None, 0))\n");
    ::testing::internal::CaptureStderr();
    int rc = KvErr_WarnEx(KvExc_DeprecationWarning, "to the process stderr", 1);
    // Flushed before the capture ends, so text still buffered in sys.stderr is not missed.
    KvObject *r = KvRun_String("sys.stderr.flush()", Kv_eval_input, globals, globals);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(r, nullptr) << pendingMessage();
    Kv_XDECREF(r);
    // Index 0 is still the filter inserted above. It is removed before the last two checks, so the
    // list is clean whatever they find.
    exec("del _warnings.filters[0]\n");
    EXPECT_EQ(rc, 0) << pendingMessage();
    // Searches for the line instead of comparing the whole output, as other text may share the
    // process's standard error.
    EXPECT_NE(out.find("<sys>:0: DeprecationWarning: to the process stderr"), std::string::npos) << out;
}

}  // namespace
