// windows/winapi_time.cpp: processor times, the C runtime's calendar functions and its
// wide-character time formatting, on the host's C library.
// Invariant: crtWcsftime hands the host formatter only directives that the Windows C
// runtime knows, rewritten where the two spell them differently.

#include "winapi.h"

#include "internal/alloc_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <string>
#include <sys/resource.h>

namespace kv::win {
namespace {

constexpr intptr_t kCurrentProcess = -1;
constexpr intptr_t kCurrentThread = -2;

void putFileTime(FILETIME *ft, uint64_t units) noexcept {
    if (ft == nullptr) return;
    ft->dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

uint64_t unitsOf(const timeval &tv) noexcept {
    return static_cast<uint64_t>(tv.tv_sec) * 10000000u + static_cast<uint64_t>(tv.tv_usec) * 10u;
}

// The host keeps the time spent in the kernel apart from the time spent in user code, as
// the system does; a process and a thread are asked the same way.
BOOL cpuTimes(int who, FILETIME *creation, FILETIME *exit, FILETIME *kernel, FILETIME *user) noexcept {
    rusage usage{};
    if (getrusage(who, &usage) != 0) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    putFileTime(creation, 0);
    putFileTime(exit, 0);
    putFileTime(kernel, unitsOf(usage.ru_stime));
    putFileTime(user, unitsOf(usage.ru_utime));
    return 1;
}

thread_local CrtInvalidParameterHandler threadInvalidParameterHandler = nullptr;

// Conversions that take the E modifier, and those that take the O modifier (C99).
bool takesE(wchar_t c) noexcept { return c && std::wcschr(L"cCxXyY", c) != nullptr; }
bool takesO(wchar_t c) noexcept { return c && std::wcschr(L"deHImMSuUVwWy", c) != nullptr; }
bool isConversion(wchar_t c) noexcept { return c && std::wcschr(L"aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%", c) != nullptr; }
// The `#` flag drops leading zeros of these (the host spells that `-`).
bool isNumeric(wchar_t c) noexcept { return c && std::wcschr(L"dHIjmMSUwWyY", c) != nullptr; }

// Appends a directive in the host's spelling; false when the format is not one the Windows
// C runtime accepts. `i` is at the character after '%' and moves past the directive.
// Not noexcept: `out` grows with the caller's format and may throw bad_alloc, which must reach
// the memory guard around the formatting instead of ending the process.
bool rewriteDirective(const wchar_t *fmt, size_t &i, std::wstring &out) {
    bool alternate = false;
    if (fmt[i] == L'#') {
        alternate = true;
        i++;
    }
    wchar_t c = fmt[i];
    if (c == L'E' || c == L'O') {
        wchar_t next = fmt[i + 1];
        if (alternate || !(c == L'E' ? takesE(next) : takesO(next))) return false;
        out += L'%';
        out += c;
        out += next;
        i += 2;
        return true;
    }
    if (!isConversion(c)) return false;
    i++;
    if (!alternate) {
        out += L'%';
        out += c;
    } else if (c == L'c') {
        out += L"%A, %B %d, %Y %H:%M:%S";  // the long date and time form
    } else if (c == L'x') {
        out += L"%A, %B %d, %Y";
    } else if (isNumeric(c)) {
        out += L"%-";
        out += c;
    } else {
        out += L'%';
        out += c;
    }
    return true;
}

// UTF-16 <-> the host's 32-bit wide characters. widen grows `out` as long as the input, so it
// may throw bad_alloc as rewriteDirective may.
bool widen(const Kv_wchar *in, std::wstring &out) {
    for (size_t i = 0; in[i] != 0; i++) {
        uint32_t u = in[i];
        if (u >= 0xD800 && u <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            i++;
        }
        out += static_cast<wchar_t>(u);
    }
    return true;
}

size_t narrowInto(const wchar_t *in, size_t n, Kv_wchar *out, size_t size) noexcept {
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t u = static_cast<uint32_t>(in[i]);
        size_t need = u >= 0x10000 ? 2 : 1;
        if (k + need >= size) return 0;
        if (need == 2) {
            u -= 0x10000;
            out[k++] = static_cast<Kv_wchar>(0xD800 + (u >> 10));
            out[k++] = static_cast<Kv_wchar>(0xDC00 + (u & 0x3FF));
        } else {
            out[k++] = static_cast<Kv_wchar>(u);
        }
    }
    out[k] = 0;
    return k;
}

// The C library's zone variables are rewritten by every tzset: threads of interpreters under
// their own locks set and read them under this mutex.
std::mutex zoneMutex;

// The host's localtime and mktime rewrite the zone variables (names, offset, daylight flag)
// for whatever moment they convert; probing the zone's rules must leave them as tzset made
// them.
struct ZoneVariablesKept {
    char *names[2] = {tzname[0], tzname[1]};
    long offset = timezone;
    int hasDaylight = daylight;
    ~ZoneVariablesKept() {
        tzname[0] = names[0];
        tzname[1] = names[1];
        timezone = offset;
        daylight = hasDaylight;
    }
};

// Seconds east of UTC of the zone's standard time and of its daylight time. The host keeps
// no daylight offset of its own, so it is read from this year's rules (noon UTC on the first
// of January and of July, whichever falls in daylight time); a zone without daylight time
// gets the usual hour. Call after tzset.
void zoneOffsets(int64_t *standard, int64_t *daylight) noexcept {
    ZoneVariablesKept kept;
    *standard = -static_cast<int64_t>(timezone);
    *daylight = *standard + 3600;
    time_t now = std::time(nullptr);
    struct tm today{};
    if (gmtime_r(&now, &today) == nullptr) return;
    for (int month : {0, 6}) {
        struct tm probe{};
        probe.tm_year = today.tm_year;
        probe.tm_mon = month;
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        time_t when = timegm(&probe);
        struct tm local{};
        if (when != static_cast<time_t>(-1) && localtime_r(&when, &local) != nullptr && local.tm_isdst > 0) {
            *daylight = local.tm_gmtoff;
            return;
        }
    }
}

// Gives a record built by hand (no zone attached) the zone name and offset of the C
// runtime's zone: standard or daylight time as its flag says; an unknown flag is settled by
// the zone's rules for that local date and time.
void attachZone(struct tm *tm) noexcept {
    std::lock_guard<std::mutex> hold(zoneMutex);
    tzset();
    ZoneVariablesKept kept;
    int64_t standard = 0, daylight = 0;
    zoneOffsets(&standard, &daylight);
    if (tm->tm_isdst < 0) {
        struct tm settled = *tm;
        settled.tm_wday = -1;  // stays -1 only when mktime fails
        time_t when = mktime(&settled);
        bool known = when != static_cast<time_t>(-1) || settled.tm_wday != -1;
        tm->tm_isdst = known && settled.tm_isdst > 0 ? 1 : 0;
        tm->tm_gmtoff = known ? settled.tm_gmtoff : standard;
    } else {
        tm->tm_gmtoff = tm->tm_isdst > 0 ? daylight : standard;
    }
    tm->tm_zone = kept.names[tm->tm_isdst > 0 ? 1 : 0];
}

// Both conversions share the range check: the stand-in refuses what the C runtime refuses
// rather than hand out the host's years past 3000.
int crtConvert(struct tm *tm, const int64_t *time, bool local) noexcept {
    if (tm == nullptr || time == nullptr || *time < 0 || *time > kCrtMaxTime64) return CRT_EINVAL;
    time_t tt = static_cast<time_t>(*time);
    struct tm out{};
    if ((local ? localtime_r(&tt, &out) : gmtime_r(&tt, &out)) == nullptr) return CRT_EINVAL;
    *tm = out;
    return 0;
}

}  // namespace

HANDLE GetCurrentProcess() noexcept { return reinterpret_cast<HANDLE>(kCurrentProcess); }
HANDLE GetCurrentThread() noexcept { return reinterpret_cast<HANDLE>(kCurrentThread); }

BOOL GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit, FILETIME *kernel, FILETIME *user) noexcept {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return cpuTimes(RUSAGE_SELF, creation, exit, kernel, user);
}

