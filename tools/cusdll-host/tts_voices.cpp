/*
 * Puts two speech engines behind one handle: creating an instance makes one in each engine that is
 * built in and keeps both handles in a slot, and the later entries look the slot up and forward to
 * one engine or both. Parameters go to both engines and are also stored in the slot, from which
 * they are read back. A text goes to a single engine, picked by the host-wide voice name or, when
 * that is empty, by the text itself. The slot table and the voice name have a mutex each;
 * synthesis copies what it needs and drops both before it speaks, so other entries are not held up
 * by a long text.
 */
#include "tts_voices.h"

#include <mutex>

#include "tts_espeak.h"
#include "tts_flite.h"
#include "tts_table.h"

const char kFliteVoice[] = "flite";

namespace {

// Bounds the scans of a text, in UTF-16 units, also when a negative length leaves only the
// terminating zero to end them. What lies beyond has no say: 4096 Latin letters followed by Han
// count as Latin.
constexpr int32_t kMaxUnits = 4096;

struct Instance {
    bool used = false;
    // The engines' own handles; 0 means that this instance has none in that engine, and the
    // entries then skip it.
    uintptr_t flite = 0;
    uintptr_t espeak = 0;
    TtsParamStore params;
};

EngineTable<Instance> instances;
// Guards hostVoice. It is released before instances.lock is taken and the other way round, so the
// two are never nested and have no order to keep.
std::mutex voiceLock;
std::string hostVoice;

bool In(uint32_t c, uint32_t from, uint32_t to) { return c >= from && c <= to; }

// The espeak-ng voice of a character's script; "" for Latin, digits,
// punctuation and what has no voice here.
const char *ScriptVoice(uint32_t c)
{
    struct Range {
        uint32_t from, to;
        const char *voice;
    };
    // The ranges leave gaps on purpose of the result "": the ideographic full stop U+3002 lies
    // below 0x3040, so punctuation alone does not choose a voice.
    static const Range kScripts[] = {
        {0x0370, 0x03FF, "el"},    {0x0400, 0x052F, "ru"},  {0x0530, 0x058F, "hy"}, {0x0590, 0x05FF, "he"},
        {0x0600, 0x06FF, "ar"},    {0x0900, 0x097F, "hi"},  {0x0980, 0x09FF, "bn"}, {0x0B80, 0x0BFF, "ta"},
        {0x0E00, 0x0E7F, "th"},    {0x10A0, 0x10FF, "ka"},  {0x1100, 0x11FF, "ko"}, {0x3040, 0x30FF, "ja"},
        {0x3400, 0x4DBF, "cmn"},   {0x4E00, 0x9FFF, "cmn"}, {0xAC00, 0xD7AF, "ko"}, {0xF900, 0xFAFF, "cmn"},
        {0x20000, 0x3FFFF, "cmn"},
    };
    for (const Range &r : kScripts)
        if (In(c, r.from, r.to))
            return r.voice;
    return "";
}

// True when the scanned units are all printable ASCII, 0x20 to 0x7E. An é (0xE9) makes it false,
// and so does a line break; an empty text gives true.
bool FliteSpeaksAll(const char16_t *text, int32_t length)
{
    for (int32_t i = 0; i < kMaxUnits && (length < 0 || i < length) && text[i] != 0; i++)
        if (text[i] < 0x20 || text[i] >= 0x7F)
            return false;
    return true;
}

} // namespace

bool HostVoicesAvailable() { return FliteEngineAvailable() || EspeakEngineAvailable(); }

void InstallHostVoices(HostConfig &config)
{
    config.ttsCreate = HostTtsCreate;
    config.ttsSetParam = HostTtsSetParam;
    config.ttsGetParam = HostTtsGetParam;
    config.ttsSynthText = HostTtsSynthText;
    config.ttsStop = HostTtsStop;
    config.ttsDestroy = HostTtsDestroy;
}

void SetHostTtsVoice(const std::string &voice)
{
    std::lock_guard<std::mutex> lock(voiceLock);
    hostVoice = voice;
}

