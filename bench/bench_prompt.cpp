// Prompt figures: gain and silence insertion per MiB, voice notification
// latency from post to receipt in another process, heap allocations per
// prompt on each output path, and on each path how long after the start
// notification the first sample plays and how long after the last sample
// the end notification arrives (capture backend, real time).
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/host_config.h"
#include "cusdll_receiver.h"
#include "platform/platform.h"
#include "prompt/prompt_internal.h"
#include "prompt/voice_notify.h"

#include "support/alloc_counter.h"
#include "support/end_wait.h"
#include "support/play_probe.h"

namespace {

uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The low bit is forced on, so the tick is never 0 even when the 32-bit value wraps; 1000 becomes
// 1001.
uint32_t BenchTick() { return static_cast<uint32_t>(NowNs() / 1000000u) | 1u; }
uint32_t BenchGain() { return 131070; }
// Widens byte by byte without decoding. The unsigned cast keeps 0xE9 as 0x00E9 rather than
// sign-extending it to 0xFFE9. At most capacity - 1 units are copied, then the terminator, so
// capacity must be at least 1.
cusdll_wchar *BenchToWide(const char *src, cusdll_wchar *dst, int32_t capacity)
{
    int32_t i = 0;
    for (; i + 1 < capacity && src[i] != 0; i++)
        dst[i] = static_cast<unsigned char>(src[i]);
    dst[i] = 0;
    return dst;
}

// Builds a mono 16-bit PCM WAV in memory: a 44-byte header, then dataBytes of samples. A capacity
// beyond that leaves zeroed room behind the samples for the silence functions to grow the prompt
// in place; 0 means no spare room.
std::vector<unsigned char> Image(uint32_t rate, size_t dataBytes, size_t capacity)
{
    std::vector<unsigned char> image(std::max(capacity, 44 + dataBytes), 0);
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&image[at], &v, 4); };
    memcpy(&image[0], "RIFF", 4);
    put32(4, static_cast<uint32_t>(36 + dataBytes));
    memcpy(&image[8], "WAVEfmt ", 8);
    put32(16, 16);
    uint16_t fmt[2] = {1, 1};
    memcpy(&image[20], fmt, 4);
    put32(24, rate);
    put32(28, rate * 2);
    uint16_t align[2] = {2, 16};
    memcpy(&image[32], align, 4);
    memcpy(&image[36], "data", 4);
    put32(40, static_cast<uint32_t>(dataBytes));
    // A repeating ramp within -15000..14999, so it fits int16: i = 0 gives -15000, i = 2 gives
    // -14926. With an odd dataBytes the last byte stays 0.
    for (size_t i = 0; i + 1 < dataBytes; i += 2) {
        int16_t s = static_cast<int16_t>((i * 37) % 30000 - 15000);
        memcpy(&image[44 + i], &s, 2);
    }
    return image;
}

// Everything not set here is zero. Callers change fields on their copy and then call
// CopyHostConfig; later changes need another call, as the padMode changes in BenchGainAndSilence
// show.
HostConfig BaseConfig()
{
    HostConfig c;
    memset(&c, 0, sizeof c);
    c.tickCount = BenchTick;
    c.sampleGain = BenchGain;
    c.toWide = BenchToWide;
    snprintf(c.baseDir, sizeof c.baseDir, "/nonexistent");
    return c;
}

void BenchGainAndSilence()
{
    HostConfig c = BaseConfig();
    c.waveMode = 3;
    CopyHostConfig(&c);
    const size_t mib = 1u << 20;
    std::vector<unsigned char> image = Image(16000, mib, 0);
    int rounds = 200;
    // The same image goes through every round, and its data is exactly 1 MiB, so time per round is
    // already time per MiB: 0.5 ms gives 2000 MiB/s.
    uint64_t t = NowNs();
    for (int i = 0; i < rounds; i++)
        ApplySampleGain(image.data());
    double gainMs = (NowNs() - t) / 1e6 / rounds;
    printf("gain: %.3f ms per MiB (%.0f MiB/s)\n", gainMs, 1000.0 / gainMs);

    // Silence before a 400 KiB prompt: the samples move up, the gap is zeroed.
    c.padMode = 102; // ten blocks before
    CopyHostConfig(&c);
    const size_t data = 400u << 10;
    // 524288 bytes hold the header, 400 KiB of samples and 100 KiB of silence: 44 + 409600 +
    // 102400 = 512044.
    std::vector<unsigned char> big = Image(16000, data, 524288);
    uint64_t moved = 0;
    t = NowNs();
    for (int i = 0; i < rounds; i++) {
        uint32_t length = static_cast<uint32_t>(data);
        // The data length at offset 40 is put back each round, so every round pads the same 400
        // KiB prompt and stays inside the buffer.
        memcpy(&big[40], &length, 4);
        // Counts the samples shifted as well as the silence returned as added: 500 KiB a round,
        // about 97.7 MiB over 200 rounds.
        moved += data + static_cast<uint64_t>(PrependSilence(big.data(), 0));
    }
    double ns = static_cast<double>(NowNs() - t);
    printf("silence (prepend, 400 KiB prompt + 100 KiB): %.3f ms per MiB touched (%.0f MiB/s)\n",
           ns / 1e6 / (moved / static_cast<double>(mib)), (moved / static_cast<double>(mib)) / (ns / 1e9));
    c.padMode = 103; // ten blocks after
    CopyHostConfig(&c);
    // Only the inserted bytes count here, because appending leaves the samples where they are.
    // This figure is therefore not comparable with the prepend one, which is per MiB touched.
    uint64_t added = 0;
    t = NowNs();
    for (int i = 0; i < rounds; i++) {
        uint32_t length = static_cast<uint32_t>(data);
        memcpy(&big[40], &length, 4);
        added += static_cast<uint64_t>(AppendSilence(big.data(), 0));
    }
    ns = static_cast<double>(NowNs() - t);
    printf("silence (append): %.3f ms per MiB inserted\n", ns / 1e6 / (added / static_cast<double>(mib)));
}

