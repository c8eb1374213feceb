// cusdll-host: the reference host.  It loads libcusdll.so with dlopen, fills
// a HostConfig with real services and drives the module's subsystems.
//
// Each subcommand is one cmd_*.cpp defining a HostCommand (its options,
// help text and run function) and one line in commands.def.  They share the
// option parser and exit codes (options.h), the JSON writer (json.h) and
// the services below.
#pragma once

#include <cstdint>
#include <string>

#include "cusdll.h"
#include "json.h"
#include "options.h"

#define HOST_COMMAND(command) extern const HostCommand command;
#include "commands.def"
#undef HOST_COMMAND

// The numbers of HostConfig's mode words that the commands set or look at
// (cusdll.h gives each word whole).
constexpr int kByteByByteMethod = 1;             // gpsPortMode's units digit
constexpr int32_t kGpsSourcePort = 0;            // gpsSourceMode
constexpr int32_t kGpsSourceReplay = 1;          //   replayed logs
constexpr int32_t kGpsSourceRecorded = 2;        //   the port, recorded to raw logs
constexpr int32_t kCooperativeDeviceCode = 3000; // deviceCode: cooperative thread stops
constexpr int32_t kWaveModeHostGain = 3;         // waveMode: the host's gain on the samples
constexpr int32_t kWaveModePaired = 4;           //   paired devices (above: with a volume floor)
constexpr int32_t kPadLeadIn = 1;                // padMode's units digit: a lead-in sound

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
// program, then the installed layout's library directory).  Prints a
// message and returns false on failure.
bool LoadModule(const std::string &path);
// The --lib PATH given before the command ("" for the default search),
// for a command that loads the library itself (doctor).
const std::string &RequestedLibraryPath();
void SetRequestedLibraryPath(const std::string &path);
bool ModuleLoaded();
bool ModuleExports(const char *name); // the library exports this name
void *ModuleHandle();                 // the dlopen handle (null before LoadModule)
// The module's version text in UTF-8 ("" when no library is loaded).
std::string ModuleVersion();

// A HostConfig with the reference host's real services: stdio file entries,
// the C heap, iconv GBK<->UTF-16 conversions, a monotonic millisecond tick,
// unity gain, a GPS sink that prints sentences, numbered GPS log names, and
// geohash route decoders (map units of 1/3,600,000 degree).
HostConfig MakeHostConfig(const std::string &baseDir);

// The host's integer behind hostPlayingFlag: the module's end timer stores
// 0 into it once it has posted a prompt's voice-end notification.
extern int32_t hostPlayingFlag;

// The host's TTS engines (flite for English, espeak-ng for the other
// languages; tts_voices.h) behind the engine entries, with the engine memory
// and resource caches the host lends the module (resident: room for the
// resident arrangement's voice file).  False when the host was built without
// either: the entries are set all the same and create no instance.
bool InstallHostTtsEngine(HostConfig &config, bool resident);

// Conversions the commands share (UTF-8 <-> UTF-16, GBK -> UTF-8).  The
// converters stay open for the program's life, one per direction.
std::u16string Utf8ToUtf16(const std::string &text);
std::string Utf16ToUtf8(const char16_t *text);
std::string GbkToUtf8(const char *text);

// Milliseconds of CLOCK_MONOTONIC.
uint64_t MonotonicMs();
// Microseconds of the same clock, for what is over within a millisecond or
// two (a sentence synthesised).
uint64_t MonotonicUs();

// SIGINT and SIGTERM set a flag instead of ending the program, so every
// command can end its work properly; InterruptCount says how many came.
void CatchInterrupts();
int InterruptCount();

// Whether a live window endpoint has this class name or title (as the
// module's FindWindowW looks them up).
bool WindowExists(const std::string &name);

// The data shipped with the host (GPS logs, prompts): the installed
// share/cusdll next to the program, else the source tree's data/.
std::string HostDataDir();

// Where the program itself lies (with a trailing slash).
std::string ProgramDir();
