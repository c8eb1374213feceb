// The reference host's second engine (espeak-ng) and the entries in front of
// both engines, driven the way the module drives them; and the conversion of
// a command line's UTF-8 text into the module's UTF-16.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tts_output.h"
#include "text_input.h"
#include "tts_espeak.h"
#include "tts_flite.h"
#include "tts_voices.h"

namespace {

// An empty string from TextForModule means success and the result is in wide; a non-empty one is
// the reason for refusal. Each row is converted and then turned back, so a mistake in either
// direction shows up. As a worked pair, U+1F600 minus 0x10000 is 0xF600; its upper ten bits give
// 0xD83D and its lower ten 0xDE00.
TEST(TextForModule, ConvertsUtf8WithSurrogatePairs)
{
    struct Case {
        // A hex escape swallows every hex digit after it, so a literal is split where the next
        // character is one: "\x9f" followed directly by "e" would be read as a single escape.
        const char *utf8;
        std::u16string wide;
    } const cases[] = {
        {"前方500米右转", u"前方500米右转"},
        {"Stra\xc3\x9f"
         "e",
         u"Stra\u00dfe"},
        {"turn \xf0\x9f\x98\x80 left", std::u16string(u"turn ") + char16_t(0xD83D) + char16_t(0xDE00) + u" left"},
        {"\xf0\xa0\x80\x80\xe8\xb7\xaf", std::u16string{char16_t(0xD840), char16_t(0xDC00), u'\u8def'}},
        {"\xf4\x8f\xbf\xbf", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},
        {"  \xe3\x80\x80 a", u"  \u3000 a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.utf8);
        std::u16string wide;
        EXPECT_EQ(TextForModule(c.utf8, &wide), "");
        EXPECT_EQ(wide, c.wide);
        // And back, as the engine reads it.
        EXPECT_EQ(Utf16ToUtf8Text(wide.c_str(), -1, 4096), c.utf8);
    }
    // A lone surrogate (the module's text may hold one) is read as U+FFFD.
    const char16_t lone[] = {u'a', char16_t(0xD800), u'b', 0};
    EXPECT_EQ(Utf16ToUtf8Text(lone, -1, 4096), "a\xef\xbf\xbd"
                                               "b");
    // With a length of -1 the text runs to its terminator; a length of 3 takes the first three
    // units although more follow.
    EXPECT_EQ(Utf16ToUtf8Text(u"abcdef", 3, 4096), "abc");
}

// Bytes and characters are both counted from 1. In the row with a complete three-byte character
// followed by two stray bytes, the bad one therefore starts at byte 4 but is character 2.
TEST(TextForModule, RefusesWhatDoesNotConvertWithWhereAndWhy)
{
    struct Case {
        // A std::string, not a pointer, because one row holds a NUL in the middle and needs its
        // explicit length of 3.
        std::string utf8;
        const char *why;
    } const cases[] = {
        {"ab\xff", "not UTF-8: a byte that begins no UTF-8 character (0xFF) at byte 3 (character 3)"},
        {"a\x80", "a continuation byte where a character begins (0x80) at byte 2 (character 2)"},
        {"\xe5\x89\x8d\xe5\x89", "a character cut off by the end of the text (0xE5) at byte 4 (character 2)"},
        {"\xe5x\x89", "a character cut off by the next one (0xE5) at byte 1 (character 1)"},
        {"\xc0\xaf", "an overlong encoding (0xC0) at byte 1"},
        {"ok \xed\xa0\x80", "a UTF-16 surrogate encoded as a character (0xED) at byte 4 (character 4)"},
        {"\xf4\x90\x80\x80", "a code point beyond U+10FFFF"},
        {std::string("a\0b", 3), "a NUL at byte 2 (character 2): the module's text ends there"},
        {"", "the text is empty"},
        {" \t \xe3\x80\x80\xc2\xa0", "the text is only white space: nothing to say"},
        {std::string(1024, 'a'), "the text is 1024 UTF-16 code units; a text job holds at most 1023"},
        // Surrogate pairs count as two units.
        {[] {
             // 512 characters of four bytes each become 1024 units, one over the limit of 1023,
             // although the character count alone would fit.
             std::string s;
             for (int i = 0; i < 512; i++)
                 s += "\xf0\x9f\x98\x80";
             return s;
         }(),
         "the text is 1024 UTF-16 code units"},
    };
    for (const Case &c : cases) {
        // The trace is cut to 16 bytes so that the rows with very long texts do not flood a
        // failure message.
        SCOPED_TRACE(c.utf8.substr(0, 16));
        std::u16string wide;
        std::string why = TextForModule(c.utf8, &wide);
        // The expected text need only occur somewhere in the reason, so a row may give just the
        // part that matters.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    std::u16string wide;
    // The longest text that is accepted: together with the 1024-unit rows this pins the limit from
    // both sides.
    EXPECT_EQ(TextForModule(std::string(1023, 'a'), &wide), "");
}

TEST(HostVoices, TheTextsScriptPicksTheVoice)
{
    struct Case {
        std::u16string text;
        const char *voice;
    } const cases[] = {
        {u"前方500米右转", "cmn"},
        {u"In 300 m 右转", "cmn"}, // any Han decides
        {std::u16string{char16_t(0xD840), char16_t(0xDC00)}, "cmn"},
        {u"Поверните налево", "ru"},
        {u"Στρίψτε αριστερά", "el"},
        {u"오른쪽", "ko"},
        {u"みぎ", "ja"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VoiceForText(c.text.c_str(), -1), c.voice) << c.voice;
    // Latin is English: flite while it can speak every character.
    if (FliteEngineAvailable()) {
        EXPECT_EQ(VoiceForText(u"Turn left, 300", -1), kFliteVoice);
    }
    if (EspeakEngineAvailable()) {
        EXPECT_EQ(VoiceForText(u"Stra\u00dfe", -1), "en");
    }
    // Only the given length is looked at, even in the middle of a pair.
    EXPECT_EQ(VoiceForText(u"ab前", 2), FliteEngineAvailable() ? kFliteVoice : "en");
    // There is no terminator here, so the length of 2 is all that stops the read. The last unit is
    // the first half of a Han pair, but without its partner it must not select "cmn".
    const char16_t cutPair[2] = {u'a', char16_t(0xD840)};
    EXPECT_EQ(VoiceForText(cutPair, 2), EspeakEngineAvailable() ? "en" : kFliteVoice);
}

// The source value is the address of a std::string, which must still exist whenever this is
// called. It returns -1 for success and 0 for a refused read. The offset is checked before the
// subtraction, which would otherwise wrap around for an offset past the end.
int32_t ReadString(uintptr_t source, void *dst, uint32_t offset, uint32_t count)
{
    const std::string &image = *reinterpret_cast<const std::string *>(source);
    if (dst == nullptr || offset > image.size() || count > image.size() - offset)
        return 0;
    memcpy(dst, image.data() + offset, count);
    return -1;
}

using ttstest::Collect;
using ttstest::Output;
using ttstest::output;

class EspeakEngine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The skip leaves SetUp at once, but TearDown still runs; that is why it tests the handle
        // before destroying it.
        if (!EspeakEngineAvailable())
            GTEST_SKIP() << "built without espeak-ng";
        output = &out;
        // Role 4 carries a stretch of 1.4 against the base of 1.0, which the role test relies on;
        // role 2 is deliberately absent from the table.
        image = FliteResourceBytes("voice=yp\npitch=105\nrange=14\nstretch=1.0\nrole.4=yf 95 8 1.4\n");
        TtsResource entry = {};
        entry.source = reinterpret_cast<uintptr_t>(&image);
        entry.readProc = ReadString;
        ASSERT_EQ(EspeakTtsCreate(&handle, nullptr, 0, 0, &entry, 1, 0, "cusdll"), 0);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(EspeakTtsSetParam(handle, 1025, reinterpret_cast<intptr_t>(&Collect)), 0);
    }
    void TearDown() override
    {
        if (handle != 0) {
            EXPECT_EQ(EspeakTtsDestroy(handle), 0);
        }
        output = nullptr;
    }
    // Returns how many samples one text produced. The counters are reset first, so what a test
    // reads afterwards belongs to the last text alone. The lock is dropped before synthesis
    // because the stop test takes the same mutex while a text is still being spoken.
    size_t Speak(const char *voice, const std::u16string &text, int32_t *result = nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(out.mu);
            out.samples.clear();
            out.offered = out.pieces = 0;
        }
        // Setting a voice succeeds even for a name espeak-ng does not have; the failure appears
        // only in the result of the synthesis call.
        EXPECT_TRUE(EspeakSetVoice(handle, voice));
        int32_t r = EspeakTtsSynthText(handle, text.c_str(), -1);
        if (result != nullptr)
            *result = r;
        std::lock_guard<std::mutex> lock(out.mu);
        return out.samples.size();
    }
    // Takes no lock, so call it only after Speak has returned. Samples are widened to int first,
    // so -32768 yields 32768.
    int Peak()
    {
        int peak = 0;
        for (int16_t s : out.samples)
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        return peak;
    }
    Output out;
    std::string image;
    uintptr_t handle = 0;
};

TEST_F(EspeakEngine, SpeaksEachLanguageAt16kHzInPieces)
{
    struct Case {
        const char *voice;
        std::u16string text;
    } const cases[] = {
        {"cmn", u"前方三百米右转"},
        {"yue", u"前面三百米右轉"},
        {"de", u"In dreihundert Metern links abbiegen"},
        {"en", u"In three hundred metres, turn left"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.voice);
        // Starts at the opposite of the expected result, so the check passes only if the call
        // really delivered 0.
        int32_t result = -1;
        size_t n = Speak(c.voice, c.text, &result);
        EXPECT_EQ(result, 0);
        // Between one and six seconds at 16 kHz, in many pieces, not silence.
        EXPECT_GT(n, 16000u);
        EXPECT_LT(n, 96000u);
        EXPECT_GT(out.pieces, 10);
        EXPECT_GT(Peak(), 1000);
    }
    // A character beyond U+FFFF in the text does not stop the rest.
    std::u16string withEmoji = std::u16string(u"前方") + char16_t(0xD83D) + char16_t(0xDE00) + u"右转";
    EXPECT_GT(Speak("cmn", withEmoji), 8000u);
    EXPECT_EQ(Speak("cmn", u"   "), 0u);
}

TEST_F(EspeakEngine, RoleStretchSlowsItAndAMissingVoiceSpeaksNothing)
{
    size_t normal = Speak("de", u"links abbiegen, dann rechts halten");
    ASSERT_EQ(EspeakTtsSetParam(handle, 1280, 4), 0);
    size_t slow = Speak("de", u"links abbiegen, dann rechts halten");
    // The 1.4 stretch must lengthen the speech by more than a fifth: 20000 samples normally means
    // over 24000 here. The margin allows for parts that do not scale exactly.
    EXPECT_GT(slow, normal * 12 / 10);
    EXPECT_EQ(EspeakTtsSetParam(handle, 1280, 2), -1); // not in the table

    testing::internal::CaptureStderr();
    int32_t result = 0;
    EXPECT_EQ(Speak("no-such-voice", u"hallo", &result), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("espeak-ng has no voice 'no-such-voice'"), std::string::npos) << err;
    EXPECT_NE(err.find("espeak-ng-data"), std::string::npos) << err;
    EXPECT_NE(EspeakCheckVoice("no-such-voice", "").find("espeak-ng-data"), std::string::npos);
    EXPECT_EQ(EspeakCheckVoice("cmn", ""), "");
    // The resources may name espeak-ng's data; a directory without it is named.
    EXPECT_NE(EspeakCheckVoice("cmn", "/nonexistent").find("espeak-ng-data=/nonexistent"), std::string::npos);
    std::string elsewhere = FliteResourceBytes("voice=yp\nespeak-ng-data=/nonexistent\n");
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(&elsewhere);
    entry.readProc = ReadString;
    uintptr_t h = 0;
    // A second engine beside the fixture's own. Creating it and setting its voice both succeed;
    // the bad directory is reported only when a text is spoken.
    ASSERT_EQ(EspeakTtsCreate(&h, nullptr, 0, 0, &entry, 1, 0, ""), 0);
    ASSERT_EQ(EspeakTtsSetParam(h, 1025, reinterpret_cast<intptr_t>(&Collect)), 0);
    ASSERT_TRUE(EspeakSetVoice(h, "cmn"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(EspeakTtsSynthText(h, u"右转", -1), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("espeak-ng-data=/nonexistent (in the TTS resources)"), std::string::npos) << err;
    EXPECT_EQ(EspeakTtsDestroy(h), 0);
    // And the next text speaks again.
    EXPECT_GT(Speak("de", u"links"), 0u);
}

TEST_F(EspeakEngine, RefusedPieceOrStopEndsTheTextNothingOfferedAfter)
{
    // Pieces are numbered from 0, so 0, 1 and 2 are accepted and the fourth is refused. That gives
    // 3 pieces taken and 4 offered; a higher offered count would mean the engine went on after the
    // refusal.
    out.refuseFrom = 3;
    int32_t result = 0;
    Speak("cmn", u"前方三百米右转，然后靠左行驶，进入主路", &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.pieces, 3);
    EXPECT_EQ(out.offered, 4);

    out.refuseFrom = -1;
    out.pauseFirst = true;
    // Synthesis blocks its caller while the first piece is held, so it runs on its own thread and
    // leaves this one free to stop it.
    std::thread worker([&] { Speak("cmn", u"前方三百米右转，然后靠左行驶，进入主路"); });
    {
        std::unique_lock<std::mutex> lock(out.mu);
        ASSERT_TRUE(out.cv.wait_for(lock, std::chrono::seconds(20), [&] { return out.paused; }));
    }
    // Stop has to return while the first piece is still held. If it waited for the text to end,
    // the release below would never be reached.
    EXPECT_EQ(EspeakTtsStop(handle), 0);
    {
        std::lock_guard<std::mutex> lock(out.mu);
        out.released = true;
        out.cv.notify_all();
    }
    // The counters are read without the lock afterwards, which is sound only once the worker has
    // finished.
    worker.join();
    EXPECT_EQ(out.pieces, 1);
    EXPECT_EQ(out.offeredAfterRelease, 0);
    // Both switches go back before the next text, which runs on this thread with nobody to release
    // a held piece. That text also shows that a stop does not carry over.
    out.pauseFirst = false;
    out.released = false;
    EXPECT_GT(Speak("cmn", u"右转"), 0u);
}

// The entries in front of both engines: the asked-for voice, else the
// script's, and the role and output parameters reach both.
TEST(HostVoices, EachTextGoesToTheEngineOfItsVoice)
{
    if (!EspeakEngineAvailable() || !FliteEngineAvailable())
        GTEST_SKIP() << "needs both engines";
    Output o;
    output = &o;
    std::string image = FliteResourceBytes("voice=yp\nrole.1=hi 160 20 1.0\n");
    TtsResource entry = {};
    entry.source = reinterpret_cast<uintptr_t>(&image);
    entry.readProc = ReadString;
    uintptr_t h = 0;
    ASSERT_EQ(HostTtsCreate(&h, nullptr, 0, 0, &entry, 1, 0, "cusdll"), 0);
    ASSERT_EQ(HostTtsSetParam(h, 1025, reinterpret_cast<intptr_t>(&Collect)), 0);
    EXPECT_EQ(HostTtsSetParam(h, 1280, 1), 0);
    EXPECT_EQ(HostTtsSetParam(h, 1280, 3), -1);
    intptr_t v = 0;
    EXPECT_EQ(HostTtsGetParam(h, 1280, &v), 0);
    // The refused role 3 is still what the parameter reads back, not the earlier role 1.
    EXPECT_EQ(v, 3);
    auto speak = [&](const std::u16string &text) {
        // The mutex is given up during synthesis and taken again before the return, so the samples
        // are copied under the lock and the guard has a held mutex to release.
        std::lock_guard<std::mutex> lock(o.mu);
        o.samples.clear();
        o.mu.unlock();
        HostTtsSynthText(h, text.c_str(), -1);
        o.mu.lock();
        return o.samples;
    };
    // flite skips what it cannot speak: Han through flite would be silence.
    SetHostTtsVoice("");
    std::vector<int16_t> han = speak(u"右转");
    EXPECT_GT(han.size(), 4000u);
    // espeak-ng's output varies by a few samples from text to text.
    SetHostTtsVoice("cmn");
    size_t again = speak(u"右转").size();
    EXPECT_GT(again, han.size() * 95 / 100);
    EXPECT_LT(again, han.size() * 105 / 100);
    SetHostTtsVoice(kFliteVoice);
    // An asked-for voice wins over the script, even when its engine can say nothing of the text.
    EXPECT_TRUE(speak(u"右转").empty());
    std::vector<int16_t> english = speak(u"turn left");
    EXPECT_FALSE(english.empty());
    SetHostTtsVoice("");
    // flite repeats its samples exactly, so whole vectors can be compared; the espeak-ng check
    // above allows five percent either way in length.
    EXPECT_EQ(speak(u"turn left"), english);
    SetHostTtsVoice("en");
    EXPECT_NE(speak(u"turn left"), english);
    // The voice is set without a handle, so it is put back rather than left for whatever runs
    // next.
    SetHostTtsVoice("");
    EXPECT_EQ(HostTtsStop(h), 0);
    EXPECT_EQ(HostTtsDestroy(h), 0);
    EXPECT_EQ(HostTtsSynthText(h, u"left", -1), -1);
    output = nullptr;
}

} // namespace
