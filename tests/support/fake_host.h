// A fake navigation host for the tests: fills a HostConfig with recording
// entries whose behaviour each test can steer.
//
// Host entries are plain function pointers with no context argument, so the
// fake host is one process-wide state; FakeHostReset() puts it back to its
// defaults and every fixture calls it first.  All functions are thread-safe:
// the module calls the entries from its own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cusdll.h"

namespace fakehost {

// Resets all recorded data, counters, injected faults and behaviours, and
// makes a fresh temporary directory (see TempDir).
void FakeHostReset();

// A HostConfig with every host entry filled with the fake's entries, all
// settings 0, baseDir = TempDir().
HostConfig MakeConfig();

// ---- Text ---------------------------------------------------------------
// toWide/toNarrow convert between UTF-8 (standing in for the system code
// page) and UTF-16, always zero-terminated within the capacity.
std::u16string U16(const std::string &utf8);
std::string U8(const std::u16string &utf16);
std::string U8(const char16_t *utf16);
// Copies text into a fixed UTF-16 field with a terminator (cut to fit).
void SetWide(char16_t *field, size_t units, const std::u16string &text);

// ---- Memory (memAlloc/memFree, routeAlloc/routeFree) --------------------
struct MemoryStats {
    int allocations = 0; // successful allocations
    int frees = 0;
    int live = 0; // allocations not yet freed
    int failed = 0;
    std::vector<uint32_t> sizes; // size of each allocation request, in order
};
MemoryStats Memory();      // memAlloc/memFree
MemoryStats RouteMemory(); // routeAlloc/routeFree
// The n-th next allocation request (0 = the next) fails; -1 clears.
void FailMemoryAt(int n);
void FailRouteMemoryAt(int n);
// Route allocations are surrounded by guard zones filled with a pattern;
// true while every guard zone of every live route allocation is intact.
bool RouteGuardsIntact();

// ---- Files (fileOpen/Read/Seek/Tell/Close over the real file system) ----
std::string TempDir();
// Writes a file (path relative to TempDir unless absolute); returns its path.
std::string WriteFile(const std::string &path, const std::string &bytes);
std::string ReadWholeFile(const std::string &path);
void FailOpenOf(const std::string &pathSuffix); // opens of paths ending so fail
void SetMaxReadChunk(uint32_t bytes);           // 0 = unlimited; else reads are short
// Called on the reading thread before each fileRead (a slow host: a hook
// that sleeps through the platform layer keeps the virtual clock moving).
void SetReadHook(std::function<void()> hook); // null = none
// fileSeek to this absolute position fails (returns -1, the position stays);
// -1 clears.
void FailSeeksTo(int32_t position);
struct FileStats {
    int opens = 0, failedOpens = 0, closes = 0, reads = 0, seeks = 0, tells = 0;
    int openNow = 0; // tokens not yet closed
    std::vector<std::string> openedPaths;
};
FileStats Files();

// ---- Tick (tickCount) -----------------------------------------------------
// By default the platform clock's milliseconds (virtual in tests that use the
// virtual clock).  A test can pin or offset it.
void SetTickSource(std::function<uint32_t()> source); // null = default
uint32_t Tick();

// ---- Gain (sampleGain) -----------------------------------------------------
void SetSampleGain(uint32_t gain); // default 65535
int SampleGainCalls();

// ---- GPS sentence sink and log names ----------------------------------------
struct Sentence {
    std::string text;   // the bytes the sink saw, up to the length it was given
    int32_t length = 0; // the length argument
    std::string after;  // up to 4 bytes that followed text[length-1] in the buffer
};
std::vector<Sentence> Sentences();
size_t SentenceCount();
// Blocks (through the platform clock, so a virtual clock can advance) until
// at least n sentences arrived or timeoutMs passed; returns the count.
size_t WaitSentences(size_t n, uint32_t timeoutMs);
void SetSinkHook(std::function<void(const char *, int32_t)> hook); // also called per sentence
// gpsLogName writes the next of these names (the last repeats); default
// "gps_0001.log", "gps_0002.log", ...
void SetLogNames(const std::vector<std::string> &names);
int LogNameCalls();

// ---- Route entries ------------------------------------------------------------
struct DecodeCall {
    int32_t code = 0; // routeDecodeCoord's code (0 for routeConvertPoint)
    std::string text;
    bool convert = false; // true: routeConvertPoint
};
struct AdjustCall {
    int32_t mode = 0;
    int32_t words[12] = {};
};
std::vector<DecodeCall> DecodeCalls();
std::vector<AdjustCall> AdjustCalls();
// Decoders: default writes x = 1000 + strlen(text), y = 2000 + first byte.
void SetDecoder(std::function<void(const char *text, int32_t *x, int32_t *y)> decoder);
// Adjuster: default leaves the record unchanged.
void SetAdjuster(std::function<void(int32_t mode, PointAdjustRecord *record)> adjuster);

// ---- Prompt flag ----------------------------------------------------------------
int32_t *HostPlayingFlag(); // the integer MakeConfig points hostPlayingFlag at

} // namespace fakehost
