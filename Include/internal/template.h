// Include/internal/template.h: the values of template-string literals (Objects/templateobject.cpp).
#pragma once

#include "object.h"
#include "tolvane/initconfig.h"

struct KvInterpreterState;

extern "C" {
KV_EXPORT_DATA(KvTypeObject) _KvInterpolation_Type;
KV_EXPORT_DATA(KvTypeObject) _KvTemplate_Type;
KV_EXPORT_DATA(KvTypeObject) _KvTemplateIter_Type;
/// An Interpolation; steals value, expression and format_spec. Conversion code: 0 none,
/// 1 's', 2 'r', 3 'a'; any other code is a SystemError.
KV_EXPORT KvObject *_KvInterpolation_Build(KvObject *value, KvObject *expression, int conversion,
                                           KvObject *format_spec) noexcept;
/// A Template over a strings tuple and an interpolations tuple (both stolen, not checked).
KV_EXPORT KvObject *_KvTemplate_Build(KvObject *strings, KvObject *interpolations) noexcept;
/// Start-up: the Interpolation type's __match_args__.
KV_EXPORT KvStatus _KvInterpolation_InitTypes(KvInterpreterState *interp) noexcept;
}
