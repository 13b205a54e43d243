// Kavrel/codegen_comprehension.cpp: list, set and dict comprehensions and generator
// expressions, either inlined into the enclosing code (the outer values of the names they
// bind saved on the stack and restored afterwards) or compiled as a nested function that is
// called at once with the outermost iterable.

#include "codegen_impl.h"

#include "dictobject.h"
#include "listobject.h"
#include "longobject.h"
#include "setobject.h"

namespace kv::cg {
namespace {

// Turns a comprehension into bytecode by recursing over its for clauses and emitting the element
// at the innermost level. _KvEmit_Comprehension unpacks the AST node into a Comp, and the symbol
// table entry decides whether the code goes into the current unit or a new one. Both ways meet in
// clause, which picks the sync or async form; innerPart then moves on to the next clause or to
// comprehensionItem. The depth handed down counts the stack slots above the result, so that the
// append instructions can reach it.
enum CompKind { kGenExp = 0, kListComp = 1, kSetComp = 2, kDictComp = 3 };
// Where the first iterable is when the first clause starts.
enum IterPlace { kInLocal = 0, kIterableOnStack = 1, kIteratorOnStack = 2 };

// Links hideLocals to restoreLocals: the first fills the list in push order, the second walks it
// backwards. inlinedComprehension owns the list and releases it on success and failure alike.
struct InlinedState {
    KvObject *saved_names = nullptr;  // list, or null when nothing was saved
    // Stays -1 when nothing was saved, and then no handler is set up either.
    int handler_label = -1;
};

struct Comp {
    KvAstComprehensionSeq *gens;
    // The key in a dict comprehension, or the whole mapping when value is null. For an unpacked
    // list, set or generator element it is a Starred node.
    KvAstExpr *elt;
    KvAstExpr *value;  // dict comprehensions with a value
    int kind;
    // When set, elements are evaluated and popped, and a placeholder takes the result's stack
    // slot.
    bool discarded;
};

Loc elementLoc(const Comp &cp) {
    if (cp.kind == kDictComp && cp.value != nullptr) {
        return Loc{cp.elt->lineno, cp.value->end_lineno, cp.elt->col_offset, cp.value->end_col_offset};
    }
    return locOf(cp.elt);
}

// Walks an unpacked element one item at a time. With yield_items, POP_TOP drops the value the
// yield leaves behind; without it, POP_TOP drops the item itself, so the iteration still runs for
// its side effects. No depth is needed because nothing here touches the result.
int spreadLoop(KvCompiler *c, Loc loc, KvAstExpr *iterable, bool yield_items) {
    int loop = newLabel(c), end = newLabel(c);
    if (_KvEmit_Expression(c, iterable, 0) || emit(c, loc, GET_ITER, 0) || useLabel(c, loop) ||
        emit(c, loc, FOR_ITER, end) || (yield_items && _KvEmit_Yield(c, loc)) || emit(c, loc, POP_TOP) ||
        emit(c, kNoLoc, JUMP, loop) || useLabel(c, end) || emit(c, kNoLoc, END_FOR) ||
        emit(c, kNoLoc, POP_ITER))
        return -1;
    return 0;
}

int comprehensionItem(KvCompiler *c, const Comp &cp, int depth) {
    Loc loc = elementLoc(cp);
    KvAstExpr *elt = cp.elt;
    bool starred = elt->kind == KvAstKind_Starred;
    // The append instructions count down the stack after taking their operands, so the result
    // below depth slots is at depth + 1. One sync clause gives depth 2 and operand 3; a second
    // nested sync loop gives 5.
    int d = depth + 1;
    switch (cp.kind) {
        case kGenExp:
            if (starred) return spreadLoop(c, loc, elt->v.Starred.value, true);
            return (_KvEmit_Expression(c, elt, 0) || _KvEmit_Yield(c, loc) || emit(c, loc, POP_TOP)) ? -1 : 0;
        case kListComp:
            if (cp.discarded) {
                if (starred) return spreadLoop(c, loc, elt->v.Starred.value, false);
                return (_KvEmit_Expression(c, elt, 0) || emit(c, loc, POP_TOP)) ? -1 : 0;
            }
            if (starred) {
                return (_KvEmit_Expression(c, elt->v.Starred.value, 0) || emit(c, loc, LIST_EXTEND, d)) ? -1 : 0;
            }
            return (_KvEmit_Expression(c, elt, 0) || emit(c, loc, LIST_APPEND, d)) ? -1 : 0;
        case kSetComp:
            if (starred) {
                return (_KvEmit_Expression(c, elt->v.Starred.value, 0) || emit(c, loc, SET_UPDATE, d)) ? -1 : 0;
            }
            return (_KvEmit_Expression(c, elt, 0) || emit(c, loc, SET_ADD, d)) ? -1 : 0;
        default:
            // The same d serves for MAP_ADD although two operands lie on the stack, since both are
            // gone when the dict is looked up.
            if (cp.value != nullptr) {
                return (_KvEmit_Expression(c, elt, 0) || _KvEmit_Expression(c, cp.value, 0) ||
                        emit(c, loc, MAP_ADD, d))
                           ? -1 : 0;
            }
            // Without a value, the element is a mapping to merge, and it is compiled directly
            // rather than through a Starred node.
            return (_KvEmit_Expression(c, elt, 0) || emit(c, loc, DICT_UPDATE, d)) ? -1 : 0;
    }
}

// Declared ahead because the recursion is mutual: clause calls syncClause or asyncClause, which
// call innerPart, which comes back here for the next clause.
int clause(KvCompiler *c, Loc loc, const Comp &cp, Kv_ssize_t index, int depth, int place);

// Inner clauses are passed kInLocal, which for an index above 0 means that the clause evaluates
// its own iterable. With two clauses, index 0 leads to clause 1 and index 1 leads to the element.
int innerPart(KvCompiler *c, Loc loc, const Comp &cp, Kv_ssize_t index, int depth) {
    if (index + 1 < kvAstSeqLen(cp.gens)) return clause(c, loc, cp, index + 1, depth, kInLocal);
    return comprehensionItem(c, cp, depth);
}

// Every condition of the clause jumps to the same label when false, so the first failing one skips
// the later ones and the element.
int conditions(KvCompiler *c, Loc loc, KvAstComprehension *gen, int label) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(gen->ifs); i++) {
        if (_KvGen_JumpIf(c, loc, gen->ifs->elements[i], label, 0) < 0) return -1;
    }
    return 0;
}

