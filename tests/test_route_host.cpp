// The reference host's route command, over the shared library: one message
// of each form, the geohash decoders, and the JSON lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What one run of the tool gave back. The status stays -1 when popen fails or the command does not
// exit normally, so a test that expects 0 or 1 fails in both cases.
struct HostRun {
    int status = -1;
    std::vector<std::string> lines;
};

HostRun RunHost(const std::string &arguments, const std::string &input)
{
    // ctest runs tests in parallel processes: each gets its own input file.
    std::string inputPath = testing::TempDir() + "route_host_input_" +
                            testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                            std::to_string(getpid()) + ".txt";
    std::ofstream(inputPath) << input;
    // The shell parses this line, and the arguments go in unquoted: a message with parentheses
    // must bring its own single quotes, as the text output test does.
    std::string cmd =
        std::string(CUSDLL_HOST_TOOL) + " --lib " + CUSDLL_SHARED_LIB + " route " + arguments + " < " + inputPath;
    HostRun run;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        // A line longer than 4095 bytes arrives in several pieces, and each piece becomes an entry
        // of its own; just the last one ends in a newline.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        run.lines.push_back(line);
    }
    // pclose waits for the command to end, so the input file is removed after its last reader is
    // gone.
    int status = pclose(pipe);
    std::remove(inputPath.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The number after "key": in a JSON line (the first occurrence).
double NumberAfter(const std::string &line, const std::string &key, size_t from = 0)
{
    // A missing key gives -1e300, which no expected value comes near, so it cannot pass for a real
    // 0.
    size_t at = line.find("\"" + key + "\":", from);
    if (at == std::string::npos)
        return -1e300;
    // The 3 covers the two quotes and the colon: for "lat" the number starts 6 characters after
    // the match. strtod stops at the comma or brace behind it.
    return strtod(line.c_str() + at + key.size() + 3, nullptr);
}

TEST(RouteHostTest, OneMessageOfEachFormAsJsonLines)
{
    // Five lines go in and four come out: the empty third one gets no record, so lines[2] belongs
    // to the TNC01 message.
    const std::string input = "(TNC,002,1,u4pruydqq,Name,,,A,H)\n"
                              "(TNC,002,1,wx4g0ec1,Home,B1,wx4g0s,Via,x,y,C0,z,n,H)\n"
                              "\n"
                              "(TNC01,P39.95,116.32,Via,D3954.1234,11623.4567,Home)\n"
                              "$QJWLOC,2,2,39.9,116.4,#E\n";
    HostRun run = RunHost("--json -", input);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 4u);
    // Geohash u4pruydqq: the centre of its cell is 57.64911 N, 10.40744 E.
    EXPECT_NEAR(NumberAfter(run.lines[0], "lat"), 57.64911, 2e-5);
    EXPECT_NEAR(NumberAfter(run.lines[0], "lon"), 10.40744, 2e-5);
    EXPECT_NE(run.lines[0].find("\"kind\":\"D\""), std::string::npos);
    EXPECT_NE(run.lines[0].find("\"name\":\"Name\""), std::string::npos);
    EXPECT_EQ(NumberAfter(run.lines[1], "point_count"), 2);
    EXPECT_EQ(NumberAfter(run.lines[1], "route_option"), 2);
    // Latitude comes first in the message and lands in y, in units of 1/3600000 degree: 39.95 *
    // 3600000 = 143820000.
    EXPECT_EQ(NumberAfter(run.lines[2], "y"), 143820000);
    EXPECT_EQ(NumberAfter(run.lines[2], "extent"), 200);
    EXPECT_EQ(NumberAfter(run.lines[3], "x"), 419040000);
    EXPECT_EQ(NumberAfter(run.lines[3], "result"), 1);
}

TEST(RouteHostTest, RefusedMessagesAndEscaping)
{
    // Geohashes have no "a": the narrow form's destination is refused.
    HostRun run = RunHost("--json -", "(TNC,002,1,aaaa,N,B0,a,b,c,d,C0,e,f,H)\nsay \"hi\"\\\n");
    // Refused messages set the exit status to 1, yet each still gets its line.
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_NE(run.lines[0].find("\"parsed\":false"), std::string::npos);
    EXPECT_EQ(run.lines[1], "{\"class\":\"route\",\"input\":\"say \\\"hi\\\"\\\\\",\"result\":0,\"parsed\":false}");
}

TEST(RouteHostTest, TextOutputShowsLettersAndDegrees)
{
    // Here the message itself is the argument, where the other tests pass "-" and feed standard
    // input.
    HostRun run = RunHost("'(TNC13,L39.9,116.4,Here)'", "");
    EXPECT_EQ(run.status, 0);
    ASSERT_GE(run.lines.size(), 4u);
    EXPECT_EQ(run.lines[2], "points: 1  option: 0");
    EXPECT_NE(run.lines[3].find(" L  x=419040000 y=143640000 extent=200"), std::string::npos);
    EXPECT_NE(run.lines[3].find("lon=116.4000000 lat=39.9000000"), std::string::npos);
    EXPECT_NE(run.lines[3].find("name=\"Here\""), std::string::npos);
}

} // namespace
