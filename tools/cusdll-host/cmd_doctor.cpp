// cusdll-host doctor: the bring-up check of a head unit in one command.
// Each check is one line (or one JSON record of class "check"): its name,
// a named result, the figure it measured and, when it fails, what to do.
// A check whose precondition failed says "skipped" and why; it does not
// count as holding or failing by itself, the failed precondition does.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio_check.h"
#include "cusdll_receiver.h"
#include "host.h"
#include "library_info.h"
#include "serial_check.h"
#include "tts_espeak.h"
#include "tts_flite.h"
#include "tts_voices.h"
#include "wav.h"
#include "window_dir.h"

namespace {

constexpr uint32_t kToneRate = 16000;
constexpr uint32_t kToneMs = 300;
constexpr uint32_t kNotifyMessage = 0x4F0;
constexpr uint64_t kGpsListenMs = 3000;

struct Check {
    std::string name;
    std::string result; // "ok", "skipped", or the failure's own name
    std::string figure;
    std::string fix;
};

struct Report {
    bool json = false;
    int failures = 0;
    void Add(const Check &c)
    {
        if (c.result != "ok" && c.result != "skipped")
            failures++;
        if (json) {
            JsonRecord("check")
                .Field("name", c.name)
                .Field("result", c.result)
                .Field("figure", c.figure)
                .Field("fix", c.fix)
                .Print(stdout);
            return;
        }
        printf("%-14s %-14s %s%s%s\n", c.name.c_str(), c.result.c_str(), c.figure.c_str(),
               c.fix.empty() ? "" : "; fix: ", c.fix.c_str());
        fflush(stdout);
    }
};

std::string Ms(uint64_t ms) { return std::to_string(ms) + " ms"; }

Check LibraryCheck(bool *loaded)
{
    Check c{"library", "ok", "", ""};
    *loaded = LoadModule(RequestedLibraryPath());
    if (!*loaded) {
        c.result = ModuleLoaded() ? "missing-exports" : "not-loaded";
        c.figure =
            RequestedLibraryPath().empty() ? "libcusdll.so next to the program or installed" : RequestedLibraryPath();
        c.fix = ModuleLoaded() ? "the library is another version than this host: install both from one build"
                               : "install libcusdll1, or give --lib PATH of the built libcusdll.so";
        return c;
    }
    int found = 0;
    for (const char *name : kExportNames)
        found += ModuleExports(name) ? 1 : 0;
    c.figure = ModuleFilePath() + ", version " + ModuleVersion() + ", " + std::to_string(found) + " of 32 exports";
    if (found != 32) {
        c.result = "missing-exports";
        c.fix = "the library is another version than this host: install both from one build";
    }
    return c;
}

Check WindowDirCheck(bool *usable)
{
    WindowDirState w = InspectWindowDir();
    Check c{"window-dir", "ok", w.path + " (" + w.source + ")", ""};
    *usable = w.problem.empty();
    if (!*usable) {
        c.result = w.problem.find("too long") != std::string::npos ? "too-long" : "refused";
        c.figure = w.path + ": it " + w.problem;
        c.fix = w.fix;
    }
    return c;
}

// The named failure of a port check (CheckSerialPort's text), by its cause.
std::string PortResult(const std::string &why)
{
    struct Cause {
        const char *text;
        const char *result;
    } const causes[] = {
        {"No such file", "missing"},
        {"Permission denied", "permission"},
        {"Operation not permitted", "permission"},
        {"busy", "busy"},
        {"not a serial device", "not-serial"},
        {"baud", "rate"},
        {"no port hardware", "no-hardware"},
    };
    for (const Cause &cause : causes)
        if (why.find(cause.text) != std::string::npos)
            return cause.result;
    return "open-failed";
}

speed_t SpeedOf(uint32_t rate)
{
    switch (rate) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B4800;
    }
}

// What the port delivered while the doctor listened.
struct GpsListen {
    long sentences = 0, bytes = 0, broken = 0;
    uint64_t first = 0; // ms from the start to the first whole sentence, plus one; 0: none
};