// A negative length means that the text ends at its zero unit; otherwise it ends at length or at
// an earlier zero, whichever comes first.
std::string VoiceForText(const char16_t *text, int32_t length)
{
    if (text == nullptr)
        return kFliteVoice;
    // Any character of another script than Latin decides: a Mandarin
    // instruction with a road number or an English name in it is Mandarin.
    for (int32_t i = 0; i < kMaxUnits && (length < 0 || i < length) && text[i] != 0; i++) {
        uint32_t c = text[i];
        // The second unit is read only if it is within length or, with a negative length, because
        // the current unit is not zero and so at worst the terminator follows.
        if (c >= 0xD800 && c < 0xDC00 && (length < 0 || i + 1 < length) && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // Joins a surrogate pair: 0xD840 0xDC00 gives 0x10000 + (0x40 << 10) + 0 = 0x20000,
            // which is Han. A lone surrogate keeps its value, matches no range and is passed over.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            i++;
        }
        const char *voice = ScriptVoice(c);
        // The first character with a voice wins, not the most frequent one: Japanese that opens
        // with a Han character gets cmn, even if kana follow.
        if (*voice != '\0')
            return voice;
    }
    // Latin: English.  flite skips what is not ASCII; espeak-ng reads it.
    if (FliteEngineAvailable() && (FliteSpeaksAll(text, length) || !EspeakEngineAvailable()))
        return kFliteVoice;
    // With neither engine built in this still names flite; HostTtsSynthText then finds no flite
    // handle and returns -1.
    return EspeakEngineAvailable() ? "en" : kFliteVoice;
}

std::string CheckHostVoice(const std::string &voice, const std::string &dataDir)
{
    if (voice == kFliteVoice)
        return FliteEngineAvailable() ? std::string()
                                      : "this host was built without flite, which speaks voice 'flite': install "
                                        "flite1-dev and build it again";
    return EspeakCheckVoice(voice, dataDir);
}

int32_t HostTtsCreate(uintptr_t *engineHandle, void *workMemory, uint32_t workSize, uint32_t reserved1,
                      TtsResource *resources, uint32_t resourceCount, uint32_t reserved2, const char *engineArg)
{
    if (engineHandle == nullptr)
        return -1;
    *engineHandle = 0;
    // Success is judged by the handles alone: one that is still 0 after these calls counts as no
    // instance, and one engine is enough to go on.
    uintptr_t flite = 0, espeak = 0;
    if (FliteEngineAvailable())
        FliteTtsCreate(&flite, workMemory, workSize, reserved1, resources, resourceCount, reserved2, engineArg);
    if (EspeakEngineAvailable())
        EspeakTtsCreate(&espeak, workMemory, workSize, reserved1, resources, resourceCount, reserved2, engineArg);
    // The voice asked for is loaded now, on the host's thread, rather than
    // in front of the first text's first sample.
    std::string voice;
    {
        std::lock_guard<std::mutex> lock(voiceLock);
        voice = hostVoice;
    }
    if (espeak != 0 && !voice.empty() && voice != kFliteVoice)
        EspeakPrepareVoice(espeak, voice);
    std::lock_guard<std::mutex> lock(instances.lock);
    // Claim writes the caller's handle, which until then is 0 and stays 0 on failure.
    Instance *instance = flite != 0 || espeak != 0 ? instances.Claim(engineHandle) : nullptr;
    if (instance != nullptr) {
        instance->flite = flite;
        instance->espeak = espeak;
        instance->params = TtsParamStore();
        return 0;
    }
    // No slot was free, or neither engine gave an instance. The engines' instances were made
    // before the slot was claimed, so they have to be given back here.
    if (flite != 0)
        FliteTtsDestroy(flite);
    if (espeak != 0)
        EspeakTtsDestroy(espeak);
    return -1;
}

