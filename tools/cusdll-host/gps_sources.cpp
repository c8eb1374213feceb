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

#include "pl_gpsd_url.h"

namespace {

// The parsed address and the text that names it in messages. Check, Answers and ConnectGpsd each
// fill one afresh through Endpoint, so a port name is parsed again for every connection attempt.
struct GpsdEndpoint {
    PlGpsdUrl url = {};
    std::string shown; // HOST:PORT as the messages give it
};

// Parses the name and builds its printable address. When the name is refused, *why gets the reason
// and out->shown stays as it was, so only a true result makes shown usable.
bool Endpoint(const std::string &device, GpsdEndpoint *out, std::string *why)
{
    const char *refused = PlGpsdParseUrl(device.c_str(), &out->url);
    if (refused != nullptr) {
        *why = std::string("the module would not connect to it: ") + refused;
        return false;
    }
    // INET6_ADDRSTRLEN has room for an address of either family, and the "?" is what a message
    // shows should inet_ntop write nothing.
    char host[INET6_ADDRSTRLEN] = "?";
    const sockaddr_storage &a = out->url.address;
    if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr, host, sizeof host);
        out->shown = std::string("[") + host + "]";
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, host, sizeof host);
        out->shown = host;
    }
    out->shown += ":" + std::to_string(out->url.port);
    return true;
}

// A connected socket, or -1 (errno set) after at most timeoutMs.
int Connect(const PlGpsdUrl &url, int timeoutMs)
{
    // Non-blocking, so that connect returns at once and poll can bound the wait. The socket stays
    // non-blocking for the caller, and GpsdLink::Answers needs that: its read loop ends on EAGAIN.
    int fd = socket(url.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&url.address), url.length) == 0)
        return fd;
    if (errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        // Starts as a timeout, so when poll does not report the socket this value stands and
        // becomes the errno the caller sees.
        int error = ETIMEDOUT;
        socklen_t size = sizeof error;
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for a connection,
        // else its cause, such as ECONNREFUSED.
        if (poll(&p, 1, timeoutMs) == 1)
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0)
            return fd;
        errno = error;
    }
    // close may change errno, and the callers turn errno into their message, so the cause is
    // carried across it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

bool IsGpsdPort(const std::string &device) { return PlGpsdIsUrl(device.c_str()); }

int ConnectGpsd(const std::string &device, int timeoutMs, std::string *shown, std::string *receiver, std::string *why)
{
    GpsdEndpoint endpoint;
    // Cleared before the name is parsed, so a caller can tell a refused name (empty) from a gpsd
    // that could not be reached (HOST:PORT). *receiver is written only once the name is accepted.
    shown->clear();
    if (!Endpoint(device, &endpoint, why))
        return -1;
    *shown = endpoint.shown;
    *receiver = endpoint.url.device;
    // The caller owns the returned socket and must close it; it is still in non-blocking mode.
    int fd = Connect(endpoint.url, timeoutMs);
    if (fd < 0)
        *why = strerror(errno);
    return fd;
}

GpsdLink::~GpsdLink() { Close(); }

void GpsdLink::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // -1 marks "no connection", which makes a second Close harmless and sends Answers down its
    // reconnecting branch.
    fd_ = -1;
}

std::string GpsdLink::Check(const std::string &device)
{
    // A link holds one socket at most, so an earlier one goes before a new check. A failed check
    // leaves the link closed.
    Close();
    GpsdEndpoint endpoint;
    std::string why;
    if (!Endpoint(device, &endpoint, &why))
        return why;
    int fd = Connect(endpoint.url, 1000);
    if (fd < 0)
        return std::string("gpsd does not answer at ") + endpoint.shown + ": " + strerror(errno) +
               " (is it running?  systemctl status gpsd.socket gpsd; gpsd -S sets its port)";
    // gpsd greets every client with its version report.
    std::string greeting;
    char buffer[256];
    // The greeting may come in pieces, so reading goes on to the first newline. Silence for a
    // second, the end of the stream or a read error also ends the loop, with whatever has arrived.
    pollfd p = {fd, POLLIN, 0};
    while (greeting.find('\n') == std::string::npos && poll(&p, 1, 1000) == 1) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        greeting.append(buffer, static_cast<size_t>(n));
    }
    // A gpsd busy finding its receiver may greet late: only a greeting of
    // another kind is refused.
    if (!greeting.empty() && greeting.find("\"class\":\"VERSION\"") == std::string::npos) {
        // The socket is not in fd_ yet, so Close would not reach it and it is closed here.
        close(fd);
        return "something answers at " + endpoint.shown + ", but not as gpsd does (no version report)";
    }
    // From here the link owns the socket, and the remembered name lets Answers connect again
    // without being given it.
    fd_ = fd;
    device_ = device;
    return "";
}

