// cusdll-win-host: a Win32 navigation host for the run of cusdll.dll under
// Wine (scripts/wine-host-tests.sh).  It does what a Windows host does:
// loads the DLL with LoadLibraryW, finds the exports with GetProcAddress,
// keeps a top-level window of its own with a message loop on its own
// thread, and lends the module its services.  Each check prints one line,
// "PASS name: figures" or "FAIL name: why"; the exit status is 1 when any
// failed.
//
//   cusdll-win-host [--dll PATH] [--route | --route-each] [--gps PORT CAPTURE SYNC_DIR]
//                   [--prompt WAV [--direct] [--pad N] [--by-title] | --speech WAV]
//
//   --route    the route digests (compared with the Linux build's by the script);
//              --route-each adds a line per message
//   --gps      three rounds on PORT ("COM7:"), one per read method, each
//              checked against CAPTURE's sentences (a pty feeder plays the
//              receiver: tests/win-host/pty_feeder.cpp; SYNC_DIR/round-N
//              tells it that round N begins)
//   --prompt   WAV played as a prompt (PlaySoundW, or with --direct the
//              module's wave-out device; --pad N sets padMode); the voice
//              start and end must reach our window, looked up by its class
//              name (or --by-title its title)
//   --speech   WAV played as a speech job (speechMode 1): the speech worker
//              and the wave-output thread; the configured message reaches
//              the window at the start and the end
// Every run also checks that CusDLL_ExitNavi and FreeLibrary leave none of
// the module's threads.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cusdll.h"
#include "route_digest.h"
#include "support/capture_sentences.h"

namespace {

int failures;

// What the host's main thread is doing, for the watchdog's message.
const char *volatile phase = "starting";

std::string DescribeThreads();
uintptr_t moduleBase, moduleEnd; // the module's image while it is loaded

// Writes text to standard output without the C runtime: a hung run may
// have left its locks (or the heap's) held.
void WriteRaw(const char *text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
}

// A run that hangs reports where, and ends: a stop that leaves a lock held
// must fail the check, not stall the script.  Where the main thread stopped
// goes out first, by the system alone; the threads are described after it,
// which needs the heap, and the process is ended in any case by a second
// watchdog that needs nothing.
DWORD WINAPI EndAfter(LPVOID ms)
{
    Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(ms)));
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

DWORD WINAPI Watchdog(LPVOID limitMs)
{
    Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(limitMs)));
    char line[320];
    wsprintfA(line, "FAIL hung: no progress for %lu s; the host's main thread is %.200s\n",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(limitMs) / 1000), phase);
    WriteRaw(line);
    std::string threads = "  threads:" + DescribeThreads() + "\n";
    WriteRaw(threads.c_str());
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

void Report(bool pass, const char *name, const std::string &figures)
{
    printf("%s %s: %s\n", pass ? "PASS" : "FAIL", name, figures.c_str());
    fflush(stdout);
    if (!pass)
        ++failures;
}

