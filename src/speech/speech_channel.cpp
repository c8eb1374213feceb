// Speech channel and TTS binding, as far as this build carries them.
//
// The speech worker, its wave stream and the engine's resource loading are
// not part of this build: the channel never comes into existence, so every
// entry behaves as it does for a device whose channel could not be set up.
// The engine binding keeps its bound/unbound state so that the TTS entries
// give their documented results.
#include "speech/speech.h"

#include "config/host_config.h"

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

void SpeechChannelStart() {}

void SpeechChannelShutdown() {}

int32_t SubmitSpeechJob(const void *data, int32_t length, int32_t type) { return -1; }

int32_t GetChannelState() { return 0; }

int32_t TtsInit(const char *directory)
{
    if (tts.ttsInstance == nullptr)
        tts.ttsInstance = &tts.instance;
    if (directory == nullptr)
        return -1;
    // Resources cannot be loaded in this build: no engine is created.
    return 0;
}

int32_t TtsUninit()
{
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
