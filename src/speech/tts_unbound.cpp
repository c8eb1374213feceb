// The engine side of the speech channel for a build without an engine
// binding: no engine is ever created, so texts speak nothing (their jobs
// still run and are announced), and the TTS entries give the results of a
// binding whose resources could not be loaded.
#include "host/host_config.h"
#include "speech/speech.h"
#include "speech/tts.h"

namespace {

struct TtsInstanceRecord {
    uintptr_t engineHandle;
    void *workMemory;
};

struct TtsBindingState {
    TtsInstanceRecord instance;
    TtsInstanceRecord *ttsInstance;
};

TtsBindingState tts;

} // namespace

int TtsSpeak(const char16_t *) { return 0; }

void TtsStop() {}

int32_t TtsInit(const char *directory)
{
    SpeechCutAndWaitIdle();
    if (tts.ttsInstance == nullptr)
        tts.ttsInstance = &tts.instance;
    if (directory == nullptr)
        return -1;
    // Resources cannot be loaded without a binding: no engine is created.
    return 0;
}

int32_t TtsUninit()
{
    SpeechCutAndWaitIdle();
    if (tts.ttsInstance == nullptr)
        return 0;
    tts.instance.engineHandle = 0;
    tts.ttsInstance = nullptr;
    return 1;
}

int32_t TtsSetRole(int32_t role)
{
    if (tts.ttsInstance == nullptr || hostConfig.ttsSetParam == nullptr)
        return -1;
    return hostConfig.ttsSetParam(tts.instance.engineHandle, 1280, role);
}