std::string Format(const char *fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Format(const char *fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// ---- The module's exports ---------------------------------------------------

struct Module {
    HMODULE handle = nullptr;
    uintptr_t base = 0, end = 0; // the image, for telling its threads
    decltype(&CusDLL_BeforSysInit) BeforSysInit;
    decltype(&CusDLL_AfterSysInit) AfterSysInit;
    decltype(&CusDLL_ExitNavi) ExitNavi;
    decltype(&CusDLL_StartUpGPSThread) StartUpGPSThread;
    decltype(&CusDLL_ShutDownGPSThread) ShutDownGPSThread;
    decltype(&CusDLL_HMIReserve1) HMIReserve1;
    decltype(&CusDLL_PlaySound) PlaySound;
    decltype(&CusDLL_PlaySoundEx) PlaySoundEx;
    decltype(&CusDLL_IsPlaySound) IsPlaySound;
    decltype(&CusDLL_RUD_GetRouteParams) RUD_GetRouteParams;
};

const char *const kExportNames[32] = {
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

template <typename T> void Resolve(HMODULE h, T &slot, const char *name)
{
    slot = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(h, name)));
}

bool LoadModule(const std::wstring &path, Module *m)
{
    m->handle = LoadLibraryW(path.c_str());
    if (m->handle == nullptr) {
        Report(false, "load", Format("LoadLibraryW failed, error %lu", GetLastError()));
        return false;
    }
    const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(m->handle);
    const IMAGE_NT_HEADERS *nt =
        reinterpret_cast<const IMAGE_NT_HEADERS *>(reinterpret_cast<const char *>(m->handle) + dos->e_lfanew);
    m->base = reinterpret_cast<uintptr_t>(m->handle);
    m->end = m->base + nt->OptionalHeader.SizeOfImage;
    moduleBase = m->base;
    moduleEnd = m->end;
    std::string missing;
    for (const char *name : kExportNames)
        if (GetProcAddress(m->handle, name) == nullptr)
            missing += std::string(" ") + name;
    Resolve(m->handle, m->BeforSysInit, "CusDLL_BeforSysInit");
    Resolve(m->handle, m->AfterSysInit, "CusDLL_AfterSysInit");
    Resolve(m->handle, m->ExitNavi, "CusDLL_ExitNavi");
    Resolve(m->handle, m->StartUpGPSThread, "CusDLL_StartUpGPSThread");
    Resolve(m->handle, m->ShutDownGPSThread, "CusDLL_ShutDownGPSThread");
    Resolve(m->handle, m->HMIReserve1, "CusDLL_HMIReserve1");
    Resolve(m->handle, m->PlaySound, "CusDLL_PlaySound");
    Resolve(m->handle, m->PlaySoundEx, "CusDLL_PlaySoundEx");
    Resolve(m->handle, m->IsPlaySound, "CusDLL_IsPlaySound");
    Resolve(m->handle, m->RUD_GetRouteParams, "CusDLL_RUD_GetRouteParams");
    Report(missing.empty(), "load", missing.empty() ? "the 32 exports found by name" : "missing:" + missing);
    return missing.empty();
}

// ---- Threads ----------------------------------------------------------------

std::vector<DWORD> ThreadIds()
{
    std::vector<DWORD> ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return ids;
    THREADENTRY32 e;
    e.dwSize = sizeof e;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == GetCurrentProcessId())
            ids.push_back(e.th32ThreadID);
    CloseHandle(snap);
    return ids;
}

// Where a thread started (ThreadQuerySetWin32StartAddress): the module's
// threads start in its image.
uintptr_t ThreadStart(DWORD id)
{
    typedef LONG(WINAPI * QueryFn)(HANDLE, int, PVOID, ULONG, PULONG);
    static QueryFn query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    uintptr_t start = 0;
    if (h != nullptr && query != nullptr)
        query(h, 9, &start, sizeof start, nullptr);
    if (h != nullptr)
        CloseHandle(h);
    return start;
}

std::string ModuleNameAt(uintptr_t address)
{
    HMODULE h = nullptr;
    wchar_t path[MAX_PATH] = L"";
    if (address == 0 ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &h))
        return "";
    GetModuleFileNameW(h, path, MAX_PATH);
    const wchar_t *slash = wcsrchr(path, L'\\');
    std::string name;
    for (const wchar_t *c = slash != nullptr ? slash + 1 : path; *c != 0; ++c)
        name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    return name;
}

bool Contains(const std::vector<DWORD> &ids, DWORD id)
{
    for (DWORD i : ids)
        if (i == id)
            return true;
    return false;
}

// Threads not in `before`: those that started in the module's image, and a
// description of the others by the library they started in.
int NewThreads(const std::vector<DWORD> &before, const std::vector<DWORD> &now, const Module &m, std::string *others)
{
    int ours = 0;
    for (DWORD id : now) {
        if (Contains(before, id))
            continue;
        uintptr_t start = ThreadStart(id);
        if (start >= m.base && start < m.end) {
            ++ours;
            continue;
        }
        std::string name = ModuleNameAt(start);
        *others += " " + (name.empty() ? Format("unknown start %p", reinterpret_cast<void *>(start)) : name);
    }
    return ours;
}

int maxModuleThreads;

// Every thread of the process by where it started: for a run that hangs.
std::string DescribeThreads()
{
    std::string out;
    for (DWORD id : ThreadIds()) {
        uintptr_t start = ThreadStart(id);
        std::string name = start >= moduleBase && start < moduleEnd ? "the module" : ModuleNameAt(start);
        out += Format(" %lu (%s)", static_cast<unsigned long>(id), name.empty() ? "?" : name.c_str());
    }
    return out;
}

