/*
 * Speaks text through flite for the module's engine entries and reads the settings both host
 * engines use. Creation turns the resources into a voice table and claims an instance; parameters
 * then set its output callback, without which no text is spoken, and pick a role. A synthesis
 * copies what it needs under the instance lock, lets that go, and runs under a second lock while
 * flite calls back with each piece of sound. A stop and a refused piece meet in the instance's
 * stopRequested flag, which the callback checks and the next text clears.
 */
#include "tts_flite.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tts_table.h"

#if CUSDLL_HAVE_FLITE
extern "C" {
#include <flite/flite.h>
// The voice library's registration entry (it has no header of its own).
cst_voice *register_cmu_us_kal16(const char *voxdir);
}
#endif

namespace {

constexpr char kTag[8] = {'C', 'D', 'T', 'T', 'S', 'R', 'E', 'S'};
// Limits a resource's settings text in bytes, and also how many code units of a text are spoken.
constexpr uint32_t kMaxSettings = 16384;
constexpr uint32_t kParamOutput = 1025;
constexpr uint32_t kParamRole = 1280;

struct Instance : TtsEngineInstance {
    // Is given each parameter that is set, also those the engine does not act on, and answers
    // FliteTtsGetParam.
    TtsParamStore params;
};

// Its lock guards finding an instance and reading or changing its settings. It is released before
// synthLock is taken, so a long text does not hold up parameter calls.
EngineTable<Instance> instances;
// flite's voice is one shared object: one synthesis at a time.
std::mutex synthLock;

// Takes the leading number, so "12 Hz" gives 12; without one *value keeps what an earlier resource
// or the default put there.
bool ParseFloat(const char *text, float *value)
{
    char *end = nullptr;
    float v = strtof(text, &end);
    if (end == text)
        return false;
    *value = v;
    return true;
}

// Parses "pitch range stretch".
bool ParseRole(const char *text, FliteVoiceSettings *role)
{
    // Read into locals first, so a line with fewer than three numbers leaves the role as it was.
    float p, r, s;
    if (sscanf(text, "%f %f %f", &p, &r, &s) != 3)
        return false;
    role->pitch = p;
    role->range = r;
    role->stretch = s;
    return true;
}

// Applies "key=value" lines on top of what the table holds. Keys that do not occur keep their
// value, which is how several resources are layered; comments, lines without '=' and unknown keys
// are passed over.
void ApplySettings(TtsVoiceTable &instance, const std::string &text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // For a last line without a newline this lands beyond the size and ends the loop.
        at = end + 1;
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "voice") {
            instance.voice.voice = value;
        } else if (key == "pitch") {
            ParseFloat(value.c_str(), &instance.voice.pitch);
        } else if (key == "range") {
            ParseFloat(value.c_str(), &instance.voice.range);
        } else if (key == "stretch") {
            ParseFloat(value.c_str(), &instance.voice.stretch);
        } else if (key.compare(0, 5, "role.") == 0) {
            int n = atoi(key.c_str() + 5);
            // The value begins with a voice name, and the three numbers follow the first space:
            // "role.2=slow 90 10 1.3" gives role 2 the voice "slow", pitch 90, range 10 and
            // stretch 1.3. The role is marked as set only when all of it parses.
            size_t space = value.find(' ');
            if (n >= 0 && n < kTtsRoles && space != std::string::npos &&
                ParseRole(value.c_str() + space + 1, &instance.roles[n])) {
                instance.roles[n].voice = value.substr(0, space);
                instance.roleSet[n] = true;
            }
        } else if (key == "espeak-ng-data") {
            instance.espeakData = value;
        }
    }
}

// Reads one resource's settings text through its readProc.  Every readProc
// reports a whole read with a non-zero result.
bool ReadSettings(const TtsResource &resource, std::string *text)
{
    if (resource.readProc == nullptr)
        return false;
    unsigned char header[12];
    if (resource.readProc(resource.source, header, 0, sizeof header) == 0 || memcmp(header, kTag, sizeof kTag) != 0)
        return false;
    // Put together byte by byte, so the host's byte order does not matter: 2C 01 00 00 is 300.
    uint32_t length = static_cast<uint32_t>(header[8]) | static_cast<uint32_t>(header[9]) << 8 |
                      static_cast<uint32_t>(header[10]) << 16 | static_cast<uint32_t>(header[11]) << 24;
    // Checked before the buffer is sized, so a damaged header cannot ask for gigabytes.
    if (length > kMaxSettings)
        return false;
    text->assign(length, '\0');
    // The text follows the header, hence the offset. An empty text is valid and needs no second
    // read.
    if (length > 0 && resource.readProc(resource.source, &(*text)[0], sizeof header, length) == 0)
        return false;
    return true;
}

