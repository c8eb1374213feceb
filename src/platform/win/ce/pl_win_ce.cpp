// The Windows family's parts that differ on CE: settings from the registry,
// fprintf over the bounded formatter, and the handle count of the tests.
#include <cstdarg>

#include "platform/pl_setting.h"
#include "platform/win/pl_win.h"

#if !defined(_WIN32_WCE)
#undef SetEvent
#undef ResetEvent
#undef PulseEvent

BOOL EventModify(HANDLE event, DWORD function)
{
    switch (function) {
    case EVENT_SET:
        return ::SetEvent(event);
    case EVENT_RESET:
        return ::ResetEvent(event);
    case EVENT_PULSE:
        return ::PulseEvent(event);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}
#endif

// CE keeps no per-process handle table a program can probe; the count is
// test support, and the test suite does not run on CE.
int PlProbeHandleCount() { return -1; }

namespace {

// Where a device keeps the module's settings: string values named as the
// environment variables of the other systems.
const wchar_t kSettingsKey[] = L"Software\\cusdll";

// CE takes no access mask here (its reference page: set to 0).
#if defined(_WIN32_WCE)
constexpr REGSAM kSettingsAccess = 0;
#else
constexpr REGSAM kSettingsAccess = KEY_READ;
#endif

// Any object's address tells the diagnostics stream from a real FILE.
char diagnosticsMark;

} // namespace

bool PlSetting(const char *name, char *out, size_t capacity)
{
    wchar_t wideName[64];
    size_t n = 0;
    for (; name[n] != 0; ++n) {
        if (n + 1 >= sizeof wideName / sizeof wideName[0] || static_cast<unsigned char>(name[n]) >= 0x80)
            return false;
        wideName[n] = static_cast<wchar_t>(name[n]);
    }
    wideName[n] = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, kSettingsAccess, &key) != ERROR_SUCCESS)
        return false;
    wchar_t value[64];
    DWORD type = 0;
    DWORD bytes = sizeof value - sizeof value[0]; // room for a terminator it may lack
    LONG status = RegQueryValueExW(key, wideName, nullptr, &type, reinterpret_cast<BYTE *>(value), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return false;
    size_t units = bytes / sizeof value[0];
    value[units] = 0;
    size_t i = 0;
    for (; value[i] != 0; ++i) {
        if (i + 1 >= capacity || value[i] >= 0x80)
            return false;
        out[i] = static_cast<char>(value[i]);
    }
    if (capacity == 0)
        return false;
    out[i] = 0;
    return true;
}

FILE *PlDiagnostics() { return reinterpret_cast<FILE *>(&diagnosticsMark); }

int PlFprintf(FILE *file, const char *format, ...)
{
    char text[kPlFprintfMax];
    va_list args;
    va_start(args, format);
    int n = PlFormatV(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return -1;
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    if (file == PlDiagnostics()) {
        // The debugger's output: a head unit has no console.  The module's
        // diagnostics are ASCII; any other byte shows as '?'.
        wchar_t wide[kPlFprintfMax];
        for (size_t i = 0; i <= length; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            wide[i] = c < 0x80 ? static_cast<wchar_t>(c) : L'?';
        }
        OutputDebugStringW(wide);
    } else if (fwrite(text, 1, length, file) != length) {
        return -1;
    }
    return length == static_cast<size_t>(n) ? n : -1;
}