// The module's threads running now, kept as the largest count seen: a check
// that saw none could not have seen one left behind.
void SampleModuleThreads(const std::vector<DWORD> &before, const Module &m)
{
    std::string others;
    int n = NewThreads(before, ThreadIds(), m, &others);
    if (n > maxModuleThreads)
        maxModuleThreads = n;
}

// ---- The notification window ------------------------------------------------

const wchar_t kVoiceClass[] = L"CusdllWinHostVoice";
const wchar_t kVoiceTitle[] = L"cusdll win host voice";
const wchar_t kBystanderClass[] = L"CusdllWinHostBystander";

struct Received {
    bool toVoiceWindow; // else to the bystander: a broadcast
    bool start;
    WPARAM wParam;
    LPARAM lParam;
    DWORD tick;
};

struct WindowState {
    CRITICAL_SECTION lock;
    UINT startMessage, endMessage;
    HWND voice, bystander;
    DWORD threadId;
    HANDLE ready;
    std::vector<Received> received;
} window;

// The speech channel posts the configured message (never the registered
// ones), wParam telling start from end.
const UINT kSpeechMessage = WM_APP + 1;
const WPARAM kSpeechStartWParam = 1, kSpeechEndWParam = 2;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == window.startMessage || message == window.endMessage || message == kSpeechMessage) {
        bool start = message == kSpeechMessage ? wParam == kSpeechStartWParam : message == window.startMessage;
        EnterCriticalSection(&window.lock);
        window.received.push_back({hwnd == window.voice, start, wParam, lParam, GetTickCount()});
        LeaveCriticalSection(&window.lock);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

DWORD WINAPI WindowThread(LPVOID)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kVoiceClass;
    RegisterClassW(&wc);
    wc.lpszClassName = kBystanderClass;
    RegisterClassW(&wc);
    window.voice = CreateWindowW(kVoiceClass, kVoiceTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                 instance, nullptr);
    window.bystander = CreateWindowW(kBystanderClass, L"cusdll win host bystander", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                     nullptr, nullptr, instance, nullptr);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // the queue exists before anyone posts to it
    SetEvent(window.ready);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyWindow(window.voice);
    DestroyWindow(window.bystander);
    return 0;
}

bool StartWindow(HANDLE *thread)
{
    InitializeCriticalSection(&window.lock);
    window.startMessage = RegisterWindowMessageW(L"NAVI_VOICE_START");
    window.endMessage = RegisterWindowMessageW(L"NAVI_VOICE_END");
    window.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    *thread = CreateThread(nullptr, 0, WindowThread, nullptr, 0, &window.threadId);
    if (*thread == nullptr || WaitForSingleObject(window.ready, 10000) != WAIT_OBJECT_0 || window.voice == nullptr ||
        window.bystander == nullptr) {
        Report(false, "window", "no window (is there an X display?)");
        return false;
    }
    return true;
}

void StopWindow(HANDLE thread)
{
    PostThreadMessageW(window.threadId, WM_QUIT, 0, 0);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
}

std::vector<Received> ReceivedSoFar()
{
    EnterCriticalSection(&window.lock);
    std::vector<Received> r = window.received;
    LeaveCriticalSection(&window.lock);
    return r;
}

// ---- Host services ------------------------------------------------------------

uint32_t CUSDLL_CALL TickCount() { return GetTickCount(); }
uint32_t CUSDLL_CALL UnityGain() { return 65535; }

struct GpsState {
    CRITICAL_SECTION lock;
    std::vector<std::string> delivered;
    volatile LONG marks;  // the highest round whose mark has come
    volatile LONG inside; // sink calls that have not returned
} gps;

// As hosts write sinks: a lock around a list that grows.
void CUSDLL_CALL GpsSink(const char *text, int32_t length)
{
    InterlockedIncrement(&gps.inside);
    std::string s(text, static_cast<size_t>(length > 0 ? length : 0));
    const char kMark[] = "$PCUSD,MARK,";
    size_t at = s.find(kMark);
    EnterCriticalSection(&gps.lock);
    gps.delivered.push_back(s);
    LeaveCriticalSection(&gps.lock);
    if (at != std::string::npos) {
        LONG round = atol(s.c_str() + at + sizeof kMark - 1);
        if (round > gps.marks)
            InterlockedExchange(&gps.marks, round);
    }
    InterlockedDecrement(&gps.inside);
}

