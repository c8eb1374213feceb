// ALSA's "null" PCM, named in a configuration file of the test's own, as
// the module's ALSA device, with some of ALSA's calls answered by a model
// of a sound server the test keeps.  The null PCM opens and takes whatever
// is written; the model says what was played.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/audio/pl_audio.h"
#include "platform/pl_syscall.h"

namespace alsatest {

// An environment variable set for a test and put back after it.
struct EnvSetting {
    const char *name;
    bool had = false;
    std::string saved;
    explicit EnvSetting(const char *variable) : name(variable) {}
    void Set(const char *value)
    {
        const char *v = getenv(name);
        had = v != nullptr;
        if (had)
            saved = v;
        setenv(name, value, 1);
    }
    void Restore()
    {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }
};

// One of ALSA's calls answered by the test.
struct Answer {
    const char *call;
    PlSystemCall with;
    template <typename Call>
    Answer(const char *name, Call answer) : call(name), with(reinterpret_cast<PlSystemCall>(answer))
    {
    }
};

struct NullPcm {
    EnvSetting device{"CUSDLL_ALSA_DEVICE"}, config{"ALSA_CONFIG_PATH"};
    std::string configPath;

    // The configuration written and named; call with ASSERT_NO_FATAL_FAILURE.
    void Name()
    {
        char tmpl[] = "/tmp/cusdll-alsa-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        configPath = tmpl;
        const char text[] = "pcm.null {\n    type null\n}\n";
        ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        close(fd);
        config.Set(configPath.c_str());
        device.Set("null");
    }
    // The calls answered, and the module's audio on ALSA from here on.
    void Use(std::initializer_list<Answer> answers)
    {
        for (const Answer &a : answers)
            EXPECT_TRUE(PlSetSystemCall(a.call, a.with)) << a.call;
        PlAudioTestReset("alsa");
    }
    // Everything as it was before Name.
    void Remove()
    {
        PlAudioTestReset(nullptr);
        PlRestoreSystemCalls();
        device.Restore();
        config.Restore();
        if (!configPath.empty())
            unlink(configPath.c_str());
        configPath.clear();
    }
};

} // namespace alsatest
