// gpsd as a port: the connection, the watch request and the filter that
// leaves only the receiver's sentences.  See pl_gpsd.h.
//
// gpsd's documented socket protocol is spoken directly rather than through
// its client library: the module takes on no library it would have to find
// on every head unit, the connection's waits go through PlWait (the
// platform clock, CancelSynchronousIo, termination), and the bytes gpsd
// sends are handed on as they come, with no allocation.
#include "platform/io/pl_gpsd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/io/pl_file_internal.h"
#include "platform/io/pl_path.h"
#include "platform/pl_syscall.h"
#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_thread.h"

namespace {

const char kScheme[] = "gpsd://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;
constexpr unsigned kDefaultPort = 2947;
constexpr DWORD kConnectBoundMs = 1000;
// A device path in the watch request: gpsd's own paths are short.
constexpr size_t kDeviceMax = 200;

struct GpsdAddress {
    sockaddr_storage address;
    socklen_t length;
    char device[kDeviceMax + 1]; // empty: every device gpsd has
};

bool ParsePort(const char *text, size_t length, unsigned *port)
{
    if (length == 0 || length > 5)
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = value;
    return true;
}

// The host part, numeric only (see pl_gpsd.h for why).
bool ParseHost(const char *host, size_t length, unsigned port, GpsdAddress *out)
{
    char text[64];
    if (length >= sizeof text)
        return false;
    memcpy(text, host, length);
    text[length] = '\0';
    memset(&out->address, 0, sizeof out->address);
    if (length == 0 || strcmp(text, "localhost") == 0)
        snprintf(text, sizeof text, "127.0.0.1");
    if (text[0] == '[') {
        if (length < 3 || text[length - 1] != ']')
            return false;
        text[length - 1] = '\0';
        sockaddr_in6 *six = reinterpret_cast<sockaddr_in6 *>(&out->address);
        if (inet_pton(AF_INET6, text + 1, &six->sin6_addr) != 1)
            return false;
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(port));
        out->length = sizeof *six;
        return true;
    }
    sockaddr_in *four = reinterpret_cast<sockaddr_in *>(&out->address);
    if (inet_pton(AF_INET, text, &four->sin_addr) != 1)
        return false;
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<uint16_t>(port));
    out->length = sizeof *four;
    return true;
}

// A device path goes into the request as a JSON string: only plain
// printable bytes, so that nothing needs escaping.
bool ParseDevice(const char *device, GpsdAddress *out)
{
    size_t length = strlen(device);
    if (length > kDeviceMax)
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(device[i]);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            return false;
    }
    memcpy(out->device, device, length + 1);
    return true;
}

// "gpsd://HOST[:PORT][/DEVICE]"; an IPv6 HOST is in brackets.
bool ParseGpsdPath(const char *path, GpsdAddress *out)
{
    if (strncmp(path, kScheme, kSchemeLength) != 0)
        return false;
    const char *host = path + kSchemeLength;
    const char *device = strchr(host, '/');
    const char *hostEnd = device != nullptr ? device : host + strlen(host);
    const char *portText = nullptr;
    if (host < hostEnd && host[0] == '[') {
        const char *close = static_cast<const char *>(memchr(host, ']', static_cast<size_t>(hostEnd - host)));
        if (close == nullptr)
            return false;
        if (close + 1 < hostEnd) {
            if (close[1] != ':')
                return false;
            portText = close + 2;
        }
    } else {
        portText = static_cast<const char *>(memchr(host, ':', static_cast<size_t>(hostEnd - host)));
        if (portText != nullptr)
            ++portText;
    }
    unsigned port = kDefaultPort;
    const char *nameEnd = hostEnd;
    if (portText != nullptr) {
        if (!ParsePort(portText, static_cast<size_t>(hostEnd - portText), &port))
            return false;
        nameEnd = portText - 1;
    }
    out->device[0] = '\0';
    if (device != nullptr && device[1] != '\0' && !ParseDevice(device, out))
        return false;
    return ParseHost(host, static_cast<size_t>(nameEnd - host), port, out);
}

