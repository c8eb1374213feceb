// The 32 exported entry points and the module's life cycle.
#include <cstdlib>
#include <cstring>

#include "config/host_config.h"
#include "cusdll.h"
#include "gps/gps.h"
#include "notify/voice_lease.h"
#include "platform/platform.h"
#include "prompt/prompt.h"
#include "route/route.h"
#include "speech/speech.h"

namespace {

// Results given as 16-bit values are sign-extended.
int32_t Signed16(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// Read method 3 takes its buffer size from the hundreds of gpsPortMode, up
// to 1 MiB (far beyond any burst a receiver sends between two reads); any
// other method gets 1024 bytes.  A method-3 value below 100 would give an
// empty buffer that the reader then writes into, so it gets the default too.
constexpr int32_t kMaxGpsBufferSize = 1 << 20;

int32_t GpsBufferSizeFor(int32_t portMode)
{
    if (ReadMethodOf(portMode) != kReadPolled || portMode / 100 == 0)
        return 1024;
    int64_t size = static_cast<int64_t>(portMode / 100) * 1024;
    return size > kMaxGpsBufferSize ? kMaxGpsBufferSize : static_cast<int32_t>(size);
}

// The settings CusDLL_HMIReserve1 changes, by its kind word.
enum RunTimeChange { kChangeGpsSource = 0, kChangeGpsPort = 1, kChangeWaveMode = 2 };

// Descriptors and devices the platform layer keeps between calls; each is
// made again on its next use.
void ReleasePlatformResources()
{
    PlAudioRelease();
    PlWindowRelease();
    PlMessageQueuesRelease();
    PlThreadReleaseIdle();
}

} // namespace

extern "C" {

int32_t CUSDLL_CALL CusDLL_BeforSysInit(const HostConfig *config)
{
    if (config == nullptr)
        return 0;
    CopyHostConfig(config);
    RouteRecordSetup();
    int32_t gpsBufferSize = GpsBufferSizeFor(hostConfig.gpsPortMode);
    SetHostConfigGpsBuffer(static_cast<char *>(malloc(static_cast<size_t>(gpsBufferSize))), gpsBufferSize);
    if (HasVolumeFloor(hostConfig.waveMode))
        SetUpVolumeFloor();
    if (SpeechChannelMode()) {
        SpeechChannelStart();
        return 2;
    }
    return 1;
}

int32_t CUSDLL_CALL CusDLL_AfterSysInit(void)
{
    // Prompts play in the speech arrangement too, and their start is
    // announced there as well: the end timer ends them.  It sleeps until a
    // prompt is timed, so the speech arrangement pays nothing for it.
    StartEndTimer();
    return 1;
}

int32_t CUSDLL_CALL CusDLL_ExitNavi(void)
{
    // After this returns no module thread runs and nothing refers to the
    // host's memory: a reader the host left running would use the buffer
    // freed below, and every output still plays from a host image.
    //
    // A voice still open is ended below, after its output has been stopped
    // and the stops before it have taken their bounded time; nothing renews
    // its lease meanwhile, so the lease is held across them, and the head
    // unit sees the end, never a stall before it.
    VoiceLeaseHoldForExit();
    StopGpsReader();
    EndGpsLogReplay();
    bool speechWorkerEnded = true;
    if (SpeechChannelMode())
        speechWorkerEnded = SpeechChannelShutdown();
    // The engine, its work memory and its files are the host's: the binding
    // goes with the module's life (the worker that could be inside the
    // engine has ended by now, or the binding is only forgotten).
    TtsBindingEnd(!speechWorkerEnded);
    StopPromptOutputs();
    StopEndTimer();
    EndCutPrompt();
    VoiceLeaseRelease();
    ReleaseGpsBuffer();
    RouteRecordRelease();
    ReleasePlatformResources();
    return 1;
}

int32_t CUSDLL_CALL CusDLL_StartUpGPSThread(void)
{
    StartGpsReader();
    return 1;
}

int32_t CUSDLL_CALL CusDLL_ShutDownGPSThread(void)
{
    StopGpsReader();
    return 1;
}

int32_t CUSDLL_CALL CusDLL_RestGPSCom(const HostConfig *config)
{
    // The reader reads these only when it next opens the port.
    if (config != nullptr) {
        ChangeHostConfig(&HostConfig::baudRate, config->baudRate);
        ChangeHostConfigPortName(config->portName);
    }
    return 1;
}

int32_t CUSDLL_CALL CusDLL_HMIReserve1(const int32_t *kindAndValue)
{
    if (kindAndValue == nullptr)
        return 0;
    int32_t kind = kindAndValue[0];
    int32_t value = kindAndValue[1];
    switch (kind) {
    case kChangeGpsSource:
        ChangeHostConfig(&HostConfig::gpsSourceMode, value);
        StopGpsReader();
        StartGpsReader();
        break;
    case kChangeGpsPort:
        ChangeHostConfig(&HostConfig::gpsPortMode, value);
        StopGpsReader();
        StartGpsReader();
        break;
    case kChangeWaveMode:
        ChangeHostConfig(&HostConfig::waveMode, value);
        if (IsHostGainWaveOut(value))
            ChangeHostConfig(&HostConfig::directWaveOut, 1);
        break;
    default:
        break;
    }
    return 0;
}

int32_t CUSDLL_CALL CusDLL_ProcMess(uint32_t message) { return message == CUSDLL_WM_QUIT ? 1 : 0; }

int32_t CUSDLL_CALL CusDLL_PlaySound(const PlaySoundRequest *request)
{
    PlaySoundRequestRun(request);
    return 1;
}

int32_t CUSDLL_CALL CusDLL_IsPlaySound(void) { return Signed16(PlayingFlagValue()); }

int32_t CUSDLL_CALL CusDLL_GetPlayingStatus(void)
{
    if (SpeechChannelMode())
        return GetChannelState() == 1 ? 1 : 0;
    return Signed16(PromptPlayingStatus());
}

uint32_t CUSDLL_CALL CusDLL_GetVolume(void)
{
    if (IsPairedWaveOut(hostConfig.waveMode))
        return ReadStoredVolume();
    return GetSystemVolume();
}

int32_t CUSDLL_CALL CusDLL_SetVolume(uint32_t volume)
{
    if (IsPairedWaveOut(hostConfig.waveMode))
        StoreVolume(volume);
    else
        SetSystemVolume(volume);
    return 1;
}

int32_t CUSDLL_CALL CusDLL_PlaySoundEx(const void *data, int32_t length, int32_t type)
{
    return SubmitSpeechJob(data, length, type);
}

int32_t CUSDLL_CALL CusDLL_QRT_InitTTS(const char *directory, int32_t role)
{
    ChangeHostConfig(&HostConfig::ttsRole, role);
    return TtsInit(directory);
}

int32_t CUSDLL_CALL CusDLL_QRT_UnInitTTS(void) { return TtsUninit(); }

int32_t CUSDLL_CALL CusDLL_ivTTS_SetRole(int32_t role)
{
    if (!SpeechChannelMode())
        return hostConfig.speechMode;
    if (hostConfig.ttsSetParam == nullptr)
        return 0;
    return TtsSetRole(role);
}

int32_t CUSDLL_CALL CusDLL_RUD_GetRouteParams(int32_t unused, cusdll_wchar *message, RouteParams **result)
{
    return ParseRouteMessage(unused, message, result);
}

int32_t CUSDLL_CALL CusDLL_GetDLLVersion(char *buffer)
{
    // "DLL版本:%s" in code page 936, formatted with the build's version.
    static const char kVersion[] = "DLL\xB0\xE6\xB1\xBE:"
                                   "2061_2012022501";
    if (buffer != nullptr)
        memcpy(buffer, kVersion, sizeof kVersion);
    return 1;
}

int32_t CUSDLL_CALL CusDLL_GetSysRomVersion(char *buffer)
{
    if (buffer != nullptr)
        buffer[0] = '\0';
    return 1;
}

int32_t CUSDLL_CALL CusDLL_Mode_Init(void) { return 1; }
int32_t CUSDLL_CALL CusDLL_Mode_Exit(void) { return 1; }
int32_t CUSDLL_CALL CusDLL_SetSysTime(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_qxm_Timer(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_QXM_Quit_New(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_SetMinimize(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_IfNeedExitInterfaceInMMode(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_TouchCalibrate(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_HMIReserve2(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_HMIReserve3(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_HMIReserve4(void) { return 0; }
int32_t CUSDLL_CALL CusDLL_HMIReserve5(void) { return 0; }

} // extern "C"
