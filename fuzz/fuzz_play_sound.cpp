// Drives CusDLL_PlaySound's image handling (silence, gain, the three output
// paths) with arbitrary images and settings.
//
// Input: padMode (16-bit, signed), a settings byte (waveMode, directWaveOut),
// the secondChannel byte, then the image bytes.  The image lies at the start
// of a buffer of the silence limit's size that the request's channel allows
// (the room a host must give for silence), and the buffer ends at a guard
// page.  The host keeps its promise that the image's RIFF size and data
// length describe that buffer, so any read or write past it is a fault.
// Outputs play on the null backend and are stopped, with their threads
// joined, before the next input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/host_config.h"
#include "platform/platform.h"
#include "prompt/prompt.h"
#include "prompt/prompt_internal.h"

namespace {

constexpr size_t kPromptLimit = 524288;
constexpr size_t kSecondLimit = 102400;

struct GuardedBuffer {
    uint8_t *start; // `size` bytes, followed by an inaccessible page
    size_t size;
};

GuardedBuffer MakeBuffer(size_t size)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t span = (size + page - 1) / page * page;
    void *map = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        abort();
    uint8_t *base = static_cast<uint8_t *>(map);
    if (mprotect(base + span, page, PROT_NONE) != 0)
        abort();
    return {base + span - size, size};
}

uint32_t Tick()
{
    static uint32_t tick = 1000;
    return tick += 7;
}

uint32_t Gain() { return 70000; }

void Put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t inputSize)
{
    static GuardedBuffer prompt = MakeBuffer(kPromptLimit);
    static GuardedBuffer second = MakeBuffer(kSecondLimit);
    static bool ready = [] {
        PlAudioTestReset("null");
        return true;
    }();
    (void)ready;
    if (inputSize < 4)
        return 0;
    int16_t padMode;
    memcpy(&padMode, input, 2);
    uint8_t settings = input[2];
    int32_t secondChannel = input[3] % 3;
    const uint8_t *bytes = input + 4;
    size_t count = inputSize - 4;

    GuardedBuffer &buf = secondChannel == 1 ? second : prompt;
    if (count > buf.size)
        count = buf.size;
    memset(buf.start, 0, buf.size);
    memcpy(buf.start, bytes, count);
    if (Get32(buf.start + 4) > buf.size - 8)
        Put32(buf.start + 4, static_cast<uint32_t>(buf.size - 8));
    if (Get32(buf.start + 40) > buf.size - 44)
        Put32(buf.start + 40, static_cast<uint32_t>(buf.size - 44));

    memset(&hostConfig, 0, sizeof hostConfig);
    hostConfig.padMode = padMode;
    hostConfig.waveMode = settings % 6;
    hostConfig.directWaveOut = (settings >> 3) & 1;
    hostConfig.tickCount = Tick;
    hostConfig.sampleGain = Gain;
    PlaySoundRequest request = {buf.start, static_cast<int32_t>(Get32(buf.start + 40)), secondChannel, 0};
    PlaySoundRequestRun(&request);
    StopPromptOutputs();
    return 0;
}
