// Modules/winchime/winchimemodule.cpp: the `winchime` module — wave sounds, beeps and message beeps
// over the sound calls of windows/winapi_sound.h. Each call runs without the interpreter lock.

#include <string.h>

#include "Kavrel.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_sound.h"

namespace kv::winchime {
namespace {

// Plays wave sounds and beeps by passing checked arguments to three Windows calls, each made
// between the macros that release and retake the interpreter lock. playSound is the involved one:
// it chooses by argument and flags between no sound, a memory image and a name, and holds the
// image buffer or wide string until the call returns. Failures become exceptions after the lock is
// back. The module keeps no state, so its exec step just publishes the table of integer constants.
const char kModuleDoc[] =
    "PlaySound(sound, flags) - play a sound\n"
    "SND_FILENAME - sound is a wav file name\n"
    "SND_ALIAS - sound is a registry sound association name\n"
    "SND_LOOP - Play the sound repeatedly; must also specify SND_ASYNC\n"
    "SND_MEMORY - sound is a memory image of a wav file\n"
    "SND_PURGE - stop all instances of the specified sound\n"
    "SND_ASYNC - PlaySound returns immediately\n"
    "SND_NODEFAULT - Do not play a default beep if the sound can not be found\n"
    "SND_NOSTOP - Do not interrupt any sounds currently playing\n"
    "SND_NOWAIT - Return immediately if the sound driver is busy\n"
    "SND_APPLICATION - sound is an application-specific alias in the registry.\n"
    "SND_SENTRY - Triggers a SoundSentry event when the sound is played.\n"
    "SND_SYNC - Play the sound synchronously, default behavior.\n"
    "SND_SYSTEM - Assign sound to the audio session for system notification sounds.\n"
    "\n"
    "Beep(frequency, duration) - Make a beep through the PC speaker.\n"
    "MessageBeep(type) - Call Windows MessageBeep.";

KvObject *failedToPlay() noexcept {
    KvErr_SetString(KvExc_RuntimeError, "Failed to play sound");
    return nullptr;
}

KvObject *playSound(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"sound", "flags", nullptr};
    KvObject *sound;
    int flags;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "Oi:PlaySound", kwlist, &sound, &flags)) return nullptr;
    const DWORD bits = static_cast<DWORD>(flags);
    // Declared outside the branches because the macros open and close a block of their own; a
    // result declared between them would be gone before the test at the end.
    BOOL ok;
    // None is tested first, so it reaches Windows as a null sound whatever the flags say, even
    // with SND_MEMORY set.
    if (sound == Kv_None) {
        Kv_BEGIN_ALLOW_THREADS
        ok = win::PlaySoundW(nullptr, nullptr, bits);
        Kv_END_ALLOW_THREADS
    } else if (bits & SND_MEMORY) {
        // An asynchronous call would return while Windows still reads the image, yet the buffer is
        // released right after the call. Flags of 5 (SND_MEMORY 4 plus SND_ASYNC 1) are therefore
        // refused.
        if (bits & SND_ASYNC) {
            KvErr_SetString(KvExc_RuntimeError, "Cannot play asynchronously from memory");
            return nullptr;
        }
        // The view keeps the caller's memory in place while the lock is released. Each exit after
        // a successful KvObject_GetBuffer has to release it.
        KvBufferView view;
        if (KvObject_GetBuffer(sound, &view, KvBUF_SIMPLE) < 0) return nullptr;
        // The stand-in reads as far as the image says it reaches; an image cut short is no
        // sound, and is not read past its end.
        size_t available = static_cast<size_t>(view.byte_len);
        size_t size = win::WaveImageSize(view.data, available);
        // Zero stands for no usable image. An image of 1000 bytes whose computed size is 1200 is
        // refused too, with the same error as a failed play.
        if (size == 0 || size > available) {
            KvBuffer_Release(&view);
            return failedToPlay();
        }
        Kv_BEGIN_ALLOW_THREADS
        ok = win::PlaySoundW(view.data, nullptr, bits);
        Kv_END_ALLOW_THREADS
        KvBuffer_Release(&view);
    } else {
        // Bytes are refused here with advice on what to pass, since KvOS_FSPath may let them
        // through. Without SND_MEMORY the sound is a name, and names must be text.
        if (KvBytes_Check(sound)) {
            KvObject *qualname = KvType_GetQualName(KV_TYPE(sound));
            // If even the type's name cannot be had, the exception from that lookup stands and
            // null is returned all the same.
            if (qualname) {
                KvErr_Format(KvExc_TypeError, "'sound' must be str, os.PathLike, or None, not %S", qualname);
                Kv_DECREF(qualname);
            }
            return nullptr;
        }
        KvObject *path = KvOS_FSPath(sound);
        if (!path) return nullptr;
        // An object's own path method can return bytes although the object itself is not bytes, so
        // the result needs a second check.
        if (KvBytes_Check(path)) {
            Kv_DECREF(path);
            KvErr_SetString(KvExc_TypeError, "'sound' must resolve to str, not bytes");
            return nullptr;
        }
        Kv_wchar *wide = KvUnicode_AsWideCharString(path, nullptr);
        // The wide copy does not depend on the path object, so the reference is dropped before the
        // result is tested, which covers both outcomes.
        Kv_DECREF(path);
        if (!wide) return nullptr;
        Kv_BEGIN_ALLOW_THREADS
        ok = win::PlaySoundW(wide, nullptr, bits);
        Kv_END_ALLOW_THREADS
        KvMem_Free(wide);
    }
    if (!ok) return failedToPlay();
    Kv_RETURN_NONE;
}

