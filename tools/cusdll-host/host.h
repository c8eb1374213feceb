// cusdll-host: the reference host.  It loads libcusdll.so with dlopen, fills
// a HostConfig with real services and drives the module's subsystems.
//
// Each subcommand lives in its own cmd_*.cpp and is listed in main.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "cusdll.h"

// Exit codes (documented in --help).
enum HostExit {
    kExitOk = 0,        // the command did what was asked
    kExitFailure = 1,   // the module reported a failure (e.g. a message not parsed)
    kExitUsage = 2,     // bad command line or unreadable/invalid input file
    kExitNoLibrary = 3, // the library could not be loaded or lacks an entry
};

// The module's exports, resolved with dlsym.
struct ModuleEntries {
    int32_t (*BeforSysInit)(const HostConfig *);
    int32_t (*AfterSysInit)(void);
    int32_t (*ExitNavi)(void);
    int32_t (*StartUpGPSThread)(void);
    int32_t (*ShutDownGPSThread)(void);
    int32_t (*RestGPSCom)(const HostConfig *);
    int32_t (*HMIReserve1)(const int32_t *);
    int32_t (*ProcMess)(uint32_t);
    int32_t (*PlaySound)(const PlaySoundRequest *);
    int32_t (*IsPlaySound)(void);
    int32_t (*GetPlayingStatus)(void);
    uint32_t (*GetVolume)(void);
    int32_t (*SetVolume)(uint32_t);
    int32_t (*PlaySoundEx)(const void *, int32_t, int32_t);
    int32_t (*RUD_GetRouteParams)(int32_t, cusdll_wchar *, RouteParams **);
    int32_t (*GetDLLVersion)(char *);
    int32_t (*GetSysRomVersion)(char *);
};
extern ModuleEntries module;

// The 32 export names, in header order.
extern const char *const kExportNames[32];

// Loads the library (path from --lib, else libcusdll.so next to the
// program) and resolves the entries.  Prints a message and returns false on
// failure.
bool LoadModule(const std::string &path);
void *ModuleHandle();
bool ModuleExports(const char *name); // the library exports this name

// A HostConfig with the reference host's real services: stdio file entries,
// the C heap, iconv GBK<->UTF-16 conversions, a monotonic millisecond tick,
// unity gain, a GPS sink that prints sentences, numbered GPS log names, and
// geohash route decoders (map units of 1/3,600,000 degree).  baseDir is
// the given directory.
HostConfig MakeHostConfig(const std::string &baseDir);

// The host's TTS engine (flite) behind the engine entries, with the engine
// memory and resource caches the host lends the module (resident: room for
// the resident arrangement's voice file).  False when the host was built
// without flite: the entries are set all the same and create no instance.
bool InstallHostTtsEngine(HostConfig &config, bool resident);

// Conversions the commands share (UTF-8 <-> UTF-16, GBK -> UTF-8).
std::u16string Utf8ToUtf16(const std::string &text);
std::string Utf16ToUtf8(const char16_t *text);
std::string GbkToUtf8(const char *text);

// Subcommands: argv[0] is the subcommand's name.
int CmdVersion(int argc, char **argv);
int CmdInfo(int argc, char **argv);
int CmdRoute(int argc, char **argv);
int CmdGps(int argc, char **argv);
int CmdPrompt(int argc, char **argv);
int CmdMonitor(int argc, char **argv);
int CmdDemo(int argc, char **argv);
int CmdSpeak(int argc, char **argv);
int CmdSay(int argc, char **argv);
