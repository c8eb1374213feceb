// The reference host's second TTS engine: espeak-ng, for the languages flite
// does not speak (Mandarin, Cantonese, German, ...), behind the same six
// engine entries of HostConfig.
//
// It reads the same resources as the flite engine (tts_flite.h): the role
// table and the pitch, range and stretch of the voice now, and optionally
// espeak-ng-data, where espeak-ng's data lies.  Which espeak-ng voice speaks
// is set with EspeakSetVoice before a text; espeak-ng's 22050 Hz pieces are
// resampled to 16 kHz as they come and handed to the output callback
// (parameter 1025) on the calling thread.  A refused piece or ttsStop (from
// any thread) ends the text; nothing is offered after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cusdll.h"

// False when the host was built without espeak-ng (or libsamplerate).
bool EspeakEngineAvailable();

int32_t EspeakTtsCreate(uintptr_t *engineHandle, void *workMemory, uint32_t workSize, uint32_t reserved1,
                        TtsResource *resources, uint32_t resourceCount, uint32_t reserved2, const char *engineArg);
int32_t EspeakTtsSetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t value);
int32_t EspeakTtsGetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t *value);
int32_t EspeakTtsSynthText(uintptr_t engineHandle, const cusdll_wchar *text, int32_t length);
int32_t EspeakTtsStop(uintptr_t engineHandle);
int32_t EspeakTtsDestroy(uintptr_t engineHandle);

// The espeak-ng voice (a name or language: "cmn", "yue", "de", "en")
// the instance speaks its next texts with; false without such an instance.
bool EspeakSetVoice(uintptr_t engineHandle, const std::string &voice);

// Starts espeak-ng on the instance's data and loads the voice, so that its
// first text does not wait for them; false when either is missing.
bool EspeakPrepareVoice(uintptr_t engineHandle, const std::string &voice);

// Empty when espeak-ng (with its data in dataDir, "" for its own) has the
// voice; else what is missing and the package that has it.
std::string EspeakCheckVoice(const std::string &voice, const std::string &dataDir);

// The installed voices' languages (the first of each voice's), sorted and
// without repeats; empty when espeak-ng cannot start.
std::vector<std::string> EspeakLanguages(const std::string &dataDir);

// UTF-16 to UTF-8, surrogate pairs joined; a lone surrogate becomes U+FFFD.
// At most maxUnits code units are read (a negative length: up to the zero).
std::string Utf16ToUtf8Text(const char16_t *text, int32_t length, int32_t maxUnits);
