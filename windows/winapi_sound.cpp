// windows/winapi_sound.cpp: wave sounds, beeps and message beeps that are checked and
// recorded but never heard (see winapi_sound.h).

#include "winapi_sound.h"

#include "internal/alloc_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace kv::win {
namespace {

// A file larger than this is not read to check it: no system sound comes near it.
constexpr size_t kLargestWaveFile = 64u << 20;

uint32_t le32(const uint8_t *p) noexcept {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const uint8_t *p) noexcept { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A RIFF/WAVE image of `size` bytes with a usable format chunk before a data chunk.
bool validWave(const uint8_t *p, size_t size) noexcept {
    if (size < 12 || memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WAVE", 4) != 0) return false;
    uint64_t end = uint64_t{le32(p + 4)} + 8;
    if (end > size) end = size;
    bool haveFormat = false;
    for (uint64_t at = 12; at + 8 <= end;) {
        const uint8_t *chunk = p + at;
        uint64_t length = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || at + 8 + 16 > end) return false;
            const uint8_t *f = chunk + 8;
            uint16_t tag = le16(f), channels = le16(f + 2), blockAlign = le16(f + 12), bits = le16(f + 14);
            uint32_t rate = le32(f + 4);
            if ((tag != 1 && tag != 3 && tag != 0xFFFE) || channels == 0 || rate == 0 || blockAlign == 0 || bits == 0)
                return false;
            haveFormat = true;
        } else if (memcmp(chunk, "data", 4) == 0) {
            return haveFormat;
        }
        at += 8 + length + (length & 1);
    }
    return false;
}

std::string utf8Of(const Kv_wchar *text) {
    std::string out;
    for (size_t i = 0; text[i] != 0; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 to UTF-16; a byte that starts no valid sequence stands for itself.
std::u16string wideOf(const char *text) {
    std::u16string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t c = *p;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        bool ok = true;
        for (int i = 1; i <= more; i++)
            if ((p[i] & 0xC0) != 0x80) ok = false;
        if (!ok) more = 0;
        if (more > 0) {
            c &= 0x3Fu >> more;
            for (int i = 1; i <= more; i++) c = c << 6 | (p[i] & 0x3F);
        }
        p += 1 + more;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// One line in the sink file, when there is one; a sink that cannot be written is ignored,
// as a missing sound device would be.
void record(const std::string &line) noexcept {
    const char *sink = getenv("KAVREL_SOUND_SINK");
    if (sink == nullptr || *sink == 0) return;
    // The setting is a Windows path like any other the program sees. A line that does not fit
    // in memory is dropped like one the sink refuses.
    std::u16string wide;
    std::string text;
    if (!kv::fitsInMemory([&] {
            wide = wideOf(sink);
            text = line + "\n";
        }))
        return;
    int fd = crtWOpen(wide.c_str(), CRT_O_WRONLY | CRT_O_CREAT | CRT_O_APPEND | CRT_O_NOINHERIT | CRT_O_BINARY, 0644);
    if (fd < 0) return;
    crtWrite(fd, text.data(), static_cast<unsigned>(text.size()));
    crtClose(fd);
}

const char *const kAliases[] = {".Default",    "SystemAsterisk", "SystemDefault",  "SystemExclamation",
                                "SystemExit",  "SystemHand",     "SystemQuestion", "SystemStart",
                                "SystemWelcome"};

bool knownAlias(const std::string &name) noexcept {
    for (const char *alias : kAliases)
        if (strcasecmp(alias, name.c_str()) == 0) return true;
    return false;
}

bool playFile(const Kv_wchar *path) {
    char *host = HostPathFromWide(path);
    if (host == nullptr) return false;
    int fd = open(host, O_RDONLY | O_CLOEXEC);
    free(host);
    if (fd < 0) return false;
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kLargestWaveFile) {
        size_t size = static_cast<size_t>(st.st_size);
        std::string data(size, '\0');
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, data.data() + got, size - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = validWave(reinterpret_cast<const uint8_t *>(data.data()), got);
    }
    close(fd);
    return ok;
}

}  // namespace

size_t WaveImageSize(const void *data, size_t available) noexcept {
    const auto *p = static_cast<const uint8_t *>(data);
    if (available < 8 || memcmp(p, "RIFF", 4) != 0) return 0;
    return static_cast<size_t>(le32(p + 4)) + 8;
}

// The play; its copies may throw bad_alloc, the name (and the file it names) being the
// caller's, of any length.
static BOOL playSound(const void *sound, DWORD flags) {
    if (sound == nullptr || (flags & SND_PURGE)) return 1;   // nothing is playing to stop
    if (flags & SND_MEMORY) {
        const auto *p = static_cast<const uint8_t *>(sound);
        size_t size = WaveImageSize(p, 8);
        if (size == 0 || !validWave(p, size)) return 0;
        record("PlaySound memory " + std::to_string(size) + " bytes");
        return 1;
    }
    const auto *name = static_cast<const Kv_wchar *>(sound);
    std::string text = utf8Of(name);
    if (!(flags & SND_FILENAME) && knownAlias(text)) {
        record("PlaySound alias " + text);
        return 1;
    }
    if (!(flags & SND_ALIAS) && playFile(name)) {
        record("PlaySound file " + text);
        return 1;
    }
    return 0;
}

BOOL PlaySoundW(const void *sound, HMODULE, DWORD flags) noexcept {
    BOOL played = 0;
    if (!kv::fitsInMemory([&] { played = playSound(sound, flags); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return played;
}

BOOL Beep(DWORD frequency, DWORD duration) noexcept {
    if (frequency < 37 || frequency > 32767) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    record("Beep " + std::to_string(frequency) + " " + std::to_string(duration));
    // The tone takes its time, as it would on the speaker.
    timespec rest{static_cast<time_t>(duration / 1000), static_cast<long>(duration % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    return 1;
}

BOOL MessageBeep(UINT type) noexcept {
    record("MessageBeep " + std::to_string(type));
    return 1;
}

}  // namespace kv::win