// Takes nanoseconds and prints microseconds. The vector is passed by value, so sorting leaves the
// caller's order alone.
void Percentiles(const char *what, std::vector<uint64_t> ns)
{
    if (ns.empty()) {
        printf("%s: no samples\n", what);
        return;
    }
    std::sort(ns.begin(), ns.end());
    // The index is clamped to the last sample, so a q of 1 would stay in range; with 2000 samples
    // p99 is index 1980.
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()))] / 1000.0; };
    printf("%s: p50 %.1f us, p99 %.1f us, max %.1f us (%zu posts)\n", what, at(0.50), at(0.99), ns.back() / 1000.0,
           ns.size());
}

// A receiver in a child process reports, for each message, how long after
// the time stamp in its wParam it arrived.
void BenchNotifyLatency()
{
    int ready[2], results[2];
    if (pipe(ready) != 0 || pipe(results) != 0)
        return;
    pid_t child = fork();
    if (child == 0) {
        cusdll_receiver *r = cusdll_receiver_open("BenchHMI", "bench");
        char ok = r != nullptr ? 1 : 0;
        // The byte is sent even when the receiver failed to open, so the parent gets a 0 to read
        // instead of waiting for an answer.
        if (write(ready[1], &ok, 1) != 1 || r == nullptr)
            _exit(1);
        cusdll_message m;
        // Ends on the parent's 0xDEAD message or after 5 s without one, so the child can't outlive
        // a stalled parent for long.
        while (cusdll_receiver_recv(r, &m, 5000) == 1 && m.message != 0xDEAD) {
            // A 32-bit wParam carries the low half of the time stamp.
            uint64_t latency = NowNs() - m.wparam;
            // Dropping the high half makes the subtraction work modulo 2^32: a stamp of 0xFFFFFF00
            // read at 0x00000100 gives 512 ns. This holds for latencies below about 4.29 s.
            if (sizeof(WPARAM) < 8)
                latency = static_cast<uint32_t>(latency);
            if (write(results[1], &latency, sizeof latency) != sizeof latency)
                break;
        }
        cusdll_receiver_close(r);
        _exit(0);
    }
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || ok != 1) {
        printf("notification latency: receiver did not start\n");
        return;
    }
    // Looked up only after the ready byte, when the child's window exists.
    HWND target = FindWindowW(u"BenchHMI", nullptr);
    const int posts = 2000;
    std::vector<uint64_t> direct, full;
    // Waits up to 1 s for the child's answer before the next post, so normally one message is in
    // flight and the figures hold no queueing time. A missing answer just gives one sample fewer.
    auto collect = [&](std::vector<uint64_t> *into) {
        uint64_t v;
        pollfd p = {results[0], POLLIN, 0};
        if (poll(&p, 1, 1000) == 1 && read(results[0], &v, sizeof v) == sizeof v)
            into->push_back(v);
    };
    for (int i = 0; i < posts; i++) {
        PostMessageW(target, 0x401, static_cast<WPARAM>(NowNs()), 0);
        collect(&direct);
    }
    // The whole path of a notification: window lookup by name, then post.
    for (int i = 0; i < posts; i++) {
        HWND found = FindNotifyTarget(u"BenchHMI");
        PostMessageW(found, 0x401, static_cast<WPARAM>(NowNs()), 0);
        (void)found;
        collect(&full);
    }
    // Ends the child's receive loop; without it waitpid would block until the child's 5 s timeout.
    PostMessageW(target, 0xDEAD, 0, 0);
    waitpid(child, nullptr, 0);
    Percentiles("notification latency, post to receipt in another process", direct);
    Percentiles("notification latency, lookup by name + post", full);
}