// Complete NMEA sentences ("$...*hh" and a line end) read within 3 s, the
// port raw at the rate given and put back as it was.
GpsListen ListenForSentences(const std::string &device, uint32_t rate)
{
    GpsListen heard;
    int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios saved, raw;
    bool restore = fd >= 0 && tcgetattr(fd, &saved) == 0;
    if (restore) {
        raw = saved;
        cfmakeraw(&raw);
        cfsetispeed(&raw, SpeedOf(rate));
        cfsetospeed(&raw, SpeedOf(rate));
        tcsetattr(fd, TCSANOW, &raw);
    }
    uint64_t start = MonotonicMs();
    std::string line;
    while (fd >= 0 && MonotonicMs() - start < kGpsListenMs) {
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            usleep(20 * 1000);
            continue;
        }
        heard.bytes += n;
        for (ssize_t i = 0; i < n; i++) {
            char ch = buffer[i];
            if (ch == '\n' || ch == '\r') {
                size_t star = line.rfind('*');
                if (!line.empty() && line[0] == '$' && star != std::string::npos && star + 3 == line.size()) {
                    heard.sentences++;
                    if (heard.first == 0)
                        heard.first = MonotonicMs() - start + 1;
                } else if (!line.empty()) {
                    heard.broken++;
                }
                line.clear();
            } else if (line.size() < 256) {
                line.push_back(ch);
            }
        }
    }
    if (restore)
        tcsetattr(fd, TCSANOW, &saved);
    if (fd >= 0)
        close(fd);
    return heard;
}

Check SentencesCheck(const GpsListen &heard)
{
    Check data{"gps-sentences", "ok", "", ""};
    char figure[160];
    snprintf(figure, sizeof figure, "%ld sentences, %ld bytes in %.1f s%s", heard.sentences, heard.bytes,
             kGpsListenMs / 1000.0, heard.first > 0 ? (", the first after " + Ms(heard.first - 1)).c_str() : "");
    data.figure = figure;
    if (heard.sentences == 0) {
        data.result = heard.bytes == 0 ? "no-data" : "no-sentences";
        data.fix = heard.bytes == 0 ? "nothing arrives: is the receiver powered and is this its port?"
                                    : "bytes arrive but no NMEA sentence: try another rate (--baud 9600, 38400, ...)";
        if (heard.broken > 0 && heard.bytes > 0)
            data.figure += ", " + std::to_string(heard.broken) + " lines that are no sentence";
    }
    return data;
}

void GpsChecks(Report &report, const std::string &portName, uint32_t rate)
{
    std::string how;
    std::string device = ResolvePortName(portName, &how);
    Check port{"gps-port", "ok",
               device + (how.empty() ? "" : " (" + how + ")") + " at " + std::to_string(rate) + " baud", ""};
    std::string why = CheckSerialPort(device, rate);
    if (!why.empty()) {
        port.result = PortResult(why);
        port.fix = why;
        report.Add(port);
        report.Add({"gps-sentences", "skipped", "the port did not open", ""});
        return;
    }
    report.Add(port);
    report.Add(SentencesCheck(ListenForSentences(device, rate)));
}

double Rms(const int16_t *samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += static_cast<double>(samples[i]) * samples[i];
    return count == 0 ? 0 : sqrt(sum / count);
}

// The newest capture the module wrote, its samples.
std::vector<int16_t> NewestCapture(const std::string &dir)
{
    std::vector<int16_t> samples;
    // Capture names are NNNNNN-KIND.wav, numbered in order: the greatest is the newest.
    std::string newest;
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        const dirent *e = readdir(d);
        if (e == nullptr)
            break;
        std::string name = e->d_name;
        if (name.size() > 11 && name[6] == '-' && name.compare(name.size() - 4, 4, ".wav") == 0 &&
            name.find_first_not_of("0123456789") == 6 && name > newest)
            newest = name;
    }
    if (d != nullptr)
        closedir(d);
    if (newest.empty())
        return samples;
    FILE *f = fopen((dir + "/" + newest).c_str(), "rb");
    if (f == nullptr)
        return samples;
    fseek(f, 44, SEEK_SET);
    int16_t block[4096];
    size_t n;
    while ((n = fread(block, 2, 4096, f)) > 0 && samples.size() < 16000 * 10)
        samples.insert(samples.end(), block, block + n);
    fclose(f);
    return samples;
}