// After a stop: the stopped reader must not have been ended inside the
// host's sink, which would leave the host's lock (or the C runtime's heap
// lock) held for ever.
bool StoppedOutsideTheSink(const char *stop)
{
    if (gps.inside == 0)
        return true;
    Report(false, "gps-stop",
           Format("%s ended the reader inside the host's gpsSentenceSink (%ld call(s) never returned): "
                  "whatever the sink held stays held",
                  stop, static_cast<long>(gps.inside)));
    return false;
}

int32_t hostPlayingFlag;

// ---- Route --------------------------------------------------------------------

void CheckRoute(const Module &m, bool each)
{
    if (routedigest::Allocations() == 0) {
        Report(false, "route", "the module set up no route record");
        return;
    }
    routedigest::Group groups[3];
    std::vector<std::string> lines;
    if (each)
        groups[0].each = groups[1].each = groups[2].each = &lines;
    routedigest::ParseAll(m.RUD_GetRouteParams, &groups[0], &groups[1], &groups[2]);
    // The script compares these lines with the Linux build's.
    for (const routedigest::Group &g : groups)
        printf("%s\n", routedigest::Describe(g).c_str());
    for (const std::string &line : lines)
        printf("%s\n", line.c_str());
    bool sound = true;
    for (const routedigest::Group &g : groups)
        sound = sound && g.guardsBroken == 0 && g.parsed > 0;
    Report(sound, "route-run",
           sound ? "three groups parsed, no text written beyond" : "a group parsed nothing or wrote beyond a text");
}

// ---- GPS ----------------------------------------------------------------------

bool ReadWholeFile(const std::wstring &path, std::string *bytes)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0)
        bytes->append(buf, n);
    CloseHandle(f);
    return true;
}

// Expected sentences found in order among the delivered ones; the framed
// methods may put bytes from before a sentence's dollar sign in front of it.
// After the first (the list may begin with what the previous round's
// reader delivered last), a sentence is looked for among the next 64
// deliveries only, so that one that is missing is not matched with a copy
// of itself far ahead (captures repeat sentences), which would count every
// sentence in between as lost.
size_t FoundInOrder(const std::vector<std::string> &expected, const std::vector<std::string> &got, int method,
                    std::string *firstMissing)
{
    const size_t kWindow = 64;
    size_t g = 0, found = 0;
    for (const std::string &want : expected) {
        size_t limit = found == 0 ? got.size() : g + kWindow;
        size_t at = g;
        for (; at < got.size() && at < limit; ++at) {
            const std::string &text = got[at];
            bool match = method == 1 ? text == want
                                     : text.size() >= want.size() &&
                                           text.compare(text.size() - want.size(), want.size(), want) == 0;
            if (match)
                break;
        }
        if (at == got.size() || at == limit) {
            if (firstMissing->empty())
                *firstMissing = want.substr(0, 60);
            continue;
        }
        ++found;
        g = at + 1;
    }
    return found;
}

// Tells the feeder that round r begins: it then waits for the port open.
void Go(const std::wstring &sync, int round)
{
    std::wstring path = sync + L"\\round-" + std::to_wstring(round);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
}

