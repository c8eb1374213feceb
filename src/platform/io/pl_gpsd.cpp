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
#include "platform/io/pl_gpsd_url.h"
#include "platform/io/pl_path.h"
#include "platform/pl_syscall.h"
#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_thread.h"

namespace {

constexpr DWORD kConnectBoundMs = 1000;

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

PlPortKind PlPortKindOf(LPCWSTR name)
{
    char path[PATH_MAX];
    return name != nullptr && PlUtf16ToPath(name, path, sizeof path) && PlGpsdIsUrl(path) ? PL_PORT_GPSD
                                                                                          : PL_PORT_SERIAL;
}

namespace {

// A connected socket that has asked gpsd for its sentences, or -1.
int GpsdConnect(const char *path, int)
{
    PlGpsdUrl address;
    if (PlGpsdParseUrl(path, &address) != nullptr)
        return -1;
    // The sentences exactly as gpsd's own NMEA clients get them: a
    // receiver's NMEA as it sent it, and for a binary receiver the NMEA gpsd
    // makes of its reports.
    char request[kPlGpsdDeviceMax + 64];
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

// The filter keeps what gpsd's own framing makes a sentence and nothing
// else.  A report is a JSON object from a '{' at a line's start (or right
// after another report) to its closing brace, never past the line's end;
// a sentence after it on the same line is kept.  A raw line feed inside
// one of its strings (no report of gpsd's has one) does not end it there:
// the string and the report go on into that next line, and end at its end
// at the latest, so that the rest of the string is not taken for a
// sentence.  A line that begins with
// neither, a zero byte and a sentence longer than the framing's 255 bytes
// are noise up to the next '$' or '!' (a sentence may start there) or the
// line's end.
enum GpsdFilterState : uint8_t {
    kLineStart,
    kSentence,
    kReport,
    kReportString,
    kReportEscape,
    kAfterReport,
    kNoise,
};

constexpr uint16_t kSentenceMax = 255;

bool StartsSentence(char c) { return c == '$' || c == '!'; }

// Where the byte takes the filter, and whether it is kept.
bool FilterStep(PlGpsdFilter &f, char c)
{
    switch (f.state) {
    case kLineStart:
    case kAfterReport:
        if (c == '{') {
            f.state = kReport;
            f.depth = 1;
            f.carried = false;
        } else if (StartsSentence(c)) {
            f.state = kSentence;
            f.length = 1;
            return true;
        } else if (c == '\n') {
            f.state = kLineStart;
        } else if (!(c == '\r' && f.state == kAfterReport)) {
            f.state = kNoise;
        }
        return false;
    case kSentence:
        if (c == '\n') {
            f.state = kLineStart;
            return true;
        }
        if (StartsSentence(c)) {
            f.length = 1;
            return true;
        }
        if (c == '\0' || f.length >= kSentenceMax) {
            f.state = kNoise;
            return false;
        }
        ++f.length;
        return true;
    case kReport:
    case kReportString:
    case kReportEscape:
        if (c == '\n' && (f.state == kReport || f.carried))
            f.state = kLineStart;
        else if (c == '\n')
            f.carried = true; // inside a string: it goes on, for one line
        else if (f.state == kReportEscape)
            f.state = kReportString;
        else if (f.state == kReportString)
            f.state = c == '\\' ? kReportEscape : c == '"' ? kReport : kReportString;
        else if (c == '"')
            f.state = kReportString;
        else if (c == '{' && f.depth < UINT8_MAX)
            ++f.depth;
        else if (c == '}' && --f.depth == 0)
            f.state = kAfterReport;
        return false;
    default: // kNoise
        if (c == '\n') {
            f.state = kLineStart;
        } else if (StartsSentence(c)) {
            f.state = kSentence;
            f.length = 1;
            return true;
        }
        return false;
    }
}

DWORD KeepSentences(PlFileRecord *record, char *bytes, DWORD count)
{
    return PlGpsdKeepSentences(&record->gpsdFilter, bytes, count);
}

bool NamesGpsd(const char *path) { return PlGpsdIsUrl(path); }

} // namespace

// gpsd is there to share its receiver, whose line it sets and which is its
// to configure.
const PlDeviceKind kPlGpsdKind = {NamesGpsd, GpsdConnect, true, true, false, true, KeepSentences};

void PlGpsdStartFilter(PlGpsdFilter *filter)
{
    filter->state = kLineStart;
    filter->depth = 0;
    filter->length = 0;
    filter->carried = false;
}

DWORD PlGpsdKeepSentences(PlGpsdFilter *filter, char *bytes, DWORD count)
{
    // In place: what is kept moves towards the front.
    PlGpsdFilter f = *filter;
    DWORD kept = 0;
    for (DWORD i = 0; i < count; ++i) {
        char c = bytes[i];
        if (FilterStep(f, c))
            bytes[kept++] = c;
    }
    *filter = f;
    return kept;
}