// Recognises an iterable such as [f(x)] that yields exactly one item, so that no loop is needed. A
// starred entry is excluded because it may expand to none or many.
bool singleElementDisplay(const KvAstExpr *iter) {
    KvAstExprSeq *elts = nullptr;
    if (iter->kind == KvAstKind_List) elts = iter->v.List.elts;
    else if (iter->kind == KvAstKind_Tuple) elts = iter->v.Tuple.elts;
    else return false;
    return kvAstSeqLen(elts) == 1 && elts->elements[0]->kind != KvAstKind_Starred;
}

int syncClause(KvCompiler *c, Loc loc, const Comp &cp, Kv_ssize_t index, int depth, int place) {
    KvAstComprehension *gen = cp.gens->elements[index];
    Loc iloc = locOf(gen->iter);
    int start = newLabel(c), if_cleanup = newLabel(c), anchor = newLabel(c);
    bool has_loop = true;
    if (place == kInLocal) {
        // The outermost iterable was evaluated by the caller and arrives as argument 0, so the
        // one-element shortcut below is left to later clauses.
        if (index == 0) {
            if (emit(c, loc, LOAD_FAST, 0)) return -1;
        } else if (singleElementDisplay(gen->iter)) {
            KvAstExprSeq *elts = gen->iter->kind == KvAstKind_List ? gen->iter->v.List.elts
                                                                   : gen->iter->v.Tuple.elts;
            // The lone element stays on the stack for the target to store, as FOR_ITER would have
            // left it. Nothing remains underneath, so depth is unchanged, and a false condition
            // simply falls through to the enclosing loop.
            if (_KvEmit_Expression(c, elts->elements[0], 0)) return -1;
            has_loop = false;
        } else if (_KvEmit_Expression(c, gen->iter, 0)) {
            return -1;
        }
    }
    if (has_loop) {
        // A loop adds two to depth, one here and one after FOR_ITER. With the iterator already on
        // the stack only one is added, but that place is used for generator expressions, whose
        // element code ignores depth.
        if (place != kIteratorOnStack) {
            if (emit(c, iloc, GET_ITER, 0)) return -1;
            depth++;
        }
        if (useLabel(c, start) || emit(c, iloc, FOR_ITER, anchor)) return -1;
        depth++;
    }
    // The target is stored before the conditions run because they may read it. A skipped element
    // lands on if_cleanup, just before the jump back to the next item.
    if (_KvEmit_Expression(c, gen->target, 0) || conditions(c, loc, gen, if_cleanup) ||
        innerPart(c, loc, cp, index, depth) || useLabel(c, if_cleanup))
        return -1;
    if (has_loop && (emit(c, elementLoc(cp), JUMP, start) || useLabel(c, anchor) ||
                     emit(c, kNoLoc, END_FOR) || emit(c, kNoLoc, POP_ITER)))
        return -1;
    return 0;
}

