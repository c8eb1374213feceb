// Window messages: endpoints, posts, broadcast, registered numbers, thread
// message queues, message boxes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "support/module_fixture.h"
#include "support/window_fixture.h"
#include "window_wire.h"

using windowtest::Endpoint;
using windowtest::PrivateWindowDir;
using windowtest::Received;

namespace {

class WindowMessages : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        PlClockUseVirtual(true);
        PlClockJoin();
        handlesBefore = PlOpenHandleCount();
    }
    void TearDown() override
    {
        PlMessageQueuesReset();
        EXPECT_EQ(PlOpenHandleCount(), handlesBefore);
        PlClockLeave();
        PlClockUseVirtual(false);
        EXPECT_EQ(PlRunningThreadCount(), 0);
        ModuleFixture::TearDown();
    }
    PrivateWindowDir dir;
    int handlesBefore = 0;
};

TEST_F(WindowMessages, FindsByClassOrTitleAndDeliversTheWords)
{
    Endpoint hmi("HMI_VoiceClass", "Head unit");
    Endpoint other("OtherClass", "Other");
    ASSERT_TRUE(hmi.ok() && other.ok());

    EXPECT_EQ(FindWindowW(u"HMI_VoiceClass", nullptr), hmi.handle());
    EXPECT_EQ(FindWindowW(nullptr, u"Head unit"), hmi.handle());
    EXPECT_EQ(FindWindowW(u"HMI_VoiceClass", u"Head unit"), hmi.handle());
    EXPECT_EQ(FindWindowW(nullptr, u"HMI_VoiceClass"), nullptr); // a class is not a title
    EXPECT_EQ(FindWindowW(u"Missing", nullptr), nullptr);
    EXPECT_EQ(FindWindowW(u"HMI_VoiceClass", u"Other"), nullptr);

    ASSERT_TRUE(PostMessageW(hmi.handle(), 0x401, 7, -2));
    ASSERT_TRUE(PostMessageW(hmi.handle(), 0xC123, static_cast<WPARAM>(UINTPTR_MAX), INTPTR_MIN));
    Received m;
    ASSERT_TRUE(hmi.Next(&m, 10));
    EXPECT_EQ(m.message, 0x401u);
    EXPECT_EQ(m.wparam, 7u);
    EXPECT_EQ(m.lparam, -2);
    ASSERT_TRUE(hmi.Next(&m, 10));
    EXPECT_EQ(m.message, 0xC123u);
    EXPECT_EQ(m.wparam, static_cast<uint64_t>(UINTPTR_MAX));
    EXPECT_EQ(m.lparam, static_cast<int64_t>(INTPTR_MIN));
    EXPECT_TRUE(other.Drain().empty());
}

TEST_F(WindowMessages, NonAsciiNamesAndGoneReceivers)
{
    auto *gone = new Endpoint("导航语音", "標題 ✓");
    ASSERT_TRUE(gone->ok());
    HWND handle = FindWindowW(u"导航语音", nullptr);
    EXPECT_EQ(handle, gone->handle());
    EXPECT_EQ(FindWindowW(nullptr, u"標題 ✓"), handle);
    delete gone;
    // A closed endpoint is neither found nor reachable; the post just fails.
    EXPECT_EQ(FindWindowW(u"导航语音", nullptr), nullptr);
    EXPECT_FALSE(PostMessageW(handle, 1, 2, 3));
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(uintptr_t{0x1234}), 1, 2, 3)); // never a window
}

