// Voice notifications as the head unit's endpoint receives them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cusdll.h"
#include "support/prompt_fixture.h"

using prompttest::PromptTest;
using windowtest::Endpoint;
using windowtest::Received;

namespace {

class PromptNotify : public PromptTest {};

struct Expect {
    uint32_t message; // kStart / kEnd stand for the registered numbers
    uint64_t w;
    int64_t l;
};
constexpr uint32_t kStart = 0xFFFF0001u;
constexpr uint32_t kEnd = 0xFFFF0002u;

struct StyleCase {
    uint32_t notifyMessage, startWParam, endWParam;
    Expect start, end;
};

TEST_F(PromptNotify, BothStylesAsTheEndpointSeesThem)
{
    const StyleCase cases[] = {
        {0, 0, 0, {kStart, 0, 0}, {kEnd, 0, 0}},
        {0x401, 1, 2, {0x401, 1, 1}, {0x401, 2, 2}},
        {0, 5, 0, {0, 5, 5}, {kEnd, 0, 0}},
        {0x402, 0, 0, {0x402, 0, 0}, {0x402, 0, 0}},
        {0, 0, 0xFFFFFFFFu, {kStart, 0, 0}, {0, 0xFFFFFFFFu, -1}},
    };
    uint32_t registeredStart = cusdll_register_message("NAVI_VOICE_START");
    uint32_t registeredEnd = cusdll_register_message("NAVI_VOICE_END");
    ASSERT_NE(registeredStart, 0u);
    for (const StyleCase &c : cases) {
        SCOPED_TRACE(c.notifyMessage * 1000 + c.startWParam * 10 + c.endWParam);
        config.notifyMessage = c.notifyMessage;
        config.startWParam = c.startWParam;
        config.endWParam = c.endWParam;
        Apply();
        NotifyVoice(0);
        NotifyVoice(1);
        NotifyVoice(0x10000); // only the low 16 bits choose: a start
        std::vector<Received> got = hmi->Drain();
        ASSERT_EQ(got.size(), 3u);
        const Expect *want[3] = {&c.start, &c.end, &c.start};
        for (int i = 0; i < 3; i++) {
            uint32_t message = want[i]->message == kStart ? registeredStart
                               : want[i]->message == kEnd ? registeredEnd
                                                          : want[i]->message;
            EXPECT_EQ(got[i].message, message) << i;
            EXPECT_EQ(got[i].wparam, want[i]->w) << i;
            EXPECT_EQ(got[i].lparam, want[i]->l) << i;
        }
    }
}

TEST_F(PromptNotify, RegistersOnceForTheModulesLife)
{
    Apply();
    NotifyVoice(0);
    std::string registry = windowDir.path + "/registry";
    ASSERT_EQ(access(registry.c_str(), F_OK), 0);
    ASSERT_EQ(unlink(registry.c_str()), 0);
    NotifyVoice(1);
    NotifyVoice(0);
    // Had it registered again, the registry would exist again.
    EXPECT_NE(access(registry.c_str(), F_OK), 0);
    std::vector<Received> got = hmi->Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, got[2].message);
    EXPECT_NE(got[0].message, got[1].message);
    EXPECT_GE(got[1].message, 0xC000u);
}

// The registry held by another process at the first registered-style
// notification, with the names not in it yet: that notification is not
// posted (said once on standard error) and the call does not wait for the
// lock; the next one after the lock is free registers and posts.
TEST_F(PromptNotify, RegistryHeldAtTheFirstNotification)
{
    Apply();
    std::string registry = windowDir.path + "/registry";
    int fd = open(registry.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        close(release[1]);
        char c = 1;
        if (flock(fd, LOCK_EX) != 0 || write(held[1], &c, 1) != 1)
            _exit(1);
        _exit(read(release[0], &c, 1) >= 0 ? 0 : 1);
    }
    close(fd);
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    testing::internal::CaptureStderr();
    NotifyVoice(0);
    NotifyVoice(1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hmi->Drain().empty());
    EXPECT_NE(said.find("registry"), std::string::npos);
    EXPECT_EQ(said.find("cusdll:"), said.rfind("cusdll:")) << "said once";
    close(release[1]);
    waitpid(child, nullptr, 0);
    close(release[0]);
    close(held[0]);
    close(held[1]);
    NotifyVoice(1);
    std::vector<Received> got = hmi->Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, cusdll_register_message("NAVI_VOICE_END"));
}

