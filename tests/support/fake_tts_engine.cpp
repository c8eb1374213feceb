/*
 * Plays the part of a speech engine: it answers the tts entries of a HostConfig, logs every call
 * and delivers predictable samples in pieces to the output procedure it was given. Create stores
 * the resource table and work memory, SetParam stores the output procedure, SynthText uses all
 * three, and Destroy forgets them. The shared State sits behind one mutex that is released around
 * callbacks and waits, so other entries can arrive meanwhile and be logged as overlaps. To cut
 * speech at a known point, a test calls PauseAfterFirstPiece, starts the speech, calls
 * WaitSpeaking and then has the module stop it.
 */
#include "support/fake_tts_engine.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace fakeengine {
namespace {

// Handles count up from here, so each Create since the last Reset yields a different one and a
// call with an old handle can be recognised in the log.
constexpr uintptr_t kFirstHandle = 0x7000;
// Generous: only a broken binding makes a paused synthesis wait this long.
constexpr auto kPauseLimit = std::chrono::seconds(20);

// Holds one engine instance at a time: a second Create replaces the table and work memory of the
// first.
struct State {
    std::mutex mu;
    std::vector<Call> calls;
    std::vector<CreateCall> creates;
    uintptr_t nextHandle = kFirstHandle;
    TtsResource *table = nullptr; // as handed to ttsCreate
    uint32_t tableCount = 0;
    CusDllTtsOutputProc output = nullptr;
    uint32_t pieceBytes = 1000;
    uint32_t samplesPerUnit = 1500;
    int32_t stopResult = 0x10002;
    int32_t roleResult = 77;
    bool pauseAfterFirst = false;
    bool speaking = false;
    // Atomic because SynthText polls it between pieces without taking the lock.
    std::atomic<bool> stopRequested{false};
    // The pause waits through the platform layer, so that a paused engine
    // counts as blocked for the virtual clock (the cut that ends it comes
    // after a timed wait of the channel).
    HANDLE speakingEvent = nullptr;
    HANDLE stopEvent = nullptr;
    int pieces = 0;
    int32_t lastSinkResult = 0;
    uint32_t lingerMs = 0;
    uint32_t destroyMs = 0;
    int synthesising = 0;     // syntheses inside SynthText
    uintptr_t destroying = 0; // the handle a Destroy is working on
    void *workMemory = nullptr;
    uint32_t workSize = 0;
    std::vector<std::string> overlaps;
};

State &S()
{
    static State *state = new State; // never destroyed: module threads may outlive a test
    return *state;
}

// Under the state's lock: an entry that arrived while the engine could not
// take it.
void NoteOverlapLocked(const std::string &entry)
{
    State &s = S();
    if (s.destroying != 0)
        s.overlaps.push_back(entry + " during destroy");
    if ((entry == "destroy" || entry == "create") && s.synthesising != 0)
        s.overlaps.push_back(entry + " during synth");
}

// Takes the lock itself; SetParam and Stop already hold it and therefore log by hand.
void Record(const Call &call)
{
    std::lock_guard<std::mutex> lock(S().mu);
    NoteOverlapLocked(call.entry);
    S().calls.push_back(call);
}

// Reads a resource through its own callback: a four-byte length, lowest byte first, then the
// payload from offset 4. A header of 2C 01 00 00 means 300 bytes.
ResourceRead ReadResource(const TtsResource &entry)
{
    ResourceRead read;
    read.readProc = entry.readProc;
    if (entry.readProc == nullptr)
        return read;
    unsigned char header[4] = {};
    read.headerResult = entry.readProc(entry.source, header, 0, sizeof header);
    uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                      static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
    // A result of 0 means the read failed. The cap keeps a garbled length from causing a huge
    // allocation; beyond it the payload is left unread and empty.
    if (read.headerResult == 0 || length > 4096)
        return read;
    std::vector<char> payload(length);
    read.payloadResult = entry.readProc(entry.source, payload.data(), 4, length);
    if (read.payloadResult != 0)
        read.payload.assign(payload.begin(), payload.end());
    return read;
}

int32_t Create(uintptr_t *engineHandle, void *workMemory, uint32_t workSize, uint32_t reserved1, TtsResource *resources,
               uint32_t resourceCount, uint32_t reserved2, const char *engineArg)
{
    State &s = S();
    CreateCall create;
    create.workMemory = workMemory;
    create.workSize = workSize;
    create.reserved1 = reserved1;
    create.reserved2 = reserved2;
    create.resourceCount = resourceCount;
    create.engineArgument = engineArg != nullptr ? engineArg : "";
    // Overwrites all the memory it was told it has, so the stated size must be true and nothing
    // the caller keeps there survives.
    if (workMemory != nullptr)
        memset(workMemory, 0xEE, workSize);
    for (uint32_t i = 0; i < resourceCount && i < 3; i++) {
        create.table[i] = resources[i];
        create.reads.push_back(ReadResource(resources[i]));
        // The engine owns the cache areas it is given: fill them whole.
        const TtsResource &r = resources[i];
        // The first area is one block and the second is cacheCount blocks: sizes 100 and 4 with a
        // count of 3 fill 104 and 312 bytes.
        size_t block = static_cast<size_t>(r.cacheBlockSize) + static_cast<size_t>(r.cacheExtra);
        if (r.cacheArea1 != nullptr)
            memset(r.cacheArea1, 0xEE, block);
        if (r.cacheArea2 != nullptr)
            memset(r.cacheArea2, 0xEE, block * static_cast<size_t>(r.cacheCount));
    }
    uintptr_t handle;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        handle = s.nextHandle++;
        // The pointer is kept, not a copy: SynthText reads the table again, so the caller must
        // keep it alive until Destroy.
        s.table = resources;
        s.tableCount = resourceCount;
        s.creates.push_back(create);
        s.workMemory = workMemory;
        s.workSize = workSize;
    }
    *engineHandle = handle;
    Call call;
    call.entry = "create";
    call.handle = handle;
    // Logged once the work is done and outside the block above, because Record takes the same
    // lock.
    Record(call);
    return 0;
}