// Reads the sound server's monitor of the default output while the tone
// plays: where one can be read, "heard" means it reached the server.
struct MonitorRecording {
    FILE *pipe = nullptr;
    uint64_t startedMs = 0; // 0: the stream never ran
};

bool ServerMonitorReadable()
{
    return system("command -v parec >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1 && "
                  "timeout 2 pactl info >/dev/null 2>&1") == 0;
}

MonitorRecording StartMonitorRecording()
{
    MonitorRecording recording;
    recording.pipe = popen("exec timeout 4 parec -d @DEFAULT_MONITOR@ --raw --format=s16le --rate=16000 "
                           "--channels=1 --latency-msec=10 2>/dev/null",
                           "r");
    if (recording.pipe != nullptr) {
        // Wait for the stream to run before the tone starts.
        int16_t warm[160];
        if (fread(warm, 2, 160, recording.pipe) == 160)
            recording.startedMs = MonotonicMs();
    }
    return recording;
}

// What the monitor held until readUntil; the recording is closed.
std::vector<int16_t> FinishMonitorRecording(MonitorRecording &recording, uint64_t readUntil)
{
    std::vector<int16_t> heard;
    if (recording.pipe == nullptr)
        return heard;
    int16_t block[800];
    while (MonotonicMs() < readUntil && fread(block, 2, 800, recording.pipe) == 800)
        heard.insert(heard.end(), block, block + 800);
    pclose(recording.pipe);
    recording.pipe = nullptr;
    return heard;
}

Check SoundDeviceCheck(AudioCheck device, const std::string &output)
{
    Check dev{"sound-device", "ok", output, ""};
    if (device == kAudioSilent) {
        dev.result = "null-output";
        dev.fix = "no sound card the module can open: check aplay -L, set CUSDLL_ALSA_DEVICE, or start the sound "
                  "server";
    } else if (device == kAudioBadSetting) {
        dev.result = "bad-setting";
        dev.fix = "make the capture directory, writable by this user";
    } else if (device == kAudioFailed) {
        dev.result = "no-device";
        dev.fix = "the ALSA device does not open: aplay -L lists them; is another program holding it?";
    }
    return dev;
}

// A canonical WAVE image of the 1 kHz tone.
std::vector<unsigned char> ToneImage(uint32_t dataBytes)
{
    std::vector<unsigned char> image(44 + dataBytes + 65536, 0);
    PutCanonicalHeader(image.data(), kToneRate, dataBytes);
    for (uint32_t i = 0; i < dataBytes / 2; i++) {
        int16_t s = static_cast<int16_t>(12000 * sin(2 * M_PI * 1000.0 * i / kToneRate));
        memcpy(&image[44 + 2 * i], &s, 2);
    }
    return image;
}

HostConfig DoctorConfig(const std::string &ownClass)
{
    HostConfig config = MakeHostConfig(".");
    config.notifyMessage = kNotifyMessage;
    config.startWParam = 1;
    config.endWParam = 2;
    config.busyFlagMode = 1;
    std::u16string wide = Utf8ToUtf16(ownClass);
    memcpy(config.notifyWindowName, wide.data(), std::min<size_t>(wide.size(), 63) * sizeof(char16_t));
    return config;
}

// When the tone's notifications arrived, in ms after t0 plus one (0: never).
struct ToneTimes {
    uint64_t t0 = 0, startAt = 0, endAt = 0;
};