bool GpsdLink::Answers(uint64_t nowMs)
{
    if (fd_ >= 0) {
        // gpsd says nothing more to a client that asked for nothing: what
        // comes is a late greeting, or the end.
        char buffer[512];
        // Everything waiting has to be read, because the end of the connection only shows after
        // the last byte: read then gives 0. EAGAIN means nothing is waiting and the connection
        // stands.
        for (;;) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0)
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            break; // closed, or reset
        }
        Close();
        // The loss itself counts as an attempt: gone at 5000, the next connection is tried at 6000
        // at the earliest. nowMs must therefore come from the same millisecond clock on every
        // call.
        nextTryMs_ = nowMs + 1000;
        return false;
    }
    GpsdEndpoint endpoint;
    std::string why;
    // An empty device_ means that no Check has succeeded, so there is nothing to connect to.
    if (nowMs < nextTryMs_ || device_.empty() || !Endpoint(device_, &endpoint, &why))
        return false;
    // Set before connecting, so that a failed attempt is also followed by a second's pause. The
    // short limit below keeps the caller's loop from stalling while gpsd is away.
    nextTryMs_ = nowMs + 1000;
    fd_ = Connect(endpoint.url, 200);
    return fd_ >= 0;
}

std::string CheckGpsd(const std::string &device)
{
    GpsdLink link;
    return link.Check(device);
}

std::string OtherOpener(const std::string &device)
{
    char target[PATH_MAX];
    // The links under /proc/PID/fd give resolved paths, so a symbolic link such as /dev/gps0 must
    // first become its target, say /dev/ttyUSB0, for the comparison to match.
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
        // Directories named by a number are processes. This program is left out, and after four
        // finds the remaining entries are passed over.
        if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name || count >= 4)
            continue;
        std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (fds == nullptr)
            continue; // another user's process: not ours to see
        while (dirent *f = readdir(fds)) {
            char link[PATH_MAX];
            ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
            // The entries "." and ".." are no links, so readlink fails on them and they drop out
            // here, as does a descriptor closed meanwhile.
            if (n <= 0)
                continue;
            // readlink writes no terminator; the byte held back above is for it.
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
            // One matching descriptor is enough: a process that opened the device twice is still
            // named once.
            break;
        }
        closedir(fds);
    }
    closedir(proc);
    // With gpsd as 812 and cat as 640 this gives "gpsd (pid 812), cat (pid 640)", whatever order
    // /proc listed them in.
    return gpsd.empty() ? others : others.empty() ? gpsd : gpsd + ", " + others;
}

bool GateSetting(const char *option, std::string *mode)
{
    // An option that is given hides the environment variable even when it is empty, and an empty
    // value means "pass". *mode is written for a refused value too, so the caller can quote it.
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
        // The latest log is the one whose name sorts last, not the one last written. That works
        // for zero-padded numbers: gps_0010.log sorts after gps_0009.log.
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
        // At most seven letters and the terminator fill mode exactly. All five fields must be
        // read, so a line cut short before its last count is passed over and the counts of the
        // previous one stand.
        if (sscanf(line, "Gps Checksum %7[a-z]: bad checksum %u, no checksum %u, over-long %u, binary %u", mode,
                   &c.badChecksum, &c.noChecksum, &c.overLong, &c.binary) == 5) {
            c.found = true;
            c.mode = mode;
            counts = c;
        }
    }
    // getline allocates this buffer and enlarges it as needed over all the lines, so it is freed
    // once, after the loop.
    free(line);
    fclose(log);
    return counts;
}