int32_t SetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t value)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Call call;
    call.entry = "setParam";
    call.handle = engineHandle;
    call.parameter = parameter;
    call.value = value;
    NoteOverlapLocked(call.entry);
    s.calls.push_back(call);
    // This parameter carries the output procedure as an integer; until it is set SynthText returns
    // -1.
    if (parameter == 1025)
        s.output = reinterpret_cast<CusDllTtsOutputProc>(value);
    return parameter == 1280 ? s.roleResult : 0;
}

int32_t GetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t *value)
{
    Call call;
    call.entry = "getParam";
    call.handle = engineHandle;
    call.parameter = parameter;
    Record(call);
    return 0;
}

int32_t SynthText(uintptr_t engineHandle, const cusdll_wchar *text, int32_t length)
{
    State &s = S();
    Call call;
    call.entry = "synth";
    call.handle = engineHandle;
    call.length = length;
    // The text is taken up to its terminator, while the length argument is only logged, so a test
    // can compare the two.
    for (size_t i = 0; text != nullptr && text[i] != 0; i++)
        call.text.push_back(text[i]);
    Record(call);

    CusDllTtsOutputProc output;
    TtsResource voice{};
    uint32_t pieceBytes;
    bool pause;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.synthesising++;
        // Clears the mark of an earlier stop, so only a stop that comes after this point ends the
        // present synthesis.
        s.stopRequested = false;
        output = s.output;
        if (s.table != nullptr)
            voice = s.table[s.tableCount == 3 ? 2 : 0];
        pieceBytes = s.pieceBytes;
        pause = s.pauseAfterFirst;
        // The pause is used up here and applies to one synthesis only.
        s.pauseAfterFirst = false;
    }
    // Lowers the counter on every way out, including the early -1. It runs after the linger at the
    // end, so a destroy during that time still counts as an overlap.
    struct Leave {
        ~Leave()
        {
            std::lock_guard<std::mutex> lock(S().mu);
            S().synthesising--;
        }
    } leave;
    if (output == nullptr)
        return -1;
    std::vector<uint8_t> samples = ExpectedSamples(call.text, ReadResource(voice).payload);
    // One text unit at the defaults gives 1500 samples, or 3000 bytes, delivered as three pieces
    // of 1000; the last piece may be shorter.
    for (size_t at = 0; at < samples.size() && !s.stopRequested; at += pieceBytes) {
        uint32_t n = static_cast<uint32_t>(samples.size() - at < pieceBytes ? samples.size() - at : pieceBytes);
        // Called without the lock, since the sink is the module's code and may block or lead to
        // another engine entry.
        int32_t result = output(0, 0, samples.data() + at, n);
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.lastSinkResult = result;
            if (result == 0)
                s.pieces++;
        }
        // A refused piece ends the speech and is not counted, yet the synthesis still returns 0.
        if (result != 0)
            break;
        if (pause) {
            pause = false;
            HANDLE stopEvent;
            {
                std::lock_guard<std::mutex> lock(s.mu);
                s.speaking = true;
                stopEvent = s.stopEvent;
                EventModify(s.speakingEvent, EVENT_SET);
            }
            const uint64_t limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kPauseLimit).count();
            const uint64_t deadline = PlNowMs() + limitMs;
            // The flag decides and the event merely wakes the thread: after a wake-up without a
            // stop the loop waits for the time that is left.
            for (uint64_t now = PlNowMs(); !s.stopRequested && now < deadline; now = PlNowMs())
                WaitForSingleObject(stopEvent, static_cast<DWORD>(deadline - now));
            std::lock_guard<std::mutex> lock(s.mu);
            s.speaking = false;
        }
    }
    uint32_t linger;
    void *work;
    uint32_t workSize;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        linger = s.stopRequested ? s.lingerMs : 0;
        // Copied before the sleep, so the write below goes to this memory even if Destroy has run
        // meanwhile; the caller must keep it until SynthText returns.
        work = s.workMemory;
        workSize = s.workSize;
    }
    if (linger != 0) {
        Sleep(linger);
        // Winding down uses the work memory the instance was created with.
        if (work != nullptr)
            memset(work, 0x5E, workSize);
    }
    return 0;
}