// Plays the tone through the module and waits for its end (the voice-end
// notification, or without an endpoint the playing flag falling).
ToneTimes PlayTone(std::vector<unsigned char> &image, uint32_t dataBytes, cusdll_receiver *own)
{
    ToneTimes times;
    __atomic_store_n(&hostPlayingFlag, 1, __ATOMIC_RELEASE);
    PlaySoundRequest request = {image.data(), static_cast<int32_t>(dataBytes), 0, 0};
    times.t0 = MonotonicMs();
    module.PlaySound(&request);
    while (MonotonicMs() - times.t0 < kToneMs + 2500 && times.endAt == 0) {
        cusdll_message m;
        if (own == nullptr) {
            // No endpoint: the tone still plays; its end clears the flag.
            if (__atomic_load_n(&hostPlayingFlag, __ATOMIC_ACQUIRE) == 0)
                break;
            usleep(50 * 1000);
            continue;
        }
        if (cusdll_receiver_recv(own, &m, 50) != 1)
            continue;
        if (m.message == kNotifyMessage && m.wparam == 1 && times.startAt == 0)
            times.startAt = MonotonicMs() - times.t0 + 1;
        if (m.message == kNotifyMessage && m.wparam == 2)
            times.endAt = MonotonicMs() - times.t0 + 1;
    }
    return times;
}

Check EndpointCheck(bool opened, bool windowsUsable, int endpointErr, const ToneTimes &times)
{
    Check endpoint{"endpoint", "ok", "", ""};
    if (!opened) {
        endpoint.result = windowsUsable ? "no-endpoint" : "skipped";
        endpoint.figure =
            windowsUsable ? std::string("cannot open one: ") + strerror(endpointErr) : "no usable window directory";
    } else if (times.startAt == 0) {
        endpoint.result = "no-round-trip";
        endpoint.figure = "no voice-start notification within " + Ms(kToneMs + 2500);
        endpoint.fix = "the module and this program see different window directories: run both with the same "
                       "XDG_RUNTIME_DIR or CUSDLL_WINDOW_DIR";
    } else {
        endpoint.figure = "voice start after " + Ms(times.startAt - 1) +
                          (times.endAt != 0 ? ", voice end after " + Ms(times.endAt - 1) : ", no voice end");
        if (times.endAt == 0) {
            endpoint.result = "no-voice-end";
            endpoint.fix = "the prompt's end was never announced: run 'cusdll-host prompt' to see more";
        }
    }
    return endpoint;
}

Check CapturedCheck(const std::string &captureDir)
{
    Check sound{"sound-heard", "ok", "", ""};
    std::vector<int16_t> captured = NewestCapture(captureDir);
    double rms = Rms(captured.data(), captured.size());
    char figure[120];
    snprintf(figure, sizeof figure, "captured %.0f ms, level %.0f (the tone is 8485)", captured.size() / 16.0,
             rms * sqrt(static_cast<double>(captured.size()) / (kToneRate * kToneMs / 1000)));
    sound.figure = figure;
    if (captured.empty() || rms < 100) {
        sound.result = "silent";
        sound.fix = "the capture holds no tone: run 'cusdll-host prompt' with the same CUSDLL_AUDIO";
    }
    return sound;
}

Check MonitorHeardCheck(const std::vector<int16_t> &heard, uint64_t recordingStart, uint64_t t0)
{
    Check sound{"sound-heard", "ok", "", ""};
    // Onset: the first 10 ms window loud enough to be the tone.
    size_t onset = SIZE_MAX;
    for (size_t i = 0; i + 160 <= heard.size(); i += 160)
        if (Rms(&heard[i], 160) > 1000) {
            onset = i;
            break;
        }
    if (onset == SIZE_MAX) {
        sound.result = "silent";
        sound.figure = "the server's monitor stayed quiet for " + Ms(heard.size() / 16);
        sound.fix = "the tone did not reach the sound server: check the output's mute and volume "
                    "(pactl list sinks) and CUSDLL_ALSA_DEVICE";
    } else {
        uint64_t at = recordingStart + onset / 16;
        sound.figure = "heard on the server's monitor; latency about " + Ms(at > t0 ? at - t0 : 0);
    }
    return sound;
}

