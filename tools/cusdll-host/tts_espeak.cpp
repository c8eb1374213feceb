#include "tts_espeak.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "tts_flite.h"
#include "tts_table.h"

#if CUSDLL_HAVE_ESPEAK
#include <espeak-ng/speak_lib.h>
#include <samplerate.h>
#endif

namespace {

constexpr uint32_t kParamOutput = 1025;
constexpr uint32_t kParamRole = 1280;
// The module's text jobs hold at most 1023 code units.
constexpr int32_t kMaxUnits = 4096;
constexpr uint32_t kOutputRate = 16000;
// espeak-ng hands its samples over every this many milliseconds of sound:
// it bounds the time to the first sample and how long a stop takes.
constexpr int kPieceMs = 40;
// espeak-ng's own pace and pitch, which the voice settings scale.
constexpr float kBaseRate = 175.0f;
constexpr float kBasePitchHz = 105.0f;
constexpr float kBaseRangeHz = 14.0f;

struct Instance : TtsEngineInstance {
    std::string voice = "en";
};

EngineTable<Instance> instances;
// espeak-ng is one engine per process: one synthesis (and one start) at a
// time, under this lock.
std::mutex synthLock;

void AppendUtf8(std::string *out, uint32_t cp)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

#if CUSDLL_HAVE_ESPEAK
// The started engine: its data directory, its rate, the voice it has now
// and the resampler, reset for every text.
struct Engine {
    bool started = false;
    std::string dataDir;
    std::string error;
    int rate = 0;
    std::string voice;
    SRC_STATE *resampler = nullptr;
};
Engine engine;

// What one text's pieces go to, while synthLock is held.
struct Run {
    Instance *instance;
    CusDllTtsOutputProc output;
    bool refused;
    float in[1024];
    float out[1024];
    int16_t samples[1024];
};
Run *running = nullptr;

bool Stopped(const Run &run) { return run.refused || run.instance->stopRequested; }

// Resamples count samples (none with end set: the resampler's tail) and
// hands the result on; false once the text is to end.
bool Deliver(Run &run, const float *in, long count, bool end)
{
    SRC_DATA data = {};
    data.src_ratio = static_cast<double>(kOutputRate) / engine.rate;
    data.end_of_input = end ? 1 : 0;
    for (;;) {
        data.data_in = in;
        data.input_frames = count;
        data.data_out = run.out;
        data.output_frames = static_cast<long>(sizeof run.out / sizeof run.out[0]);
        if (src_process(engine.resampler, &data) != 0)
            return false;
        in += data.input_frames_used;
        count -= data.input_frames_used;
        if (data.output_frames_gen > 0) {
            src_float_to_short_array(run.out, run.samples, static_cast<int>(data.output_frames_gen));
            if (Stopped(run))
                return false;
            uint32_t bytes = static_cast<uint32_t>(data.output_frames_gen) * 2;
            if (run.output(0, 0, run.samples, bytes) != 0) {
                run.refused = true;
                return false;
            }
        }
        // Done when the input is used up and, at the end, the tail is out.
        if (count == 0 && (!end || data.output_frames_gen == 0))
            return !Stopped(run);
    }
}

int Piece(short *wav, int count, espeak_EVENT *)
{
    Run *run = running;
    if (run == nullptr || Stopped(*run))
        return 1;
    if (wav == nullptr || count <= 0)
        return 0;
    for (int at = 0; at < count;) {
        int n = std::min(count - at, static_cast<int>(sizeof run->in / sizeof run->in[0]));
        src_short_to_float_array(wav + at, run->in, n);
        if (!Deliver(*run, run->in, n, false))
            return 1;
        at += n;
    }
    return 0;
}

std::string DataDirShown()
{
    const char *path = nullptr;
    espeak_Info(&path);
    return path != nullptr ? path : "espeak-ng's data directory";
}

// Starts espeak-ng on dataDir (restarts it for another); call with synthLock.
bool Start(const std::string &dataDir, std::string *why)
{
    if (engine.started && engine.dataDir == dataDir)
        return true;
    // espeak-ng falls back on its own data when a directory has none: a
    // directory the resources name must hold it.
    struct stat info;
    if (!dataDir.empty() && stat((dataDir + "/espeak-ng-data/phontab").c_str(), &info) != 0 &&
        stat((dataDir + "/phontab").c_str(), &info) != 0) {
        *why = "espeak-ng-data=" + dataDir +
               " (in the TTS resources): no espeak-ng-data there (Debian's espeak-ng-data " +
               "installs it under /usr/lib/<multiarch>/espeak-ng-data)";
        return false;
    }
    if (engine.started)
        espeak_Terminate();
    SRC_STATE *resampler = engine.resampler;
    engine = Engine();
    engine.resampler = resampler;
    if (engine.resampler == nullptr) {
        int err = 0;
        engine.resampler = src_new(SRC_SINC_FASTEST, 1, &err);
    }
    // The library makes itself a sound device even when it only hands its
    // samples back, and asks the user's sound server for it: a server that
    // is stopped held that for 30 s.  It never plays here, so it is shown
    // no server.
    const char *server = getenv("PULSE_SERVER");
    std::string savedServer = server != nullptr ? server : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/cusdll-no-server", 1);
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kPieceMs, dataDir.empty() ? nullptr : dataDir.c_str(),
                                 espeakINITIALIZE_DONT_EXIT);
    if (server != nullptr)
        setenv("PULSE_SERVER", savedServer.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    if (rate <= 0 || engine.resampler == nullptr) {
        *why = "espeak-ng does not start (its data in " +
               (dataDir.empty() ? std::string("its own directory") : dataDir) + "): install espeak-ng-data";
        return false;
    }
    espeak_SetSynthCallback(Piece);
    engine.started = true;
    engine.dataDir = dataDir;
    engine.rate = rate;
    return true;
}

// Where the voices the host picks by script lie under espeak-ng-data/lang.
// espeak-ng finds a voice by its name by listing that directory, which a
// 32-bit process cannot do where the file system's directory offsets do not
// fit 32 bits (seen under qemu-arm: readdir fails with EOVERFLOW); by its
// file it opens it directly (a file name is taken in lower case, so en-US
// cannot be named this way).
const char *VoiceFile(const std::string &voice)
{
    static const char *const kFiles[][2] = {
        {"cmn", "sit/cmn"}, {"yue", "sit/yue"}, {"de", "gmw/de"}, {"en", "gmw/en"}, {"fr", "roa/fr"}, {"es", "roa/es"},
        {"ru", "zle/ru"},   {"el", "grk/el"},   {"ko", "ko"},     {"ja", "jpx/ja"}, {"ar", "sem/ar"}, {"he", "sem/he"},
        {"hi", "inc/hi"},   {"th", "tai/th"},   {"bn", "inc/bn"}, {"ta", "dra/ta"}, {"ka", "ccs/ka"}, {"hy", "ine/hy"},
    };
    for (const auto &f : kFiles)
        if (voice == f[0])
            return f[1];
    return nullptr;
}

bool UseVoice(const std::string &voice, std::string *why)
{
    if (engine.voice == voice)
        return true;
    const char *file = VoiceFile(voice);
    if (espeak_SetVoiceByName(voice.c_str()) != EE_OK && (file == nullptr || espeak_SetVoiceByName(file) != EE_OK)) {
        *why = "espeak-ng has no voice '" + voice + "' (in " + DataDirShown() +
               "): Debian's espeak-ng-data has its voices; install it, or choose another with --voice";
        engine.voice.clear();
        return false;
    }
    engine.voice = voice;
    return true;
}

int Clamp100(float v) { return static_cast<int>(std::max(0.0f, std::min(100.0f, v))); }
#endif

} // namespace