int32_t Stop(uintptr_t engineHandle)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    Call call;
    call.entry = "stop";
    call.handle = engineHandle;
    NoteOverlapLocked(call.entry);
    s.calls.push_back(call);
    // Set before the event, so the thread woken by it finds the flag already true.
    s.stopRequested = true;
    if (s.stopEvent != nullptr)
        EventModify(s.stopEvent, EVENT_SET);
    return s.stopResult;
}

int32_t Destroy(uintptr_t engineHandle)
{
    State &s = S();
    uint32_t ms;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        Call call;
        call.entry = "destroy";
        call.handle = engineHandle;
        NoteOverlapLocked(call.entry);
        s.calls.push_back(call);
        // Zero means that no destroy is running, so a zero handle is stored as 1. It is set after
        // the overlap check, or the call would report itself.
        s.destroying = engineHandle != 0 ? engineHandle : 1;
        ms = s.destroyMs;
    }
    if (ms != 0)
        Sleep(ms);
    std::lock_guard<std::mutex> lock(s.mu);
    s.destroying = 0;
    s.table = nullptr;
    s.output = nullptr;
    s.workMemory = nullptr;
    return 0;
}

} // namespace

// No synthesis may be running: its exit would take the cleared counter to -1. The two events are
// kept, and PauseAfterFirstPiece clears them before their next use.
void Reset()
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.clear();
    s.creates.clear();
    s.nextHandle = kFirstHandle;
    s.table = nullptr;
    s.tableCount = 0;
    s.output = nullptr;
    s.pieceBytes = 1000;
    s.samplesPerUnit = 1500;
    s.stopResult = 0x10002;
    s.roleResult = 77;
    s.pauseAfterFirst = false;
    s.speaking = false;
    s.stopRequested = false;
    s.pieces = 0;
    s.lastSinkResult = 0;
    s.lingerMs = 0;
    s.destroyMs = 0;
    s.synthesising = 0;
    s.destroying = 0;
    s.workMemory = nullptr;
    s.workSize = 0;
    s.overlaps.clear();
}

