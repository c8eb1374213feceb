// The reference host's TTS engine: the six engine entries of HostConfig,
// speaking through flite's 16 kHz voice (cmu_us_kal16).
//
// The engine takes its configuration from the resources the module hands to
// ttsCreate, read through each resource's readProc: every resource holds a
// small settings text (see data/tts/make-resources.sh), and later entries
// override earlier ones, so in the resident arrangement the role's voice file
// (entry 2) decides the voice variant.  Settings: voice (a name), pitch (mean
// F0 in Hz), range (F0 spread in Hz), stretch (duration factor, above 1 is
// slower), and role.N = "pitch range stretch" for parameter 1280.
//
// ttsSynthText delivers the samples through the output callback set as
// parameter 1025 while flite synthesises, piece by piece; a refused piece or
// ttsStop (from any thread) ends it.  Text flite cannot speak (anything
// outside printable ASCII) is skipped.
#pragma once

#include <cstdint>
#include <string>

#include "cusdll.h"

// False when the host was built without flite; the entries then create no
// instance.
bool FliteEngineAvailable();

// Fills ttsCreate, ttsSetParam, ttsGetParam, ttsSynthText, ttsStop and
// ttsDestroy.
void InstallFliteEngine(HostConfig &config);

int32_t FliteTtsCreate(uintptr_t *engineHandle, void *workMemory, uint32_t workSize, uint32_t reserved1,
                       TtsResource *resources, uint32_t resourceCount, uint32_t reserved2, const char *engineArg);
int32_t FliteTtsSetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t value);
int32_t FliteTtsGetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t *value);
int32_t FliteTtsSynthText(uintptr_t engineHandle, const cusdll_wchar *text, int32_t length);
int32_t FliteTtsStop(uintptr_t engineHandle);
int32_t FliteTtsDestroy(uintptr_t engineHandle);

// The voice settings an instance speaks with now (for tests and tools).
struct FliteVoiceSettings {
    std::string voice;
    float pitch = 100.0f;
    float range = 12.0f;
    float stretch = 1.0f;
};
bool FliteInstanceSettings(uintptr_t engineHandle, FliteVoiceSettings *settings);

// What the resources configure, for either of the host's engines: the voice
// now, the role table parameter 1280 picks from, and where espeak-ng's data
// lies (setting espeak-ng-data: the directory holding espeak-ng-data; empty
// for the library's own).
constexpr int kTtsRoles = 8;
struct TtsVoiceTable {
    FliteVoiceSettings voice;
    FliteVoiceSettings roles[kTtsRoles];
    bool roleSet[kTtsRoles] = {};
    std::string espeakData;
};
// The settings texts of up to three resources, later entries overriding
// earlier ones; false when the first cannot be read.
bool ReadTtsVoiceTable(const TtsResource *resources, uint32_t count, TtsVoiceTable *table);
// Parameter 1280 (only the low 16 bits count): the role's settings become
// the voice; false for a role the table lacks.
bool SelectTtsRole(TtsVoiceTable *table, intptr_t value);

// A resource file's bytes for a settings text: an 8-byte tag, the text's
// length (4 bytes, little-endian) and the text.
std::string FliteResourceBytes(const std::string &settings);