void CheckGps(const Module &m, const std::string &capture, const std::wstring &sync, const std::vector<DWORD> &before)
{
    // One round per read method; the reader is restarted with the next
    // method by CusDLL_HMIReserve1, and each new port open sends the
    // initialisation sentence the feeder waits for.
    const struct {
        int32_t portMode;
        int method;
        const char *name;
    } rounds[] = {{10, 0, "event-driven"}, {11, 1, "byte by byte"}, {13, 3, "polled"}};
    phase = "in CusDLL_StartUpGPSThread";
    Go(sync, 1);
    m.StartUpGPSThread();
    for (int r = 0; r < 3; ++r) {
        if (r > 0) {
            Go(sync, r + 1);
            int32_t change[2] = {1, rounds[r].portMode};
            phase = "in CusDLL_HMIReserve1 (restarting the reader)";
            m.HMIReserve1(change);
            if (!StoppedOutsideTheSink("CusDLL_HMIReserve1"))
                return;
        }
        phase = "waiting for the round's mark";
        DWORD t0 = GetTickCount();
        while (gps.marks < r + 1 && GetTickCount() - t0 < 30000)
            Sleep(20);
        SampleModuleThreads(before, m);
        DWORD took = GetTickCount() - t0;
        std::vector<std::string> got;
        phase = "taking the sink's lock";
        EnterCriticalSection(&gps.lock);
        got.swap(gps.delivered);
        LeaveCriticalSection(&gps.lock);
        std::vector<std::string> expected = ExpectedSentences(capture, rounds[r].method);
        std::string missing;
        size_t found = FoundInOrder(expected, got, rounds[r].method, &missing);
        bool marked = gps.marks >= r + 1;
        std::string name = Format("gps-method%d", rounds[r].method);
        Report(marked && found == expected.size() && !expected.empty(), name.c_str(),
               Format("%s (gpsPortMode %d): %zu/%zu sentences delivered in order, %zu sink calls, %.1f s%s%s",
                      rounds[r].name, rounds[r].portMode, found, expected.size(), got.size(), took / 1000.0,
                      marked ? "" : "; the round's mark never came",
                      missing.empty() ? "" : ("; first missing \"" + missing + "\"").c_str()));
        if (!marked)
            break;
    }
    phase = "in CusDLL_ShutDownGPSThread";
    m.ShutDownGPSThread();
    StoppedOutsideTheSink("CusDLL_ShutDownGPSThread");
}

// ---- Prompt and voice notifications ------------------------------------------------

int EndsSoFar()
{
    int n = 0;
    for (const Received &r : ReceivedSoFar())
        n += r.start ? 0 : 1;
    return n;
}

constexpr DWORD kEndLatenessMs = 400;

// One start then one end, to the voice window only, with the wParam and
// lParam expected of each; the end no sooner than the sound's length after
// the start (it cannot have played out before), and no later than the
// sound as played (soundMs, with what silence the module added) and the
// lateness allowed.
void ReportVoice(WPARAM startWParam, WPARAM endWParam, DWORD durationMs, DWORD soundMs)
{
    int starts = 0, endsSeen = 0, broadcast = 0, wrongParams = 0;
    DWORD startTick = 0, endTick = 0;
    bool endAfterStart = false;
    for (const Received &r : ReceivedSoFar()) {
        if (!r.toVoiceWindow) {
            ++broadcast;
            continue;
        }
        if (r.wParam != (r.start ? startWParam : endWParam) || r.lParam != 0)
            ++wrongParams;
        if (r.start) {
            ++starts;
            startTick = r.tick;
        } else {
            ++endsSeen;
            endTick = r.tick;
            endAfterStart = starts > 0;
        }
    }
    bool speech = startWParam != 0;
    bool notEarly = endAfterStart && endTick - startTick >= durationMs;
    // Nor late: the end timer looks every 100 ms, and Wine's own latencies
    // come to less than as much again.  An end timed from a wrong rate is
    // late by the whole sound or more.
    bool notLate = endTick - startTick <= soundMs + kEndLatenessMs;
    Report(starts == 1 && endsSeen == 1 && notEarly && notLate && broadcast == 0 && wrongParams == 0, "voice-window",
           Format("%s 0x%04X x%d, %s 0x%04X x%d, end %ld ms after start (sound %lu ms, %lu ms with the module's "
                  "silence; the end due in %lu ms more), %d to the bystander window (a broadcast), %d with other "
                  "wParam/lParam",
                  speech ? "configured start" : "registered NAVI_VOICE_START",
                  speech ? kSpeechMessage : window.startMessage, starts, speech ? "end" : "NAVI_VOICE_END",
                  speech ? kSpeechMessage : window.endMessage, endsSeen,
                  static_cast<long>(endTick) - static_cast<long>(startTick), static_cast<unsigned long>(durationMs),
                  static_cast<unsigned long>(soundMs), static_cast<unsigned long>(kEndLatenessMs), broadcast,
                  wrongParams));
}