TEST_F(PromptNotify, TargetByClassThenTitleThenEveryone)
{
    config.notifyMessage = 0x401;
    config.startWParam = 1;
    Endpoint bystander("Radio", "Radio");
    // By class (the fixture's endpoint).
    Apply();
    NotifyVoice(0);
    EXPECT_EQ(hmi->Drain().size(), 1u);
    EXPECT_TRUE(bystander.Drain().empty());
    // By title.
    fakehost::SetWide(config.notifyWindowName, 64, u"Head unit");
    Apply();
    NotifyVoice(0);
    EXPECT_EQ(hmi->Drain().size(), 1u);
    EXPECT_TRUE(bystander.Drain().empty());
    // Neither: every endpoint.
    fakehost::SetWide(config.notifyWindowName, 64, u"Nobody");
    Apply();
    NotifyVoice(0);
    EXPECT_EQ(hmi->Drain().size(), 1u);
    EXPECT_EQ(bystander.Drain().size(), 1u);
    // Looked up again for every notification: a window that appears later
    // gets the next one alone.
    Endpoint late("Nobody", "");
    NotifyVoice(0);
    EXPECT_EQ(late.Drain().size(), 1u);
    EXPECT_TRUE(hmi->Drain().empty());
    EXPECT_TRUE(bystander.Drain().empty());
}

TEST_F(PromptNotify, FullLengthWindowNameIsReadWithinItsField)
{
    // 64 units and no terminator inside the field.
    std::string name(64, 'W');
    Endpoint wide(name.c_str(), "");
    for (int i = 0; i < 64; i++)
        config.notifyWindowName[i] = u'W';
    config.notifyMessage = 0x401;
    Apply();
    NotifyVoice(0);
    EXPECT_EQ(wide.Drain().size(), 1u);
    EXPECT_TRUE(hmi->Drain().empty());
}

TEST_F(PromptNotify, EmptyWindowNameNotifiesNothingAndStartsNoTimer)
{
    config.notifyWindowName[0] = 0;
    config.busyFlagMode = 1;
    Apply();
    Endpoint bystander("Radio", "Radio");
    StartEndTimer();
    EXPECT_EQ(EndTimerHandle(), nullptr);
    std::vector<unsigned char> image = prompttest::MakeImage(16000, prompttest::Ramp(1600));
    Play(image, 3200);
    Sleep(2000);
    EXPECT_TRUE(hmi->Drain().empty());
    EXPECT_TRUE(bystander.Drain().empty());
    // Nobody ends the prompt.
    EXPECT_EQ(promptTiming.promptState.load(), 1);
    EXPECT_EQ(CusDLL_IsPlaySound(), 1);
    PostSpeechStart();
    FindSpeechWindow();
    PostSpeechStart();
    EXPECT_TRUE(hmi->Drain().empty());
}

TEST_F(PromptNotify, SpeechNotificationsUseTheWindowFoundOnce)
{
    config.notifyMessage = 0;
    config.startWParam = 3;
    config.endWParam = 4;
    Apply();
    PostSpeechStart(); // no window looked up yet
    EXPECT_TRUE(hmi->Drain().empty());
    FindSpeechWindow();
    PostSpeechStart();
    PostSpeechEnd();
    std::vector<Received> got = hmi->Drain();
    ASSERT_EQ(got.size(), 2u);
    // Never the registered numbers; lParam always 0.
    EXPECT_EQ(got[0].message, 0u);
    EXPECT_EQ(got[0].wparam, 3u);
    EXPECT_EQ(got[0].lparam, 0);
    EXPECT_EQ(got[1].message, 0u);
    EXPECT_EQ(got[1].wparam, 4u);
    EXPECT_EQ(got[1].lparam, 0);

    // The window is not looked up again: a successor with the same class
    // does not get the posts meant for the one that was found.
    hmi.reset(new Endpoint("HMI_Voice", "Head unit"));
    PostSpeechEnd();
    EXPECT_TRUE(hmi->Drain().empty());
    FindSpeechWindow();
    PostSpeechEnd();
    EXPECT_EQ(hmi->Drain().size(), 1u);
    ForgetSpeechWindow();
    PostSpeechStart();
    EXPECT_TRUE(hmi->Drain().empty());
}

} // namespace