// An output path of a prompt: its settings and the request's channel.
struct PromptPath {
    const char *name;
    int32_t waveMode, direct, channel;
};

// Runs each path on both backends: a few warm-up prompts, then 200 back to back. The time is that
// of the call alone, since nothing here waits for a prompt to finish playing.
void BenchAllocations()
{
    char dir[] = "/tmp/cusdll-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return;
    // Set before the receiver opens, so that it and the notifications' window lookup use the same
    // private directory.
    setenv("CUSDLL_WINDOW_DIR", dir, 1);
    cusdll_receiver *hmi = cusdll_receiver_open("BenchVoice", "");
    const PromptPath paths[] = {
        {"system sound player", 0, 0, 0},
        {"single wave-out", 0, 1, 0},
        {"paired wave-out", 4, 0, 0},
        {"second channel, single wave-out, gain", 3, 0, 1},
    };
    for (const char *backend : {"null", "capture"}) {
        std::string selection = backend;
        // The capture backend takes its output directory after a colon, as in
        // capture:/tmp/cusdll-bench-abc123.
        if (selection == "capture")
            selection += std::string(":") + dir;
        PlAudioTestReset(selection.c_str());
        for (const PromptPath &p : paths) {
            HostConfig c = BaseConfig();
            c.waveMode = p.waveMode;
            c.directWaveOut = p.direct;
            c.padMode = 24; // two blocks before and after
            c.busyFlagMode = 1;
            const char16_t name[] = u"BenchVoice";
            // sizeof includes the terminator, so the name is 11 units long in the config.
            memcpy(c.notifyWindowName, name, sizeof name);
            CopyHostConfig(&c);
            PromptPlaybackReset();
            StoreVolume(0xFFFFFFFF);
            std::vector<unsigned char> image = Image(16000, 3200, 524288);
            auto once = [&] {
                // Padding is on for these paths, so the length is restored to 3200 bytes (100 ms
                // at 16 kHz) before each prompt; every prompt then does the same work.
                uint32_t length = 3200;
                memcpy(&image[40], &length, 4);
                PlaySoundRequest request = {image.data(), 3200, p.channel, 0};
                PlaySoundRequestRun(&request);
            };
            for (int i = 0; i < 3; i++)
                once(); // first use makes sockets, queues, devices
            const int prompts = 200;
            long allocBase = bench::Allocations();
            uint64_t t = NowNs();
            for (int i = 0; i < prompts; i++)
                once();
            double us = (NowNs() - t) / 1e3 / prompts;
            // Read before the printf below, so its own allocations stay out of the figure. 50
            // allocations over 200 prompts print as 0.25.
            long counted = bench::Allocations() - allocBase;
            if (BENCH_COUNTS_ALLOCATIONS)
                printf("allocations per prompt, %s backend, %s: %.2f (CusDLL_PlaySound %.1f us)\n", backend, p.name,
                       static_cast<double>(counted) / prompts, us);
            else
                printf("%s backend, %s: CusDLL_PlaySound %.1f us\n", backend, p.name, us);
            PromptPlaybackReset();
            // A null sound name stops what the system sound player is still playing, so it doesn't
            // run into the next path.
            PlaySoundW(nullptr, nullptr, 0);
            cusdll_message m;
            // Empties the receiver of this path's notifications before the next path posts its
            // own.
            while (cusdll_receiver_recv(hmi, &m, 0) == 1) {
            }
        }
    }
    PlAudioTestReset(nullptr);
    cusdll_receiver_close(hmi);
    // Removed only after the backend is reset and the receiver closed, as both use this directory.
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    unsetenv("CUSDLL_WINDOW_DIR");
}

