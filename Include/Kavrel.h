/* Include/Kavrel.h: the one header an extension module or an embedding program includes. */
#ifndef KV_KAVREL_H
#define KV_KAVREL_H

#include "kvport.h"
#include "object.h"
#include "kvmem.h"
#include "objimpl.h"
#include "typeobject.h"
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
#include "tupleobject.h"
#include "listobject.h"
#include "dictobject.h"
#include "hashtable.h"
#include "tolvane/initconfig.h"

#endif /* KV_KAVREL_H */
