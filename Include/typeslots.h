/* Include/typeslots.h: slot identifiers and the two slot layouts that describe heap types
   and modules, and the type spec record. */
#ifndef KV_TYPESLOTS_H
#define KV_TYPESLOTS_H

#include "object.h"

KV_BEGIN_DECLS

/* Slot identifiers. Ids 1-4 are legacy numbers shared by types and modules; a reader maps
   them to 88-91 (types) or 84-87 (modules). */
#define Kv_slot_end 0
#define Kv_bf_getbuffer_legacy 1
#define Kv_bf_releasebuffer_legacy 2
#define Kv_mp_ass_subscript_legacy 3
#define Kv_mp_length_legacy 4
#define Kv_mp_subscript 5
#define Kv_nb_absolute 6
#define Kv_nb_add 7
#define Kv_nb_and 8
#define Kv_nb_bool 9
#define Kv_nb_divmod 10
#define Kv_nb_float 11
#define Kv_nb_floor_divide 12
#define Kv_nb_index 13
#define Kv_nb_inplace_add 14
#define Kv_nb_inplace_and 15
#define Kv_nb_inplace_floor_divide 16
#define Kv_nb_inplace_lshift 17
#define Kv_nb_inplace_multiply 18
#define Kv_nb_inplace_or 19
#define Kv_nb_inplace_power 20
#define Kv_nb_inplace_remainder 21
#define Kv_nb_inplace_rshift 22
#define Kv_nb_inplace_subtract 23
#define Kv_nb_inplace_true_divide 24
#define Kv_nb_inplace_xor 25
#define Kv_nb_int 26
#define Kv_nb_invert 27
#define Kv_nb_lshift 28
#define Kv_nb_multiply 29
#define Kv_nb_negative 30
#define Kv_nb_or 31
#define Kv_nb_positive 32
#define Kv_nb_power 33
#define Kv_nb_remainder 34
#define Kv_nb_rshift 35
#define Kv_nb_subtract 36
#define Kv_nb_true_divide 37
#define Kv_nb_xor 38
#define Kv_sq_ass_item 39
#define Kv_sq_concat 40
#define Kv_sq_contains 41
#define Kv_sq_inplace_concat 42
#define Kv_sq_inplace_repeat 43
#define Kv_sq_item 44
#define Kv_sq_length 45
#define Kv_sq_repeat 46
#define Kv_tp_alloc 47
#define Kv_tp_base 48
#define Kv_tp_bases 49
#define Kv_tp_call 50
#define Kv_tp_clear 51
#define Kv_tp_dealloc 52
#define Kv_tp_del 53
#define Kv_tp_descr_get 54
#define Kv_tp_descr_set 55
#define Kv_tp_doc 56
#define Kv_tp_getattr 57
#define Kv_tp_getattro 58
#define Kv_tp_hash 59
#define Kv_tp_init 60
#define Kv_tp_is_gc 61
#define Kv_tp_iter 62
#define Kv_tp_iternext 63
#define Kv_tp_methods 64
#define Kv_tp_new 65
#define Kv_tp_repr 66
#define Kv_tp_richcompare 67
#define Kv_tp_setattr 68
#define Kv_tp_setattro 69
#define Kv_tp_str 70
#define Kv_tp_traverse 71
#define Kv_tp_members 72
#define Kv_tp_getset 73
#define Kv_tp_free 74
#define Kv_nb_matrix_multiply 75
#define Kv_nb_inplace_matrix_multiply 76
#define Kv_am_await 77
#define Kv_am_aiter 78
#define Kv_am_anext 79
#define Kv_tp_finalize 80
#define Kv_am_send 81
#define Kv_tp_vectorcall 82
#define Kv_tp_token 83
#define Kv_mod_create 84
#define Kv_mod_exec 85
#define Kv_mod_multiple_interpreters 86
#define Kv_mod_gil 87
#define Kv_bf_getbuffer 88
#define Kv_bf_releasebuffer 89
#define Kv_mp_ass_subscript 90
#define Kv_mp_length 91
#define Kv_slot_subslots 92
#define Kv_tp_slots 93
#define Kv_mod_slots 94
#define Kv_tp_name 95
#define Kv_tp_basicsize 96
#define Kv_tp_extra_basicsize 97
#define Kv_tp_itemsize 98
#define Kv_tp_flags 99
#define Kv_mod_name 100
#define Kv_mod_doc 101
#define Kv_mod_state_size 102
#define Kv_mod_methods 103
#define Kv_mod_state_traverse 104
#define Kv_mod_state_clear 105
#define Kv_mod_state_free 106
#define Kv_tp_metaclass 107
#define Kv_tp_module 108
#define Kv_mod_abi 109
#define Kv_mod_token 110
#ifndef Kv_LIMITED_INTERFACE
#define _Kv_slot_count 111
#endif
#define Kv_slot_invalid 0xFFFF

/* Flags of a KvSlotRecord. */
#define KvSlot_OPTIONAL 0x1
#define KvSlot_STATIC 0x2
#define KvSlot_LEGACY 0x4
#define KvSlot_INTPTR 0x4   /* the same bit as written by module authors: a pointer-sized value */

/* The value of a Kv_tp_token slot that stands for the address of the KvType_Spec itself. */
#define Kv_TP_USE_SPEC NULL

/* Legacy layout: type spec slot arrays and module definitions. Only the low 16 bits of the
   id count. An array ends with the entry whose id is Kv_slot_end. */
typedef struct KvSlotEntry {
    int32_t slot;
    void *pfunc;
} KvSlotEntry;

/* Generic layout: KvType_FromSlots, module slots, and every array reached through
   Kv_slot_subslots. The value is a pointer or an integer according to the slot. */
typedef struct KvSlotRecord {
    uint16_t sl_id;
    uint16_t sl_flags;
    union {
        uint64_t sl_value;
        void *sl_ptr;
        void (*sl_func)(void);
        Kv_ssize_t sl_size;
        int64_t sl_int64;
        uint64_t sl_uint64;
    };
} KvSlotRecord;

/* A heap type's description. basicsize > 0: the instance size; 0: the base's size;
   -n: extend the base by n bytes of this type's own data. */
typedef struct KvType_Spec {
    const char *name;
    int32_t basicsize;
    int32_t itemsize;
    uint32_t flags;
    KvSlotEntry *slots;
} KvType_Spec;

#ifndef Kv_LIMITED_INTERFACE
/* Names of the slot ids, indexed by id (_Kv_slot_count entries). */
KV_EXPORT_DATA(const char *const) _KvSlot_names[];
#endif

KV_END_DECLS

#endif /* KV_TYPESLOTS_H */
