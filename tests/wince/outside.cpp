// A call to a Win32 service CE does not have: the CE build must refuse to
// link it (scripts/wince-tests.sh expects the link to fail naming it).
#include <windows.h>

extern "C" __declspec(dllexport) unsigned long long Outside_Ticks() { return GetTickCount64(); }