void SoundChecks(Report &report, bool windowsUsable)
{
    AudioChoice choice;
    std::string why, output;
    if (!ReadAudioChoice(&choice, &why)) {
        report.Add({"sound-device", "bad-setting", why, "set CUSDLL_AUDIO to alsa, null or capture:DIR, or unset it"});
        report.Add({"sound-heard", "skipped", "no output", ""});
        report.Add({"endpoint", "skipped", "no output to time a prompt on", ""});
        return;
    }
    AudioCheck device = CheckAudioOutput(choice, kToneRate, &output);
    report.Add(SoundDeviceCheck(device, output));

    // One prompt, a short tone, times both the notifications (the endpoint
    // round trip through the module) and the sound.
    std::string ownClass = "cusdll-doctor-" + std::to_string(getpid());
    cusdll_receiver *own = windowsUsable ? cusdll_receiver_open(ownClass.c_str(), "cusdll-host doctor") : nullptr;
    int endpointErr = own == nullptr ? errno : 0;
    const uint32_t dataBytes = kToneRate * kToneMs / 1000 * 2;
    std::vector<unsigned char> image = ToneImage(dataBytes);
    HostConfig config = DoctorConfig(ownClass);

    bool monitor = device == kAudioPlays && choice.kind != AudioChoice::kCapture && ServerMonitorReadable();
    MonitorRecording recording;
    if (monitor)
        recording = StartMonitorRecording();

    module.BeforSysInit(&config);
    module.AfterSysInit();
    ToneTimes times = PlayTone(image, dataBytes, own);
    std::vector<int16_t> heard = FinishMonitorRecording(recording, times.t0 + kToneMs + 700);
    module.ExitNavi();
    if (own != nullptr)
        cusdll_receiver_close(own);

    report.Add(EndpointCheck(own != nullptr, windowsUsable, endpointErr, times));
    if (device == kAudioSilent || device == kAudioFailed || device == kAudioBadSetting)
        report.Add({"sound-heard", "skipped", "no output device", ""});
    else if (choice.kind == AudioChoice::kCapture)
        report.Add(CapturedCheck(choice.captureDir));
    else if (!monitor || recording.startedMs == 0)
        report.Add(
            {"sound-heard", "skipped", "no sound server monitor to listen to: listen for the 1 kHz tone yourself", ""});
    else
        report.Add(MonitorHeardCheck(heard, recording.startedMs, times.t0));
}

int32_t ReadResource(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    const std::string &image = *reinterpret_cast<const std::string *>(source);
    if (dst == nullptr || offset > image.size() || count > image.size() - offset)
        return 0;
    memcpy(dst, image.data() + offset, count);
    return -1;
}

size_t ttsBytes;
int32_t CountSamples(uintptr_t, uintptr_t, const void *, uint32_t byteCount)
{
    ttsBytes += byteCount;
    return 0;
}