BOOL GetThreadTimes(HANDLE thread, FILETIME *creation, FILETIME *exit, FILETIME *kernel, FILETIME *user) noexcept {
    if (thread != GetCurrentThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return cpuTimes(RUSAGE_THREAD, creation, exit, kernel, user);
}

int crtGmtime64s(struct tm *tm, const int64_t *time) noexcept { return crtConvert(tm, time, false); }
int crtLocaltime64s(struct tm *tm, const int64_t *time) noexcept { return crtConvert(tm, time, true); }

int64_t crtMktime64(struct tm *tm) noexcept {
    struct tm work = *tm;  // a refused time leaves the caller's record as it was
    time_t t = mktime(&work);
    // The C runtime's range is the same both ways: an instant before the epoch is refused
    // like one past 3000, so -1 always means failure here (the host gives -1 for 23:59:59 UTC
    // on the eve of 1970, a time refused anyway).
    if (t < 0 || static_cast<int64_t>(t) > kCrtMaxTime64) return -1;
    *tm = work;
    return static_cast<int64_t>(t);
}

void crtTzset() noexcept {
    std::lock_guard<std::mutex> hold(zoneMutex);
    tzset();
}
LONG crtTimezone() noexcept {
    std::lock_guard<std::mutex> hold(zoneMutex);
    return static_cast<LONG>(timezone);
}
int crtDaylight() noexcept {
    std::lock_guard<std::mutex> hold(zoneMutex);
    return daylight;
}
const char *crtTzname(int which) noexcept {
    std::lock_guard<std::mutex> hold(zoneMutex);
    return tzname[which ? 1 : 0];
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION *info) noexcept {
    std::lock_guard<std::mutex> hold(zoneMutex);
    tzset();
    std::memset(info, 0, sizeof *info);
    int64_t standard = 0, daylight = 0;
    zoneOffsets(&standard, &daylight);
    // Windows counts minutes west of UTC; the daylight bias is added to the standard one.
    info->Bias = static_cast<LONG>(-standard / 60);
    info->DaylightBias = static_cast<LONG>(-(daylight - standard) / 60);
    const char *names[2] = {tzname[0], tzname[1]};
    Kv_wchar *dest[2] = {info->StandardName, info->DaylightName};
    for (int k = 0; k < 2; k++) {
        const char *n = names[k] ? names[k] : "";
        for (size_t i = 0; i < 31 && n[i]; i++) dest[k][i] = static_cast<unsigned char>(n[i]);
    }
    return 0;
}

// The formatting; its copies may throw bad_alloc, the format being the caller's, of any length.
static size_t wcsftimeCopies(Kv_wchar *out, size_t size, const Kv_wchar *format, const struct tm *tm) {
    std::wstring wide;
    widen(format, wide);
    std::wstring host;
    for (size_t i = 0; i < wide.size();) {
        if (wide[i] != L'%') {
            host += wide[i++];
            continue;
        }
        i++;
        if (!rewriteDirective(wide.c_str(), i, host)) {
            errno = CRT_EINVAL;
            return 0;
        }
    }
    struct tm copy = *tm;
    if (copy.tm_zone == nullptr) attachZone(&copy);
    if (size == 0) return 0;
    std::wstring result(size, L'\0');
    size_t n = std::wcsftime(result.data(), size, host.c_str(), &copy);
    if (n == 0) {
        out[0] = 0;
        return 0;
    }
    return narrowInto(result.data(), n, out, size);
}

size_t crtWcsftime(Kv_wchar *out, size_t size, const Kv_wchar *format, const struct tm *tm) noexcept {
    size_t n = 0;
    if (!kv::fitsInMemory([&] { n = wcsftimeCopies(out, size, format, tm); })) {
        if (size > 0) out[0] = 0;
        errno = CRT_ENOMEM;
        return 0;
    }
    return n;
}

CrtInvalidParameterHandler crtSetThreadLocalInvalidParameterHandler(CrtInvalidParameterHandler h) noexcept {
    CrtInvalidParameterHandler previous = threadInvalidParameterHandler;
    threadInvalidParameterHandler = h;
    return previous;
}

}  // namespace kv::win

extern "C" void _Kv_SilentInvalidParameterHandler(const Kv_wchar *, const Kv_wchar *, const Kv_wchar *, unsigned,
                                                  uintptr_t) noexcept {}