TEST_F(WindowMessages, ReceiverThatDiedIsNotFound)
{
    // A child makes an endpoint and dies without closing it.
    pid_t child = fork();
    if (child == 0) {
        cusdll_receiver *r = cusdll_receiver_open("Crashed", "");
        _exit(r != nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(FindWindowW(u"Crashed", nullptr), nullptr);
    // The next receiver cleans the leftovers up.
    Endpoint fresh("Crashed", "");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(FindWindowW(u"Crashed", nullptr), fresh.handle());
    int files = 0;
    std::string cmd = "ls '" + dir.path + "' | grep -c -E '\\.(win|sock)$'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(fscanf(p, "%d", &files), 1);
    pclose(p);
    EXPECT_EQ(files, 2);
}

// More live endpoints than the module lists: every one gets the broadcast
// once, whether the list was just made or is trusted (an aged directory).
TEST_F(WindowMessages, BroadcastReachesEveryEndpoint)
{
    const int kEndpoints = 70;
    std::vector<std::unique_ptr<Endpoint>> all;
    for (int i = 0; i < kEndpoints; i++) {
        std::string cls = "E" + std::to_string(i);
        all.push_back(std::make_unique<Endpoint>(cls.c_str(), i % 3 == 0 ? "" : cls.c_str()));
        ASSERT_TRUE(all.back()->ok()) << i;
    }
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "fresh directory" : "aged directory");
        if (round == 1) {
            struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, dir.path.c_str(), times, 0), 0);
            ASSERT_NE(FindWindowW(u"E0", nullptr), nullptr); // makes the list the next post uses
        }
        EXPECT_TRUE(PostMessageW(HWND_BROADCAST, 0x8001, 11 + round, 12));
        for (int i = 0; i < kEndpoints; i++) {
            std::vector<Received> got = all[static_cast<size_t>(i)]->Drain();
            ASSERT_EQ(got.size(), 1u) << "endpoint " << i;
            EXPECT_EQ(got[0].message, 0x8001u);
            EXPECT_EQ(got[0].wparam, static_cast<uint64_t>(11 + round));
            EXPECT_EQ(got[0].lparam, 12);
        }
    }
}

TEST_F(WindowMessages, FullReceiverDropsWithoutBlocking)
{
    Endpoint slow("Slow", "");
    ASSERT_TRUE(slow.ok());
    int accepted = 0;
    bool refused = false;
    for (int i = 0; i < 100000 && !refused; i++) {
        if (PostMessageW(slow.handle(), 1, static_cast<WPARAM>(i), 0))
            accepted++;
        else
            refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_GT(accepted, 0);
    // What was accepted arrives in order; the rest is lost.
    std::vector<Received> got = slow.Drain();
    ASSERT_EQ(static_cast<int>(got.size()), accepted);
    EXPECT_EQ(got.back().wparam, static_cast<uint64_t>(accepted - 1));
}

TEST_F(WindowMessages, DirectoryOpenToOthersIsRefused)
{
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    EXPECT_EQ(cusdll_receiver_open("X", "x"), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(RegisterWindowMessageW(u"NAVI_VOICE_START"), 0u);
    EXPECT_EQ(FindWindowW(u"X", nullptr), nullptr);
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
    Endpoint x("X", "x");
    EXPECT_TRUE(x.ok());
    ASSERT_EQ(chmod(dir.path.c_str(), 0770), 0);
    EXPECT_EQ(FindWindowW(u"X", nullptr), nullptr);
    EXPECT_FALSE(PostMessageW(x.handle(), 1, 0, 0));
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
}

// The directory checked is the directory used: once it has been opened,
// replacing it by a symbolic link (to a directory with a receiver of the
// same name), handing it to another user or opening it to others makes it
// refused, said once on standard error, and nothing reaches the other
// directory's receiver.  Put back, it is used again.
TEST_F(WindowMessages, DirectoryIsUsedOnlyWhileItPassesItsChecks)
{
    std::string other = dir.path + "-other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    setenv("CUSDLL_WINDOW_DIR", other.c_str(), 1);
    auto decoy = std::make_unique<Endpoint>("HMI", "decoy");
    setenv("CUSDLL_WINDOW_DIR", dir.path.c_str(), 1);
    Endpoint hmi("HMI", "Head unit");
    ASSERT_TRUE(decoy->ok() && hmi.ok());
    std::string moved = dir.path + "-moved";
    struct Case {
        const char *what;
        const char *said;
        std::function<bool()> apply, undo;
    } cases[] = {
        {"replaced by a symbolic link", "symbolic link",
         [&] { return rename(dir.path.c_str(), moved.c_str()) == 0 && symlink(other.c_str(), dir.path.c_str()) == 0; },
         [&] { return unlink(dir.path.c_str()) == 0 && rename(moved.c_str(), dir.path.c_str()) == 0; }},
        {"opened to others", "mode 777", [&] { return chmod(dir.path.c_str(), 0777) == 0; },
         [&] { return chmod(dir.path.c_str(), 0700) == 0; }},
        {"owned by another user", "owned by user 65534", [&] { return chown(dir.path.c_str(), 65534, 65534) == 0; },
         [&] { return chown(dir.path.c_str(), geteuid(), getegid()) == 0; }},
    };
    bool ownerCaseLeftOut = false;
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (strcmp(c.what, "owned by another user") == 0 && geteuid() != 0) {
            ownerCaseLeftOut = true; // only root can give a directory away
            continue;
        }
        ASSERT_EQ(FindWindowW(u"HMI", nullptr), hmi.handle());
        ASSERT_TRUE(c.apply());
        testing::internal::CaptureStderr();
        EXPECT_EQ(FindWindowW(u"HMI", nullptr), nullptr);
        EXPECT_EQ(FindWindowW(nullptr, u"decoy"), nullptr);
        EXPECT_FALSE(PostMessageW(HWND_BROADCAST, 0x8001, 1, 1));
        EXPECT_FALSE(PostMessageW(decoy->handle(), 0x8001, 2, 2));
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("refused"), said.rfind("refused")) << "said once: " << said;
        EXPECT_TRUE(decoy->Drain().empty());
        EXPECT_TRUE(hmi.Drain().empty());
        ASSERT_TRUE(c.undo());
        EXPECT_EQ(FindWindowW(u"HMI", nullptr), hmi.handle());
        EXPECT_TRUE(PostMessageW(HWND_BROADCAST, 0x8002, 3, 3));
        EXPECT_EQ(hmi.Drain().size(), 1u);
        EXPECT_TRUE(decoy->Drain().empty());
    }
    setenv("CUSDLL_WINDOW_DIR", other.c_str(), 1);
    decoy.reset();
    setenv("CUSDLL_WINDOW_DIR", dir.path.c_str(), 1);
    rmdir(other.c_str());
    if (ownerCaseLeftOut)
        GTEST_SKIP() << "the directory owned by another user needs root to set up; the other cases passed";
}