// Keeps a single slot on the stack for the async iterator, so depth grows by one here against two
// in syncClause. A sync clause around an async one thus appends with operand 4.
int asyncClause(KvCompiler *c, Loc loc, const Comp &cp, Kv_ssize_t index, int depth, int place) {
    KvAstComprehension *gen = cp.gens->elements[index];
    Loc iloc = locOf(gen->iter);
    int start = newLabel(c), send = newLabel(c), except = newLabel(c), if_cleanup = newLabel(c);
    if (place == kInLocal &&
        (index == 0 ? emit(c, loc, LOAD_FAST, 0) : _KvEmit_Expression(c, gen->iter, 0)))
        return -1;
    if (place != kIteratorOnStack && emit(c, iloc, GET_AITER)) return -1;
    // SETUP_FINALLY covers just the fetching and awaiting of the next item. POP_BLOCK comes before
    // the target is stored, so a StopAsyncIteration raised by the target, a condition or the
    // element is not mistaken for the end of this loop.
    if (useLabel(c, start) || pushBlock(c, KV_NEST_ASYNC_COMPREHENSION, start, loc, -1, nullptr) ||
        emit(c, loc, SETUP_FINALLY, except) || emit(c, loc, GET_ANEXT) || emit(c, loc, PUSH_NULL) ||
        _KvEmit_LoadConst(c, loc, Kv_None) || useLabel(c, send) || _KvEmit_AwaitLoop(c, loc, 1) ||
        emit(c, loc, POP_BLOCK) || _KvEmit_Expression(c, gen->target, 0) ||
        conditions(c, loc, gen, if_cleanup) || innerPart(c, loc, cp, index, depth + 1) ||
        useLabel(c, if_cleanup) || emit(c, elementLoc(cp), JUMP, start))
        return -1;
    popBlock(c, KV_NEST_ASYNC_COMPREHENSION);
    // Exhaustion arrives as an exception, so the handler is also the normal way out of the loop.
    if (useLabel(c, except) || emit(c, loc, END_ASYNC_FOR, send)) return -1;
    return 0;
}

int clause(KvCompiler *c, Loc loc, const Comp &cp, Kv_ssize_t index, int depth, int place) {
    if (cp.gens->elements[index]->is_async) return asyncClause(c, loc, cp, index, depth, place);
    return syncClause(c, loc, cp, index, depth, place);
}

// Pushes the outer value of each name the comprehension binds and empties its slot. With two names
// the stack goes from iterable, v1, v2 to v2, v1, iterable, which puts the iterable back on top
// where the first clause expects it.
int hideLocals(KvCompiler *c, Loc loc, KvSymtableEntry *comp, InlinedState *st) {
    KvCompileUnit *u = c->unit;
    Kv_ssize_t pos = 0;
    KvObject *name, *value;
    while (KvDict_Next(comp->symbols, &pos, &name, &value)) {
        long flags = KvLong_AsLong(value);
        // -1 could also be a real value, so the error state decides.
        if (flags == -1 && KvErr_Occurred()) return -1;
        if (!(flags & kv::DEF_LOCAL) || (flags & kv::DEF_NONLOCAL)) continue;
        if (st->saved_names == nullptr) {
            st->saved_names = KvList_New(0);
            if (st->saved_names == nullptr) return -1;
        }
        if (_KvEmit_NameIndexed(c, loc, LOAD_FAST_AND_CLEAR, u->metadata.varnames, name, 0, 0) < 0) return -1;
        // A name captured by an inner function needs a fresh cell. It is made after the outer
        // value is pushed, or the new cell would be saved in its place.
        if (((flags >> kv::SCOPE_OFF) & kv::SCOPE_MASK) == kv::CELL) {
            Kv_ssize_t idx = _KvCompile_DictIndexAdd(u->metadata.cellvars, name);
            if (idx < 0 || emit(c, loc, MAKE_CELL, static_cast<int>(idx))) return -1;
        }
        if (KvList_Append(st->saved_names, name) < 0) return -1;
        if (u->metadata.fast_hidden != nullptr && KvSet_Add(u->metadata.fast_hidden, name) < 0) return -1;
    }
    // With no names saved there is nothing to restore, so neither the swap nor the handler is
    // emitted.
    if (st->saved_names == nullptr) return 0;
    st->handler_label = newLabel(c);
    int n = static_cast<int>(KvList_GET_SIZE(st->saved_names));
    if (emit(c, loc, SWAP, n + 1) ||
        pushBlock(c, KV_NEST_INLINED_COMPREHENSION, st->handler_label, loc, -1, nullptr) ||
        emit(c, loc, SETUP_FINALLY, st->handler_label))
        return -1;
    return 0;
}

