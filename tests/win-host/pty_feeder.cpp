// wine-pty-feeder LINK CAPTURE ROUNDS SYNC_DIR: a GPS receiver on a pty for
// the Win32 host under Wine.  LINK (a Wine prefix's dosdevices/comN) is
// pointed at the pty's terminal.  Round r begins when the host has made
// SYNC_DIR/round-r (just before it starts or restarts the reader) and the
// module's initialisation sentence has come after that (it is sent once the
// port is opened, configured and purged, so nothing written after it is
// thrown away); then the capture and a trailer are written at the pace of
// the baud rate the module set.  Any other initialisation sentence is a
// reopen of the port by the reader (after a failed read), which throws away
// what was in flight: each is reported.  Stays until SIGTERM (closing the
// master would hang the terminal up under the reader) or 300 s.
//
// The trailer: a line feed (ending a last line that lacks one), the round's
// mark "$PCUSD,MARK,<round>*00", and 100 short sentences, so that the
// event-driven read, which returns only with a full buffer, gets through to
// the mark.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kInit[] = "$PSRF104,0,0,0,96000,237759,922,12,4*2E\r\n";
volatile sig_atomic_t stopRequested;

void OnTerm(int) { stopRequested = 1; }

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool ReadFile(const char *path, std::string *bytes)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes->append(buf, n);
    fclose(f);
    return true;
}

unsigned Baud(int master)
{
    termios t;
    if (tcgetattr(master, &t) != 0)
        return 0;
    switch (cfgetospeed(&t)) {
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    default:
        return 0;
    }
}

void ReadWhatCame(int master, std::string *pending, int waitMs)
{
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN)) {
        char buf[512];
        ssize_t got = read(master, buf, sizeof buf);
        if (got > 0)
            pending->append(buf, static_cast<size_t>(got));
    }
}

// Initialisation sentences in what came (each a port open), taken out;
// anything else the module wrote is counted in *stray.
int TakeInits(std::string *pending, size_t *stray)
{
    int n = 0;
    for (size_t at; (at = pending->find(kInit)) != std::string::npos; ++n) {
        *stray += at;
        pending->erase(0, at + sizeof kInit - 1);
    }
    return n;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits for the host's go for the round, then for the port open that
// follows it.  Opens seen before the go are reopens of the previous round;
// of those read in the same moment as the go, the last may be the round's
// own.
bool AwaitRound(int master, const std::string &go, std::string *pending, double deadline, size_t *stray, int *reopens)
{
    while (!Exists(go)) {
        if (stopRequested || Now() > deadline)
            return false;
        ReadWhatCame(master, pending, 10);
    }
    int early = TakeInits(pending, stray);
    if (early > 0) {
        *reopens += early - 1;
        return true;
    }
    for (;;) {
        ReadWhatCame(master, pending, 20);
        if (TakeInits(pending, stray) > 0)
            return true;
        if (stopRequested || Now() > deadline)
            return false;
    }
}

// Writes at bytes-per-second pace: 10 bits a byte on an 8N1 line.  Returns
// the number of bytes written (fewer on a stop or an error).
size_t WritePaced(int master, const std::string &bytes, unsigned baud)
{
    const double perSecond = baud / 10.0;
    const size_t chunk = 64;
    double start = Now();
    size_t at = 0;
    while (at < bytes.size()) {
        double due = start + static_cast<double>(at) / perSecond;
        double wait = due - Now();
        if (wait > 0)
            usleep(static_cast<useconds_t>(wait * 1e6));
        size_t n = bytes.size() - at < chunk ? bytes.size() - at : chunk;
        ssize_t w = write(master, bytes.data() + at, n);
        if (w < 0 && errno == EINTR && !stopRequested)
            continue;
        if (w <= 0)
            return at;
        at += static_cast<size_t>(w);
        if (stopRequested)
            return at;
    }
    return at;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: wine-pty-feeder LINK CAPTURE ROUNDS SYNC_DIR\n");
        return 2;
    }
    const std::string sync = argv[4];
    const char *link = argv[1];
    int rounds = atoi(argv[3]);
    std::string capture;
    if (!ReadFile(argv[2], &capture)) {
        fprintf(stderr, "wine-pty-feeder: cannot read %s\n", argv[2]);
        return 2;
    }
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        perror("wine-pty-feeder: openpty");
        return 2;
    }
    // Raw from the start: no echo of what we write back to us, no line
    // editing, whatever the module's settings leave alone.
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(slave, TCSANOW, &t);
    unlink(link);
    if (symlink(name, link) != 0) {
        perror("wine-pty-feeder: symlink");
        return 2;
    }
    signal(SIGTERM, OnTerm);
    signal(SIGINT, OnTerm);
    printf("feeder: %s -> %s, %zu bytes of capture, %d rounds\n", link, name, capture.size(), rounds);
    fflush(stdout);

    int status = 0;
    std::string pending;
    size_t stray = 0;
    double deadline = Now() + 300;
    for (int round = 1; round <= rounds; ++round) {
        int reopens = 0;
        if (!AwaitRound(master, sync + "/round-" + std::to_string(round), &pending, deadline, &stray, &reopens)) {
            printf("feeder: round %d: no initialisation sentence from the module\n", round);
            status = 1;
            break;
        }
        if (reopens > 0 && round > 1) {
            printf("feeder: round %d: the module reopened the port %d time(s) (a failed read): what was in flight "
                   "was thrown away\n",
                   round - 1, reopens);
            status = 1;
        }
        unsigned baud = Baud(master);
        if (baud == 0) {
            printf("feeder: round %d: the port's speed is not one of the usual rates\n", round);
            status = 1;
            break;
        }
        std::string stream = capture + "\n$PCUSD,MARK," + std::to_string(round) + "*00\r\n";
        // Once the mark is out the host may end the round: a stop during
        // the padding that follows cuts nothing.
        const size_t needed = stream.size();
        for (int i = 0; i < 100; ++i)
            stream += "$PCUSD,PAD,000*00\r\n";
        double t0 = Now();
        bool written = WritePaced(master, stream, baud) >= needed;
        printf("feeder: round %d: initialisation sentence received whole, %zu bytes written at %u baud in %.1f s%s\n",
               round, stream.size(), baud, Now() - t0, written ? "" : " (cut short)");
        fflush(stdout);
        if (!written) {
            status = 1;
            break;
        }
    }
    // The reader may still be reading the trailer: the terminal must stay.
    int reopens = 0;
    while (!stopRequested && Now() < deadline) {
        ReadWhatCame(master, &pending, 100);
        reopens += TakeInits(&pending, &stray);
    }
    if (reopens > 0) {
        printf("feeder: round %d: the module reopened the port %d time(s) (a failed read): what was in flight was "
               "thrown away\n",
               rounds, reopens);
        status = 1;
    }
    stray += pending.size();
    if (stray != 0) {
        printf("feeder: %zu bytes from the module besides its initialisation sentences\n", stray);
        status = 1;
    }
    unlink(link);
    close(slave);
    close(master);
    return status;
}
