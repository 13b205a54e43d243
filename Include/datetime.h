/* Include/datetime.h: the date-time object records and the capsule table that other native
   modules borrow to make and recognise date-time values without importing Kavrel code.
   The record layouts are shared with those modules, so they must not change shape. */
#ifndef KV_DATETIME_H
#define KV_DATETIME_H

#ifdef Kv_LIMITED_INTERFACE
#  error "datetime.h is not part of the limited interface"
#endif

#include <stddef.h>
#include <stdint.h>

#include "object.h"

KV_BEGIN_DECLS

/* Every multi-byte number inside a packed field is big-endian, so packed values of one kind
   order chronologically when compared as unsigned byte strings. */
typedef struct KvDeltaObj {
    KvObject ob_base;
    int64_t cached_hash;      /* -1: not computed yet */
    int32_t days;             /* -999999999 ..= 999999999 */
    int32_t seconds;          /* 0 ..= 86399 */
    int32_t microseconds;     /* 0 ..= 999999 */
} KvDeltaObj;

typedef struct KvDateObj {
    KvObject ob_base;
    int64_t cached_hash;
    unsigned char tzinfo_flag; /* always 0; keeps the date bytes where a datetime has them */
    unsigned char packed[4];   /* year high, year low, month, day */
} KvDateObj;

typedef struct KvTimeObj {
    KvObject ob_base;
    int64_t cached_hash;
    unsigned char tzinfo_flag; /* 1: the trailing tzinfo slot exists */
    unsigned char packed[6];   /* hour, minute, second, microsecond (3 bytes) */
    unsigned char fold;
    KvObject *tzinfo;          /* present only when tzinfo_flag is 1; never None */
} KvTimeObj;

typedef struct KvDateTimeObj {
    KvObject ob_base;
    int64_t cached_hash;
    unsigned char tzinfo_flag;
    unsigned char packed[10];  /* year high, year low, month, day, hour, minute, second, us (3) */
    unsigned char fold;
    KvObject *tzinfo;          /* present only when tzinfo_flag is 1 */
} KvDateTimeObj;

typedef struct KvTimezoneObj {
    KvObject ob_base;
    KvObject *offset;          /* a timedelta strictly within 24 hours */
    KvObject *name;            /* a str, or null */
} KvTimezoneObj;

#define KvDateTime_CAPSULE_NAME "datetime.datetime_CAPI"

/* One static table for the whole library; users only borrow it. */
typedef struct KvDateTime_CAPI {
    KvTypeObject *DateType;
    KvTypeObject *DateTimeType;
    KvTypeObject *TimeType;
    KvTypeObject *DeltaType;
    KvTypeObject *TZInfoType;
    KvObject *UtcTimeZone;
    KvObject *(*DateMaker)(int32_t year, int32_t month, int32_t day, KvTypeObject *type);
    KvObject *(*DateTimeMaker)(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                               int32_t second, int32_t microsecond, KvObject *tzinfo, KvTypeObject *type);
    KvObject *(*TimeMaker)(int32_t hour, int32_t minute, int32_t second, int32_t microsecond,
                           KvObject *tzinfo, KvTypeObject *type);
    KvObject *(*DeltaMaker)(int32_t days, int32_t seconds, int32_t microseconds, int32_t normalize,
                            KvTypeObject *type);
    KvObject *(*TimeZoneMaker)(KvObject *offset, KvObject *name);
    KvObject *(*DateTimeFromStamp)(KvObject *type, KvObject *args, KvObject *kwargs);
    KvObject *(*DateFromStamp)(KvObject *type, KvObject *args);
    KvObject *(*DateTimeFoldMaker)(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                                   int32_t second, int32_t microsecond, KvObject *tzinfo, int32_t fold,
                                   KvTypeObject *type);
    KvObject *(*TimeFoldMaker)(int32_t hour, int32_t minute, int32_t second, int32_t microsecond,
                               KvObject *tzinfo, int32_t fold, KvTypeObject *type);
} KvDateTime_CAPI;

KV_END_DECLS

#endif /* KV_DATETIME_H */