void CheckPrompt(const Module &m, const std::string &wav, bool direct, const std::vector<DWORD> &before)
{
    if (wav.size() < 44) {
        Report(false, "prompt", "not a WAV file");
        return;
    }
    // The host's image, with room for silence the module may insert.
    std::vector<char> image(wav.begin(), wav.end());
    image.resize(wav.size() + 600000);
    uint32_t dataLength, rate;
    memcpy(&dataLength, &image[40], 4);
    memcpy(&rate, &image[24], 4);
    DWORD durationMs = rate != 0 ? static_cast<DWORD>(dataLength * 1000ull / 2 / rate) : 0;
    PlaySoundRequest request = {image.data(), static_cast<int32_t>(dataLength), 0, 0};
    hostPlayingFlag = 1;
    DWORD t0 = GetTickCount();
    phase = "in CusDLL_PlaySound";
    m.PlaySound(&request);
    phase = "waiting for the voice end";
    DWORD returned = GetTickCount() - t0;
    int playingAfterCall = m.IsPlaySound();
    SampleModuleThreads(before, m);
    // The end comes one poll (100 ms) after the duration; then the host goes
    // on running while the sound plays out, as a navigation host does.
    while (EndsSoFar() == 0 && GetTickCount() - t0 < durationMs + 3000)
        Sleep(10);
    Sleep(1500);
    phase = "checking the prompt";
    // The module inserts its silence into the host's image and says so in
    // the image's data size: that is the sound the end follows.
    uint32_t playedLength;
    memcpy(&playedLength, &image[40], 4);
    DWORD soundMs = rate != 0 ? static_cast<DWORD>(playedLength * 1000ull / 2 / rate) : 0;
    ReportVoice(0, 0, durationMs, soundMs);
    Report(playingAfterCall == 1 && m.IsPlaySound() == 0 && hostPlayingFlag == 0, "prompt-flags",
           Format("%s: CusDLL_PlaySound returned in %lu ms; playing flag %d after the call, %d after the end; "
                  "host's flag %d after the end",
                  direct ? "wave-out device" : "PlaySoundW", returned, playingAfterCall, m.IsPlaySound(),
                  static_cast<int>(hostPlayingFlag)));
}

// A WAV file spoken as a speech job (CusDLL_PlaySoundEx type 0): the speech
// worker reads it through the host's file entries and the wave-output
// thread plays it on the module's double-buffered device.
void CheckSpeech(const Module &m, const std::string &path, const std::string &wav, const std::vector<DWORD> &before)
{
    uint32_t dataLength = 0, rate = 0;
    if (wav.size() >= 44) {
        memcpy(&dataLength, &wav[40], 4);
        memcpy(&rate, &wav[24], 4);
    }
    DWORD durationMs = rate != 0 ? static_cast<DWORD>(dataLength * 1000ull / 2 / rate) : 0;
    DWORD t0 = GetTickCount();
    phase = "in CusDLL_PlaySoundEx";
    int32_t taken = m.PlaySoundEx(path.c_str(), static_cast<int32_t>(path.size()), 0);
    SampleModuleThreads(before, m);
    phase = "waiting for the speech end";
    while (EndsSoFar() == 0 && GetTickCount() - t0 < durationMs + 5000)
        Sleep(10);
    Sleep(1000);
    phase = "checking the speech job";
    Report(taken == 1, "speech-job", Format("CusDLL_PlaySoundEx(type 0) returned %d", static_cast<int>(taken)));
    ReportVoice(kSpeechStartWParam, kSpeechEndWParam, durationMs, durationMs);
}

// ---- Host file and memory entries (the speech channel's) ------------------------

CusDllFile CUSDLL_CALL FileOpen(const char *path, const char *)
{
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    return f == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<CusDllFile>(f);
}

uint32_t CUSDLL_CALL FileRead(void *dst, uint32_t size, uint32_t count, CusDllFile file)
{
    DWORD got = 0;
    if (size == 0 || !ReadFile(reinterpret_cast<HANDLE>(file), dst, size * count, &got, nullptr))
        return 0;
    return got / size;
}

uint32_t CUSDLL_CALL FileWrite(const void *, uint32_t, uint32_t, CusDllFile) { return 0; }