// Sets only the speech entries, so it belongs after fakehost::MakeConfig, which returns a whole
// new structure.
void Install(HostConfig &config)
{
    config.ttsCreate = Create;
    config.ttsSetParam = SetParam;
    config.ttsGetParam = GetParam;
    config.ttsSynthText = SynthText;
    config.ttsStop = Stop;
    config.ttsDestroy = Destroy;
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().calls;
}

std::vector<std::string> Entries()
{
    std::vector<std::string> names;
    // Calls takes the lock and returns a copy, so the loop needs none.
    for (const Call &call : Calls())
        names.push_back(call.entry);
    return names;
}

std::vector<CreateCall> Creates()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().creates;
}

int PiecesDelivered()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().pieces;
}

int32_t LastSinkResult()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().lastSinkResult;
}

// Must be above 0, or the loop in SynthText would not advance.
void SetPieceBytes(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().pieceBytes = bytes;
}

void SetSamplesPerUnit(uint32_t n)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().samplesPerUnit = n;
}

void SetStopResult(int32_t result)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().stopResult = result;
}

void SetRoleResult(int32_t result)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().roleResult = result;
}

// Call it before the speech starts, as SynthText reads the setting on entry. The events are made
// on first use and cleared each time, so a signal left from an earlier test cannot end a wait
// early.
void PauseAfterFirstPiece(bool on)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.pauseAfterFirst = on;
    if (s.speakingEvent == nullptr) {
        s.speakingEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        s.stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ResetEvent(s.speakingEvent);
    ResetEvent(s.stopEvent);
}

// Waits with the lock released, because SynthText needs it to signal the event. Each signal
// satisfies one wait. False means that the time limit passed or that PauseAfterFirstPiece was not
// called before.
bool WaitSpeaking()
{
    HANDLE speakingEvent;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        speakingEvent = S().speakingEvent;
    }
    const auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kPauseLimit).count();
    return speakingEvent != nullptr && WaitForSingleObject(speakingEvent, static_cast<DWORD>(limitMs)) == WAIT_OBJECT_0;
}

void SetStopLinger(uint32_t lingerMs)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().lingerMs = lingerMs;
}

void SetDestroyTime(uint32_t destroyMs)
{
    std::lock_guard<std::mutex> lock(S().mu);
    S().destroyMs = destroyMs;
}

std::vector<std::string> Overlaps()
{
    std::lock_guard<std::mutex> lock(S().mu);
    return S().overlaps;
}

// Builds the layout ReadResource expects: "abc" becomes 03 00 00 00 61 62 63.
std::string MakeResource(const std::string &payload)
{
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string bytes;
    for (int i = 0; i < 4; i++)
        bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return bytes + payload;
}

// SynthText produces its sound with this same function, so a test can compare byte for byte,
// provided the samples per unit have not changed in between.
std::vector<uint8_t> ExpectedSamples(const std::u16string &text, const std::string &voicePayload)
{
    uint32_t perUnit;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        perUnit = S().samplesPerUnit;
    }
    unsigned seed = voicePayload.empty() ? 0 : static_cast<unsigned char>(voicePayload[0]);
    size_t count = text.size() * perUnit;
    std::vector<uint8_t> bytes(count * 2);
    for (size_t i = 0; i < count; i++) {
        // The high byte is the first byte of the voice payload and shows which voice was used; the
        // low byte counts from 0 to 250. For a voice starting with 0x56, sample 252 is 0x5601,
        // stored as 01 56. A default piece holds 500 samples, not a multiple of 251, so a lost or
        // repeated piece shows as a jump.
        uint16_t sample = static_cast<uint16_t>((seed << 8) | (i % 251));
        bytes[2 * i] = static_cast<uint8_t>(sample & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
    }
    return bytes;
}

} // namespace fakeengine