int32_t HostTtsSetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t value)
{
    uintptr_t flite, espeak;
    {
        std::lock_guard<std::mutex> lock(instances.lock);
        Instance *instance = instances.Find(engineHandle);
        if (instance == nullptr)
            return -1;
        // Stored before the engines are asked and whatever they answer, so HostTtsGetParam reports
        // what was set, not what was accepted.
        instance->params.Set(parameter, value);
        flite = instance->flite;
        espeak = instance->espeak;
    }
    // Both engines read the same role table: their answers agree.
    int32_t result = 0;
    if (espeak != 0)
        result = EspeakTtsSetParam(espeak, parameter, value);
    if (flite != 0)
        result = FliteTtsSetParam(flite, parameter, value);
    return result;
}

int32_t HostTtsGetParam(uintptr_t engineHandle, uint32_t parameter, intptr_t *value)
{
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Find(engineHandle);
    return instance != nullptr && value != nullptr && instance->params.Get(parameter, value) ? 0 : -1;
}

int32_t HostTtsSynthText(uintptr_t engineHandle, const cusdll_wchar *text, int32_t length)
{
    uintptr_t flite, espeak;
    {
        // Held only to copy the two handles: keeping it while speaking would block every entry
        // that takes this lock until the text ends.
        std::lock_guard<std::mutex> lock(instances.lock);
        Instance *instance = instances.Find(engineHandle);
        if (instance == nullptr || text == nullptr)
            return -1;
        flite = instance->flite;
        espeak = instance->espeak;
    }
    std::string voice;
    {
        // Read anew for each text, so a changed voice applies from the next text on, without a new
        // instance.
        std::lock_guard<std::mutex> lock(voiceLock);
        voice = hostVoice;
    }
    const char16_t *wide = reinterpret_cast<const char16_t *>(text);
    if (voice.empty())
        voice = VoiceForText(wide, length);
    if (voice == kFliteVoice)
        return flite != 0 ? FliteTtsSynthText(flite, text, length) : -1;
    if (espeak == 0 || !EspeakSetVoice(espeak, voice))
        return -1;
    return EspeakTtsSynthText(espeak, text, length);
}

int32_t HostTtsStop(uintptr_t engineHandle)
{
    // From any thread while a text is spoken: only the engines' flags.
    Instance *instance = instances.Slot(engineHandle);
    // Only 0 and numbers past the last slot fail here. A free slot has both engine handles at 0,
    // so stopping it does nothing and returns 0.
    if (instance == nullptr)
        return -1;
    uintptr_t flite = instance->flite, espeak = instance->espeak;
    if (flite != 0)
        FliteTtsStop(flite);
    if (espeak != 0)
        EspeakTtsStop(espeak);
    return 0;
}

int32_t HostTtsDestroy(uintptr_t engineHandle)
{
    std::lock_guard<std::mutex> lock(instances.lock);
    Instance *instance = instances.Find(engineHandle);
    if (instance == nullptr)
        return -1;
    // The lock is kept until both engines' instances are gone and the slot is reset, so
    // HostTtsCreate cannot claim the slot halfway.
    if (instance->flite != 0)
        FliteTtsDestroy(instance->flite);
    if (instance->espeak != 0)
        EspeakTtsDestroy(instance->espeak);
    *instance = Instance();
    return 0;
}

const std::vector<VoiceSample> &VoiceSamples()
{
    // Built on the first call and kept, so the reference stays valid. The list is not filtered by
    // the engines built in, and yue is reached only by name, since Han text selects cmn.
    static const std::vector<VoiceSample> samples = {
        {kFliteVoice, "English", u"In 300 metres, turn left onto the main road"},
        {"en", "English", u"In 300 metres, turn left onto the main road"},
        {"cmn", "Mandarin", u"前方三百米右转，进入主路"},
        {"yue", "Cantonese", u"前面三百米右轉，入主路"},
        {"de", "German", u"In dreihundert Metern links abbiegen auf die Hauptstraße"},
        {"fr", "French", u"Dans trois cents mètres, tournez à gauche"},
        {"es", "Spanish", u"En trescientos metros, gire a la izquierda"},
    };
    return samples;
}