KvObject *beep(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"frequency", "duration", nullptr};
    int frequency, duration;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "ii:Beep", kwlist, &frequency, &duration)) return nullptr;
    // Both ends are allowed: 37 and 32767 pass, 36 and 32768 raise ValueError. The check comes
    // before the lock is released because raising needs the lock.
    if (frequency < 37 || frequency > 32767) {
        KvErr_SetString(KvExc_ValueError, "frequency must be in 37 thru 32767");
        return nullptr;
    }
    BOOL ok;
    Kv_BEGIN_ALLOW_THREADS
    ok = win::Beep(static_cast<DWORD>(frequency), static_cast<DWORD>(duration));
    Kv_END_ALLOW_THREADS
    if (!ok) {
        KvErr_SetString(KvExc_RuntimeError, "Failed to beep");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *messageBeep(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"type", nullptr};
    // The format's bar makes the argument optional, and the parser leaves this value alone when it
    // is missing.
    int type = 0;   // MB_OK
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|i:MessageBeep", kwlist, &type)) return nullptr;
    BOOL ok;
    Kv_BEGIN_ALLOW_THREADS
    ok = win::MessageBeep(static_cast<win::UINT>(type));
    Kv_END_ALLOW_THREADS
    if (!ok) return KvErr_SetExcFromWindowsErr(KvExc_RuntimeError, 0);
    Kv_RETURN_NONE;
}

KvMethodEntry methods[] = {
    {"PlaySound", KV_CFUNC(playSound), METH_ARGTUPLE | METH_KWARGS,
     "PlaySound($module, /, sound, flags)\n--\n\nA wrapper around the Windows PlaySound API.\n\n"
     "  sound\n    The sound to play; a filename, data, or None.\n"
     "  flags\n    Flag values, ored together.  See module documentation."},
    {"Beep", KV_CFUNC(beep), METH_ARGTUPLE | METH_KWARGS,
     "Beep($module, /, frequency, duration)\n--\n\nA wrapper around the Windows Beep API.\n\n"
     "  frequency\n    Frequency of the sound in hertz.\n    Must be in the range 37 through 32,767.\n"
     "  duration\n    How long the sound should play, in milliseconds."},
    {"MessageBeep", KV_CFUNC(messageBeep), METH_ARGTUPLE | METH_KWARGS,
     "MessageBeep($module, /, type=MB_OK)\n--\n\nCall Windows MessageBeep(x).\n\nx defaults to MB_OK."},
    {nullptr, nullptr, 0, nullptr},
};

struct Constant {
    const char *name;
    long value;
};

// Several names share a number, such as MB_ICONHAND, MB_ICONERROR and MB_ICONSTOP with 16.
// SND_SYNC is 0, so it cannot be tested as a bit: synchronous play is the absence of SND_ASYNC.
const Constant kConstants[] = {
    {"SND_ASYNC", 1},          {"SND_NODEFAULT", 2},       {"SND_NOSTOP", 16},
    {"SND_NOWAIT", 8192},      {"SND_ALIAS", 0x10000},     {"SND_FILENAME", 0x20000},
    {"SND_MEMORY", 4},         {"SND_PURGE", 64},          {"SND_LOOP", 8},
    {"SND_APPLICATION", 128},  {"SND_SENTRY", 0x80000},    {"SND_SYNC", 0},
    {"SND_SYSTEM", 0x200000},  {"MB_OK", 0},               {"MB_ICONASTERISK", 64},
    {"MB_ICONEXCLAMATION", 48}, {"MB_ICONHAND", 16},       {"MB_ICONQUESTION", 32},
    {"MB_ICONERROR", 16},      {"MB_ICONINFORMATION", 64}, {"MB_ICONSTOP", 16},
    {"MB_ICONWARNING", 48},
};

// The first constant that cannot be added stops the loop, and -1 makes the import fail with the
// exception already set.
int exec(KvObject *module) noexcept {
    for (const Constant &c : kConstants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    return 0;
}

KvSlotEntry slots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(exec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The state size is 0, so the traverse, clear and free entries have nothing to do and stay null.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "winchime", kModuleDoc, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv::winchime

extern "C" __attribute__((visibility("default"))) KvObject *KvInit_winchime(void) noexcept {
    return KvModuleDef_Init(&kv::winchime::moduleDef);
}