// Lookups answer from the list of live endpoints while the directory is
// unchanged, however many dead endpoints lie there; an endpoint that opens
// changes the directory and is found, one whose receiver died is checked
// on its own file and is not found.
TEST_F(WindowMessages, LookupsUseTheListOfLiveEndpoints)
{
    // Dead endpoints: files of receivers that died, nobody holds them.
    for (int i = 0; i < 2000; i++) {
        char name[32];
        snprintf(name, sizeof name, "%08x", 0x20000000 + i);
        std::ofstream(dir.path + "/" + name + ".win") << "cusdll-window 1\nclass=HMI\ntitle=dead\n";
        std::ofstream(dir.path + "/" + name + ".sock");
    }
    Endpoint hmi("HMI", "Head unit");
    ASSERT_TRUE(hmi.ok());
    // A receiver in another process that will die without closing.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        cusdll_receiver *r = cusdll_receiver_open("Child", "");
        char c = 1;
        if (r == nullptr || write(ready[1], &c, 1) != 1)
            _exit(1);
        _exit(read(go[0], &c, 1) >= 0 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_NE(FindWindowW(u"Child", nullptr), nullptr);
    // Old enough for its time stamps to be trusted.
    auto age = [&] {
        struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.path.c_str(), times, 0), 0);
    };
    age();

    unsigned scans = PlWindowScanCount();
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(FindWindowW(u"HMI", nullptr), hmi.handle());
        ASSERT_EQ(FindWindowW(nullptr, u"Head unit"), hmi.handle());
        ASSERT_EQ(FindWindowW(u"NOPE", nullptr), nullptr);
        ASSERT_EQ(FindWindowW(nullptr, u"dead"), nullptr);
    }
    EXPECT_TRUE(PostMessageW(HWND_BROADCAST, 0x8001, 1, 1));
    EXPECT_EQ(hmi.Drain().size(), 1u);
    EXPECT_LE(PlWindowScanCount(), scans + 1) << "one scan for the whole run";

    // The child dies: its files stay, the directory does not change.
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(go[0]);
    EXPECT_EQ(FindWindowW(u"Child", nullptr), nullptr);

    Endpoint late("Late", "late");
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(FindWindowW(u"Late", nullptr), late.handle());
    age();
    EXPECT_EQ(FindWindowW(u"HMI", nullptr), hmi.handle());
    EXPECT_EQ(FindWindowW(u"Late", nullptr), late.handle());
}