void TtsCheck(Report &report, const std::string &resources)
{
    Check c{"tts", "ok", "", ""};
    if (!FliteEngineAvailable()) {
        report.Add({"tts", "no-engine", "this host was built without flite",
                    "install flite1-dev and rebuild the reference host"});
        return;
    }
    std::string path = resources + "/Resource.irf";
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        report.Add({"tts", "no-resources", path + ": " + strerror(errno), "give --resources DIR with Resource.irf"});
        return;
    }
    std::string image;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && image.size() < (1u << 20))
        image.append(buffer, n);
    fclose(f);
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(&image);
    entry.readProc = ReadResource;
    uintptr_t handle = 0;
    uint64_t t0 = MonotonicMs();
    if (FliteTtsCreate(&handle, nullptr, 0, 0, &entry, 1, 0, "") != 0 || handle == 0) {
        report.Add({"tts", "no-resources", path + ": the engine does not take it", "reinstall the tts data"});
        return;
    }
    FliteTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&CountSamples));
    ttsBytes = 0;
    FliteTtsSynthText(handle, u"Ready.", -1);
    uint64_t warm = MonotonicMs() - t0;
    ttsBytes = 0;
    uint64_t t1 = MonotonicMs();
    FliteTtsSynthText(handle, u"In three hundred metres, turn left onto the ring road.", -1);
    uint64_t took = MonotonicMs() - t1;
    FliteTtsDestroy(handle);
    double audioMs = ttsBytes / 32.0;
    char figure[160];
    snprintf(figure, sizeof figure,
             "warm-up %" PRIu64 " ms, real-time factor %.3f (%" PRIu64 " ms for %.0f ms of speech)", warm,
             audioMs > 0 ? took / audioMs : 0.0, took, audioMs);
    c.figure = figure;
    if (audioMs <= 0) {
        c.result = "no-speech";
        c.fix = "the engine produced no samples: reinstall flite's voice (libflite1)";
    } else if (took > audioMs) {
        c.result = "too-slow";
        c.fix = "synthesis is slower than speech: the voice would stutter; give the engine a faster core";
    }
    report.Add(c);
}

// Each installed voice that has a sentence of its language (and the one
// --voice names), through the entries the module gets: the warm-up (the
// engine and voice loaded, a first word spoken) and the real-time factor on
// the sentence.  A voice asked for that is not there is a failure; others
// that are not installed are only counted.
void VoiceChecks(Report &report, const std::string &resources, const std::string &wanted)
{
    std::string path = resources + "/Resource.irf";
    std::string image;
    FILE *f = fopen(path.c_str(), "rb");
    char buffer[4096];
    for (size_t n; f != nullptr && (n = fread(buffer, 1, sizeof buffer, f)) > 0 && image.size() < (1u << 20);)
        image.append(buffer, n);
    if (f != nullptr)
        fclose(f);
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(&image);
    entry.readProc = ReadResource;
    std::vector<VoiceSample> voices;
    bool wantedListed = wanted.empty();
    for (const VoiceSample &v : VoiceSamples()) {
        wantedListed = wantedListed || wanted == v.voice;
        if (v.voice != std::string(kFliteVoice) || wanted == kFliteVoice)
            voices.push_back(v);
    }
    if (!wantedListed)
        voices.push_back({wanted.c_str(), wanted.c_str(), u"300, 500, 1000"});
    int missing = 0;
    for (const VoiceSample &v : voices) {
        Check c{std::string("voice ") + v.voice, "ok", "", ""};
        std::string why = CheckHostVoice(v.voice);
        if (!why.empty()) {
            if (wanted == v.voice)
                report.Add({c.name, "missing", why, "install the package named, or choose another --voice"});
            missing++;
            continue;
        }
        SetHostTtsVoice(v.voice);
        uintptr_t handle = 0;
        uint64_t t0 = MonotonicMs();
        if (HostTtsCreate(&handle, nullptr, 0, 0, &entry, 1, 0, "") != 0 || handle == 0) {
            report.Add({c.name, "no-resources", path + ": the engine does not take it", "reinstall the tts data"});
            continue;
        }
        HostTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&CountSamples));
        HostTtsSynthText(handle, u"1", -1);
        uint64_t warm = MonotonicMs() - t0;
        ttsBytes = 0;
        uint64_t t1 = MonotonicMs();
        HostTtsSynthText(handle, v.sentence, -1);
        uint64_t took = MonotonicMs() - t1;
        HostTtsDestroy(handle);
        double audioMs = ttsBytes / 32.0;
        char figure[200];
        snprintf(figure, sizeof figure,
                 "%s: warm-up %" PRIu64 " ms, real-time factor %.3f (%" PRIu64 " ms for %.0f ms of speech)", v.language,
                 warm, audioMs > 0 ? took / audioMs : 0.0, took, audioMs);
        c.figure = figure;
        if (audioMs <= 0) {
            c.result = "no-speech";
            c.fix = "the voice produced no samples: reinstall espeak-ng-data";
        } else if (took > audioMs) {
            c.result = "too-slow";
            c.fix = "synthesis is slower than speech: the voice would stutter; give the engine a faster core";
        }
        report.Add(c);
    }
    SetHostTtsVoice("");
    std::vector<std::string> languages = EspeakLanguages("");
    std::string figure = EspeakEngineAvailable() ? std::to_string(languages.size()) + " espeak-ng languages installed"
                                                 : "this host was built without espeak-ng: English only";
    if (missing > 0)
        figure += ", " + std::to_string(missing) + " of the voices above not installed";
    report.Add({"voices", "ok", figure, ""});
}