// What flite's English front end can speak: printable ASCII.  Everything
// else becomes a space, so it is skipped rather than misread.
std::string SpeakableText(const cusdll_wchar *text, int32_t length)
{
    std::string out;
    for (int32_t i = 0; text[i] != 0 && (length < 0 || i < length) && i < static_cast<int32_t>(kMaxSettings); i++) {
        char16_t c = text[i];
        // Each code unit yields one character, so a surrogate pair becomes two spaces and the
        // words around it stay apart.
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ');
    }
    return out;
}

// Looking for a non-space is enough, since SpeakableText has already turned everything unspeakable
// into spaces.
bool SomethingToSay(const std::string &text)
{
    for (char c : text)
        if (c != ' ')
            return true;
    return false;
}

// What the streaming callback needs for one synthesis.
struct SynthContext {
    // Lives on the stack of FliteTtsSynthText, which outlasts the callbacks made during
    // flite_synth_text.
    Instance *instance;
    CusDllTtsOutputProc output;
};

#if CUSDLL_HAVE_FLITE
cst_voice *Voice()
{
    // Runs once, at the first synthesis; flite_init has to come before the voice is registered.
    // Later calls get the same pointer.
    static cst_voice *voice = [] {
        flite_init();
        return register_cmu_us_kal16(nullptr);
    }();
    return voice;
}

int StreamPiece(const cst_wave *wave, int start, int size, int last, cst_audio_streaming_info *info)
{
    SynthContext *context = static_cast<SynthContext *>(info->userdata);
    Instance *instance = context->instance;
    // A stop wins over an empty piece, and an empty piece is passed over without calling the
    // output.
    if (instance->stopRequested || size <= 0)
        return instance->stopRequested ? CST_AUDIO_STREAM_STOP : CST_AUDIO_STREAM_CONT;
    // start and size count 16-bit samples, the output wants bytes: 800 samples are 1600 bytes.
    int32_t taken = context->output(0, 0, wave->samples + start, static_cast<uint32_t>(size) * 2);
    if (taken != 0) {
        // Recorded as a stop, so that FliteTtsSynthText returns -1 for a refusal as well.
        instance->stopRequested = true;
        return CST_AUDIO_STREAM_STOP;
    }
    // Looked at again because a stop may have come while the output callback ran.
    return instance->stopRequested ? CST_AUDIO_STREAM_STOP : CST_AUDIO_STREAM_CONT;
}
#endif

} // namespace

bool FliteEngineAvailable() { return CUSDLL_HAVE_FLITE != 0; }

void InstallFliteEngine(HostConfig &config)
{
    config.ttsCreate = FliteTtsCreate;
    config.ttsSetParam = FliteTtsSetParam;
    config.ttsGetParam = FliteTtsGetParam;
    config.ttsSynthText = FliteTtsSynthText;
    config.ttsStop = FliteTtsStop;
    config.ttsDestroy = FliteTtsDestroy;
}

int32_t FliteTtsCreate(uintptr_t *engineHandle, void *workMemory, uint32_t workSize, uint32_t reserved1,
                       TtsResource *resources, uint32_t resourceCount, uint32_t reserved2, const char *engineArg)
{
    if (engineHandle == nullptr)
        return -1;
    *engineHandle = 0;
    if (!FliteEngineAvailable() || resources == nullptr || resourceCount < 1 || resourceCount > 3)
        return -1;
    // Without the first resource there is no configuration: no instance.
    TtsVoiceTable table;
    if (!ReadTtsVoiceTable(resources, resourceCount, &table))
        return -1;
    // Taken only after the resources are read, so their readProcs run without the lock.
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Claim(engineHandle);
    if (instance == nullptr)
        return -1;
    instance->Begin(table);
    instance->params = TtsParamStore();
    return 0;
}

int32_t FliteTtsSetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t value)
{
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Find(engineHandle);
    if (instance == nullptr)
        return -1;
    instance->params.Set(parameter, value);
    if (parameter == kParamOutput) {
        instance->output = reinterpret_cast<CusDllTtsOutputProc>(value);
        return 0;
    }
    if (parameter == kParamRole)
        return SelectTtsRole(&instance->table, value) ? 0 : -1;
    // Parameters that change nothing in the engine are still accepted.
    return 0;
}

