// A fake TTS engine for the binding's tests: the six engine entries of
// HostConfig, recording every call and argument.
//
// It behaves as the binding expects an engine to: ttsCreate stores a handle
// and reads every resource it was given through that resource's readProc
// (so the table is proved by use), writes over its work memory and cache
// areas (so a short area shows under the address sanitizer), and
// ttsSynthText delivers known samples through the output callback set as
// parameter 1025, in pieces, until the text is done, a piece is refused or
// ttsStop is called from another thread.
//
// Resource files for it hold a 4-byte little-endian payload length and the
// payload (MakeResource); the first payload byte of the voice that speaks
// seeds the samples (ExpectedSamples).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cusdll.h"

namespace fakeengine {

struct Call {
    std::string entry;      // "create", "setParam", "synth", "stop", "destroy", "getParam"
    uintptr_t handle = 0;   // the handle argument (create: the handle it stored)
    uint32_t parameter = 0; // setParam
    intptr_t value = 0;     // setParam
    std::u16string text;    // synth
    int32_t length = 0;     // synth
};

// What one resource read gave at ttsCreate.
struct ResourceRead {
    CusDllTtsReadProc readProc = nullptr;
    int32_t headerResult = 0;  // result of reading the 4-byte length at offset 0
    int32_t payloadResult = 0; // result of reading the payload at offset 4
    std::string payload;       // what was read ("" when the header read failed)
};

struct CreateCall {
    void *workMemory = nullptr;
    uint32_t workSize = 0;
    uint32_t reserved1 = 0, reserved2 = 0;
    uint32_t resourceCount = 0;
    TtsResource table[3] = {};
    std::vector<ResourceRead> reads;
    std::string engineArgument;
};

void Reset();
void Install(HostConfig &config);

std::vector<Call> Calls();
std::vector<std::string> Entries(); // the entry names of Calls(), in order
std::vector<CreateCall> Creates();
int PiecesDelivered();    // pieces the output callback took, all texts
int32_t LastSinkResult(); // result of the last output callback call

// Behaviour.
void SetPieceBytes(uint32_t bytes); // default 1000
void SetSamplesPerUnit(uint32_t n); // samples per UTF-16 unit of text, default 1500
void SetStopResult(int32_t result); // default 0x10002
void SetRoleResult(int32_t result); // setParam(1280) result, default 77
// After the first piece of the next text, the engine waits (bounded) until
// ttsStop is called; WaitSpeaking blocks until it is there.  Both wait
// through the platform layer (bounded), so they work on the virtual clock.
void PauseAfterFirstPiece(bool on);
bool WaitSpeaking();
// A slow engine: after ttsStop a synthesis still takes lingerMs to return
// (and then writes its work memory, as an engine winding down does);
// ttsDestroy takes destroyMs.  Both wait through the platform layer.
void SetStopLinger(uint32_t lingerMs);
void SetDestroyTime(uint32_t destroyMs);
// Calls that reached the engine while it could not take them: any entry
// during a ttsDestroy, a destroy or create during a synthesis.
std::vector<std::string> Overlaps();

// A resource file for the engine, and the samples it speaks for a text with
// a given voice payload.
std::string MakeResource(const std::string &payload);
std::vector<uint8_t> ExpectedSamples(const std::u16string &text, const std::string &voicePayload);

} // namespace fakeengine
