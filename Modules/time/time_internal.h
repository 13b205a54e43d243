// Modules/time/time_internal.h: what the two halves of the `time` module share: the module
// state, the calendar functions of the method table and the exec steps they own.
#pragma once

#include "Kavrel.h"

namespace kv::timemod {

struct TimeState {
    KvObject *struct_time;  // this module instance's time.struct_time
};

TimeState *stateOf(KvObject *module) noexcept;

// Calendar half (Modules/time_calendar.cpp).
KvObject *gmtime(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *localtime(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *asctime(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *ctime(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *mktime(KvObject *module, KvObject *tuple) noexcept;
KvObject *strftime(KvObject *module, KvObject *args) noexcept;
KvObject *strptime(KvObject *module, KvObject *args) noexcept;
extern const char kStrftimeDoc[];
extern const char kStrptimeDoc[];
/// Exec steps: the time-zone attributes, then the struct_time type (kept in the state).
int addZoneAttributes(KvObject *module) noexcept;
int addStructTimeType(KvObject *module, TimeState *st) noexcept;

}  // namespace kv::timemod
