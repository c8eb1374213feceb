// The CE build's DLL entry point.  No toolchain C runtime is linked (its
// start-up code calls what CE lacks), so the loader calls this directly:
// module state is in zero-initialised or constant storage and needs no
// constructors run, and thread attach and detach notices are not wanted.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HANDLE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(static_cast<HMODULE>(module));
    return TRUE;
}
