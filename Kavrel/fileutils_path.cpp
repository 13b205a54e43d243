// Kavrel/fileutils_path.cpp: Windows path arithmetic on UTF-16 strings: measuring the
// drive and root, normalising in place and making paths absolute. "/" and "\" both
// separate; results use "\".

#include <string.h>

#include "Kavrel.h"
#include "internal/fileutils.h"
#include "winapi.h"

namespace kv {
namespace {

// Splits a path into a drive part, at most one root separator and the rest, and lets those two
// lengths steer the later steps. Normalising treats their sum as a floor and rebuilds the
// components after it in the caller's own buffer, which works because the output cannot outgrow
// the input. The absolute test reads the same lengths, and a path that fails it is joined to the
// current directory by a case chosen from them, then normalised. Absolute results are new raw-heap
// strings that the caller must free.
bool isSep(Kv_wchar c) noexcept { return c == u'\\' || c == u'/'; }

Kv_ssize_t wideLength(const Kv_wchar *p) noexcept {
    Kv_ssize_t n = 0;
    while (p[n]) n++;
    return n;
}

bool isLetter(Kv_wchar c) noexcept { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The length is compared first, so ".x" does not match "." and p needs no terminator after len
// units.
bool isComponent(const Kv_wchar *p, Kv_ssize_t len, const char *text) noexcept {
    Kv_ssize_t n = static_cast<Kv_ssize_t>(strlen(text));
    if (len != n) return false;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (p[i] != static_cast<Kv_wchar>(text[i])) return false;
    return true;
}

// The two spare units are for a joining separator and the terminator. A directory such as "C:\"
// already ends in a separator and gets no second one; a null b gives a plain copy of a.
Kv_wchar *rawCopy(const Kv_wchar *a, Kv_ssize_t na, const Kv_wchar *b, Kv_ssize_t nb) noexcept {
    size_t total = static_cast<size_t>(na + nb + 2);
    auto *out = static_cast<Kv_wchar *>(KvMem_RawMalloc(total * sizeof(Kv_wchar)));
    if (!out) return nullptr;
    memcpy(out, a, static_cast<size_t>(na) * sizeof(Kv_wchar));
    Kv_ssize_t o = na;
    if (b) {
        if (o > 0 && !isSep(out[o - 1])) out[o++] = u'\\';
        memcpy(out + o, b, static_cast<size_t>(nb) * sizeof(Kv_wchar));
        o += nb;
    }
    out[o] = 0;
    return out;
}

}  // namespace
}  // namespace kv

extern "C" {

// For "\\srv\share\x" the drive is the 11 units up to the end of "share" and the root is 1. A
// negative size means the path is null-terminated.
void _Kv_MeasurePathRoot(const Kv_wchar *path, Kv_ssize_t size, Kv_ssize_t *drvsize, Kv_ssize_t *rootsize) KV_NOEXCEPT {
    using kv::isSep;
    Kv_ssize_t n = size < 0 ? kv::wideLength(path) : size;
    *drvsize = 0;
    *rootsize = 0;
    if (n >= 2 && isSep(path[0]) && isSep(path[1])) {
        Kv_ssize_t idx = 2;
        // "\\?\UNC\" is skipped so that the server and share after it are measured. Other "\\?\"
        // paths take the general scan: in "\\?\C:\x", "?" counts as the server and "C:" as the
        // share, giving drive 6 and root 1.
        if (n >= 8 && path[2] == u'?' && isSep(path[3]) && (path[4] | 0x20) == u'u' && (path[5] | 0x20) == u'n' &&
            (path[6] | 0x20) == u'c' && isSep(path[7]))
            idx = 8;
        while (idx < n && !isSep(path[idx])) idx++;  // server
        // With no separator after the server, the whole path is drive and there is no root.
        if (idx >= n) {
            *drvsize = n;
            return;
        }
        idx++;
        while (idx < n && !isSep(path[idx])) idx++;  // share
        *drvsize = idx;
        *rootsize = idx < n && isSep(path[idx]) ? 1 : 0;
    } else if (n >= 1 && isSep(path[0])) {
        *rootsize = 1;
    } else if (n >= 2 && kv::isLetter(path[0]) && path[1] == u':') {
        *drvsize = 2;
        *rootsize = n > 2 && isSep(path[2]) ? 1 : 0;
    }
}

Kv_wchar *_Kv_NormalizePathInPlace(Kv_wchar *path, Kv_ssize_t size, Kv_ssize_t *normsize) KV_NOEXCEPT {
    using kv::isSep;
    Kv_ssize_t n = size < 0 ? kv::wideLength(path) : size;
    if (n == 0) {
        if (normsize) *normsize = 0;
        return path;
    }
    Kv_ssize_t drive = 0, root = 0;
    _Kv_MeasurePathRoot(path, n, &drive, &root);
    // The component loop does not rewrite the prefix, so its separators are converted here.
    for (Kv_ssize_t i = 0; i < drive + root; i++)
        if (isSep(path[i])) path[i] = u'\\';
    const Kv_ssize_t minPos = drive + root;  // ".." never removes anything before this
    Kv_ssize_t r = minPos, w = minPos;
    if (r < n && path[r] == u'.' && (r + 1 == n || isSep(path[r + 1]))) {
        r++;
        while (r < n && isSep(path[r])) r++;
    }
    while (r < n) {
        while (r < n && isSep(path[r])) r++;
        if (r >= n) break;
        Kv_ssize_t start = r;
        while (r < n && !isSep(path[r])) r++;
        Kv_ssize_t len = r - start;
        if (kv::isComponent(path + start, len, ".")) continue;
        if (kv::isComponent(path + start, len, "..")) {
            // The previous component of the output, if any.
            Kv_ssize_t prev = w;
            while (prev > minPos && path[prev - 1] != u'\\') prev--;
            if (w > minPos && !kv::isComponent(path + prev, w - prev, "..")) {
                // The cut also removes the separator before the dropped component. In
                // "C:\a\b\..\c", w goes from 6 back to 4, and "c" then follows a fresh separator
                // to give "C:\a\c".
                w = prev > minPos ? prev - 1 : minPos;
                continue;
            }
            // Without a root the ".." is kept, so "a\..\..\b" becomes "..\b".
            if (root) continue;  // nothing to climb above the root
        }
        if (w > minPos) path[w++] = u'\\';
        // Source and destination can overlap when a component moves left by less than its own
        // length.
        memmove(path + w, path + start, static_cast<size_t>(len) * sizeof(Kv_wchar));
        w += len;
    }
    while (w > minPos && path[w - 1] == u'\\') w--;
    // When nothing was removed, path[n] is left alone, since a caller passing an explicit size may
    // own no unit there.
    if (w < n) path[w] = 0;
    if (normsize) *normsize = w;
    return path;
}

Kv_wchar *_Kv_normpath(Kv_wchar *path, Kv_ssize_t size) KV_NOEXCEPT {
    return _Kv_NormalizePathInPlace(path, size, nullptr);
}

int _Kv_IsAbsolutePath(const Kv_wchar *path) KV_NOEXCEPT {
    Kv_ssize_t drive = 0, root = 0;
    _Kv_MeasurePathRoot(path, -1, &drive, &root);
    if (drive == 0) return 0;  // no root at all, or a bare separator
    // Testing for the colon matters because a bare "\\" also measures as drive 2 and root 0, yet
    // counts as absolute.
    if (drive == 2 && root == 0 && path[1] == u':') return 0;
    return 1;
}

int _Kv_AbsolutePath(const Kv_wchar *path, Kv_wchar **abspath_p) KV_NOEXCEPT {
    *abspath_p = nullptr;
    Kv_ssize_t n = kv::wideLength(path);
    // An absolute path is copied as it stands, without normalising.
    if (_Kv_IsAbsolutePath(path) && !(n == 0)) {
        *abspath_p = kv::rawCopy(path, n, nullptr, 0);
        return *abspath_p ? 0 : -1;
    }
    Kv_wchar cwd[256];
    DWORD len = kv::win::GetCurrentDirectoryW(256, cwd);
    Kv_wchar *big = nullptr;
    const Kv_wchar *dir = cwd;
    if (len == 0) return -1;
    // On a short buffer the call returns the size needed including the terminator; on success it
    // returns the length without it. A second result that is not below len therefore means the
    // directory changed to a longer one in between.
    if (len >= 256) {
        big = static_cast<Kv_wchar *>(KvMem_RawMalloc(len * sizeof(Kv_wchar)));
        if (!big) return -1;
        DWORD again = kv::win::GetCurrentDirectoryW(len, big);
        if (again == 0 || again >= len) {
            KvMem_RawFree(big);
            return -1;
        }
        dir = big;
        len = again;
    }
    Kv_wchar *out;
    if (n == 0 || kv::isComponent(path, n, ".")) {
        out = kv::rawCopy(dir, static_cast<Kv_ssize_t>(len), nullptr, 0);
    } else {
        Kv_ssize_t drive = 0, root = 0;
        _Kv_MeasurePathRoot(path, n, &drive, &root);
        if (drive == 0 && root == 1) {
            // Room for n units plus the drive letter, the colon and the terminator.
            out = static_cast<Kv_wchar *>(KvMem_RawMalloc(static_cast<size_t>(n + 3) * sizeof(Kv_wchar)));
            if (out) {  // "\x": the root of the current drive
                out[0] = dir[0];
                out[1] = u':';
                memcpy(out + 2, path, static_cast<size_t>(n + 1) * sizeof(Kv_wchar));
            }
        } else if (drive == 2) {
            out = kv::rawCopy(dir, static_cast<Kv_ssize_t>(len), path + 2, n - 2);  // "C:x"
        } else {
            out = kv::rawCopy(dir, static_cast<Kv_ssize_t>(len), path, n);
        }
        if (out) _Kv_NormalizePathInPlace(out, -1, nullptr);
    }
    if (big) KvMem_RawFree(big);
    if (!out) return -1;
    *abspath_p = out;
    return 0;
}

}  // extern "C"