// While the directory's modification time is within the granularity of
// file times, a change need not move its stamp (two changes in one tick,
// the size the same): a lookup then scans, so a window that goes live
// without the stamp moving is found at once.  Here the endpoint's file is
// already in the directory at the first lookup, not yet held; holding it
// changes nothing in the directory's stamp.
TEST_F(WindowMessages, WindowOpenedWithinTheStampsTickIsFound)
{
    Endpoint hmi("HMI", "Head unit");
    ASSERT_TRUE(hmi.ok());
    std::string win = dir.path + "/2badcafe.win";
    std::ofstream(win) << "cusdll-window 1\nclass=Late\ntitle=late\n";
    struct stat before, after;
    ASSERT_EQ(stat(dir.path.c_str(), &before), 0);
    ASSERT_EQ(FindWindowW(u"HMI", nullptr), hmi.handle()); // a list is made
    EXPECT_EQ(FindWindowW(u"Late", nullptr), nullptr);     // not held: nobody lives there

    int held = open(win.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ASSERT_EQ(stat(dir.path.c_str(), &after), 0);
    ASSERT_TRUE(before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
                before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec &&
                before.st_size == after.st_size)
        << "the stamp moved, so this case would not show a list trusted too early";
    EXPECT_EQ(FindWindowW(u"Late", nullptr), reinterpret_cast<HWND>(uintptr_t{0x2badcafe}));
    EXPECT_EQ(FindWindowW(nullptr, u"late"), reinterpret_cast<HWND>(uintptr_t{0x2badcafe}));
    close(held);
    EXPECT_EQ(FindWindowW(u"Late", nullptr), nullptr);
    unlink(win.c_str());
}

// Without XDG_RUNTIME_DIR or CUSDLL_WINDOW_DIR both sides fall back to the
// shared temporary directory.  When another user holds the first eight
// names, in any of the ways that make a directory not ours, the module and
// the receiver still meet in the ninth; with that one taken too, both refuse
// and the module says which directory and how to get out.  Run in a child
// with its own tmpfs on /tmp, so that no real fallback is touched.
TEST(WindowFallbackDirectory, WalkReachesTheLastSpareAndThenRefuses)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string out;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok)
                out += what + " (errno " + std::to_string(errno) + ")\n";
        };
        auto finish = [&](int code) {
            ssize_t w = write(report[1], out.data(), out.size());
            (void)w;
            _exit(code);
        };
        if (geteuid() != 0) {
            out = "not root: another user's directories cannot be made";
            finish(77);
        }
        // Nothing mounted here may reach the machine's own namespace: the
        // root made private, or, in a chroot whose root is no mount point,
        // the /tmp it has of its own.
        if (unshare(CLONE_NEWNS) != 0 ||
            (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
             mount(nullptr, "/tmp", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ||
            mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            out = std::string("no private mount namespace with its own /tmp: ") + strerror(errno);
            finish(77);
        }
        unsetenv("CUSDLL_WINDOW_DIR");
        unsetenv("XDG_RUNTIME_DIR");
        PlWindowRelease();
        const std::string base = "/tmp/cusdll-windows-" + std::to_string(geteuid());
        auto name = [&](int k) { return k == 0 ? base : base + "." + std::to_string(k); };
        const uid_t other = 65534;
        check(mkdir("/tmp/ours", 0700) == 0, "could not make /tmp/ours");
        // The ways a name is not ours, in turn over the first eight.
        const std::function<bool(const std::string &)> taken[] = {
            [&](const std::string &p) { return mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), other, other) == 0; },
            [&](const std::string &p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0755) == 0; },
            [&](const std::string &p) { return symlink("/tmp/ours", p.c_str()) == 0; },
            [&](const std::string &p) { return close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; },
        };
        for (int k = 0; k < 8; k++)
            check(taken[k % 4](name(k)), "could not take " + name(k));

        UINT number = RegisterWindowMessageW(u"NAVI_VOICE_START");
        check(number != 0, "the module registered nothing");
        struct stat st;
        check(stat((name(8) + "/registry").c_str(), &st) == 0, "the module's registry is not in " + name(8));
        cusdll_receiver *r = cusdll_receiver_open("HMI", "Head unit");
        check(r != nullptr, "the receiver did not open");
        if (r != nullptr) {
            char path[64];
            snprintf(path, sizeof path, "/%08x.win", static_cast<unsigned>(cusdll_receiver_handle(r)));
            check(stat((name(8) + path).c_str(), &st) == 0, "the receiver's endpoint is not in " + name(8));
            char dir[PLW_DIR_MAX];
            check(cusdll_window_dir(dir, sizeof dir) == 0 && dir == name(8), "the receiver names another directory");
            check(cusdll_register_message("NAVI_VOICE_START") == number, "module and receiver number it apart");
            HWND found = FindWindowW(u"HMI", nullptr);
            check(found == reinterpret_cast<HWND>(static_cast<uintptr_t>(cusdll_receiver_handle(r))),
                  "the module does not find the receiver");
            check(PostMessageW(found, number, 5, 6) == TRUE, "the post failed");
            cusdll_message m;
            check(cusdll_receiver_recv(r, &m, 1000) == 1 && m.message == number && m.wparam == 5 && m.lparam == 6,
                  "the receiver did not get the post");
            cusdll_receiver_close(r);
        }
        check(lstat(name(8).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                  (st.st_mode & 0777) == 0700,
              name(8) + " is not a private directory of ours");

        // The ninth taken too.
        check(system(("rm -rf '" + name(8) + "'").c_str()) == 0 && taken[0](name(8)), "could not take " + name(8));
        int said = open("/tmp/said", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        int saved = dup(2);
        dup2(said, 2);
        HWND none = FindWindowW(u"HMI", nullptr);
        UINT refusedNumber = RegisterWindowMessageW(u"NAVI_VOICE_START");
        dup2(saved, 2);
        close(saved);
        char text[1024] = {0};
        ssize_t got = pread(said, text, sizeof text - 1, 0);
        close(said);
        std::string message(text, got > 0 ? static_cast<size_t>(got) : 0);
        check(none == nullptr && refusedNumber == 0, "the module used a directory with every name taken");
        check(message.find("window directory " + base + " refused") != std::string::npos &&
                  message.find("have root remove " + base) != std::string::npos,
              "the module's refusal does not name " + base + " and the fix: " + message);
        errno = 0;
        cusdll_receiver *late = cusdll_receiver_open("HMI", "Head unit");
        check(late == nullptr, "the receiver opened with every name taken");
        cusdll_receiver_close(late);
        PlWindowRelease();
        finish(0);
    }
    close(report[1]);
    std::string out;
    char buf[512];
    ssize_t got;
    while ((got = read(report[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(got));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << out;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "");
}

// Another process holds the message registry's lock: a registration waits
// for it only a few milliseconds.  Names already registered are read
// without the lock; a new one is refused as busy and registered once the
// lock is free.
TEST_F(WindowMessages, RegistryHeldByAnotherProcess)
{
    UINT known = RegisterWindowMessageW(u"NAVI_VOICE_START");
    ASSERT_NE(known, 0u);
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        close(release[1]);
        int fd = open((dir.path + "/registry").c_str(), O_RDWR);
        char c = 1;
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(held[1], &c, 1) != 1)
            _exit(1);
        _exit(read(release[0], &c, 1) >= 0 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);

    uint64_t t0 = PlNowMs();
    LPCWSTR both[2] = {u"NAVI_VOICE_START", u"NAVI_VOICE_NEW"};
    UINT numbers[2] = {0, 0};
    EXPECT_EQ(PlRegisterWindowMessages(both, numbers, 1), PL_REGISTER_OK);
    EXPECT_EQ(numbers[0], known);
    EXPECT_EQ(PlRegisterWindowMessages(both, numbers, 2), PL_REGISTER_BUSY);
    EXPECT_EQ(RegisterWindowMessageW(u"NAVI_VOICE_NEW"), 0u);
    EXPECT_LE(PlNowMs() - t0, 3u * 6u) << "three bounded waits on the platform clock";

    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(release[0]);
    close(held[0]);
    close(held[1]);
    EXPECT_EQ(PlRegisterWindowMessages(both, numbers, 2), PL_REGISTER_OK);
    EXPECT_EQ(numbers[0], known);
    EXPECT_EQ(numbers[1], static_cast<UINT>(cusdll_register_message("NAVI_VOICE_NEW")));
    EXPECT_NE(numbers[1], 0u);
}

TEST_F(WindowMessages, RegisteredNumbersAreSharedAcrossProcesses)
{
    UINT start = RegisterWindowMessageW(u"NAVI_VOICE_START");
    UINT end = RegisterWindowMessageW(u"NAVI_VOICE_END");
    EXPECT_GE(start, 0xC000u);
    EXPECT_LE(start, 0xFFFFu);
    EXPECT_GE(end, 0xC000u);
    EXPECT_NE(start, end);
    EXPECT_EQ(RegisterWindowMessageW(u"NAVI_VOICE_START"), start);
    EXPECT_EQ(RegisterWindowMessageW(u"navi_voice_start"), start); // ASCII case ignored
    // The first number a name asks for is a pure function of the name.
    EXPECT_EQ(start, plw_name_hash("NAVI_VOICE_START"));

    // Another process gets the same numbers, and the reverse lookup names them.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        uint32_t got[2] = {cusdll_register_message("NAVI_VOICE_END"), cusdll_register_message("NAVI_VOICE_START")};
        _exit(write(fds[1], got, sizeof got) == sizeof got ? 0 : 1);
    }
    uint32_t got[2] = {};
    ASSERT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(got[0], end);
    EXPECT_EQ(got[1], start);
    char name[256] = {};
    ASSERT_EQ(cusdll_message_name(start, name, sizeof name), 1);
    EXPECT_STREQ(name, "NAVI_VOICE_START");
    EXPECT_EQ(cusdll_message_name(0x401, name, sizeof name), 0);

    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
    EXPECT_EQ(RegisterWindowMessageW(u"line\nbreak"), 0u);
}

