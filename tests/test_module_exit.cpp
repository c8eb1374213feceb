// The module's exit: CusDLL_ExitNavi leaves no thread running, no device or
// handle open and nothing that refers to the host's memory, and a second
// life in the same process works like the first.
#include <sys/stat.h>

#include "cusdll.h"
#include "support/prompt_fixture.h"

using prompttest::CaptureFile;
using prompttest::MakeImage;
using prompttest::PromptTest;
using prompttest::Ramp;
using windowtest::Received;

namespace {

class ModuleExit : public PromptTest {};

// A prompt and a second-channel sound are still playing at the exit on each
// arrangement of the outputs.  After the exit the host frees both images;
// nothing reads them (ASan) and no capture grows.
TEST_F(ModuleExit, ExitStopsEveryOutputThatPlaysAHostImage)
{
    struct Paths {
        const char *what;
        int32_t waveMode;
        int32_t directWaveOut;
    } cases[] = {
        {"sound player prompt, single second", 0, 0},
        {"single prompt, sound player second", 0, 1},
        {"paired prompt and second", 4, 0},
    };
    for (const Paths &c : cases) {
        SCOPED_TRACE(c.what);
        ClearCaptures();
        int handlesBefore = PlOpenHandleCount();
        config.waveMode = c.waveMode;
        config.directWaveOut = c.directWaveOut;
        config.busyFlagMode = 1;
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_AfterSysInit();
        CusDLL_SetVolume(0xFFFFFFFFu);
        auto prompt = std::make_unique<std::vector<unsigned char>>(MakeImage(16000, Ramp(32000, 3)));
        auto second = std::make_unique<std::vector<unsigned char>>(MakeImage(16000, Ramp(32000, 9)));
        PlaySoundRequest secondRequest = {second->data(), 64000, 1, 0};
        CusDLL_PlaySound(&secondRequest);
        PlaySoundRequest promptRequest = {prompt->data(), 64000, 0, 0};
        CusDLL_PlaySound(&promptRequest);
        Sleep(300);
        EXPECT_EQ(CusDLL_ExitNavi(), 1);
        EXPECT_EQ(PlRunningThreadCount(), 0);
        EXPECT_EQ(PlOpenHandleCount(), handlesBefore);
        prompt.reset();
        second.reset();
        std::vector<CaptureFile> stopped = Captures();
        Sleep(3000);
        std::vector<CaptureFile> later = Captures();
        ASSERT_EQ(later.size(), 2u);
        ASSERT_EQ(stopped.size(), later.size());
        for (size_t i = 0; i < later.size(); i++) {
            SCOPED_TRACE(later[i].name);
            EXPECT_EQ(later[i].bytes, stopped[i].bytes);
            // 300 ms of 16 kHz mono at most, and the files are complete.
            EXPECT_LE(later[i].bytes.size(), 44u + 300 * 32);
            EXPECT_EQ(prompttest::Get32(later[i].bytes, 40), later[i].bytes.size() - 44);
        }
        // The prompt was cut at the exit, and so it ended there: start, and
        // the end posted by the exit, not later.
        std::vector<Received> got = hmi->Drain();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_LE(got[1].at - got[0].at, 300u + 200u) << "posted by the exit";
        EXPECT_EQ(CusDLL_IsPlaySound(), 0);
    }
}

// Two lives in one process: each has its end timer, its GPS reader and its
// prompts.
TEST_F(ModuleExit, SecondLifeWorksLikeTheFirst)
{
    std::string logs = fakehost::TempDir() + "/GPS_LOG";
    mkdir(logs.c_str(), 0700);
    std::string sentences;
    for (int i = 0; i < 5; i++)
        sentences += "$GPGGA,12000" + std::to_string(i) + ",3954.1,N,11623.4,E,1,08,1.0,50.0,M,,,,*00\r\n";
    FILE *f = fopen((logs + "/0001.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(sentences.data(), 1, sentences.size(), f);
    fclose(f);
    config.gpsSourceMode = 1;
    config.gpsPortMode = 3;
    int handlesBefore = PlOpenHandleCount();
    for (int life = 1; life <= 2; life++) {
        SCOPED_TRACE(life);
        size_t sentencesBefore = fakehost::Sentences().size();
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        CusDLL_AfterSysInit();
        CusDLL_StartUpGPSThread();
        // The first log again, one sentence per 100 ms.
        uint64_t t = PlNowMs();
        EXPECT_GE(fakehost::WaitSentences(sentencesBefore + 3, 5000), sentencesBefore + 3);
        EXPECT_LE(PlNowMs() - t, 400u);
        std::vector<unsigned char> image = MakeImage(16000, Ramp(4800, 1)); // 300 ms
        PlaySoundRequest request = {image.data(), 9600, 0, 0};
        uint64_t start = PlNowMs();
        CusDLL_PlaySound(&request);
        Sleep(600);
        std::vector<Received> got = hmi->Drain();
        ASSERT_EQ(got.size(), 2u) << "start and end";
        EXPECT_GE(got[1].at - start, 300u);
        EXPECT_EQ(CusDLL_IsPlaySound(), 0);
        CusDLL_ShutDownGPSThread();
        CusDLL_ExitNavi();
        EXPECT_EQ(PlRunningThreadCount(), 0);
        EXPECT_EQ(PlOpenHandleCount(), handlesBefore);
    }
}

} // namespace
