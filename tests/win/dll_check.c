/* A Windows host in C against cusdll.dll: linked with the import library,
 * and also looking every export up by name with GetProcAddress.  Loading, a start-up with the end timer
 * running, CusDLL_ExitNavi and FreeLibrary leave the process with the
 * threads it had before.  Exit status 0 when every check held. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <tlhelp32.h>

#include "cusdll.h"

/* GetProcAddress matches names exactly, case included, so each string has to be spelled as the DLL
   exports it. The loop in main takes its bound from sizeof, so a new entry needs no count changed. */
static const char *const kExports[] = {
    "CusDLL_BeforSysInit",     "CusDLL_AfterSysInit",      "CusDLL_ExitNavi",
    "CusDLL_StartUpGPSThread", "CusDLL_ShutDownGPSThread", "CusDLL_RestGPSCom",
    "CusDLL_HMIReserve1",      "CusDLL_ProcMess",          "CusDLL_PlaySound",
    "CusDLL_IsPlaySound",      "CusDLL_GetPlayingStatus",  "CusDLL_GetVolume",
    "CusDLL_SetVolume",        "CusDLL_PlaySoundEx",       "CusDLL_QRT_InitTTS",
    "CusDLL_QRT_UnInitTTS",    "CusDLL_ivTTS_SetRole",     "CusDLL_RUD_GetRouteParams",
    "CusDLL_GetDLLVersion",    "CusDLL_GetSysRomVersion",  "CusDLL_Mode_Init",
    "CusDLL_Mode_Exit",        "CusDLL_SetSysTime",        "CusDLL_qxm_Timer",
    "CusDLL_QXM_Quit_New",     "CusDLL_SetMinimize",       "CusDLL_IfNeedExitInterfaceInMMode",
    "CusDLL_TouchCalibrate",   "CusDLL_HMIReserve2",       "CusDLL_HMIReserve3",
    "CusDLL_HMIReserve4",      "CusDLL_HMIReserve5",
};

static int failures;

/* Records a failure and carries on, so one run can report several. Only a NULL module or function
   pointer ends main early, since the steps after it would call through it. */
static void Check(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

/* The snapshot covers the threads of the whole system, whatever process id is passed, so the loop
   keeps only those owned by this process. Returns -1 when no snapshot can be taken. */
static int ThreadCount(void)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 t;
    int n = 0;
    if (snap == INVALID_HANDLE_VALUE)
        return -1;
    /* Thread32First fails unless dwSize is set beforehand. */
    t.dwSize = sizeof t;
    if (Thread32First(snap, &t)) {
        do {
            if (t.th32OwnerProcessID == GetCurrentProcessId())
                n++;
            /* Set again because a call may overwrite dwSize with the size it filled in. */
            t.dwSize = sizeof t;
        } while (Thread32Next(snap, &t));
    }
    CloseHandle(snap);
    return n;
}

/* GetTickCount is WINAPI, so this wrapper gives it the convention that the tickCount member is
   called with. */
static uint32_t CUSDLL_CALL Tick(void) { return GetTickCount(); }

/* GetProcAddress returns an untyped function pointer, so these types alone tell the compiler the
   convention and arguments; they must stay in step with cusdll.h. */
typedef int32_t(CUSDLL_CALL *VersionEntry)(char *buffer);
typedef int32_t(CUSDLL_CALL *ProcMessEntry)(uint32_t message);
typedef int32_t(CUSDLL_CALL *InitEntry)(const HostConfig *config);
typedef int32_t(CUSDLL_CALL *VoidEntry)(void);

int main(void)
{
    char version[64];
    size_t i;
    int threadsBefore;
    HMODULE dll;

    /* Through the import library. */
    memset(version, 0, sizeof version);
    Check(CusDLL_GetDLLVersion(version) == 1, "GetDLLVersion through the import library");
    /* The text is 3 + 4 + 1 + 15 = 23 bytes plus the terminator. The last hex escape ends at the
       colon, which is not a hex digit. */
    Check(strcmp(version, "DLL\xB0\xE6\xB1\xBE:2061_2012022501") == 0, "the version text");
    Check(CusDLL_ProcMess(CUSDLL_WM_QUIT) == 1 && CusDLL_ProcMess(17) == 0, "ProcMess");

    /* By name, in a second load of the same DLL. */
    threadsBefore = ThreadCount();
    /* The import library has already loaded the DLL, so this adds a reference to the same module. */
    dll = LoadLibraryW(L"cusdll.dll");
    Check(dll != NULL, "LoadLibraryW(cusdll.dll)");
    if (dll == NULL)
        return 1;
    for (i = 0; i < sizeof kExports / sizeof kExports[0]; i++) {
        if (GetProcAddress(dll, kExports[i]) == NULL) {
            printf("FAILED: no export %s\n", kExports[i]);
            failures++;
        }
    }
    {
        /* The step through void (*)(void) keeps GCC from warning about a cast between unlike
           function types. */
        VersionEntry getVersion = (VersionEntry)(void (*)(void))GetProcAddress(dll, "CusDLL_GetDLLVersion");
        ProcMessEntry procMess = (ProcMessEntry)(void (*)(void))GetProcAddress(dll, "CusDLL_ProcMess");
        InitEntry beforeInit = (InitEntry)(void (*)(void))GetProcAddress(dll, "CusDLL_BeforSysInit");
        VoidEntry afterInit = (VoidEntry)(void (*)(void))GetProcAddress(dll, "CusDLL_AfterSysInit");
        VoidEntry exitNavi = (VoidEntry)(void (*)(void))GetProcAddress(dll, "CusDLL_ExitNavi");
        HostConfig config;
        char again[64];
        /* The loop above has already printed whichever of these names is missing. */
        if (getVersion == NULL || procMess == NULL || beforeInit == NULL || afterInit == NULL || exitNavi == NULL)
            return 1;
        memset(again, 0, sizeof again);
        Check(getVersion(again) == 1 && strcmp(again, version) == 0, "GetDLLVersion by name");
        Check(procMess(CUSDLL_WM_QUIT) == 1, "ProcMess by name");
        Check(beforeInit(NULL) == 0, "BeforSysInit(NULL) is 0");
        /* The zeroing also ends the window name: the loop below copies the 11 letters, indexes 0
           to 10, and no terminator. */
        memset(&config, 0, sizeof config);
        config.tickCount = Tick;
        /* A named notification window: the end timer then runs. */
        for (i = 0; i < 11; i++)
            config.notifyWindowName[i] = (cusdll_wchar) "CusdllCheck"[i];
        Check(beforeInit(&config) == 1, "BeforSysInit");
        Check(afterInit() == 1, "AfterSysInit (starts the end timer)");
        Check(ThreadCount() > threadsBefore, "the end timer runs");
        Check(exitNavi() == 1, "ExitNavi");
    }
    /* This drops only the reference LoadLibraryW added; the import keeps the DLL mapped. */
    Check(FreeLibrary(dll) != 0, "FreeLibrary");
    /* Equality with the count taken before LoadLibraryW shows that the thread seen after afterInit
       has ended. */
    Check(ThreadCount() == threadsBefore, "no thread left after ExitNavi and FreeLibrary");
    printf("%s\n", failures == 0 ? "dll_check: all checks held" : "dll_check: failed");
    return failures == 0 ? 0 : 1;
}
