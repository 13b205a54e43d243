// Modules/_zonecache/zone_internal.h: what the parts of the _zonecache extension share: the
// zone record with its local time types and rule, the module state, and the zone data
// functions (zone_data.cpp) that the zone class (zone_object.cpp) calls.
#ifndef KV_ZONECACHE_INTERNAL_H
#define KV_ZONECACHE_INTERNAL_H

#include "Kavrel.h"
#include "datetime.h"

#include <cstdint>

namespace kv::zonecache {

/// One local time type: the offsets as shared timedeltas, the abbreviation, and the
/// offset in seconds east of UTC.
struct LocalType {
    KvObject *utc_offset;
    KvObject *dst_offset;
    KvObject *abbreviation;
    int32_t utc_offset_seconds;
};

struct TransitionRule;
/// The local time (seconds from 1970 counted as if local time were UTC) at which the rule
/// changes the clock in `year`.
using YearFunction = int64_t (*)(const TransitionRule *rule, int year);

struct TransitionRule {
    YearFunction year_function;
    union {
        struct {
            uint8_t month;     // 1..12
            uint8_t week;      // 1..5, 5 the last
            uint8_t weekday;   // 0..6, 0 Sunday
            int16_t hour;
            int8_t minute;
            int8_t second;
        } mwd;
        struct {
            uint8_t julian;    // 1: one-based, 29 February never counted; 0: zero-based
            uint16_t day;
            int16_t hour;
            int8_t minute;
            int8_t second;
        } doy;
    };
};

/// The rule after the last transition.
struct ZoneRule {
    LocalType standard;
    LocalType daylight;        // all null without daylight time
    int32_t dst_shift;         // daylight minus standard offset in seconds
    TransitionRule *start_rule;
    TransitionRule *end_rule;
    uint8_t standard_only;
};

enum ZoneOrigin : uint8_t { kOriginUncached = 0, kOriginCached = 1, kOriginFile = 2 };

struct ZoneObject {
    KvObject ob_base;
    KvObject *key;
    KvObject *file_repr;
    KvObject *weakrefs;
    uint64_t transition_count;
    uint64_t type_count;
    int64_t *utc_transitions;
    int64_t *wall_transitions[2];
    LocalType **transition_types;
    LocalType *type_before_first;
    ZoneRule rule_after_last;
    LocalType *types;
    uint8_t is_fixed_offset;
    uint8_t origin;
};

struct StrongCacheNode {
    StrongCacheNode *next;
    StrongCacheNode *previous;
    KvObject *key;
    KvObject *zone;
};

struct ZoneModuleState {
    KvTypeObject *zone_type;
    KvObject *io_open;
    KvObject *find_tzfile_fn;
    KvObject *common_module;
    KvObject *timedelta_cache;
    KvObject *weak_cache;
    StrongCacheNode *strong_cache;
    LocalType no_type;
};

/// The date-time table, set on the first import in the process.
extern const KvDateTime_CAPI *datetimeApi;

// ---- zone_data.cpp ----
/// Fills an empty zone from the reader's six values for `file_obj`; -1 with the error set,
/// the zone then left empty.
int loadZoneData(ZoneModuleState *st, ZoneObject *zone, KvObject *file_obj) noexcept;
/// Releases everything loadZoneData made.
void freeZoneData(ZoneObject *zone) noexcept;
/// The local time type in force at `dt` (None or a date-time object), borrowed; null with
/// TypeError for any other object. `name` is the asking method, for the message.
LocalType *typeAtLocal(ZoneModuleState *st, ZoneObject *zone, KvObject *dt, const char *name) noexcept;
/// `dt` (UTC labelled with this zone) as local time.
KvObject *zoneFromUtc(ZoneObject *zone, KvObject *dt) noexcept;

}  // namespace kv::zonecache

#endif
