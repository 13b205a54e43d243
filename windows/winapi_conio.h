// windows/winapi_conio.h: the C runtime's console character calls, byte-range locking,
// heap compaction and the error-mode query (windows/winapi_conio.cpp).
//
// Keys come from the standard input. On a terminal each read puts it in raw mode for one
// key and restores it at once, so nothing is echoed and no line editing happens; keys that
// the terminal sends as escape sequences come back in the console's two-call form: 0xE0
// (arrows, Home, End, Page Up/Down, Insert, Delete, F11, F12) or 0x00 (F1 to F10), then
// the key's scan code. Characters beyond ASCII arrive as their UTF-8 bytes from
// crtGetch and as UTF-16 units from crtGetwch. Output goes to the standard output as
// UTF-8. Errors leave the C runtime's errno numbers in errno.
#pragma once

#include "winapi.h"

namespace kv::win {

/// Non-zero when a key is waiting: a pushed-back one, or input ready on a standard input that
/// is a terminal (with no console, as with a file, a pipe or the null device, 0).
KV_EXPORT int crtKbhit() noexcept;
/// The next byte of key input; 0xFFFF at the end of the input.
KV_EXPORT int crtGetch() noexcept;
/// The next UTF-16 unit of key input; 0xFFFF (WEOF) at the end of the input.
KV_EXPORT unsigned crtGetwch() noexcept;
/// As crtGetch/crtGetwch, echoing the character read.
KV_EXPORT int crtGetche() noexcept;
KV_EXPORT unsigned crtGetwche() noexcept;
/// Writes one byte; the byte, or -1 (EOF) with errno set.
KV_EXPORT int crtPutch(int ch) noexcept;
/// Writes one UTF-16 unit (a lone surrogate waits for its partner); the unit or 0xFFFF.
KV_EXPORT unsigned crtPutwch(unsigned ch) noexcept;
/// Pushes one character back for the next read; a second push before a read fails
/// (-1 / 0xFFFF).
KV_EXPORT int crtUngetch(int ch) noexcept;
KV_EXPORT unsigned crtUngetwch(unsigned ch) noexcept;
/// Locks or unlocks nbytes from the descriptor's current position. A lock excludes every
/// other open of the file, in this process or another, whatever the access of either, and
/// every other program, also one that inherited the descriptor. LK_LOCK and LK_RLCK try for
/// about ten seconds, once a second, then fail with EDEADLOCK; LK_NBLCK and LK_NBRLCK fail at
/// once with EACCES; a range overlapping one the open holds counts as held by another.
/// LK_UNLCK gives back exactly a range locked through the open (through this descriptor or
/// any copy of it, made before or after the lock), else fails with EACCES. No bytes (nbytes
/// 0) lock or unlock nothing and succeed at once. 0, or -1 with errno.
KV_EXPORT int crtLocking(int fd, int mode, int32_t nbytes) noexcept;
/// Returns free heap memory to the system; 0.
KV_EXPORT int crtHeapmin() noexcept;
/// The process error mode SetErrorMode last stored.
KV_EXPORT UINT GetErrorMode() noexcept;

}  // namespace kv::win