TEST_F(WindowMessages, CollidingNamesGetDistinctNumbers)
{
    // Find two names that ask for the same first number.
    std::string first, second;
    std::vector<std::string> byHash(0x4000);
    for (int i = 0; second.empty(); i++) {
        std::string n = "name" + std::to_string(i);
        std::string &slot = byHash[plw_name_hash(n.c_str()) - 0xC000];
        if (slot.empty()) {
            slot = n;
        } else {
            first = slot;
            second = n;
        }
    }
    uint32_t a = cusdll_register_message(first.c_str());
    uint32_t b = cusdll_register_message(second.c_str());
    EXPECT_EQ(a, plw_name_hash(first.c_str()));
    EXPECT_EQ(b, a == 0xFFFF ? 0xC000u : a + 1);
    EXPECT_EQ(cusdll_register_message(second.c_str()), b);
    // A torn last line from a writer that died does not corrupt the next entry.
    std::ofstream(dir.path + "/registry", std::ios::app) << "C0";
    uint32_t c = cusdll_register_message("after-torn-line");
    EXPECT_NE(c, 0u);
    EXPECT_EQ(cusdll_register_message("after-torn-line"), c);
    EXPECT_EQ(cusdll_register_message(first.c_str()), a);
    // A torn line that is a whole entry but for its line break keeps its
    // number: the next name that asks for it gets another one.
    uint32_t wanted = plw_name_hash("after-torn-entry");
    char torn[16];
    snprintf(torn, sizeof torn, "%04X half", static_cast<unsigned>(wanted));
    std::ofstream(dir.path + "/registry", std::ios::app) << torn;
    uint32_t d = cusdll_register_message("after-torn-entry");
    EXPECT_NE(d, 0u);
    EXPECT_NE(d, wanted);
    char name[256] = {};
    ASSERT_EQ(cusdll_message_name(d, name, sizeof name), 1);
    EXPECT_STREQ(name, "after-torn-entry");
    EXPECT_EQ(cusdll_register_message("half"), wanted);
}

