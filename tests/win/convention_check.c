/* Built with -mrtd, so every function declared without a convention is
 * stdcall here: the calls below reach the DLL's __cdecl entries (and link
 * at all, the names being _CusDLL_X rather than _CusDLL_X@n) only because
 * the header declares them CUSDLL_CALL.  A host entry the module calls is
 * of the header's type too; the module calls it back with several
 * arguments, which a convention mismatch would leave on the stack.  Only
 * the header and the C runtime (whose declarations name __cdecl). */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cusdll.h"

static volatile int32_t calls;
/* Called by the GPS reader with three arguments, to widen the log path. */
static cusdll_wchar *CUSDLL_CALL ToWide(const char *src, cusdll_wchar *dst, int32_t capacity)
{
    int32_t i = 0;
    for (; i + 1 < capacity && src[i] != '\0'; i++)
        dst[i] = (unsigned char)src[i];
    if (capacity > 0)
        dst[i] = 0;
    calls++;
    return dst;
}

/* The stack pointer as this function sees it. */
#define STACK_POINTER(var) __asm__ volatile("mov %%esp, %0" : "=r"(var))

/* Whether a call left the stack where the caller expects it: a callee of
 * another convention than the one declared pops too much or too little. */
static int BalancedCalls(void)
{
    uintptr_t before, after;
    int32_t r;
    STACK_POINTER(before);
    r = CusDLL_ProcMess(CUSDLL_WM_QUIT);
    STACK_POINTER(after);
    return r == 1 && before == after;
}

int main(void)
{
    char version[64];
    HostConfig config;
    int ok = 1;
    memset(version, 0, sizeof version);
    memset(&config, 0, sizeof config);
    config.toWide = ToWide;
    config.gpsSourceMode = 1; /* replays logs: the reader widens their path */
    strcpy(config.baseDir, "C:\\no-such-dir");
    config.waveMode = 4; /* the module keeps the volume word itself */
    ok = ok && BalancedCalls();
    ok = ok && CusDLL_GetDLLVersion(version) == 1 && strlen(version) == 23;
    ok = ok && CusDLL_ProcMess(CUSDLL_WM_QUIT) == 1 && CusDLL_ProcMess(0) == 0;
    ok = ok && CusDLL_BeforSysInit(&config) == 1 && CusDLL_SetVolume(0x12345678u) == 1;
    ok = ok && CusDLL_GetVolume() == 0x12345678u;
    {
        clock_t deadline = clock() + 5 * CLOCKS_PER_SEC;
        CusDLL_StartUpGPSThread();
        while (calls == 0 && clock() < deadline) {
        }
        ok = ok && calls > 0 && CusDLL_ShutDownGPSThread() == 1;
    }
    ok = ok && CusDLL_ExitNavi() == 1;
    printf("convention_check: %s\n", ok ? "all calls returned as declared" : "failed");
    return ok ? 0 : 1;
}
