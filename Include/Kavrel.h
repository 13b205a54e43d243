/* Include/Kavrel.h: the one header an extension module or an embedding program includes. */
#ifndef KV_KAVREL_H
#define KV_KAVREL_H

#include "kvport.h"
#include "kvatomic.h"
#include "object.h"
#include "kvmem.h"
#include "objimpl.h"
#include "typeobject.h"
#include "typeslots.h"
#include "objectops.h"
#include "abstract.h"
#include "kvbuffer.h"
#include "methodobject.h"
#include "descrobject.h"
#include "structmember.h"
#include "capsule.h"
#include "moduleobject.h"
#include "modsupport.h"
#include "structseq.h"
#include "errors.h"
#include "exceptions.h"
#include "kvstate.h"
#include "lifecycle.h"
#include "unicodeobject.h"
#include "longobject.h"
#include "boolobject.h"
#include "floatobject.h"
#include "complexobject.h"
#include "bytesobject.h"
#include "bytes_format.h"
#include "unicode_codecs.h"
#include "bytearrayobject.h"
#include "memoryobject.h"
#ifndef Kv_LIMITED_INTERFACE
#include "picklebufobject.h"
#endif
#include "kvcstring.h"
#include "tupleobject.h"
#include "listobject.h"
#include "dictobject.h"
#ifndef Kv_LIMITED_INTERFACE
#include "odictobject.h"
#endif
#include "sliceobject.h"
#include "setobject.h"
#include "rangeobject.h"
#include "iterobject.h"
#include "weakrefobject.h"
#include "genericaliasobject.h"
#ifndef Kv_LIMITED_INTERFACE
#include "namespaceobject.h"
#include "cellobject.h"
#include "funcobject.h"
#include "classobject.h"
#include "superobject.h"
#endif
#include "fileobject.h"
#include "fileutils.h"
#ifndef Kv_LIMITED_INTERFACE
#include "bltinmodule.h"
#endif
#include "kvrun.h"
#include "evaluation.h"
#include "sysmodule.h"
#ifndef Kv_LIMITED_INTERFACE
#include "codeobject.h"
#include "genobject.h"
#include "context.h"
#include "marshal.h"
#endif
#include "import.h"
#ifndef Kv_LIMITED_INTERFACE
#include "hashtable.h"
#include "tracemalloc.h"
#include "frameobject.h"
#endif
#include "traceback.h"
#ifndef Kv_LIMITED_INTERFACE
#include "tolvane/ast.h"
#include "tolvane/compile.h"
#include "tolvane/eval.h"
#include "tolvane/initconfig.h"
#include "tolvane/traceback.h"
#include "kvatexit.h"
#include "monitoring.h"
#include "kvtrace.h"
#endif
#include "kvthread.h"
#include "codecs.h"
#include "warnings.h"
#ifndef Kv_LIMITED_INTERFACE
#include "datetime.h"
#include "tolvane/crossinterp.h"
#endif

#endif /* KV_KAVREL_H */
