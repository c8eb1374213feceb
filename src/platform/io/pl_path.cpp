// File names between the module's UTF-16 and Linux paths.  See pl_path.h.
#include "platform/io/pl_path.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text/pl_wchar.h"

namespace {

// Turns names both ways between UTF-16 and Linux paths, writing into buffers the caller owns.
// Towards Linux, a port name is recognised first and becomes a device name; other text is encoded
// as UTF-8 and its separators are then changed in place. The way back decodes UTF-8 by hand, since
// a byte that does not decode must be kept, not refused.
bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// "COMn:" with n = 1..9, in any letter case, as the platform accepts it.
int ComPortNumber(const char16_t *name)
{
    // The tests stop at the first mismatch, the terminator included, so a short name is not read
    // past its end.
    if (AsciiUpper(name[0]) != u'C' || AsciiUpper(name[1]) != u'O' || AsciiUpper(name[2]) != u'M')
        return 0;
    if (!IsAsciiDigit(name[3]) || name[3] == u'0' || name[4] != u':' || name[5] != 0)
        return 0;
    return name[3] - u'0';
}

bool CopyNarrow(const char *text, char *out, size_t outSize)
{
    size_t n = strlen(text);
    if (n >= outSize)
        return false;
    memcpy(out, text, n + 1);
    return true;
}

} // namespace

bool PlUtf16ToPath(const char16_t *name, char *out, size_t outSize)
{
    if (name == nullptr || outSize == 0)
        return false;
    int port = ComPortNumber(name);
    if (port != 0) {
        char variable[16];
        snprintf(variable, sizeof variable, "CUSDLL_COM%d", port);
        const char *device = getenv(variable);
        // An empty variable counts as unset. The value is copied as it stands, with no change of
        // backslashes.
        if (device != nullptr && device[0] != '\0')
            return CopyNarrow(device, out, outSize);
        char fallback[32];
        snprintf(fallback, sizeof fallback, "/dev/ttyS%d", port - 1);
        return CopyNarrow(fallback, out, outSize);
    }
    if (!PlUtf16ToUtf8(name, out, outSize, PlUtf8Form::kFileName))
        return false;
    // A backslash is one byte in UTF-8 and never part of a longer sequence.
    for (char *p = out; *p != '\0'; ++p) {
        if (*p == '\\')
            *p = '/';
    }
    return true;
}

bool PlPathToUtf16(const char *path, char16_t *out, size_t outUnits)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(path);
    size_t at = 0;
    while (*s != 0) {
        uint32_t cp = *s;
        size_t n = 1;
        uint32_t min = 0;
        if (cp >= 0xC0 && cp < 0xE0) {
            n = 2;
            cp &= 0x1F;
            min = 0x80;
        } else if (cp >= 0xE0 && cp < 0xF0) {
            n = 3;
            cp &= 0x0F;
            min = 0x800;
        } else if (cp >= 0xF0 && cp < 0xF5) {
            n = 4;
            cp &= 0x07;
            min = 0x10000;
        }
        // A lead byte of 0x80..0xBF or from 0xF5 up has kept n at 1 and fails here.
        bool valid = *s < 0x80 || n > 1;
        for (size_t k = 1; valid && k < n; ++k) {
            // The terminator fails this test too, so a sequence cut short ends the scan inside the
            // string.
            if ((s[k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (s[k] & 0x3F);
        }
        // Overlong forms are refused: C0 AF gives 0x2F, below min 0x80, and comes out as DCC0
        // DCAF.
        if (valid && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (!valid) {
            cp = 0xDC00 + *s; // raw byte, 0x80..0xFF
            // Only the lead byte is consumed; the bytes after it are decoded afresh.
            n = 1;
        }
        size_t units = cp >= 0x10000 ? 2 : 1;
        // Equality fails as well, keeping a unit for the terminator.
        if (at + units >= outUnits)
            return false;
        if (units == 2) {
            // For U+1F600 the offset 0xF600 gives D83D, then DE00.
            out[at++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[at++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[at++] = static_cast<char16_t>(cp);
        }
        s += n;
    }
    out[at] = 0;
    return true;
}