// p50, p99 and min of whole milliseconds, one line.
void MsFigures(const char *what, std::vector<double> v)
{
    if (v.empty()) {
        printf("%-58s  no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    // With 12 prompts p99 is index 11, the largest value, and p50 is index 6, the seventh
    // smallest.
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
    printf("%-58s  p50 %4.0f ms  p99 %4.0f ms  min %4.0f ms  (n=%zu)\n", what, at(0.5), at(0.99), v.front(), v.size());
}

// Start notification -> first sample taken by the capture (which paces like
// a sound card), and last sample due -> end notification received, per path.
// The goal: the lag never negative, its p99 at most 120 ms + endDelayMs.
void BenchVoiceEnd()
{
    char dir[] = "/tmp/cusdll-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return;
    setenv("CUSDLL_WINDOW_DIR", dir, 1);
    cusdll_receiver *hmi = cusdll_receiver_open("BenchVoiceEnd", "");
    PlAudioTestReset((std::string("capture:") + dir).c_str());
    const PromptPath paths[] = {
        {"sound player", 0, 0, 0},
        {"single wave-out", 0, 1, 0},
        {"paired wave-out", 4, 0, 0},
        {"second channel (announced)", 0, 0, 1},
    };
    const int prompts = 12;
    for (int32_t startDelay : {0, 300}) {
        for (const PromptPath &p : paths) {
            HostConfig c = BaseConfig();
            c.waveMode = p.waveMode;
            c.directWaveOut = p.direct;
            c.startDelayMs = startDelay;
            c.notifyMessage = 0x401;
            c.startWParam = 1;
            // Must match the value given to EndReceivedAt below, or every prompt times out and is
            // dropped.
            c.endWParam = 2;
            const char16_t name[] = u"BenchVoiceEnd";
            memcpy(c.notifyWindowName, name, sizeof name);
            CopyHostConfig(&c);
            PromptPlaybackReset();
            StoreVolume(0xFFFFFFFF);
            // Started once this path's config is in place and stopped before the next path
            // replaces it.
            StartEndTimer();
            std::vector<double> lead, lag;
            for (int i = 0; i < prompts; i++) {
                // At 48 kHz mono 16-bit, 96 bytes last 1 ms, so the prompts run from 100 ms to 111
                // ms in 1 ms steps and don't all end at the same phase of a periodic timer.
                std::vector<unsigned char> image = Image(48000, 9600 + static_cast<size_t>(i) * 96, 524288);
                uint32_t bytes = static_cast<uint32_t>(9600 + i * 96);
                // Installed anew before each request, so the first write and the byte total belong
                // to this prompt alone.
                playprobe::Install();
                uint64_t requested = PlNowMs();
                PlaySoundRequest request = {image.data(), static_cast<int32_t>(bytes), p.channel, p.channel};
                PlaySoundRequestRun(&request);
                uint64_t endAt = bench::EndReceivedAt(hmi, 2, 3000);
                // Bytes written within 30 ms after the end notification still reach the total, so
                // a prompt that was still being written fails the check below.
                usleep(30000);
                uint64_t first = playprobe::FirstWriteAt();
                // A prompt without an end notification, without a write, or with lost or extra
                // bytes gives neither a lead nor a lag; the printed n shows how many remain.
                if (endAt == 0 || first == 0 || playprobe::TotalBytes() != bytes)
                    continue;
                // Counted from just before the request is made, so whatever the request waits for
                // before playing is included.
                double le = static_cast<double>(first) - static_cast<double>(requested);
                // The last sample is due at the first write plus the length rounded up to whole
                // milliseconds: 9696 bytes from 5000 are due at 5101, so an end at 5160 is a lag
                // of 59. Both sides become double before the subtraction, so an early end at 5090
                // shows as -11 rather than wrapping.
                double la = static_cast<double>(endAt) - static_cast<double>(first + (bytes + 95) / 96);
                lead.push_back(le);
                lag.push_back(la);
            }
            StopEndTimer();
            playprobe::Remove();
            char what[128];
            snprintf(what, sizeof what, "%s, startDelayMs %d: start -> first sample", p.name, startDelay);
            MsFigures(what, lead);
            snprintf(what, sizeof what, "%s, startDelayMs %d: last sample -> end", p.name, startDelay);
            MsFigures(what, lag);
        }
    }
    PromptPlaybackReset();
    PlaySoundW(nullptr, nullptr, 0);
    PlAudioTestReset(nullptr);
    cusdll_receiver_close(hmi);
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir);
    unsetenv("CUSDLL_WINDOW_DIR");
}

} // namespace

int main()
{
    printf("bench_prompt (%d-bit)\n", static_cast<int>(sizeof(void *) * 8));
    if (BENCH_COUNTS_ALLOCATIONS) {
        // The counter itself: one allocation must show as one.
        long base = bench::Allocations();
        // The volatile pointer keeps the compiler from removing an allocation whose memory is
        // never used.
        void *volatile probe = malloc(16);
        // Taken before free and printf, so only the malloc lies between the two readings.
        long seen = bench::Allocations() - base;
        free(probe);
        printf("allocation counter check: %ld (expected 1)\n", seen);
    } else {
        printf("allocations: not counted in a sanitizer build\n");
    }
    BenchGainAndSilence();
    BenchAllocations();
    BenchVoiceEnd();
    // Forked last: the child must not inherit running module threads.
    char dir[] = "/tmp/cusdll-bench-XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        // The forked child inherits the variable, so its receiver and the parent's lookup meet in
        // the same directory.
        setenv("CUSDLL_WINDOW_DIR", dir, 1);
        BenchNotifyLatency();
        std::string cmd = std::string("rm -rf '") + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir);
    }
    return 0;
}