int RunDoctor(const ParsedArgs &args)
{
    int64_t baud = 4800;
    if (!args.Number("baud", 1, 4000000, &baud))
        return kExitUsage;
    if (!args.operands.empty())
        return args.Usage("takes no operands (got %s)", args.operands[0].c_str());
    Report report;
    report.json = args.Has("json");
    std::string port = args.Value("port") != nullptr ? args.Value("port") : "COM2:";
    std::string resources = args.Value("resources") != nullptr ? args.Value("resources") : HostDataDir() + "/tts";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t t0 = MonotonicMs();

    bool loaded = false, windows = false;
    report.Add(LibraryCheck(&loaded));
    report.Add(WindowDirCheck(&windows));
    GpsChecks(report, port, static_cast<uint32_t>(baud));
    if (loaded) {
        SoundChecks(report, windows);
    } else {
        report.Add({"sound-device", "skipped", "no library", ""});
        report.Add({"endpoint", "skipped", "no library", ""});
        report.Add({"sound-heard", "skipped", "no library", ""});
    }
    TtsCheck(report, resources);
    VoiceChecks(report, resources, args.Value("voice") != nullptr ? args.Value("voice") : "");
    uint64_t took = MonotonicMs() - t0;
    if (report.json)
        JsonRecord("summary").Field("t", took).Field("failures", static_cast<int64_t>(report.failures)).Print(stdout);
    else
        printf("%s in %.1f s\n",
               report.failures == 0 ? "all checks hold" : (std::to_string(report.failures) + " failed").c_str(),
               took / 1000.0);
    return report.failures == 0 ? kExitOk : kExitFailure;
}

const HostOption kDoctorOptions[] = {
    {"port", kValue, "DEV", "the GPS port (a path or COM1: .. COM9:; default COM2:)"},
    {"baud", kValue, "N", "its rate (default 4800)"},
    {"resources", kValue, "DIR", "the TTS resources (default: the shipped tts data)"},
    {"voice", kValue, "NAME", "also check this voice (flite, or an espeak-ng voice); it must be installed"},
    {"json", kNoValue, nullptr, "one JSON record a check (class check: name, result, figure, fix), then a summary"},
};

} // namespace

const HostCommand kDoctorCommand = {
    "doctor",
    "doctor [--json] [--port DEV] [--baud N]",
    "check a head unit's bring-up in one go: library, windows, GPS, sound, TTS",
    "Checks, one line each: the library (loads, version, exports); the window directory;\n"
    "the GPS port (exists, permission, busy, rate) and sentences within 3 s; the sound\n"
    "output (opens), a 300 ms tone through the module timing the endpoint round trip\n"
    "and, where a sound server's monitor or a capture can be read, that the tone was\n"
    "heard and its latency; the TTS engine's warm-up and real-time factor.  Each line\n"
    "gives the check, its result (ok, skipped, or the failure's name), the figure and the\n"
    "fix.  Exit 0 when every check holds, 1 otherwise.  It takes about 5 s.\n",
    kDoctorOptions,
    sizeof kDoctorOptions / sizeof kDoctorOptions[0],
    false,
    RunDoctor,
};