int32_t FliteTtsGetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t *value)
{
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Find(engineHandle);
    return instance != nullptr && value != nullptr && instance->params.Get(parameter, value) ? 0 : -1;
}

int32_t FliteTtsSynthText(uintptr_t engineHandle, const cusdll_wchar *text, int32_t length)
{
    SynthContext context;
    FliteVoiceSettings voice;
    {
        // The callback and voice are copied, so a parameter set while this text is spoken counts
        // from the next one.
        std::lock_guard<std::mutex> lock(instances.lock);
        Instance *instance = instances.Find(engineHandle);
        if (instance == nullptr || instance->output == nullptr || text == nullptr)
            return -1;
        context.instance = instance;
        context.output = instance->output;
        voice = instance->table.voice;
    }
    Instance *instance = context.instance;
    // Clears what an earlier stop or refusal left behind, which would otherwise end this text at
    // its first piece.
    instance->stopRequested = false;
    std::string speakable = SpeakableText(text, length);
    // Nothing speakable counts as success, and the output is not called.
    if (!SomethingToSay(speakable))
        return 0;
#if CUSDLL_HAVE_FLITE
    // Held from setting the features to removing them: they belong to the shared voice, and
    // another instance's pitch or callback would otherwise get into this text.
    std::lock_guard<std::mutex> lock(synthLock);
    cst_voice *v = Voice();
    if (v == nullptr)
        return -1;
    cst_audio_streaming_info *info = new_audio_streaming_info();
    info->asc = StreamPiece;
    info->userdata = &context;
    feat_set(v->features, "streaming_info", audio_streaming_info_val(info));
    feat_set_float(v->features, "int_f0_target_mean", voice.pitch);
    feat_set_float(v->features, "int_f0_target_stddev", voice.range);
    feat_set_float(v->features, "duration_stretch", voice.stretch);
    cst_utterance *utterance = flite_synth_text(speakable.c_str(), v);
    // The sound has already gone out piece by piece, so the finished utterance is not needed.
    if (utterance != nullptr)
        delete_utterance(utterance);
    // The features own the streaming record; removing it frees it.
    feat_remove(v->features, "streaming_info");
    return instance->stopRequested ? -1 : 0;
#else
    return -1;
#endif
}

int32_t FliteTtsStop(uintptr_t engineHandle) { return instances.Stop(engineHandle); }

int32_t FliteTtsDestroy(uintptr_t engineHandle) { return instances.Release(engineHandle); }

bool FliteInstanceSettings(uintptr_t engineHandle, FliteVoiceSettings *settings)
{
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Find(engineHandle);
    if (instance == nullptr)
        return false;
    *settings = instance->table.voice;
    return true;
}

// The counterpart of ReadSettings. It does not check the size, but a text above kMaxSettings is
// refused when read back.
std::string FliteResourceBytes(const std::string &settings)
{
    std::string bytes(kTag, sizeof kTag);
    uint32_t n = static_cast<uint32_t>(settings.size());
    for (int i = 0; i < 4; i++)
        bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return bytes + settings;
}

bool ReadTtsVoiceTable(const TtsResource *resources, uint32_t count, TtsVoiceTable *table)
{
    if (resources == nullptr || count < 1 || count > 3)
        return false;
    std::string settings[3];
    // Only the first resource is required; a later one that cannot be read does not fail the call.
    // The caller's table is untouched until this loop has passed.
    for (uint32_t i = 0; i < count; i++)
        if (!ReadSettings(resources[i], &settings[i]) && i == 0)
            return false;
    *table = TtsVoiceTable();
    // In order, so the last one wins: pitch=100 in the first and pitch=120 in the second give 120.
    for (uint32_t i = 0; i < count; i++)
        ApplySettings(*table, settings[i]);
    return true;
}

bool SelectTtsRole(TtsVoiceTable *table, intptr_t value)
{
    // Sign-extends the low half: 0x10002 picks role 2, while 0xFFFF becomes -1 and is refused.
    int32_t role = static_cast<int16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
    if (role < 0 || role >= kTtsRoles || !table->roleSet[role])
        return false;
    // Replaces the voice name and all three numbers at once; a refused role leaves the current
    // voice in place.
    table->voice = table->roles[role];
    return true;
}
