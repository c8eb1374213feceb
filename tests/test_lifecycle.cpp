// The life cycle, the configuration copy and the fixed-result entries.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "config/host_config.h"
#include "cusdll.h"
#include "host/module_state.h"
#include "platform/platform.h"
#include "support/fake_host.h"
#include "support/module_fixture.h"

namespace {

// Drives the module's entries as a host does and compares their results, and the global
// hostConfig, with exact values. The fixture tests hand a block from the fake host to
// CusDLL_BeforSysInit, which copies it into hostConfig; later entries change or answer from that
// copy until CusDLL_ExitNavi. TearDown ends the life and resets the module, because hostConfig
// outlives a single test. The Entries tests call functions that need no configuration block, and
// the Library tests look at the built shared library from outside, through nm and the host tool.
class Lifecycle : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        fakehost::FakeHostReset();
        config = fakehost::MakeConfig();
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so it assumes nothing about how far the test came. The
        // reader is shut down before CusDLL_ExitNavi, which takes gpsBuffer away. Several tests
        // have already called CusDLL_ExitNavi themselves and rely on a second call being harmless.
        CusDLL_ShutDownGPSThread();
        CusDLL_ExitNavi();
        ModuleStateReset();
        ModuleFixture::TearDown();
    }
    HostConfig config;
};

TEST_F(Lifecycle, NullBlockKeepsThePreviousCopy)
{
    config.baudRate = 9600;
    config.deviceCode = 3123;
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    // A copy of the module's block, not of config: the comparison after the null call then covers
    // the fields the module computed as well as those the host gave.
    HostConfig before = hostConfig;
    EXPECT_EQ(CusDLL_BeforSysInit(nullptr), 0);
    EXPECT_EQ(memcmp(&before, &hostConfig, sizeof hostConfig), 0);
    EXPECT_EQ(hostConfig.baudRate, 9600);
    EXPECT_EQ(DeviceVariant(), 3);
}

TEST_F(Lifecycle, CopyIsWholeAndOwnedFieldsAreTheModules)
{
    // Every byte of the host's block arrives, reserved words included,
    // except the fields the module computes.
    memset(&config.reserved352, 0x5A, sizeof config.reserved352);
    // Two values the module must replace with its own. The address is only compared, so it need
    // not point at anything.
    config.gpsBufferSize = 77;
    config.gpsBuffer = reinterpret_cast<char *>(0x1234);
    fakehost::SetWide(config.notifyWindowName, 64, u"");
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    EXPECT_EQ(memcmp(&hostConfig.reserved352, &config.reserved352, sizeof config.reserved352), 0);
    EXPECT_EQ(hostConfig.gpsBufferSize, 1024);
    EXPECT_NE(hostConfig.gpsBuffer, reinterpret_cast<char *>(0x1234));
    EXPECT_NE(hostConfig.gpsBuffer, nullptr);
    EXPECT_STREQ(hostConfig.baseDir, config.baseDir);
}

TEST_F(Lifecycle, GpsBufferSizeFollowsThePortMode)
{
    // The sizes follow one rule: when portMode % 10 is 3 and portMode / 100 is at least 1, the
    // buffer has portMode / 100 KiB, with 1 MiB as the bound; otherwise it has 1024 bytes. So 1003
    // gives 10 * 1024 = 10240. For 209715103 the product 2097151 * 1024 still fits an int32_t; for
    // 2147483603 it would not, and the bound must hold there as well.
    struct Case {
        int32_t portMode;
        int32_t size;
    } cases[] = {
        {503, 5 * 1024},
        {2, 1024},
        {0, 1024},
        {1, 1024},
        {13, 1024}, // method 3 below 100: default
        {3, 1024},
        {103, 1024},
        {1003, 10240},
        {513, 5 * 1024}, // 513: units 3, hundreds 5
        {-3, 1024},
        {-503, 1024}, // remainder -3: not method 3
        {100003, 1000 * 1024},
        {102403, 1024 * 1024},
        {102503, 1024 * 1024}, // above 1 MiB: the bound
        {209715103, 1024 * 1024},
        {2147483603, 1024 * 1024},
    };
    // Each row is a whole life, so each size comes from a fresh allocation and the pointer must be
    // null again before the next row.
    for (const Case &c : cases) {
        config.gpsPortMode = c.portMode;
        ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
        EXPECT_EQ(hostConfig.gpsBufferSize, c.size) << "gpsPortMode " << c.portMode;
        EXPECT_NE(hostConfig.gpsBuffer, nullptr);
        CusDLL_ExitNavi();
        EXPECT_EQ(hostConfig.gpsBuffer, nullptr);
    }
}

