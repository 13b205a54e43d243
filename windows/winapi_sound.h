// windows/winapi_sound.h: the sound calls of winmm, kernel32 and user32. Nothing is heard:
// a wave sound is checked (a RIFF/WAVE image with a format and a data chunk) and then
// counts as played. When the environment variable KAVREL_SOUND_SINK names a file, a line
// for every sound that would have played is appended to it.
#pragma once

#include "winapi.h"

#define SND_ASYNC 0x1u
#define SND_NODEFAULT 0x2u
#define SND_MEMORY 0x4u
#define SND_LOOP 0x8u
#define SND_PURGE 0x40u
#define SND_ALIAS 0x10000u
#define SND_FILENAME 0x20000u

namespace kv::win {
/// Plays a wave image from memory (SND_MEMORY), a file (SND_FILENAME) or an alias of the
/// system sounds (SND_ALIAS; without either flag, an alias and then a file name); a null
/// sound or SND_PURGE stops sounds. FALSE for a missing file, an unknown alias or data that
/// is no wave image.
KV_EXPORT BOOL PlaySoundW(const void *sound, HMODULE module, DWORD flags) noexcept;
/// A tone of the frequency (37 to 32767 Hz) for the duration in milliseconds, which the
/// call takes; FALSE with ERROR_INVALID_PARAMETER for another frequency.
KV_EXPORT BOOL Beep(DWORD frequency, DWORD duration) noexcept;
KV_EXPORT BOOL MessageBeep(UINT type) noexcept;
/// The size of a wave image whose first `available` bytes are known: the RIFF length plus
/// its 8-byte header, or 0 when the bytes do not start a RIFF image.
KV_EXPORT size_t WaveImageSize(const void *data, size_t available) noexcept;
}  // namespace kv::win
