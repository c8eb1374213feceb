// The reference host as integrators use it: its command line and exit
// codes, its JSON records, the sound files it turns into prompts, and a
// prompt whose voice-end notification must still reach the head unit when a
// lead-in and an end delay lengthen it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sndfile.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "json.h"
#include "options.h"
#include "support/window_fixture.h"
#include "wav.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string output; // standard output and standard error
};

ToolRun RunTool(const std::string &arguments, const std::string &environment = "")
{
    ToolRun run;
    std::string cmd = environment + " " + CUSDLL_HOST_TOOL + " " + arguments + " 2>&1 </dev/null";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Every subcommand parses alike, names what is wrong with the option, and
// leaves with the documented code.
TEST(HostCommandLine, OptionsValuesAndExitCodes)
{
    windowtest::PrivateWindowDir windows;
    std::string lib = std::string("--lib ") + CUSDLL_SHARED_LIB + " ";
    struct Case {
        const char *args;
        int status;
        const char *expected; // in the output
    } const cases[] = {
        {"--help", 0, "commands:"},
        {"--version", 0, "module: DLL"},
        {"version --help", 0, "usage: cusdll-host [--lib PATH] version"},
        {"help gps", 0, "--skip-comments"},
        {"route --help", 0, "130  interrupted"},
        {"frobnicate", 2, "no command frobnicate"},
        {"--lib", 2, "--lib needs a value"},
        {"gps --lib x", 2, "--lib goes before the command"},
        {"monitor --count x --class A", 2, "--count: 'x' is not a number"},
        {"monitor --class A --count 0", 2, "--count: 0 is out of range"},
        {"monitor --class=A --count=1 --timeout=0", 0, "monitor: class \"A\""},
        {"monitor --class A --timeout 0x10", 0, "monitor: class"},
        {"monitor --json=yes --class A", 2, "--json takes no value"},
        {"monitor --bogus=1", 2, "unknown option --bogus"},
        {"monitor", 2, "--class NAME is required"},
        {"prompt --start-delay", 2, "--start-delay needs a value"},
        {"prompt", 2, "a FILE to play is needed"},
        // Leading zeros are decimal: 0110 is one hundred and ten, not 72.
        {"gps --baud 0110", 2, "--baud: 110 is not a rate"},
        {"gps --replay /nonexistent-log", 2, "--replay /nonexistent-log: No such file or directory"},
        {"gps --port /nonexistent-port --baud 0x12C0", 1, "port /nonexistent-port: No such file or directory"},
        {"gps --port /dev/null", 1, "not a serial device"},
        {"route '(TNC13,L39.9,116.4,Here)' extra", 2, "one TEXT at most"},
        {"route not-a-route-message", 1, "(not parsed)"},
    };
    for (const Case &c : cases) {
        ToolRun run = RunTool(lib + c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.args << "\n" << run.output;
    }
    ToolRun missing = RunTool("--lib /nonexistent/libcusdll.so version");
    EXPECT_EQ(missing.status, 3) << missing.output;
    int64_t value = 0;
    EXPECT_TRUE(ParseNumber("-9223372036854775808", &value));
    EXPECT_EQ(value, INT64_MIN);
    EXPECT_FALSE(ParseNumber("9223372036854775808", &value));
    EXPECT_FALSE(ParseNumber(" 1", &value));
    EXPECT_FALSE(ParseNumber("0x", &value));
}

TEST(HostJson, OneShapeAndValidUtf8)
{
    struct Case {
        std::string in;
        const char *out;
    } const cases[] = {
        {"$GPGGA,1*62\r\n", "\"$GPGGA,1*62\\r\\n\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {std::string("a\0b\x1f\x7f", 5), "\"a\\u0000b\\u001f\\u007f\""},
        {"\xe5\x8c\x97\xe4\xba\xac", "\"\xe5\x8c\x97\xe4\xba\xac\""}, // well-formed: copied
        {"\xf0\x9f\x9a\x97", "\"\xf0\x9f\x9a\x97\""},                 // four bytes
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},                             // never a UTF-8 byte
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},            // over-long form
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, // a surrogate
        {"\xe5\x8c", "\"\\ufffd\""},                   // cut short at the end
        {"\xe5\x8c"
         "A",
         "\"\\ufffdA\""},                                         // cut short by ASCII
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // above U+10FFFF
        {"\xd6\xd0\xce\xc4", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // GBK bytes
    };
    for (const Case &c : cases) {
        std::string out;
        JsonAppendString(out, c.in.data(), c.in.size());
        EXPECT_EQ(out, c.out) << c.in;
    }
    JsonRecord record("route");
    record.Field("t", uint64_t{12}).Field("result", int32_t{-1}).Field("parsed", false).BeginArray("points");
    record.BeginObject().Field("x", int32_t{1}).Fixed("lon", 116.4, 2).EndObject();
    record.BeginObject().Field("name", nullptr).EndObject().EndArray();
    EXPECT_EQ(record.Line(), "{\"class\":\"route\",\"t\":12,\"result\":-1,\"parsed\":false,"
                             "\"points\":[{\"x\":1,\"lon\":116.40},{\"name\":null}]}\n");
}

std::string TempPath(const char *name) { return testing::TempDir() + "host_" + std::to_string(getpid()) + "_" + name; }

// Writes frames of doubles (full scale = 1.0) in the given format.
bool WriteSound(const std::string &path, int format, int channels, int rate, const std::vector<double> &samples,
                bool titled)
{
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    if (titled) // a LIST chunk before the data
        sf_set_string(f, SF_STR_TITLE, "turn left");
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_double(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
    return true;
}

std::vector<int16_t> Samples(const PromptAudio &a)
{
    std::vector<int16_t> s(a.dataBytes / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(a.image[44 + 2 * i] | a.image[45 + 2 * i] << 8);
    return s;
}

// Any layout a sound tool writes becomes the canonical 16-bit mono image.
TEST(HostPromptFiles, EveryLayoutBecomesCanonicalMono16)
{
    const double k = 1.0 / 32768;
    struct Case {
        const char *legend;
        int format;
        int channels;
        bool titled;
        std::vector<double> in;
        std::vector<int16_t> out;
    } const cases[] = {
        {"16-bit mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, false, {1000 * k, -1000 * k, -1.0}, {1000, -1000, -32768}},
        {"16-bit stereo: averaged, rounded to even",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         2,
         false,
         {1000 * k, 3000 * k, -1 * k, -2 * k, 1 * k, 2 * k},
         {2000, -2, 2}},
        {"8-bit unsigned", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, false, {-1.0, 0.0, 127.0 / 128}, {-32768, 0, 32512}},
        {"24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, false, {0.5, -0.25}, {16384, -8192}},
        {"32-bit float, clipped", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, false, {0.0, 2.0, -2.0}, {0, 32767, -32768}},
        {"six channels",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         6,
         false,
         {600 * k, 600 * k, 600 * k, 600 * k, 600 * k, 0.0},
         {500}},
        {"LIST chunk before the data", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, true, {0.5, 0.25}, {16384, 8192}},
        {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, false, {0.5, -0.5}, {16384, -16384}},
    };
    for (const Case &c : cases) {
        std::string path = TempPath("convert.snd");
        ASSERT_TRUE(WriteSound(path, c.format, c.channels, 22050, c.in, c.titled)) << c.legend;
        PromptAudio audio;
        std::string why;
        ASSERT_TRUE(LoadPromptAudio(path, 0, 1024, &audio, &why)) << c.legend << ": " << why;
        EXPECT_EQ(Samples(audio), c.out) << c.legend;
        EXPECT_EQ(audio.rate, 22050u) << c.legend;
        EXPECT_EQ(audio.image.size(), 1024u) << c.legend;
        // The header the module reads: RIFF size, 16-byte PCM mono 16-bit format, data length.
        std::vector<unsigned char> expected(44);
        PutCanonicalHeader(expected.data(), 22050, static_cast<uint32_t>(c.out.size() * 2));
        EXPECT_EQ(std::vector<unsigned char>(audio.image.begin(), audio.image.begin() + 44), expected) << c.legend;
        std::remove(path.c_str());
    }

    // A file cut short: the samples that are there play.
    std::string cut = TempPath("cut.wav");
    ASSERT_TRUE(WriteSound(cut, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, std::vector<double>(100, 0.25), false));
    ASSERT_EQ(truncate(cut.c_str(), 44 + 60 * 2 + 1), 0);
    PromptAudio audio;
    std::string why;
    ASSERT_TRUE(LoadPromptAudio(cut, 0, 0, &audio, &why)) << why;
    EXPECT_EQ(audio.dataBytes, 120u);

    // A rate the outputs do not play is refused with the way to convert it,
    // and converted when asked.
    ASSERT_TRUE(WriteSound(cut, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 500, std::vector<double>(500, 0.25), false));
    EXPECT_FALSE(LoadPromptAudio(cut, 0, 0, &audio, &why));
    EXPECT_NE(why.find("500 Hz is not a rate the output plays"), std::string::npos) << why;
    EXPECT_NE(why.find("--rate 8000"), std::string::npos) << why;
    if (PromptResamplerAvailable()) {
        ASSERT_TRUE(LoadPromptAudio(cut, 8000, 0, &audio, &why)) << why;
        EXPECT_EQ(audio.rate, 8000u);
        EXPECT_NEAR(audio.dataBytes / 2.0, 8000.0, 16.0); // one second either way
    }
    std::ofstream(cut) << "not a sound";
    EXPECT_FALSE(LoadPromptAudio(cut, 0, 0, &audio, &why));
    EXPECT_NE(why.find("not a sound file"), std::string::npos) << why;
    std::remove(cut.c_str());
}

// A prompt with a lead-in and an end delay lasts longer than its sound:
// the head unit must still get the end, or its radio stays ducked.
TEST(HostPrompt, WindowGetsTheEndAfterLeadInAndEndDelay)
{
    windowtest::PrivateWindowDir windows;
    std::string capture = windows.path + "/capture";
    ASSERT_EQ(mkdir(capture.c_str(), 0700), 0);
    std::string out = windows.path + "/monitor.jsonl";
    std::string err = windows.path + "/monitor.err";
    std::string monitor = std::string(CUSDLL_HOST_TOOL) +
                          " monitor --class HeadUnit --json --count 2 --timeout 60000 >" + out + " 2>" + err + " &";
    ASSERT_EQ(system(monitor.c_str()), 0);
    // Wait for the endpoint (bounded).
    for (int i = 0; i < 2000; ++i) {
        std::ifstream e(err);
        std::string line;
        if (std::getline(e, line) && line.find("monitor: class") != std::string::npos)
            break;
        usleep(10000);
    }
    std::string data = std::string(CUSDLL_SOURCE_DIR) + "/data/prompt";
    ToolRun prompt = RunTool("--lib " + std::string(CUSDLL_SHARED_LIB) + " prompt --window HeadUnit --pad-mode 1 " +
                                 "--start-delay 100 --end-delay 400 " + data + "/prompt.wav",
                             "CUSDLL_AUDIO=capture:" + capture);
    EXPECT_EQ(prompt.status, 0) << prompt.output;
    EXPECT_NE(prompt.output.find("notify: window \"HeadUnit\""), std::string::npos) << prompt.output;

    // The monitor leaves after its two messages (bounded wait).
    std::vector<std::string> lines;
    for (int i = 0; i < 3000 && lines.size() < 2; ++i) {
        lines.clear();
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        if (lines.size() < 2)
            usleep(10000);
    }
    ASSERT_EQ(lines.size(), 2u) << prompt.output;
    EXPECT_EQ(lines[0].find("{\"class\":\"message\",\"t\":"), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"name\":\"NAVI_VOICE_START\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"name\":\"NAVI_VOICE_END\""), std::string::npos) << lines[1];

    // The lead-in and the prompt, each a finished file: the header holds
    // what the file holds.
    EXPECT_NE(prompt.output.find("000001-sound.wav (4800 data bytes)"), std::string::npos) << prompt.output;
    EXPECT_NE(prompt.output.find("000002-sound.wav (19200 data bytes)"), std::string::npos) << prompt.output;
    EXPECT_EQ(prompt.output.find("unfinished"), std::string::npos) << prompt.output;
}

} // namespace