TEST_F(Lifecycle, SpeechModeSelectsTheArrangement)
{
    struct Case {
        // The type is 16 bits wide while the role entry answers 32, so the -1 row also shows that
        // the sign survives: -1 comes back, not 65535.
        int16_t speechMode;
        int32_t before;
        int32_t setRole;
    } cases[] = {
        {0, 1, 0}, {3, 1, 3}, {-1, 1, -1}, {1, 2, 0}, {2, 2, 0},
    };
    for (const Case &c : cases) {
        config.speechMode = c.speechMode;
        EXPECT_EQ(CusDLL_BeforSysInit(&config), c.before) << c.speechMode;
        // Outside the speech arrangement the role entry answers speechMode;
        // inside it, the fake host has no ttsSetParam, which gives 0.
        EXPECT_EQ(CusDLL_ivTTS_SetRole(5), c.setRole) << c.speechMode;
        EXPECT_EQ(CusDLL_AfterSysInit(), 1);
        EXPECT_EQ(CusDLL_ExitNavi(), 1);
    }
}

TEST_F(Lifecycle, SpeechJobsAreRefusedWithoutAChannel)
{
    config.speechMode = 1;
    EXPECT_EQ(CusDLL_BeforSysInit(&config), 2);
    // The fake host lends no engine entries, so no channel is set up.
    int32_t dummy = 1;
    EXPECT_EQ(CusDLL_PlaySoundEx(&dummy, 4, 2), -1);
    EXPECT_EQ(CusDLL_GetPlayingStatus(), 0);
}

TEST_F(Lifecycle, TtsBindingResults)
{
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 0); // nothing bound yet
    // The null directory is reported as -1, yet the call still stores the role and leaves a
    // binding behind. The next two results depend on that: the first release finds something to
    // undo, the second finds nothing.
    EXPECT_EQ(CusDLL_QRT_InitTTS(nullptr, 7), -1);
    EXPECT_EQ(hostConfig.ttsRole, 7);
    EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0); // the null-directory call bound it
    EXPECT_EQ(CusDLL_QRT_UnInitTTS(), 0);
    // A directory that does not exist gives 0, unlike the null one, and it too stores the role and
    // needs a release.
    EXPECT_EQ(CusDLL_QRT_InitTTS("/nonexistent", 2), 0);
    EXPECT_EQ(hostConfig.ttsRole, 2);
    EXPECT_NE(CusDLL_QRT_UnInitTTS(), 0);
}

TEST_F(Lifecycle, RunTimeChangesThroughHmiReserve1)
{
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    hostConfig.directWaveOut = 0;
    // The first word selects the setting and the second is its new value: {2, 4} sets waveMode to
    // 4.
    int32_t waveMode4[2] = {2, 4};
    EXPECT_EQ(CusDLL_HMIReserve1(waveMode4), 0);
    EXPECT_EQ(hostConfig.waveMode, 4);
    EXPECT_EQ(hostConfig.directWaveOut, 0);
    // Value 3 has a side effect that 4 lacks: it also turns directWaveOut on. The flag is put back
    // to 0 by hand further down, to show that a later 4 does not raise it again.
    int32_t waveMode3[2] = {2, 3};
    EXPECT_EQ(CusDLL_HMIReserve1(waveMode3), 0);
    EXPECT_EQ(hostConfig.waveMode, 3);
    EXPECT_EQ(hostConfig.directWaveOut, 1);
    hostConfig.directWaveOut = 0;
    EXPECT_EQ(CusDLL_HMIReserve1(waveMode4), 0);
    EXPECT_EQ(hostConfig.directWaveOut, 0);

    HostConfig before = hostConfig;
    // An unknown selector and a null pointer both answer 0, the same as a change that was made, so
    // only the comparison of the whole block can show that nothing happened.
    int32_t unknown[2] = {7, 99};
    EXPECT_EQ(CusDLL_HMIReserve1(unknown), 0);
    EXPECT_EQ(memcmp(&before, &hostConfig, sizeof hostConfig), 0);
    EXPECT_EQ(CusDLL_HMIReserve1(nullptr), 0);
    EXPECT_EQ(memcmp(&before, &hostConfig, sizeof hostConfig), 0);
}

