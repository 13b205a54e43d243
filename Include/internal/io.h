// Include/internal/io.h: the `_io` module's per-interpreter state and the native functions
// the stream classes share. The text layer (TextIOWrapper, StringIO, BytesIO, the newline
// decoder) plugs into the same state: its classes fill the state fields below from the
// module's exec step, and open() uses `TextIOWrapper` as soon as the field is set.
#pragma once

#include <stdint.h>

#include "object.h"
#include "abstract.h"

KV_BEGIN_DECLS

struct KvModuleDef;

typedef struct KvIOModuleState {
    KvObject *unsupported_operation;
    KvTypeObject *IOBase;
    KvTypeObject *IncrementalNewlineDecoder;
    KvTypeObject *RawIOBase;
    KvTypeObject *BufferedIOBase;
    KvTypeObject *BufferedRWPair;
    KvTypeObject *BufferedRandom;
    KvTypeObject *BufferedReader;
    KvTypeObject *BufferedWriter;
    KvTypeObject *BytesIOBuffer;
    KvTypeObject *BytesIO;
    KvTypeObject *FileIO;
    KvTypeObject *StringIO;
    KvTypeObject *TextIOBase;
    KvTypeObject *TextIOWrapper;
    KvTypeObject *WindowsConsoleIO;
    /* Private to the module: the window over buffer memory handed to raw streams. */
    KvTypeObject *BufferWindow;
    /* Private to the module: the codec text streams fall back on while the codec registry
       cannot supply one. */
    KvTypeObject *NativeCodec;
} KvIOModuleState;

#define KV_IO_DEFAULT_BUFFER_SIZE 131072

/* The `_io` module definition (name "io"), for KvType_GetModuleByDef. */
KV_EXPORT_DATA(struct KvModuleDef) _KvIO_ModuleDef;
KV_EXPORT KvObject *KvInit__io(void) KV_NOEXCEPT;

/* State of the `_io` module owning the first of type's MRO created by it; null with
   TypeError when none. */
KV_EXPORT KvIOModuleState *_KvIO_StateOfType(KvTypeObject *type) KV_NOEXCEPT;
KV_EXPORT KvIOModuleState *_KvIO_StateOfModule(KvObject *module) KV_NOEXCEPT;

/* Closed protocol and capability checks shared by every stream class. */
KV_EXPORT int _KvIOBase_IsClosed(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT int _KvIOBase_CheckClosed(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvIOBase_CheckSeekable(KvIOModuleState *state, KvObject *obj, KvObject *marker) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvIOBase_CheckReadable(KvIOModuleState *state, KvObject *obj, KvObject *marker) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvIOBase_CheckWritable(KvIOModuleState *state, KvObject *obj, KvObject *marker) KV_NOEXCEPT;
/* From a stream's dealloc: -1 when the finaliser resurrected the object, else 0. */
KV_EXPORT int _KvIOBase_Finalize(KvObject *obj) KV_NOEXCEPT;
/* 1 when the pending exception was an EINTR OSError (now cleared): call again. */
KV_EXPORT int _KvIO_RetryOnInterrupt(void) KV_NOEXCEPT;
/* __getstate__ shared by the stream classes: refuses pickling. */
KV_EXPORT KvObject *_KvIOBase_GetStateRefusal(KvObject *self, KvObject *unused) KV_NOEXCEPT;

/* Console probes. The kind of a Windows handle: 'r' console input, 'w' console output, 0
   anything else. The kind of a descriptor or a path (str, bytes or path-like): the same, or
   'x' for the console device "CON" whose direction the mode decides. Neither raises. */
KV_EXPORT char _KvIO_ConsoleHandleKind(void *handle) KV_NOEXCEPT;
KV_EXPORT char _KvIO_ProbeConsoleFile(KvObject *file) KV_NOEXCEPT;

/* open() itself (the module function's body), for native callers: every argument as
   open() takes it; null strings mean None. */
KV_EXPORT KvObject *_KvIO_Open(KvObject *module, KvObject *file, const char *mode, int buffering,
                               const char *encoding, const char *errors, const char *newline,
                               int closefd, KvObject *opener) KV_NOEXCEPT;

/* The decode step of _io.IncrementalNewlineDecoder, for the text layer (no method lookup). */
KV_EXPORT KvObject *_KvNewlineDecoder_Translate(KvObject *decoder, KvObject *input, int final) KV_NOEXCEPT;

/* Write-back of a buffered object's pending data (used by the read side and seek). */
KV_EXPORT KvObject *_KvBufferedWriter_WriteBack(KvObject *self) KV_NOEXCEPT;

KV_END_DECLS