// Owns a descriptor until it is handed on, so that a thread made to leave
// while it waits for gpsd does not leave the socket open.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd()
    {
        if (fd >= 0)
            close(fd);
    }
    int Release()
    {
        int out = fd;
        fd = -1;
        return out;
    }
};

bool WaitConnected(int fd, uint64_t deadline, unsigned cancelMark)
{
    for (;;) {
        DWORD wait = PlMsUntil(deadline);
        if (wait == 0)
            return false;
        PlWaitResult result = PlWaitIo(nullptr, fd, POLLOUT, wait, cancelMark, false);
        if (result == PL_WAIT_CANCELLED || result == PL_WAIT_FAILED)
            return false;
        if (result == PL_WAIT_FD) {
            int error = 0;
            socklen_t size = sizeof error;
            return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
}

// The whole request, or false (gpsd gone, or not taking it in time).
bool SendAll(int fd, const char *text, size_t length, uint64_t deadline, unsigned cancelMark)
{
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = PlSysSendto(fd, text + sent, length - sent, MSG_NOSIGNAL, nullptr, 0);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        DWORD wait = PlMsUntil(deadline);
        if (wait == 0 || PlWaitIo(nullptr, fd, POLLOUT, wait, cancelMark, true) != PL_WAIT_FD)
            return false;
    }
    return true;
}

} // namespace

bool PlIsGpsdPath(const char *path) { return strncmp(path, kScheme, kSchemeLength) == 0; }

PlPortKind PlPortKindOf(LPCWSTR name)
{
    char path[PATH_MAX];
    return name != nullptr && PlUtf16ToPath(name, path, sizeof path) && PlIsGpsdPath(path) ? PL_PORT_GPSD
                                                                                           : PL_PORT_SERIAL;
}

int PlGpsdConnect(const char *path)
{
    GpsdAddress address;
    if (!ParseGpsdPath(path, &address))
        return -1;
    // The sentences exactly as gpsd's own NMEA clients get them: a
    // receiver's NMEA as it sent it, and for a binary receiver the NMEA gpsd
    // makes of its reports.
    char request[kDeviceMax + 64];
    if (address.device[0] != '\0')
        snprintf(request, sizeof request, "?WATCH={\"enable\":true,\"nmea\":true,\"device\":\"%s\"}\n", address.device);
    else
        snprintf(request, sizeof request, "?WATCH={\"enable\":true,\"nmea\":true}\n");

    OwnedFd owned;
    owned.fd = socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (owned.fd < 0)
        return -1;
    int on = 1;
    setsockopt(owned.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint64_t deadline = PlNowMs() + kConnectBoundMs;
    unsigned cancelMark = PlIoCancelMark();
    int result;
    do
        result = connect(owned.fd, reinterpret_cast<const sockaddr *>(&address.address), address.length);
    while (result != 0 && errno == EINTR);
    if (result != 0 && (errno != EINPROGRESS || !WaitConnected(owned.fd, deadline, cancelMark)))
        return -1;
    if (!SendAll(owned.fd, request, strlen(request), deadline, cancelMark))
        return -1;
    return owned.Release();
}

void PlGpsdStartFilter(PlFileRecord *record)
{
    record->gpsdLineStart = true;
    record->gpsdSkipping = false;
}

DWORD PlGpsdKeepSentences(PlFileRecord *record, char *bytes, DWORD count)
{
    // In place: what is kept moves towards the front.  A JSON line may end
    // in a later read; the state carries over.
    bool lineStart = record->gpsdLineStart;
    bool skipping = record->gpsdSkipping;
    DWORD kept = 0;
    for (DWORD i = 0; i < count; ++i) {
        char c = bytes[i];
        if (lineStart && c == '{')
            skipping = true;
        lineStart = c == '\n';
        if (!skipping)
            bytes[kept++] = c;
        else if (lineStart)
            skipping = false;
    }
    record->gpsdLineStart = lineStart;
    record->gpsdSkipping = skipping;
    return kept;
}