TEST_F(Lifecycle, RestGpsComTakesOnlyBaudAndPortName)
{
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    HostConfig before = hostConfig;
    HostConfig other;
    // The filler makes the other fields differ from the module's copy, so one field too many taken
    // from this block would show in the comparison below.
    memset(&other, 0x77, sizeof other);
    other.baudRate = 115200;
    // Cleared before the strcpy because the whole array is compared later: the text and its
    // terminator fill only 6 bytes, and the rest must have a known value.
    memset(other.portName, 0, sizeof other.portName);
    strcpy(other.portName, "COM5:");
    EXPECT_EQ(CusDLL_RestGPSCom(&other), 1);
    EXPECT_EQ(hostConfig.baudRate, 115200);
    EXPECT_STREQ(hostConfig.portName, "COM5:");
    // Built from the earlier copy plus the two permitted changes, so the memcmp proves both that
    // these arrived and that nothing else moved.
    HostConfig expected = before;
    expected.baudRate = 115200;
    memcpy(expected.portName, other.portName, sizeof expected.portName);
    EXPECT_EQ(memcmp(&expected, &hostConfig, sizeof hostConfig), 0);
    // Null still answers 1, as success does; what counts is that the settings of the previous call
    // stay.
    EXPECT_EQ(CusDLL_RestGPSCom(nullptr), 1);
    EXPECT_EQ(memcmp(&expected, &hostConfig, sizeof hostConfig), 0);
}

TEST_F(Lifecycle, ExitNaviFreesTheBufferAndIsRepeatable)
{
    ASSERT_EQ(CusDLL_BeforSysInit(&config), 1);
    EXPECT_NE(hostConfig.gpsBuffer, nullptr);
    EXPECT_EQ(CusDLL_ExitNavi(), 1);
    EXPECT_EQ(hostConfig.gpsBuffer, nullptr);
    EXPECT_EQ(CusDLL_ExitNavi(), 1);
    EXPECT_EQ(fakehost::RouteMemory().live, 0);
}

// The match covers the whole 32-bit word. 0x80000012, for example, turns into 18 as soon as its
// top bit is dropped, and must still answer 0.
TEST(Entries, ProcMessKnowsOnlyTheQuitMessage)
{
    EXPECT_EQ(CusDLL_ProcMess(18), 1);
    // Neighbours, and words that hold 18 in their low byte or low half.
    for (uint32_t m : {0u, 1u, 17u, 19u, 0x112u, 0x10012u, 0x80000012u, 0xFFFFFFFFu})
        EXPECT_EQ(CusDLL_ProcMess(m), 0) << m;
}

TEST(Entries, VersionTextIsTheGbkBytes)
{
    static const unsigned char expected[24] = {'D', 'L', 'L', 0xB0, 0xE6, 0xB1, 0xBE, ':', '2', '0', '6', '1',
                                               '_', '2', '0', '1',  '2',  '0',  '2',  '2', '5', '0', '1', 0};
    // The second round starts from a freshly filled buffer, so the call has to deliver the full
    // text each time and not just once.
    for (int round = 0; round < 2; round++) {
        unsigned char buffer[40];
        memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(CusDLL_GetDLLVersion(reinterpret_cast<char *>(buffer)), 1);
        EXPECT_EQ(memcmp(buffer, expected, sizeof expected), 0);
        EXPECT_EQ(buffer[24], 0xEE); // nothing beyond the terminator
    }
    // Only the first byte may change: the entry writes an empty text, and 'y' behind the
    // terminator shows that it does not clear the buffer.
    char rom[4] = {'x', 'y', 'z', 0};
    EXPECT_EQ(CusDLL_GetSysRomVersion(rom), 1);
    EXPECT_EQ(rom[0], '\0');
    EXPECT_EQ(rom[1], 'y');
}

TEST(Entries, DoNothingEntriesHaveFixedResults)
{
    EXPECT_EQ(CusDLL_Mode_Init(), 1);
    EXPECT_EQ(CusDLL_Mode_Exit(), 1);
    // The array also checks the signatures: an entry that took an argument or returned another
    // type would not compile here.
    int32_t (*zero[])(void) = {CusDLL_SetSysTime,
                               CusDLL_qxm_Timer,
                               CusDLL_QXM_Quit_New,
                               CusDLL_SetMinimize,
                               CusDLL_IfNeedExitInterfaceInMMode,
                               CusDLL_TouchCalibrate,
                               CusDLL_HMIReserve2,
                               CusDLL_HMIReserve3,
                               CusDLL_HMIReserve4,
                               CusDLL_HMIReserve5};
    for (auto entry : zero)
        EXPECT_EQ(entry(), 0);
}

