// The binding to the host's TTS engine: its work memory and resource table,
// one engine instance configured with a fixed parameter list, and the
// callbacks the engine reads its resources and delivers its samples through.
//
// The host's thread initialises, re-roles and releases the binding
// (speech.h); the speech worker speaks through it.
#pragma once

#include <cstdint>

#include "cusdll.h"

struct TtsInstanceRecord {
    uintptr_t engineHandle; // written by ttsCreate; 0 = no instance
    void *workMemory;       // ttsHeapSize bytes handed to the engine
};

struct TtsBindingState {
    TtsInstanceRecord *ttsInstance; // null while no binding exists
    TtsInstanceRecord instance;
    uint32_t workSize;        // bytes obtained for workMemory
    void *residentBuffer;     // ttsResidentSize bytes for the voice file
    uint32_t residentSize;    // bytes obtained for residentBuffer
    TtsResource resources[3]; // handed to ttsCreate
    bool entry0InMemory;      // entry 0's source is a memory image, not a file
    uint32_t imageSizes[3];   // bytes readable at entries 0 and 2 (memory sources)
    uint32_t cacheSizes[2];   // bytes obtained for entry 1's two cache areas
    void *streamCache1;       // the streamed arrangement's cache areas, kept
    void *streamCache2;       // for the module's life and reused
};

extern TtsBindingState ttsBinding;

// TtsBindingEnd(false) (speech.h), for tests.
void TtsBindingReset();

int32_t TtsLoadResources(const char *directory);
int32_t LoadVoiceFile(int32_t role);
int32_t TtsSpeak(const char16_t *text);
int32_t TtsStop();

// The callbacks handed to the engine.
int32_t ReadFileResource(uintptr_t source, void *dst, uint32_t offset, uint32_t count);
int32_t ReadStreamResource(uintptr_t source, void *dst, uint32_t offset, uint32_t count);
int32_t ReadMemoryResource(uintptr_t source, void *dst, uint32_t offset, uint32_t count);
int32_t TtsOutputSink(uintptr_t unused1, uintptr_t unused2, const void *samples, uint32_t byteCount);
int32_t TtsConstantOne(uintptr_t unused);
int32_t TtsConstantZero(uintptr_t unused);

// The voice file of each role index.
extern const char voiceFiles[5][32];
