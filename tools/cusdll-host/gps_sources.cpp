// gpsd ports and gate counts for `cusdll-host gps`.  See gps_sources.h.
#include "gps_sources.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kScheme[] = "gpsd://";

struct GpsdEndpoint {
    sockaddr_storage address = {};
    socklen_t length = 0;
    std::string shown; // HOST:PORT as the messages give it
};

// The module's rules: empty HOST or localhost is 127.0.0.1, otherwise a
// numeric address (IPv6 in brackets); PORT 2947 unless given.
bool Endpoint(const std::string &device, GpsdEndpoint *out, std::string *why)
{
    std::string rest = device.substr(sizeof kScheme - 1);
    std::string hostPort = rest.substr(0, rest.find('/'));
    std::string host = hostPort, port = "2947";
    size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos && hostPort.find(']', colon) == std::string::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    }
    char *end = nullptr;
    long number = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 1 || number > 65535) {
        *why = "\"" + port + "\" is not a port number";
        return false;
    }
    if (host.empty() || host == "localhost")
        host = "127.0.0.1";
    out->shown = host + ":" + port;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        sockaddr_in6 *six = reinterpret_cast<sockaddr_in6 *>(&out->address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(number));
        out->length = sizeof *six;
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &six->sin6_addr) == 1)
            return true;
    } else {
        sockaddr_in *four = reinterpret_cast<sockaddr_in *>(&out->address);
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<uint16_t>(number));
        out->length = sizeof *four;
        if (inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1)
            return true;
    }
    *why =
        "\"" + host + "\" is not a numeric address (the module looks no names up: give the address, or " + "localhost)";
    return false;
}

// A connected socket, or -1 (errno set) after at most timeoutMs.
int Connect(const GpsdEndpoint &endpoint, int timeoutMs)
{
    int fd = socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&endpoint.address), endpoint.length) == 0)
        return fd;
    if (errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        int error = ETIMEDOUT;
        socklen_t size = sizeof error;
        if (poll(&p, 1, timeoutMs) == 1)
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0)
            return fd;
        errno = error;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

bool IsGpsdPort(const std::string &device) { return device.compare(0, sizeof kScheme - 1, kScheme) == 0; }

std::string CheckGpsd(const std::string &device)
{
    GpsdEndpoint endpoint;
    std::string why;
    if (!Endpoint(device, &endpoint, &why))
        return why;
    int fd = Connect(endpoint, 1000);
    if (fd < 0)
        return std::string("gpsd does not answer at ") + endpoint.shown + ": " + strerror(errno) +
               " (is it running?  systemctl status gpsd.socket gpsd; gpsd -S sets its port)";
    // gpsd greets every client with its version report.
    std::string greeting;
    char buffer[256];
    pollfd p = {fd, POLLIN, 0};
    while (greeting.find('\n') == std::string::npos && poll(&p, 1, 1000) == 1) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        greeting.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // A gpsd busy finding its receiver may greet late: only a greeting of
    // another kind is refused.
    if (!greeting.empty() && greeting.find("\"class\":\"VERSION\"") == std::string::npos)
        return "something answers at " + endpoint.shown + ", but not as gpsd does (no version report)";
    return "";
}

int ConnectGpsd(const std::string &device, int timeoutMs, std::string *shown, std::string *receiver, std::string *why)
{
    GpsdEndpoint endpoint;
    if (!Endpoint(device, &endpoint, why))
        return -1;
    *shown = endpoint.shown;
    std::string rest = device.substr(sizeof kScheme - 1);
    size_t slash = rest.find('/');
    *receiver = slash == std::string::npos || slash + 1 == rest.size() ? "" : rest.substr(slash);
    int fd = Connect(endpoint, timeoutMs);
    if (fd < 0)
        *why = strerror(errno);
    return fd;
}

bool GpsdAnswers(const std::string &device)
{
    GpsdEndpoint endpoint;
    std::string why;
    if (!Endpoint(device, &endpoint, &why))
        return false;
    int fd = Connect(endpoint, 200);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::string OtherOpener(const std::string &device)
{
    char target[PATH_MAX];
    if (realpath(device.c_str(), target) == nullptr)
        return "";
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return "";
    // Every other opener, gpsd first: it is the one a user is told to read through.
    std::string gpsd, others;
    int count = 0;
    std::string self = std::to_string(getpid());
    while (dirent *p = readdir(proc)) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name || count >= 4)
            continue;
        std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (fds == nullptr)
            continue; // another user's process: not ours to see
        while (dirent *f = readdir(fds)) {
            char link[PATH_MAX];
            ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            if (strcmp(link, target) != 0)
                continue;
            std::string name = "?";
            if (FILE *comm = fopen((std::string("/proc/") + p->d_name + "/comm").c_str(), "r")) {
                char text[64] = {};
                if (fgets(text, sizeof text, comm) != nullptr)
                    name = std::string(text, strcspn(text, "\n"));
                fclose(comm);
            }
            std::string &list = name == "gpsd" ? gpsd : others;
            list += (list.empty() ? "" : ", ") + name + " (pid " + p->d_name + ")";
            count++;
            break;
        }
        closedir(fds);
    }
    closedir(proc);
    return gpsd.empty() ? others : others.empty() ? gpsd : gpsd + ", " + others;
}

bool GateSetting(const char *option, std::string *mode)
{
    const char *set = option != nullptr ? option : getenv("CUSDLL_GPS_CHECKSUM");
    *mode = set != nullptr && set[0] != '\0' ? set : "pass";
    return *mode == "pass" || *mode == "flag" || *mode == "drop";
}

GateCounts LastGateCounts(const std::string &dir)
{
    GateCounts counts;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return counts;
    std::string latest;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 && name > latest)
            latest = name;
    }
    closedir(d);
    if (latest.empty())
        return counts;
    FILE *log = fopen((dir + "/" + latest).c_str(), "rb");
    if (log == nullptr)
        return counts;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, log) > 0) {
        char mode[8];
        GateCounts c;
        if (sscanf(line, "Gps Checksum %7[a-z]: bad checksum %u, no checksum %u, over-long %u, binary %u", mode,
                   &c.badChecksum, &c.noChecksum, &c.overLong, &c.binary) == 5) {
            c.found = true;
            c.mode = mode;
            counts = c;
        }
    }
    free(line);
    fclose(log);
    return counts;
}