TEST(Library, ExportsExactlyTheThirtyTwoEntries)
{
    std::string cmd = std::string("nm -D --defined-only ") + CUSDLL_SHARED_LIB + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        // Each array is one byte larger than its width in the sscanf format, which leaves room for
        // the terminator. Lines without three fields are skipped.
        char address[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", address, type, name) != 3)
            continue;
        std::string n(name);
        // The version node the export map defines is not a function.
        if (n == "CUSDLL_1")
            continue;
        // nm may append the symbol version, as in CusDLL_PlaySound@@CUSDLL_1. Cutting at the first
        // '@' leaves the bare name for the comparison.
        size_t at = n.find('@');
        exported.insert(at == std::string::npos ? n : n.substr(0, at));
    }
    // popen succeeds as soon as the shell starts, so a missing nm or an unreadable library shows
    // up only in this status.
    ASSERT_EQ(pclose(p), 0);
    const std::set<std::string> expected = {
        "CusDLL_BeforSysInit",     "CusDLL_AfterSysInit",      "CusDLL_ExitNavi",
        "CusDLL_StartUpGPSThread", "CusDLL_ShutDownGPSThread", "CusDLL_RestGPSCom",
        "CusDLL_HMIReserve1",      "CusDLL_ProcMess",          "CusDLL_PlaySound",
        "CusDLL_IsPlaySound",      "CusDLL_GetPlayingStatus",  "CusDLL_GetVolume",
        "CusDLL_SetVolume",        "CusDLL_PlaySoundEx",       "CusDLL_QRT_InitTTS",
        "CusDLL_QRT_UnInitTTS",    "CusDLL_ivTTS_SetRole",     "CusDLL_RUD_GetRouteParams",
        "CusDLL_GetDLLVersion",    "CusDLL_GetSysRomVersion",  "CusDLL_Mode_Init",
        "CusDLL_Mode_Exit",        "CusDLL_SetSysTime",        "CusDLL_qxm_Timer",
        "CusDLL_QXM_Quit_New",     "CusDLL_SetMinimize",       "CusDLL_IfNeedExitInterfaceInMMode",
        "CusDLL_TouchCalibrate",   "CusDLL_HMIReserve2",       "CusDLL_HMIReserve3",
        "CusDLL_HMIReserve4",      "CusDLL_HMIReserve5",
    };
    // Set equality works both ways: a lost entry fails, and so does a helper that became visible
    // by accident.
    EXPECT_EQ(exported, expected);
}

TEST(Library, RegistersNoStaticConstructorsOrDestructors)
{
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "unoptimised and sanitizer builds add initialisers of their own";
#else
    // Loading the library runs nothing of the module's own: its state is
    // constant-initialised static storage.
    std::string cmd = std::string("nm ") + CUSDLL_SHARED_LIB + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string offenders;
    int symbols = 0;
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
        symbols++;
        // These are the names GCC gives to a source file's start-up and exit functions, and the
        // call that registers the destructor of a static object. They can be local symbols, which
        // is why nm runs without -D here.
        if (strstr(line, "_GLOBAL__sub_I") != nullptr || strstr(line, "_GLOBAL__sub_D") != nullptr ||
            strstr(line, "__cxa_atexit") != nullptr)
            offenders += line;
    }
    ASSERT_EQ(pclose(p), 0);
    ASSERT_GT(symbols, 32); // the library is not stripped, so the check can see
    EXPECT_EQ(offenders, "");
#endif
}

TEST(Library, HostToolReportsAllEntries)
{
    std::string cmd = std::string(CUSDLL_HOST_TOOL) + " --lib " + CUSDLL_SHARED_LIB + " info";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("exported entries found: 32 of 32"), std::string::npos) << out;
    // The size compiled into this test must match the one the tool prints, so the two agree on the
    // size of the block that crosses the library's boundary.
    EXPECT_NE(out.find("sizeof(HostConfig): " + std::to_string(sizeof(HostConfig))), std::string::npos);
}

} // namespace
