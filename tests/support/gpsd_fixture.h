// A private gpsd for the tests: its own port, control socket and
// shared-memory key, on a pty the test feeds, so that no system gpsd is
// touched.  Real time throughout: gpsd is another process.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_clock.h"

// Runs a real gpsd as a child process on a pty whose master end the test holds. PrivateGpsd's Open
// comes first: it makes the pty, picks the port and starts the thread that empties the master.
// Start then launches gpsd on the slave's path and waits until it accepts connections, and
// StartPipe can attach a gpspipe to the same port. Bytes passed to Write, such as a line built by
// Sentence, reach gpsd as receiver input.
extern char **environ;

namespace gpsdtest {

// Searches a fixed list, first hit wins, and gives "" when none has an executable of that name.
// Spawn needs the full path because posix_spawn does not search PATH.
inline std::string FindProgram(const char *name)
{
    const char *dirs[] = {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin", "/bin"};
    for (const char *dir : dirs) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Without gpsd (and gpspipe) installed the test is skipped, except in CI.
#define REQUIRE_GPSD()                                                                                                 \
    do {                                                                                                               \
        if (gpsdtest::FindProgram("gpsd").empty() || gpsdtest::FindProgram("gpspipe").empty()) {                       \
            const char *ci = getenv("CI");                                                                             \
            if (ci != nullptr && strcmp(ci, "true") == 0)                                                              \
                FAIL() << "gpsd or gpspipe not installed (CI=true; scripts/install-deps.sh installs them)";            \
            GTEST_SKIP() << "gpsd or gpspipe not installed (packages gpsd, gpsd-clients)";                             \
        }                                                                                                              \
    } while (0)

// The condition is tested before the deadline, so done() runs at least once even with a timeout of
// 0.
template <typename Done> bool WaitReal(Done done, uint64_t timeoutMs)
{
    uint64_t deadline = MonoMs() + timeoutMs;
    while (!done()) {
        if (MonoMs() >= deadline)
            return false;
        usleep(2000);
    }
    return true;
}

// A loopback port nobody listens on now.
inline int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = -1;
    // sin_port is still 0 here, which makes the kernel choose a free port; getsockname reads back
    // which one. If either call fails the result stays -1, which Open reports as false.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline bool Answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Starts args[0] with stdout going to the output file and stderr dropped; returns the child's pid,
// or -1 if it could not be started.
inline pid_t Spawn(const std::vector<std::string> &args, const std::string &output, const char *shmKey)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // An inherited key is left out, so the child's environment holds just the one added below; 13
    // is the length of "GPSD_SHM_KEY=".
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "GPSD_SHM_KEY=", 13) != 0)
            env.push_back(*e);
    env.push_back(std::string("GPSD_SHM_KEY=") + shmKey);
    // Pointers are taken only once env is complete: a later push_back could move the strings and
    // leave them dangling.
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits until the child has ended, so no zombie stays behind. Setting pid to -1 makes a second
// call do nothing, and the guard matters because kill with 0 or -1 would signal a whole group of
// processes.
inline void Reap(pid_t &pid, int signal)
{
    if (pid <= 0)
        return;
    kill(pid, signal);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
}

// gpsd on a pty: the test writes the receiver's bytes to the master; what
// gpsd writes to the receiver (its probes) is read and thrown away, as a
// receiver would, so that gpsd never blocks on a full line.
class PrivateGpsd {
  public:
    bool Open(const std::string &dir)
    {
        dir_ = dir;
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return false;
        slavePath_ = name;
        termios tio;
        tcgetattr(slave_, &tio);
        // Without raw mode the line would echo the receiver's bytes back to the master and
        // translate carriage returns.
        cfmakeraw(&tio);
        tcsetattr(slave_, TCSANOW, &tio);
        // Non-blocking, so the drain thread keeps coming back to check draining_; in a blocking
        // read it could hang the join in Close.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        port_ = FreePort();
        // The key differs by process id: pid 4660 (0x1234) gives "0x47501234".
        snprintf(shmKey_, sizeof shmKey_, "0x%x", 0x47500000u + static_cast<unsigned>(getpid() & 0xFFFF));
        // Set before the thread starts, or its loop could end at once.
        draining_ = true;
        drain_ = std::thread([this] {
            char buf[512];
            while (draining_.load()) {
                if (read(master_, buf, sizeof buf) <= 0)
                    usleep(2000);
            }
        });
        return port_ > 0;
    }
    bool Start()
    {
        // -N keeps gpsd in the foreground, so pid_ is the process Kill must end; -n makes it read
        // the device without waiting for a client.
        pid_ =
            Spawn({FindProgram("gpsd"), "-N", "-n", "-F", dir_ + "/gpsd.sock", "-S", std::to_string(port_), slavePath_},
                  dir_ + "/gpsd.out", shmKey_);
        return pid_ > 0 && WaitReal([&] { return Answers(port_); }, 10000);
    }
    void Kill() { Reap(pid_, SIGKILL); }
    // gpspipe -r on the same gpsd, its output in a file.
    bool StartPipe()
    {
        pipeFile_ = dir_ + "/gpspipe.out";
        pipe_ = Spawn({FindProgram("gpspipe"), "-r", "127.0.0.1:" + std::to_string(port_)}, pipeFile_, shmKey_);
        return pipe_ > 0;
    }
    void StopPipe() { Reap(pipe_, SIGTERM); }
    void Write(const std::string &bytes)
    {
        // The master may take only part of the bytes, or none while the line is full, so the rest
        // is retried from done.
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                usleep(1000);
        }
    }
    void Close()
    {
        // The children end first while the drain thread still empties the line; the thread is
        // joined before master_ is closed, since it reads that descriptor.
        StopPipe();
        Kill();
        draining_ = false;
        if (drain_.joinable())
            drain_.join();
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
        master_ = slave_ = -1;
    }
    ~PrivateGpsd() { Close(); }
    int port() const { return port_; }
    std::string url() const { return "gpsd://127.0.0.1:" + std::to_string(port_); }
    const std::string &pipeFile() const { return pipeFile_; }
    // The receiver's side of the pty, the device gpsd reads.
    const std::string &device() const { return slavePath_; }

  private:
    std::string dir_, slavePath_, pipeFile_;
    int master_ = -1, slave_ = -1, port_ = -1;
    char shmKey_[16] = {};
    pid_t pid_ = -1, pipe_ = -1;
    std::atomic<bool> draining_{false};
    std::thread drain_;
};

// An NMEA sentence with its checksum, carriage return and line feed.
inline std::string Sentence(const std::string &body)
{
    // The checksum is the XOR of the characters between "$" and "*": body "AB" gives 0x41 ^ 0x42 =
    // 0x03, so "$AB*03" and the line end. The unsigned cast keeps bytes above 0x7F from
    // sign-extending past two hex digits.
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

} // namespace gpsdtest
