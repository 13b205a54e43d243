// Modules/_operator/operator_internal.h: the pieces of the _operator module shared by its files: the
// module state and the makers of the three getter types.
#pragma once

#include "Kavrel.h"

namespace kv::op {

struct OperatorState {
    KvTypeObject *itemgetter_type;
    KvTypeObject *attrgetter_type;
    KvTypeObject *methodcaller_type;
};

KvTypeObject *makeAttrGetterType(KvObject *module) noexcept;
KvTypeObject *makeItemGetterType(KvObject *module) noexcept;
KvTypeObject *makeMethodCallerType(KvObject *module) noexcept;

}  // namespace kv::op