struct QueueProbe {
    std::atomic<DWORD> threadId{0};
    std::atomic<int> got{0};
    MSG messages[4];
    BOOL results[4];
};

DWORD ReadFour(LPVOID arg)
{
    QueueProbe *p = static_cast<QueueProbe *>(arg);
    p->threadId = GetCurrentThreadId();
    for (int i = 0; i < 4; i++) {
        // Only MM_WOM-style numbers first, then anything.
        UINT lo = i < 2 ? 950 : 0, hi = i < 2 ? 960 : 0;
        p->results[i] = GetMessageW(&p->messages[i], nullptr, lo, hi);
        p->got = i + 1;
    }
    return 0;
}

TEST_F(WindowMessages, ThreadQueueFiltersAndBlocksOnThePlatformClock)
{
    QueueProbe probe;
    HANDLE thread = CreateThread(nullptr, 0, ReadFour, &probe, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (probe.threadId == 0)
        Sleep(1);
    Sleep(50); // the reader is blocked in GetMessageW
    EXPECT_EQ(probe.got, 0);
    DWORD id = probe.threadId;
    ASSERT_TRUE(PostThreadMessageW(id, 0x401, 1, 10));
    ASSERT_TRUE(PostThreadMessageW(id, 957, 2, 20));
    ASSERT_TRUE(PostThreadMessageW(id, WM_QUIT, 3, 30));
    ASSERT_TRUE(PostThreadMessageW(id, 955, 4, 40));
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    CloseHandle(thread);
    ASSERT_EQ(probe.got, 4);
    // Filtered: 957 and 955 first, in posting order; then the rest in order.
    EXPECT_EQ(probe.messages[0].message, 957u);
    EXPECT_EQ(probe.messages[0].lParam, 20);
    EXPECT_EQ(probe.messages[1].message, 955u);
    EXPECT_EQ(probe.messages[1].wParam, 4u);
    EXPECT_EQ(probe.messages[2].message, 0x401u);
    EXPECT_EQ(probe.results[2], 1);
    EXPECT_EQ(probe.messages[3].message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(probe.results[3], 0);
    PlMessageQueueRelease(id);
}

DWORD ReadQuit(LPVOID arg)
{
    MSG m;
    *static_cast<BOOL *>(arg) = GetMessageW(&m, nullptr, 0, 0);
    return 0;
}

TEST_F(WindowMessages, QueuesOfEndedReadersAreReused)
{
    // More short-lived readers than there are queues.
    for (int i = 0; i < 80; i++) {
        BOOL result = -2;
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, ReadQuit, &result, 0, &id);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(PostThreadMessageW(id, WM_QUIT, 0, 0)) << i;
        ASSERT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0) << i;
        CloseHandle(thread);
        EXPECT_EQ(result, 0);
    }
}

