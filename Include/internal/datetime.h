// Include/internal/datetime.h: what the runtime and the date-time module share: start-up
// readying of the date-time types, the static types themselves and the checked makers.
#pragma once

#include "Kavrel.h"
#include "../datetime.h"

extern "C" {

KV_EXPORT_DATA(KvTypeObject) KvDateTime_DateType;
KV_EXPORT_DATA(KvTypeObject) KvDateTime_DateTimeType;
KV_EXPORT_DATA(KvTypeObject) KvDateTime_TimeType;
KV_EXPORT_DATA(KvTypeObject) KvDateTime_DeltaType;
KV_EXPORT_DATA(KvTypeObject) KvDateTime_TZInfoType;
KV_EXPORT_DATA(KvTypeObject) KvDateTime_TimeZoneType;
/// The one capsule table of the library.
KV_EXPORT_DATA(KvDateTime_CAPI) _KvDateTime_CAPITable;

/// Readies the six static date-time types for interp and stores their class attributes
/// (min, max, resolution, timezone.utc). Called by interpreter start-up, before any import.
/// Error statuses name "_KvDateTime_InitTypes".
KV_EXPORT KvStatus _KvDateTime_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT;
/// Finalisation: releases what readying gave the types in this interpreter, so that a
/// later start-up readies them afresh.
KV_EXPORT void _KvDateTime_FiniTypes(KvInterpreterState *interp) KV_NOEXCEPT;

/// The module initialiser of the built-in table.
KV_EXPORT KvObject *KvInit__datetime(void) KV_NOEXCEPT;

/// Borrowed immortal singletons.
KV_EXPORT KvObject *_KvDateTime_ZeroDelta(void) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvDateTime_Utc(void) KV_NOEXCEPT;

/// Checked makers: a new reference, or null with ValueError/TypeError/OverflowError set.
KV_EXPORT KvObject *dt_make_date(int year, int month, int day, KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *dt_make_time(int hour, int minute, int second, int microsecond, KvObject *tzinfo, int fold,
                                 KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *dt_make_datetime(int year, int month, int day, int hour, int minute, int second,
                                     int microsecond, KvObject *tzinfo, int fold, KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *dt_make_delta(int days, int seconds, int microseconds, int normalize,
                                  KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvObject *dt_make_timezone(KvObject *offset, KvObject *name) KV_NOEXCEPT;

}  // extern "C"
