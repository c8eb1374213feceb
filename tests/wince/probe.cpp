// A small DLL of the CE build: an event set through EventModify and waited
// on, heap memory, and a division the compiler turns into a helper call.  It
// shows, without the module's own gaps, that the toolchain's output has the
// header, imports, exports and relocations a CE loader reads.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

extern "C" {
__declspec(dllimport) BOOL WINAPI EventModify(HANDLE event, DWORD action);

// A pointer table: absolute addresses, so the DLL carries base relocations.
static const char *const probe_names[] = {"signal", "divide"};

__declspec(dllexport) int Probe_Signal(int index)
{
    const DWORD set = 3; // EventModify's "set" action
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        return -1;
    EventModify(event, set);
    DWORD waited = WaitForSingleObject(event, 0);
    CloseHandle(event);
    char *copy = static_cast<char *>(malloc(8));
    if (copy == nullptr)
        return -1;
    copy[0] = probe_names[index & 1][0];
    int first = copy[0];
    free(copy);
    return waited == WAIT_OBJECT_0 ? first : -1;
}

__declspec(dllexport) int64_t Probe_Divide(int64_t a, int64_t b, unsigned c, unsigned d) { return a / b + c / d; }
}