TEST_F(WindowMessages, ThreadQueueIsBounded)
{
    DWORD self = GetCurrentThreadId();
    int posted = 0;
    while (posted < 1000 && PostThreadMessageW(self, 0x500, static_cast<WPARAM>(posted), 0))
        posted++;
    EXPECT_EQ(posted, 64);
    MSG m;
    EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 0u);
    for (int i = 0; i < posted; i++) {
        ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(i));
    }
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PostThreadMessageW(0, 1, 0, 0));
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
}

TEST_F(WindowMessages, MessageBoxWritesAndReturnsAtOnce)
{
    testing::internal::CaptureStderr();
    uint64_t before = PlNowMs();
    EXPECT_EQ(MessageBoxW(GetForegroundWindow(), u"TTS内存分配失败", nullptr, MB_OK), IDOK);
    EXPECT_EQ(PlNowMs(), before);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TTS内存分配失败"), std::string::npos);
}

} // namespace

namespace {

// The reference host's monitor receives in its own process and prints
// each message as a JSON line.
TEST(WindowMonitorTool, PrintsEveryMessageAsAJsonLine)
{
    PrivateWindowDir dir;
    std::string cmd =
        std::string(CUSDLL_HOST_TOOL) + " monitor --class ToolHMI --json --count 2 --timeout 20000 2>/dev/null";
    FILE *out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    // The program needs a moment to start: wait for its endpoint (bounded).
    HWND window = nullptr;
    for (int i = 0; i < 2000 && window == nullptr; i++) {
        window = FindWindowW(u"ToolHMI", nullptr);
        if (window == nullptr)
            usleep(5000);
    }
    ASSERT_NE(window, nullptr);
    UINT start = RegisterWindowMessageW(u"NAVI_VOICE_START");
    EXPECT_TRUE(PostMessageW(window, start, 0, 0));
    EXPECT_TRUE(PostMessageW(window, 0x401, 2, -2));
    char line[512];
    std::vector<std::string> lines;
    while (lines.size() < 2 && fgets(line, sizeof line, out) != nullptr)
        lines.push_back(line);
    pclose(out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"message\":" + std::to_string(start) +
                            ",\"wparam\":0,\"lparam\":0,\"name\":\"NAVI_VOICE_START\",\"clock_ms\":"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("{\"class\":\"message\",\"t\":"), 0u) << lines[0];
    EXPECT_NE(lines[1].find("\"message\":1025,\"wparam\":2,\"lparam\":-2,\"clock_ms\":"), std::string::npos)
        << lines[1];
}

} // namespace