int32_t CUSDLL_CALL FileSeek(CusDllFile file, int32_t offset, int32_t origin)
{
    DWORD how = origin == 2 ? FILE_END : origin == 1 ? FILE_CURRENT : FILE_BEGIN;
    return SetFilePointer(reinterpret_cast<HANDLE>(file), offset, nullptr, how) == INVALID_SET_FILE_POINTER ? -1 : 0;
}

int32_t CUSDLL_CALL FileTell(CusDllFile file)
{
    return static_cast<int32_t>(SetFilePointer(reinterpret_cast<HANDLE>(file), 0, nullptr, FILE_CURRENT));
}

int32_t CUSDLL_CALL FileClose(CusDllFile file) { return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : -1; }

void *CUSDLL_CALL MemAlloc(uint32_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }
void CUSDLL_CALL MemFree(void *address) { HeapFree(GetProcessHeap(), 0, address); }

// No TTS engine: present for the channel's start check; texts are not
// spoken in this run (the binding is made only by CusDLL_QRT_InitTTS).
int32_t CUSDLL_CALL TtsCreate(uintptr_t *, void *, uint32_t, uint32_t, TtsResource *, uint32_t, uint32_t, const char *)
{
    return -1;
}
int32_t CUSDLL_CALL TtsSetParam(uintptr_t, uint32_t, intptr_t) { return -1; }
int32_t CUSDLL_CALL TtsGetParam(uintptr_t, uint32_t, intptr_t *) { return -1; }
int32_t CUSDLL_CALL TtsSynthText(uintptr_t, const cusdll_wchar *, int32_t) { return -1; }
int32_t CUSDLL_CALL TtsStop(uintptr_t) { return 0; }
int32_t CUSDLL_CALL TtsDestroy(uintptr_t) { return 0; }

// ---- Arguments and the session ------------------------------------------------------

// A Unix path (from the script) names the same file through drive Z:.
std::wstring HostPath(const wchar_t *arg)
{
    std::wstring p = arg;
    if (!p.empty() && p[0] == L'/')
        p = L"Z:" + p;
    for (wchar_t &c : p)
        if (c == L'/')
            c = L'\\';
    return p;
}

struct Options {
    std::wstring dll = L"cusdll.dll";
    bool route = false, routeEach = false;
    std::string port;
    std::wstring capture, sync, wav;
    bool direct = false, byTitle = false, speech = false;
    int32_t padMode = 0;
};

bool Parse(int argc, wchar_t **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        bool more = i + 1 < argc;
        if (a == L"--dll" && more)
            o->dll = HostPath(argv[++i]);
        else if (a == L"--route")
            o->route = true;
        else if (a == L"--route-each")
            o->route = o->routeEach = true;
        else if (a == L"--gps" && i + 3 < argc) {
            for (const wchar_t *c = argv[++i]; *c != 0; ++c)
                o->port.push_back(static_cast<char>(*c));
            o->capture = HostPath(argv[++i]);
            o->sync = HostPath(argv[++i]);
        } else if (a == L"--prompt" && more)
            o->wav = HostPath(argv[++i]);
        else if (a == L"--pad" && more)
            o->padMode = static_cast<int32_t>(wcstol(argv[++i], nullptr, 10));
        else if (a == L"--speech" && more) {
            o->wav = HostPath(argv[++i]);
            o->speech = true;
        } else if (a == L"--direct")
            o->direct = true;
        else if (a == L"--by-title")
            o->byTitle = true;
        else
            return false;
    }
    return true;
}

