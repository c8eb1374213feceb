// Drives CusDLL_PlaySound's image handling (silence, gain, the three output
// paths, the lead-in sound, the announcement) and the voice notifications
// and end timer that time its prompts, with arbitrary images and settings.
//
// Input: padMode (16-bit, signed), a settings byte (waveMode, directWaveOut),
// the secondChannel byte, a flags byte (bit 0 preAnnounce; bit 1 a
// notification window is named; bit 2 by a title no window has, so posts
// are broadcast; bit 3 fixed message numbers instead of registered names;
// bit 4 the busy flags; bit 5 no lead-in conversion; bit 6 300 ms pass
// before the outputs stop), then the image bytes.  With a window named, the
// end timer runs for the input and a prompt it is still timing at the end
// gets its end notification, as at the exit; a receiver holds the named
// window and its messages are drained.  The image lies at the start
// of a buffer of the silence limit's size that the request's channel allows
// (the room a host must give for silence), and the buffer ends at a guard
// page.  The host keeps its promise that the image's RIFF size and data
// length describe that buffer, so any read or write past it is a fault.
// Outputs play on the null backend and are stopped, with their threads
// joined, before the next input.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/host_config.h"
#include "cusdll_receiver.h"
#include "platform/platform.h"
#include "platform/thread/pl_clock.h"
#include "prompt/prompt.h"
#include "prompt/prompt_internal.h"
#include "prompt/voice_notify.h"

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

// The host's tick follows the platform clock (called by the end timer too).
uint32_t Tick() { return static_cast<uint32_t>(PlNowMs()) + 1000; }

// The lead-in's path, ASCII as the module formats it.
char16_t *ToWide(const char *text, char16_t *out, int32_t capacity)
{
    int32_t i = 0;
    for (; i + 1 < capacity && text[i] != 0; i++)
        out[i] = static_cast<unsigned char>(text[i]);
    if (capacity > 0)
        out[i] = 0;
    return out;
}

int32_t hostFlag;
char baseDir[128];
cusdll_receiver *window;

// Removes what SetUpOnce made.
void RemoveDirs()
{
    cusdll_receiver_close(window);
    std::string windows = std::string(baseDir) + "/windows";
    if (DIR *d = opendir(windows.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    rmdir(windows.c_str());
    unlink((std::string(baseDir) + "/empty.wav").c_str());
    rmdir(baseDir);
}

// A private window directory with a receiver for the named window, and a
// base directory holding the lead-in sound (eight samples: 1 ms), on the
// virtual clock.
bool SetUpOnce()
{
    // Waits (the timer's polls and stop grace, the lead-in playing through)
    // take no real time.
    PlClockUseVirtual(true);
    PlClockJoin();
    PlAudioTestReset("null");
    char dirTemplate[] = "/tmp/cusdll-fuzz-sound-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr)
        abort();
    snprintf(baseDir, sizeof baseDir, "%s", dirTemplate);
    std::string windows = std::string(baseDir) + "/windows";
    if (mkdir(windows.c_str(), 0700) != 0 || setenv("CUSDLL_WINDOW_DIR", windows.c_str(), 1) != 0)
        abort();
    uint8_t wav[44 + 16] = {'R', 'I', 'F', 'F', 52, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                            ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x40, 0x1F, 0,   0,   0x80, 0x3E,
                            0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  16,   0,   0,   0};
    FILE *f = fopen((std::string(baseDir) + "/empty.wav").c_str(), "wb");
    if (f == nullptr || fwrite(wav, 1, sizeof wav, f) != sizeof wav || fclose(f) != 0)
        abort();
    window = cusdll_receiver_open("CusFuzzHMI", "fuzz");
    if (window == nullptr)
        abort();
    atexit(RemoveDirs);
    return true;
}

void NameWindow(const char16_t *name)
{
    for (size_t i = 0; name[i] != 0 && i < 63; i++)
        hostConfig.notifyWindowName[i] = static_cast<cusdll_wchar>(name[i]);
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
    static bool ready = SetUpOnce();
    (void)ready;
    if (inputSize < 5)
        return 0;
    int16_t padMode;
    memcpy(&padMode, input, 2);
    uint8_t settings = input[2];
    int32_t secondChannel = input[3] % 3;
    uint8_t flags = input[4];
    const uint8_t *bytes = input + 5;
    size_t count = inputSize - 5;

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
    hostConfig.toWide = (flags & 0x20) != 0 ? nullptr : ToWide;
    snprintf(hostConfig.baseDir, sizeof hostConfig.baseDir, "%s", baseDir);
    bool named = (flags & 0x02) != 0;
    if (named) {
        NameWindow((flags & 0x04) != 0 ? u"No such window" : u"CusFuzzHMI");
        if ((flags & 0x08) != 0) {
            hostConfig.notifyMessage = 0x8123;
            hostConfig.startWParam = 1;
            hostConfig.endWParam = 2;
        }
        if ((flags & 0x10) != 0) {
            hostConfig.busyFlagMode = 1;
            hostFlag = 1;
            hostConfig.hostPlayingFlag = &hostFlag;
        }
        StartEndTimer();
    }
    PlaySoundRequest request = {buf.start, static_cast<int32_t>(Get32(buf.start + 40)), secondChannel,
                                (flags & 0x01) != 0 ? 1 : 0};
    PlaySoundRequestRun(&request);
    if (named && (flags & 0x40) != 0)
        Sleep(300); // virtual: the timer ends a prompt shorter than this
    StopPromptOutputs();
    if (named) {
        // As at the exit: outputs, then the timer, then the cut prompt's end.
        StopEndTimer();
        EndCutPrompt();
        cusdll_message m;
        while (cusdll_receiver_recv(window, &m, 0) == 1) {
        }
    }
    return 0;
}