bool EspeakEngineAvailable() { return CUSDLL_HAVE_ESPEAK != 0; }

std::string Utf16ToUtf8Text(const char16_t *text, int32_t length, int32_t maxUnits)
{
    std::string out;
    if (text == nullptr)
        return out;
    int32_t end = maxUnits;
    if (length >= 0 && length < end)
        end = length;
    for (int32_t i = 0; i < end && text[i] != 0; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < end && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        AppendUtf8(&out, c);
    }
    return out;
}

int32_t EspeakTtsCreate(uintptr_t *engineHandle, void *, uint32_t, uint32_t, TtsResource *resources,
                        uint32_t resourceCount, uint32_t, const char *)
{
    if (engineHandle == nullptr)
        return -1;
    *engineHandle = 0;
    TtsVoiceTable table;
    if (!EspeakEngineAvailable() || !ReadTtsVoiceTable(resources, resourceCount, &table))
        return -1;
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Claim(engineHandle);
    if (instance == nullptr)
        return -1;
    instance->Begin(table);
    instance->voice = "en";
    return 0;
}

int32_t EspeakTtsSetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t value)
{
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Find(engineHandle);
    if (instance == nullptr)
        return -1;
    if (parameter == kParamOutput)
        instance->output = reinterpret_cast<CusDllTtsOutputProc>(value);
    if (parameter == kParamRole)
        return SelectTtsRole(&instance->table, value) ? 0 : -1;
    return 0;
}

