// Shared pieces of the stress programs: counts of the process's own
// descriptors and threads, a monotonic clock, a pty standing in for a GPS
// receiver, and NMEA-style sentences whose sequence and checksum can be
// checked on delivery.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace stress {

inline int CountEntries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - (strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0); // the one opendir holds
}

inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }

inline double NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

inline uint32_t TickMs() { return static_cast<uint32_t>(NowMs()); }

// "--name value" or the default.
inline long Option(int argc, char **argv, const char *name, long fallback)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

// "$GPTST,<seq>,<filler>*HH\r\n"
inline std::string Sentence(unsigned long seq)
{
    char body[96];
    snprintf(body, sizeof body, "GPTST,%lu,3954.1234,N,11623.4567,E", seq);
    unsigned sum = 0;
    for (const char *p = body; *p != '\0'; p++)
        sum ^= static_cast<unsigned char>(*p);
    char out[128];
    snprintf(out, sizeof out, "$%s*%02X\r\n", body, sum);
    return out;
}

// The sequence number of a delivered sentence, or -1 when it is not a
// whole, intact one.
inline long CheckSentence(const char *text, int length)
{
    std::string s(text, static_cast<size_t>(length > 0 ? length : 0));
    size_t dollar = s.find("$GPTST,");
    size_t star = s.find('*', dollar == std::string::npos ? 0 : dollar);
    if (dollar != 0 || star == std::string::npos || star + 3 > s.size())
        return -1;
    unsigned sum = 0;
    for (size_t i = 1; i < star; i++)
        sum ^= static_cast<unsigned char>(s[i]);
    char want[3];
    snprintf(want, sizeof want, "%02X", sum);
    if (s.compare(star + 1, 2, want) != 0)
        return -1;
    return strtol(s.c_str() + 7, nullptr, 10);
}

// A pty whose slave is reached through a symlink, so the "receiver" can be
// unplugged and plugged in again under the same name.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string link;

    bool Plug()
    {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return false;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        std::string temp = link + ".new";
        unlink(temp.c_str());
        return symlink(name, temp.c_str()) == 0 && rename(temp.c_str(), link.c_str()) == 0;
    }
    void Unplug()
    {
        unlink(link.c_str());
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        master = slave = -1;
    }
    // Writes all of s unless the pty is gone; false then.
    bool Write(const std::string &s)
    {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = write(master, s.data() + done, s.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN)
                return false;
            else
                usleep(500);
        }
        return true;
    }
    // Drops what the module wrote (the initialisation sentence).
    void Drain()
    {
        char buf[256];
        while (read(master, buf, sizeof buf) > 0) {
        }
    }
};

inline cusdll_wchar *AsciiToWide(const char *src, cusdll_wchar *dst, int32_t capacity)
{
    int32_t i = 0;
    for (; i + 1 < capacity && src[i] != '\0'; i++)
        dst[i] = static_cast<cusdll_wchar>(static_cast<unsigned char>(src[i]));
    if (capacity > 0)
        dst[i] = 0;
    return dst;
}

inline char *WideToAscii(const cusdll_wchar *src, char *dst, int32_t capacity)
{
    int32_t i = 0;
    for (; i + 1 < capacity && src[i] != 0; i++)
        dst[i] = src[i] < 0x80 ? static_cast<char>(src[i]) : '?';
    if (capacity > 0)
        dst[i] = '\0';
    return dst;
}

} // namespace stress