// Repeats the swap of hideLocals to undo it: v2, v1, result becomes result, v1, v2. Storing from
// the last name to the first then matches the stack order. The same code serves the exception
// path, with the exception in the result's place.
int restoreLocals(KvCompiler *c, Loc loc, InlinedState *st) {
    Kv_ssize_t n = KvList_GET_SIZE(st->saved_names);
    if (emit(c, loc, SWAP, static_cast<int>(n + 1))) return -1;
    for (Kv_ssize_t i = n - 1; i >= 0; i--) {
        if (_KvEmit_NameIndexed(c, loc, STORE_FAST_MAYBE_NULL, c->unit->metadata.varnames,
                                KvList_GET_ITEM(st->saved_names, i), 0, 0) < 0)
            return -1;
    }
    return 0;
}

int resultCollection(KvCompiler *c, Loc loc, const Comp &cp, bool inlined) {
    if (cp.kind == kGenExp) return 0;
    if (cp.discarded) return emit(c, loc, COPY, 1);
    int op = cp.kind == kListComp ? BUILD_LIST : cp.kind == kSetComp ? BUILD_SET : BUILD_MAP;
    // Inlined code has the iterable on top already, and the swap slides the new collection beneath
    // it. A nested function loads its argument later, so it needs no swap.
    if (emit(c, loc, op, 0) || (inlined && emit(c, loc, SWAP, 2))) return -1;
    return 0;
}

int inlinedComprehension(KvCompiler *c, KvAstExpr *e, const Comp &cp, KvSymtableEntry *comp) {
    Loc loc = locOf(e);
    KvCompileUnit *u = c->unit;
    // Compiled under the enclosing scope's entry, before any name is hidden, so that in [x for x
    // in x] the last x still means the outer one.
    if (_KvEmit_Expression(c, cp.gens->elements[0]->iter, 0) < 0) return -1;
    KvSymtableEntry *previous = u->symtable_entry;
    u->symtable_entry = comp;
    InlinedState st;
    int r = -1;
    if (hideLocals(c, loc, comp, &st) == 0 && resultCollection(c, loc, cp, true) == 0 &&
        clause(c, loc, cp, 0, 0, kIterableOnStack) == 0) {
        r = 0;
        if (st.saved_names != nullptr) {
            int end = newLabel(c);
            r = -1;
            if (emit(c, kNoLoc, POP_BLOCK) == 0) {
                popBlock(c, KV_NEST_INLINED_COMPREHENSION);
                // The normal path jumps over the handler. The handler drops the half-built result
                // from under the exception, restores the outer values and re-raises; without it, a
                // failing comprehension would leave the outer names cleared.
                if (emit(c, kNoLoc, JUMP_NO_INTERRUPT, end) == 0 && useLabel(c, st.handler_label) == 0 &&
                    emit(c, kNoLoc, SWAP, 2) == 0 && emit(c, kNoLoc, POP_TOP) == 0 &&
                    restoreLocals(c, loc, &st) == 0 && emit(c, kNoLoc, RERAISE, 0) == 0 &&
                    useLabel(c, end) == 0 && restoreLocals(c, loc, &st) == 0)
                    r = 0;
            }
        }
    }
    Kv_XDECREF(st.saved_names);
    // Put back on failure too, since the unit outlives this call.
    u->symtable_entry = previous;
    return r;
}