int32_t EspeakTtsGetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t *value)
{
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Find(engineHandle);
    if (instance == nullptr || value == nullptr || parameter != kParamOutput)
        return -1;
    *value = reinterpret_cast<intptr_t>(instance->output);
    return 0;
}

bool EspeakSetVoice(uintptr_t engineHandle, const std::string &voice)
{
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Find(engineHandle);
    if (instance == nullptr || voice.empty())
        return false;
    instance->voice = voice;
    return true;
}

int32_t EspeakTtsSynthText(uintptr_t engineHandle, const cusdll_wchar *text, int32_t length)
{
    Instance *instance = nullptr;
    CusDllTtsOutputProc output = nullptr;
    TtsVoiceTable table;
    std::string voice;
    {
        std::lock_guard<std::mutex> lock(instances.lock);
        instance = instances.Find(engineHandle);
        if (instance == nullptr || instance->output == nullptr || text == nullptr)
            return -1;
        output = instance->output;
        table = instance->table;
        voice = instance->voice;
    }
    instance->stopRequested = false;
    std::string utf8 = Utf16ToUtf8Text(reinterpret_cast<const char16_t *>(text), length, kMaxUnits);
    if (utf8.find_first_not_of(" ") == std::string::npos)
        return 0;
#if CUSDLL_HAVE_ESPEAK
    std::lock_guard<std::mutex> lock(synthLock);
    std::string why;
    if (!Start(table.espeakData, &why) || !UseVoice(voice, &why)) {
        fprintf(stderr, "cusdll-host: %s\n", why.c_str());
        return -1;
    }
    const FliteVoiceSettings &v = table.voice;
    espeak_SetParameter(espeakRATE, static_cast<int>(kBaseRate / std::max(0.25f, v.stretch)), 0);
    espeak_SetParameter(espeakPITCH, Clamp100(50.0f * v.pitch / kBasePitchHz), 0);
    espeak_SetParameter(espeakRANGE, Clamp100(50.0f * v.range / kBaseRangeHz), 0);
    // Set for every text: another user of the library in this process may
    // have set its own.
    espeak_SetSynthCallback(Piece);
    src_reset(engine.resampler);
    static Run run;
    run.instance = instance;
    run.output = output;
    run.refused = false;
    running = &run;
    espeak_ERROR result =
        espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    // The resampler's last few milliseconds.
    if (result == EE_OK && !Stopped(run))
        Deliver(run, run.in, 0, true);
    running = nullptr;
    return result == EE_OK && !Stopped(run) ? 0 : -1;
#else
    (void)table;
    (void)output;
    return -1;
#endif
}

int32_t EspeakTtsStop(uintptr_t engineHandle) { return instances.Stop(engineHandle); }

int32_t EspeakTtsDestroy(uintptr_t engineHandle) { return instances.Release(engineHandle); }

bool EspeakPrepareVoice(uintptr_t engineHandle, const std::string &voice)
{
    std::string dataDir;
    {
        std::lock_guard<std::mutex> lock(instances.lock);
        Instance *instance = instances.Find(engineHandle);
        if (instance == nullptr)
            return false;
        dataDir = instance->table.espeakData;
    }
    return EspeakCheckVoice(voice, dataDir).empty();
}

std::string EspeakCheckVoice(const std::string &voice, const std::string &dataDir)
{
#if CUSDLL_HAVE_ESPEAK
    std::lock_guard<std::mutex> lock(synthLock);
    std::string why;
    if (!Start(dataDir, &why) || !UseVoice(voice, &why))
        return why;
    return std::string();
#else
    (void)dataDir;
    return "this host was built without espeak-ng, which speaks '" + voice +
           "': install libespeak-ng-dev and espeak-ng-data and build it again";
#endif
}

std::vector<std::string> EspeakLanguages(const std::string &dataDir)
{
    std::vector<std::string> out;
#if CUSDLL_HAVE_ESPEAK
    std::lock_guard<std::mutex> lock(synthLock);
    std::string why;
    if (!Start(dataDir, &why))
        return out;
    std::set<std::string> names;
    const espeak_VOICE **voices = espeak_ListVoices(nullptr);
    for (int i = 0; voices != nullptr && voices[i] != nullptr && i < 10000; i++) {
        // languages: a priority byte, then a zero-terminated name.
        const char *languages = voices[i]->languages;
        if (languages != nullptr && languages[0] != 0 && languages[1] != 0)
            names.insert(languages + 1);
    }
    out.assign(names.begin(), names.end());
#else
    (void)dataDir;
#endif
    return out;
}