HostConfig MakeConfig(const Options &o)
{
    HostConfig c;
    memset(&c, 0, sizeof c);
    routedigest::SetHostEntries(&c);
    const wchar_t *name = o.byTitle ? kVoiceTitle : kVoiceClass;
    for (size_t i = 0; name[i] != 0 && i < 63; ++i)
        c.notifyWindowName[i] = static_cast<cusdll_wchar>(name[i]);
    c.busyFlagMode = 1;
    c.padMode = o.padMode;
    c.directWaveOut = o.direct ? 1 : 0;
    c.hostPlayingFlag = &hostPlayingFlag;
    c.tickCount = TickCount;
    c.sampleGain = UnityGain;
    // The event-driven method first, sending the initialisation sentence;
    // a plain stop (deviceCode 0): the reader is terminated, as most hosts
    // have it.
    c.gpsPortMode = 10;
    c.baudRate = 115200;
    strncpy(c.portName, o.port.c_str(), sizeof c.portName - 1);
    c.gpsSentenceSink = GpsSink;
    strcpy(c.baseDir, "C:\\");
    if (o.speech) {
        c.speechMode = 1;
        c.notifyMessage = kSpeechMessage;
        c.startWParam = kSpeechStartWParam;
        c.endWParam = kSpeechEndWParam;
        c.fileOpen = FileOpen;
        c.fileRead = FileRead;
        c.fileWrite = FileWrite;
        c.fileSeek = FileSeek;
        c.fileTell = FileTell;
        c.fileClose = FileClose;
        c.memAlloc = MemAlloc;
        c.memFree = MemFree;
        c.ttsCreate = TtsCreate;
        c.ttsSetParam = TtsSetParam;
        c.ttsGetParam = TtsGetParam;
        c.ttsSynthText = TtsSynthText;
        c.ttsStop = TtsStop;
        c.ttsDestroy = TtsDestroy;
    }
    return c;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    Options o;
    if (!Parse(argc, argv, &o)) {
        fprintf(stderr, "usage: cusdll-win-host [--dll PATH] [--route | --route-each] [--gps PORT CAPTURE SYNC_DIR] "
                        "[--prompt WAV [--direct] [--pad N] [--by-title] | --speech WAV]\n");
        return 2;
    }
    std::string capture, wav;
    if (!o.capture.empty() && !ReadWholeFile(o.capture, &capture)) {
        Report(false, "gps", "cannot read the capture");
        return 1;
    }
    if (!o.wav.empty() && !ReadWholeFile(o.wav, &wav)) {
        Report(false, "prompt", "cannot read the WAV file");
        return 1;
    }
    InitializeCriticalSection(&gps.lock);
    CloseHandle(
        CreateThread(nullptr, 0, Watchdog, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(90000)), 0, nullptr));
    CloseHandle(
        CreateThread(nullptr, 0, EndAfter, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(95000)), 0, nullptr));
    HANDLE windowThread = nullptr;
    if (!StartWindow(&windowThread))
        return 1;

    std::vector<DWORD> before = ThreadIds();
    Module m;
    if (!LoadModule(o.dll, &m))
        return 1;
    HostConfig config = MakeConfig(o);
    m.BeforSysInit(&config);
    m.AfterSysInit(); // the end timer
    SampleModuleThreads(before, m);
    phase = "parsing route messages";
    if (o.route)
        CheckRoute(m, o.routeEach);
    if (!o.port.empty())
        CheckGps(m, capture, o.sync, before);
    if (!o.wav.empty() && o.speech) {
        std::string path;
        for (wchar_t c : o.wav)
            path.push_back(static_cast<char>(c));
        CheckSpeech(m, path, wav, before);
    } else if (!o.wav.empty()) {
        CheckPrompt(m, wav, o.direct, before);
    }
    phase = "in CusDLL_ExitNavi";
    m.ExitNavi();
    phase = "in FreeLibrary";
    BOOL freed = FreeLibrary(m.handle);
    phase = "counting threads";
    std::vector<DWORD> after = ThreadIds();
    std::string others;
    int left = NewThreads(before, after, m, &others);
    bool unloaded = GetModuleHandleW(o.dll.c_str()) == nullptr;
    // Threads the system's own libraries started for the module's sound
    // (winmm's and the audio driver's) stay with those libraries: after a
    // prompt they are named, and only the module's own must be gone.
    // Without sound the counts must be equal.
    bool counted = o.wav.empty() ? after.size() == before.size() : true;
    Report(freed && left == 0 && maxModuleThreads > 0 && counted, "threads",
           Format("%zu before LoadLibrary, %zu after FreeLibrary; module threads: %d at most while running, %d left; "
                  "library %s; %s%s",
                  before.size(), after.size(), maxModuleThreads, left, unloaded ? "unloaded" : "still mapped",
                  others.empty() ? "no other new thread" : "other new threads:", others.c_str()));
    StopWindow(windowThread);
    return failures == 0 ? 0 : 1;
}