int nestedComprehension(KvCompiler *c, KvAstExpr *e, const Comp &cp, KvSymtableEntry *comp, KvObject *name) {
    Loc loc = locOf(e);
    KvAstComprehension *outer = cp.gens->elements[0];
    KvCodeUnitMetadata md{};
    // The one argument is the outermost iterable, which syncClause and asyncClause read as local
    // 0.
    md.argcount = 1;
    if (_KvGen_EnterScope(c, name, UNIT_COMPREHENSION, e, e->lineno, nullptr, &md) < 0) return -1;
    bool ok = true;
    int place = kInLocal;
    if (cp.kind == kGenExp) {
        KvInstructionSequence *seq = c->unit->instr_sequence;
        Loc iloc = locOf(outer->iter);
        // Inserted at the front, ahead of anything that entering the scope has emitted, so the
        // iterator is obtained first. The first clause must then not fetch it again, hence
        // kIteratorOnStack.
        ok = _KvInstructionSequence_InsertAt(seq, 0, RESUME, kv::RESUME_AT_GEN_EXPR_START, kNoLoc) == 0 &&
             _KvInstructionSequence_InsertAt(seq, 1, LOAD_FAST, 0, iloc) == 0 &&
             _KvInstructionSequence_InsertAt(seq, 2, outer->is_async ? GET_AITER : GET_ITER, 0, iloc) == 0;
        place = kIteratorOnStack;
    }
    ok = ok && resultCollection(c, loc, cp, false) == 0 && clause(c, loc, cp, 0, 0, place) == 0;
    if (ok) ok = (cp.kind == kGenExp ? _KvGen_WrapStopIteration(c) : emit(c, loc, RETURN_VALUE)) == 0;
    KvObject *code = ok ? _KvCompile_OptimizeAndAssemble(c, 1) : nullptr;
    // Runs whether or not the body compiled, so that what follows is emitted into the enclosing
    // unit.
    _KvCompile_PopScope(c);
    if (code == nullptr) return -1;
    int r = _KvGen_MakeClosure(c, loc, code, 0);
    Kv_DECREF(code);
    // The iterable is evaluated in the enclosing scope. It fills the slot next to the callable,
    // with no PUSH_NULL between, so CALL counts no further arguments.
    if (r < 0 || _KvEmit_Expression(c, outer->iter, 0) || emit(c, loc, CALL, 0)) return -1;
    // A body that awaits makes the call return a coroutine, which has to be awaited to get the
    // collection. A generator expression is left alone because its result is an async generator.
    if (comp->coroutine && cp.kind != kGenExp &&
        (emit(c, loc, GET_AWAITABLE, 0) || emit(c, loc, PUSH_NULL) || _KvEmit_LoadConst(c, loc, Kv_None) ||
         _KvEmit_AwaitLoop(c, loc, 1)))
        return -1;
    return 0;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

int _KvEmit_Comprehension(KvCompiler *c, KvAstExpr *e, int result_discarded) noexcept {
    Comp cp{};
    KvObject *name;
    switch (e->kind) {
        case KvAstKind_GeneratorExp:
            cp = Comp{e->v.GeneratorExp.generators, e->v.GeneratorExp.elt, nullptr, kGenExp, false};
            name = _Kv_STR(anon_genexpr);
            break;
        case KvAstKind_ListComp:
            cp = Comp{e->v.ListComp.generators, e->v.ListComp.elt, nullptr, kListComp, false};
            name = _Kv_STR(anon_listcomp);
            break;
        case KvAstKind_SetComp:
            cp = Comp{e->v.SetComp.generators, e->v.SetComp.elt, nullptr, kSetComp, false};
            name = _Kv_STR(anon_setcomp);
            break;
        case KvAstKind_DictComp:
            cp = Comp{e->v.DictComp.generators, e->v.DictComp.key, e->v.DictComp.value, kDictComp, false};
            name = _Kv_STR(anon_dictcomp);
            break;
        default:
            KvErr_Format(KvExc_SystemError, "unknown comprehension type %d", e->kind);
            return -1;
    }
    // Checked here because both code paths read the first clause without testing.
    if (kvAstSeqLen(cp.gens) == 0) {
        KvErr_SetString(KvExc_SystemError, "comprehension without clauses");
        return -1;
    }
    KvSymtableEntry *comp = _KvSymtable_EntryForNode(c->symtable, e);
    if (comp == nullptr) return -1;
    bool inlined = comp->type == kv::TYPE_INLINED_COMPREHENSION;
    // Only an inlined list comprehension can leave its result unbuilt.
    cp.discarded = inlined && cp.kind == kListComp && result_discarded;
    int r = inlined ? inlinedComprehension(c, e, cp, comp) : nestedComprehension(c, e, cp, comp, name);
    // The entry is held across the code generation and released on both outcomes.
    Kv_DECREF(reinterpret_cast<KvObject *>(comp));
    return r;
}
