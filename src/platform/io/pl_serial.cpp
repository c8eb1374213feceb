// Serial devices on termios: line settings, time-outs, events, and the
// read path with its read-ahead.  See pl_serial.h.
#include "platform/io/pl_serial.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/io/pl_file.h"
#include "platform/io/pl_file_internal.h"
#include "platform/pl_syscall.h"
#include "platform/thread/pl_clock.h"
#include "platform/thread/pl_thread.h"

namespace {

struct SpeedEntry {
    DWORD rate;
    speed_t speed;
};

// The standard rates a GPS receiver or adapter uses.
const SpeedEntry kSpeeds[] = {
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
};

bool SpeedForRate(DWORD rate, speed_t &speed)
{
    for (const SpeedEntry &entry : kSpeeds) {
        if (entry.rate == rate) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

DWORD RateForSpeed(speed_t speed)
{
    for (const SpeedEntry &entry : kSpeeds)
        if (entry.speed == speed)
            return entry.rate;
    return 0;
}

// The record of an open terminal device, or null (not a handle, or a file).
// For the reading thread's own waits.
PlFileRecord *CommRecord(HANDLE file)
{
    PlCheckTerminate();
    PlFileRecord *record = PlFileFromHandle(file);
    return record != nullptr && record->isComm ? record : nullptr;
}

// The same, pinned for the calls a thread other than the reader may make
// while the reader closes the handle (a stopper's SetCommMask, PurgeComm...):
// they act on the open device or fail, never on a record closed or taken by
// another open meanwhile.  Nothing in its scope may block or be a leaving
// point.
class PinnedComm {
  public:
    explicit PinnedComm(HANDLE file)
    {
        PlCheckTerminate();
        record_ = PlFilePin(file);
        if (record_ != nullptr && !record_->isComm)
            Release();
    }
    ~PinnedComm() { Release(); }
    PinnedComm(const PinnedComm &) = delete;
    PinnedComm &operator=(const PinnedComm &) = delete;
    PlFileRecord *get() const { return record_; }
    void Release()
    {
        if (record_ != nullptr)
            PlFileUnpin(record_);
        record_ = nullptr;
    }

  private:
    PlFileRecord *record_;
};

} // namespace

BOOL GetCommState(HANDLE file, DCB *dcb)
{
    PinnedComm pinned(file);
    PlFileRecord *record = pinned.get();
    struct termios tio;
    if (record == nullptr || dcb == nullptr || tcgetattr(record->fd, &tio) != 0)
        return FALSE;
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = RateForSpeed(cfgetospeed(&tio));
    dcb->fBinary = 1; // Linux has no non-binary mode
    dcb->fParity = (tio.c_cflag & PARENB) != 0;
    dcb->fOutxCtsFlow = 0;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fDsrSensitivity = 0;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fRtsControl = RTS_CONTROL_ENABLE;
    switch (tio.c_cflag & CSIZE) {
    case CS5:
        dcb->ByteSize = 5;
        break;
    case CS6:
        dcb->ByteSize = 6;
        break;
    case CS7:
        dcb->ByteSize = 7;
        break;
    default:
        dcb->ByteSize = 8;
        break;
    }
    if ((tio.c_cflag & PARENB) == 0)
        dcb->Parity = NOPARITY;
    else
        dcb->Parity = (tio.c_cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
    dcb->StopBits = (tio.c_cflag & CSTOPB) != 0 ? TWOSTOPBITS : ONESTOPBIT;
    dcb->XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb->XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
    return TRUE;
}

BOOL SetCommState(HANDLE file, const DCB *dcb)
{
    PinnedComm pinned(file);
    PlFileRecord *record = pinned.get();
    struct termios tio;
    if (record == nullptr || dcb == nullptr || tcgetattr(record->fd, &tio) != 0)
        return FALSE;
    // Raw: no input or output processing, no echo, no signals, no flow
    // control; reads are paced by the time-outs.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CREAD | CLOCAL;
    switch (dcb->ByteSize) {
    case 5:
        tio.c_cflag |= CS5;
        break;
    case 6:
        tio.c_cflag |= CS6;
        break;
    case 7:
        tio.c_cflag |= CS7;
        break;
    default:
        tio.c_cflag |= CS8;
        break;
    }
    if (dcb->Parity == ODDPARITY)
        tio.c_cflag |= PARENB | PARODD;
    else if (dcb->Parity == EVENPARITY)
        tio.c_cflag |= PARENB;
    if (dcb->StopBits == TWOSTOPBITS)
        tio.c_cflag |= CSTOPB;
    // VMIN 1 makes an empty non-blocking read fail with EAGAIN rather than
    // return 0, which is kept for a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    speed_t speed;
    bool known = SpeedForRate(dcb->BaudRate, speed);
    if (known) {
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }
    if (PlSysTcsetattr(record->fd, TCSANOW, &tio) != 0)
        return FALSE;
    return known ? TRUE : FALSE;
}

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS *timeouts)
{
    PinnedComm pinned(file);
    PlFileRecord *record = pinned.get();
    if (record == nullptr || timeouts == nullptr)
        return FALSE;
    *timeouts = record->timeouts;
    return TRUE;
}

// The reading thread is the only other user of the time-outs and sets them
// itself; no lock is needed.
BOOL SetCommTimeouts(HANDLE file, const COMMTIMEOUTS *timeouts)
{
    PinnedComm pinned(file);
    PlFileRecord *record = pinned.get();
    if (record == nullptr || timeouts == nullptr)
        return FALSE;
    record->timeouts = *timeouts;
    return TRUE;
}

BOOL SetupComm(HANDLE file, DWORD, DWORD)
{
    PinnedComm pinned(file);
    return pinned.get() != nullptr ? TRUE : FALSE;
}

BOOL SetCommMask(HANDLE file, DWORD mask)
{
    PinnedComm pinned(file);
    PlFileRecord *record = pinned.get();
    if (record == nullptr)
        return FALSE;
    record->eventMask.store(mask);
    record->maskGeneration.fetch_add(1);
    HANDLE maskEvent = record->maskEvent.load();
    // SetEvent is a leaving point: signalled after the unpin.  A close
    // meanwhile has closed the event, and the handle then no longer resolves
    // (the generation), so nothing else is signalled.
    pinned.Release();
    SetEvent(maskEvent);
    return TRUE;
}

BOOL GetCommMask(HANDLE file, DWORD *mask)
{
    PinnedComm pinned(file);
    PlFileRecord *record = pinned.get();
    if (record == nullptr || mask == nullptr)
        return FALSE;
    *mask = record->eventMask.load();
    return TRUE;
}

BOOL WaitCommEvent(HANDLE file, DWORD *events, void *overlapped)
{
    PlFileRecord *record = CommRecord(file);
    DWORD ignored = 0;
    DWORD *out = events != nullptr ? events : &ignored;
    *out = 0;
    if (record == nullptr || overlapped != nullptr)
        return FALSE;
    unsigned generation = record->maskGeneration.load();
    if ((record->eventMask.load() & EV_RXCHAR) == 0)
        return FALSE;
    if (PlReadAheadCount(record) != 0) {
        *out = EV_RXCHAR; // bytes already read ahead are waiting
        return TRUE;
    }
    unsigned cancelMark = PlIoCancelMark();
    for (;;) {
        PlWaitResult result = PlWaitIo(record->maskEvent, record->fd, POLLIN, INFINITE, cancelMark, false);
        if (result == PL_WAIT_CANCELLED)
            return FALSE;
        if (record->maskGeneration.load() != generation)
            return TRUE; // the mask changed: released with no event
        if (result == PL_WAIT_FD) {
            record->deviceDrained = false; // bytes are there: the read takes them at once
            *out = EV_RXCHAR;
            return TRUE;
        }
        if (result == PL_WAIT_FAILED)
            return FALSE;
        // A SetCommMask from before this wait left the event set; wait on.
    }
}

BOOL ClearCommError(HANDLE file, DWORD *errors, COMSTAT *stat)
{
    PinnedComm pinned(file);
    PlFileRecord *record = pinned.get();
    if (record == nullptr)
        return FALSE;
    if (errors != nullptr)
        *errors = 0;
    if (stat != nullptr) {
        stat->flags = 0;
        stat->cbInQue = PlReadAheadCount(record);
        stat->cbOutQue = 0;
    }
    return TRUE;
}

BOOL PurgeComm(HANDLE file, DWORD flags)
{
    PinnedComm pinned(file);
    PlFileRecord *record = pinned.get();
    if (record == nullptr)
        return FALSE;
    bool in = (flags & PURGE_RXCLEAR) != 0;
    bool out = (flags & PURGE_TXCLEAR) != 0;
    if (in)
        record->purgeGeneration.fetch_add(1); // the read-ahead goes with the queue
    if (in && out)
        tcflush(record->fd, TCIOFLUSH);
    else if (in)
        tcflush(record->fd, TCIFLUSH);
    else if (out)
        tcflush(record->fd, TCOFLUSH);
    return TRUE;
}

// ---- Reads and writes ------------------------------------------------------

namespace {

enum ReadStep { kGotBytes, kNothingYet, kGone };

// One non-blocking read; a hang-up or error means the device has gone.
ReadStep ReadSome(PlFileRecord *record, char *dst, DWORD count, DWORD &got)
{
    int fd = record->fd;
    for (;;) {
        ssize_t n = PlSysRead(fd, dst, count);
        if (n > 0) {
            got = static_cast<DWORD>(n);
            record->deviceDrained = got < count;
            return kGotBytes;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            record->deviceDrained = true;
            return kNothingYet;
        }
        if (n == 0 && !record->kind->zeroReadIsEnd) {
            // 0 is a hang-up, or an empty line whose VMIN is 0 (set by
            // another program): only poll can tell them apart.
            pollfd p = {fd, POLLIN, 0};
            if (PlSysPoll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
                return kNothingYet;
        }
        return kGone; // hang-up, or EIO from a device that went away
    }
}

// count bytes (no more than it holds) out of the read-ahead.
DWORD TakeReadAhead(PlFileRecord *record, char *dst, DWORD count)
{
    const char *from = record->readAhead + record->aheadStart;
    if (count == 1)
        *dst = *from; // the byte-at-a-time reader: no call
    else
        memcpy(dst, from, count);
    record->aheadStart += count;
    return count;
}

// Up to count bytes from the read-ahead, refilled by one read(2) of up to
// its size when empty, so a reader taking a byte at a time makes one system
// call per burst rather than per byte.
ReadStep ReadBuffered(PlFileRecord *record, char *dst, DWORD count, DWORD &got)
{
    if (PlReadAheadCount(record) == 0) {
        DWORD filled = 0;
        ReadStep step = ReadSome(record, record->readAhead, kPlReadAheadSize, filled);
        if (step != kGotBytes)
            return step; // nothing, or gone (and the read-ahead is empty)
        if (record->kind->keep != nullptr) {
            filled = record->kind->keep(record, record->readAhead, filled);
            if (filled == 0)
                return kNothingYet; // nothing of the device's own: wait on
        }
        record->aheadStart = 0;
        record->aheadEnd = filled;
    }
    unsigned have = record->aheadEnd - record->aheadStart;
    got = TakeReadAhead(record, dst, count < have ? count : have);
    return kGotBytes;
}

} // namespace

unsigned PlReadAheadCount(PlFileRecord *record)
{
    unsigned generation = record->purgeGeneration.load();
    if (generation != record->purgeSeen) {
        record->purgeSeen = generation;
        record->aheadStart = record->aheadEnd = 0;
    }
    return record->aheadEnd - record->aheadStart;
}

// A read of a serial device, following the port's time-outs.  Every wait
// goes through PlWait so the platform clock and thread termination apply.
BOOL PlReadComm(PlFileRecord *record, char *dst, DWORD count, DWORD *bytesRead)
{
    // Served from what was read ahead, when that alone completes the read:
    // no clock, no system call (a byte-at-a-time reader lives here).
    unsigned ahead = PlReadAheadCount(record);
    if (ahead >= count) {
        *bytesRead = TakeReadAhead(record, dst, count);
        return TRUE;
    }
    const COMMTIMEOUTS &t = record->timeouts;
    DWORD total = 0;
    bool returnBuffered =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    bool firstByteWait = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                         t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    // A read that returns what is there takes what was read ahead.
    if (ahead > 0 && (firstByteWait || returnBuffered)) {
        *bytesRead = TakeReadAhead(record, dst, ahead);
        return TRUE;
    }
    uint64_t start = returnBuffered ? 0 : PlNowMs(); // a read that never waits needs no time
    uint64_t totalDeadline = UINT64_MAX;
    DWORD interval = 0; // 0 = no bound between bytes
    if (firstByteWait) {
        totalDeadline = start + t.ReadTotalTimeoutConstant;
    } else if (!returnBuffered) {
        uint64_t bound = static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
        if (bound != 0)
            totalDeadline = start + bound;
        interval = t.ReadIntervalTimeout;
    }
    uint64_t lastByte = start;
    unsigned cancelMark = PlIoCancelMark();
    bool woken = false; // by the device since the last read
    for (;;) {
        DWORD got = 0;
        // A read(2) right after one that drained the device nearly always
        // finds nothing (one wake-up per sentence at a receiver's pace): a
        // read that would wait for bytes anyway waits first.  The wait
        // returns at once when bytes came meanwhile, so none are missed or
        // held back, and a hang-up still reaches the read that reports it.
        bool waitFirst = !returnBuffered && !woken && record->deviceDrained && PlReadAheadCount(record) == 0;
        ReadStep step = waitFirst ? kNothingYet : ReadBuffered(record, dst + total, count - total, got);
        woken = false;
        if (step == kGone) {
            *bytesRead = total;
            return FALSE;
        }
        if (step == kGotBytes) {
            total += got;
            if (total == count || firstByteWait)
                break;
            if (interval != 0)
                lastByte = PlNowMs();
            continue;
        }
        if (returnBuffered)
            break;
        // Nothing buffered: wait for bytes until the nearer bound.
        uint64_t deadline = totalDeadline;
        if (interval != 0 && total > 0 && lastByte + interval < deadline)
            deadline = lastByte + interval;
        DWORD wait = deadline == UINT64_MAX ? INFINITE : PlMsUntil(deadline);
        PlWaitResult result =
            wait == 0 ? PL_WAIT_TIMEOUT : PlWaitIo(nullptr, record->fd, POLLIN, wait, cancelMark, true);
        if (result == PL_WAIT_CANCELLED) {
            *bytesRead = total; // what came before the cancel is reported, the read fails
            return FALSE;
        }
        if (result == PL_WAIT_TIMEOUT) {
            // Bytes may have arrived as the clock moved: take them before
            // reporting the time-out.
            if (ReadBuffered(record, dst + total, count - total, got) == kGotBytes)
                total += got;
            break;
        }
        woken = true;
    }
    *bytesRead = total;
    return TRUE;
}

BOOL PlReadCommThrough(HANDLE file, char *dst, DWORD count, char stop, DWORD *bytesRead)
{
    PlFileRecord *record = PlFileFromHandle(file);
    if (record == nullptr || !record->isComm || count <= 1 || dst == nullptr || bytesRead == nullptr)
        return ReadFile(file, dst, count == 0 ? 0 : 1, bytesRead, nullptr);
    PlCheckTerminate();
    DWORD got = 0;
    if (PlReadAheadCount(record) == 0) {
        // The first byte as a one-byte read takes it: waits, refills.
        BOOL ok = PlReadComm(record, dst, 1, &got);
        if (!ok || got == 0 || dst[0] == stop) {
            *bytesRead = got;
            return ok;
        }
    }
    unsigned ahead = PlReadAheadCount(record);
    DWORD take = count - got < ahead ? count - got : ahead;
    const char *from = record->readAhead + record->aheadStart;
    if (const void *hit = memchr(from, stop, take))
        take = static_cast<DWORD>(static_cast<const char *>(hit) - from) + 1;
    memcpy(dst + got, from, take);
    record->aheadStart += take;
    *bytesRead = got + take;
    return TRUE;
}

BOOL PlWriteComm(PlFileRecord *record, const char *src, DWORD count, DWORD *bytesWritten)
{
    const COMMTIMEOUTS &t = record->timeouts;
    uint64_t bound = static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
    uint64_t deadline = bound == 0 ? UINT64_MAX : PlNowMs() + bound;
    DWORD total = 0;
    while (total < count) {
        ssize_t n = PlSysWrite(record->fd, src + total, count - total);
        if (n > 0) {
            total += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        DWORD wait = deadline == UINT64_MAX ? INFINITE : PlMsUntil(deadline);
        if (wait == 0 || PlWait(nullptr, record->fd, POLLOUT, wait) == PL_WAIT_TIMEOUT)
            break;
    }
    *bytesWritten = total;
    return total == count ? TRUE : FALSE;
}
