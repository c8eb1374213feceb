// The reference host's TTS engine as the module sees it: one set of engine
// entries in front of flite (English) and espeak-ng (the other languages).
// Each text is spoken by the voice the host asked for (SetHostTtsVoice, from
// --voice), or else by the voice of the text's script: Han -> Mandarin
// (cmn), Cyrillic -> ru, Greek -> el, ..., Latin -> English (flite when it
// can speak every character, else espeak-ng's en).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cusdll.h"

// The voice name that selects flite.
extern const char kFliteVoice[];

// Fills ttsCreate, ttsSetParam, ttsGetParam, ttsSynthText, ttsStop and
// ttsDestroy with the entries in front of both engines.
void InstallHostVoices(HostConfig &config);
// True when at least one engine was built in.
bool HostVoicesAvailable();

// The voice every following text is spoken with ("" : by its script).
void SetHostTtsVoice(const std::string &voice);

// The voice a text is spoken with when none is asked for.
std::string VoiceForText(const char16_t *text, int32_t length);

// Empty when this host can speak with the voice; else why not (the engine
// or voice missing, and the package that has it).  dataDir: espeak-ng's
// data directory ("" for its own).
std::string CheckHostVoice(const std::string &voice, const std::string &dataDir = std::string());

// The entries themselves (for tests and the bench).
int32_t HostTtsCreate(uintptr_t *engineHandle, void *workMemory, uint32_t workSize, uint32_t reserved1,
                      TtsResource *resources, uint32_t resourceCount, uint32_t reserved2, const char *engineArg);
int32_t HostTtsSetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t value);
int32_t HostTtsGetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t *value);
int32_t HostTtsSynthText(uintptr_t engineHandle, const cusdll_wchar *text, int32_t length);
int32_t HostTtsStop(uintptr_t engineHandle);
int32_t HostTtsDestroy(uintptr_t engineHandle);

// A sentence in a voice's language for measuring it (doctor, bench), and the
// voices with one: flite's, then espeak-ng's of those languages.
struct VoiceSample {
    const char *voice;
    const char *language;
    const char16_t *sentence;
};
const std::vector<VoiceSample> &VoiceSamples();
