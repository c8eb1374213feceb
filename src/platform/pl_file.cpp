// Files and devices by name on POSIX descriptors.  See pl_file.h.
#include "pl_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pl_clock.h"
#include "pl_file_internal.h"
#include "pl_serial.h"
#include "pl_syscall.h"
#include "pl_wchar.h"

namespace {

// Enough for every file the module keeps open at once (one GPS source, a
// few in tests); a full pool makes CreateFileW fail, never allocate.
constexpr int kFilePoolSize = 32;
PlFileRecord filePool[kFilePoolSize];

PlFileRecord *TakeRecord()
{
    for (PlFileRecord &record : filePool) {
        bool expected = false;
        if (record.inUse.compare_exchange_strong(expected, true))
            return &record;
    }
    return nullptr;
}

// Yields a closing thread gives a pinned call on another thread to finish
// before leaving the release to it.  Pinned calls are a few system calls
// that never block, so this is only ever reached when that thread lost its
// processor meanwhile.
constexpr int kCloseYields = 2000;

void ReleaseRecord(PlFileRecord *record)
{
    record->aheadStart = record->aheadEnd = 0;
    record->fd = -1;
    record->isComm = false;
    record->maskEvent = nullptr;
    record->pins.store(0);
    record->inUse.store(false);
}

void FinishClose(PlFileRecord *record)
{
    // The descriptor first: it holds the device's lock.
    if (record->fd >= 0)
        close(record->fd); // also drops the flock
    HANDLE maskEvent = record->maskEvent.exchange(nullptr);
    if (maskEvent != nullptr)
        CloseHandle(maskEvent);
    ReleaseRecord(record);
}

// CloseHandle of a file handle lands here, after the handle has stopped
// resolving: no new pin can come.  The descriptor and the record stay until
// the pinned calls of other threads are done, so none of them can act on a
// closed descriptor or on a record that another CreateFileW has taken.
void CloseFileRecord(void *payload)
{
    PlFileRecord *record = static_cast<PlFileRecord *>(payload);
    for (int i = 0; i < kCloseYields && record->pins.load() != 0; ++i)
        sched_yield();
    if (record->pins.fetch_or(kPlCloseRequested) == 0)
        FinishClose(record);
    // Otherwise the last PlFileUnpin finishes the close.
}

void PinRecord(void *payload) { static_cast<PlFileRecord *>(payload)->pins.fetch_add(1); }

bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// "COMn:" with n = 1..9, in any letter case, as the platform accepts it.
int ComPortNumber(const char16_t *name)
{
    if (AsciiUpper(name[0]) != u'C' || AsciiUpper(name[1]) != u'O' || AsciiUpper(name[2]) != u'M')
        return 0;
    if (!IsAsciiDigit(name[3]) || name[3] == u'0' || name[4] != u':' || name[5] != 0)
        return 0;
    return name[3] - u'0';
}

bool CopyNarrow(const char *text, char *out, size_t outSize)
{
    size_t n = strlen(text);
    if (n >= outSize)
        return false;
    memcpy(out, text, n + 1);
    return true;
}

int OpenFlags(DWORD access, DWORD creation, bool &ok)
{
    ok = true;
    int flags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    bool reading = (access & GENERIC_READ) != 0;
    bool writing = (access & GENERIC_WRITE) != 0;
    if (reading && writing)
        flags |= O_RDWR;
    else if (writing)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (creation) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        ok = false;
        break;
    }
    if ((flags & O_TRUNC) != 0 && !writing)
        ok = false;
    return flags;
}

// Milliseconds left until deadline (0 when passed).
DWORD Remaining(uint64_t deadline)
{
    uint64_t now = PlNowMs();
    if (now >= deadline)
        return 0;
    uint64_t left = deadline - now;
    return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

enum ReadStep { kGotBytes, kNothingYet, kGone };

// One non-blocking read; a hang-up or error means the device has gone.
ReadStep ReadSome(int fd, char *dst, DWORD count, DWORD &got)
{
    for (;;) {
        ssize_t n = PlSysRead(fd, dst, count);
        if (n > 0) {
            got = static_cast<DWORD>(n);
            return kGotBytes;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return kNothingYet;
        if (n == 0) {
            // 0 is a hang-up, or an empty line whose VMIN is 0 (set by
            // another program): only poll can tell them apart.
            pollfd p = {fd, POLLIN, 0};
            if (PlSysPoll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
                return kNothingYet;
        }
        return kGone; // hang-up, or EIO from a device that went away
    }
}

// Up to count bytes from the read-ahead, refilled by one read(2) of up to
// its size when empty, so a reader taking a byte at a time makes one system
// call per burst rather than per byte.
ReadStep ReadBuffered(PlFileRecord *record, char *dst, DWORD count, DWORD &got)
{
    if (PlReadAheadCount(record) == 0) {
        DWORD filled = 0;
        ReadStep step = ReadSome(record->fd, record->readAhead, kPlReadAheadSize, filled);
        if (step != kGotBytes)
            return step; // nothing, or gone (and the read-ahead is empty)
        record->aheadStart = 0;
        record->aheadEnd = filled;
    }
    unsigned have = record->aheadEnd - record->aheadStart;
    got = count < have ? count : have;
    memcpy(dst, record->readAhead + record->aheadStart, got);
    record->aheadStart += got;
    return kGotBytes;
}

// A read of a serial device, following the port's time-outs.  Every wait
// goes through PlWait so the platform clock and thread termination apply.
BOOL ReadComm(PlFileRecord *record, char *dst, DWORD count, DWORD *bytesRead)
{
    const COMMTIMEOUTS &t = record->timeouts;
    DWORD total = 0;
    bool returnBuffered =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    bool firstByteWait = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                         t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    // Served from what was read ahead, when that alone completes the read:
    // no clock, no system call (a byte-at-a-time reader lives here).
    unsigned ahead = PlReadAheadCount(record);
    if (ahead >= count || (ahead > 0 && (firstByteWait || returnBuffered))) {
        DWORD got = 0;
        ReadBuffered(record, dst, count, got);
        *bytesRead = got;
        return TRUE;
    }
    uint64_t start = PlNowMs();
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
    for (;;) {
        DWORD got = 0;
        ReadStep step = ReadBuffered(record, dst + total, count - total, got);
        if (step == kGone) {
            *bytesRead = total;
            return FALSE;
        }
        if (step == kGotBytes) {
            total += got;
            lastByte = PlNowMs();
            if (total == count || firstByteWait)
                break;
            continue;
        }
        if (returnBuffered)
            break;
        // Nothing buffered: wait for bytes until the nearer bound.
        uint64_t deadline = totalDeadline;
        if (interval != 0 && total > 0 && lastByte + interval < deadline)
            deadline = lastByte + interval;
        DWORD wait = deadline == UINT64_MAX ? INFINITE : Remaining(deadline);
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
    }
    *bytesRead = total;
    return TRUE;
}

BOOL WriteComm(PlFileRecord *record, const char *src, DWORD count, DWORD *bytesWritten)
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
        DWORD wait = deadline == UINT64_MAX ? INFINITE : Remaining(deadline);
        if (wait == 0 || PlWait(nullptr, record->fd, POLLOUT, wait) == PL_WAIT_TIMEOUT)
            break;
    }
    *bytesWritten = total;
    return total == count ? TRUE : FALSE;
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

PlFileRecord *PlFileFromHandle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return static_cast<PlFileRecord *>(PlHandlePayload(handle, PL_OBJ_FILE));
}

PlFileRecord *PlFilePin(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return static_cast<PlFileRecord *>(PlHandlePayloadPinned(handle, PL_OBJ_FILE, PinRecord));
}

void PlFileUnpin(PlFileRecord *record)
{
    if (record->pins.fetch_sub(1) == (kPlCloseRequested | 1))
        FinishClose(record);
}

bool PlUtf16ToPath(const char16_t *name, char *out, size_t outSize)
{
    if (name == nullptr || outSize == 0)
        return false;
    int port = ComPortNumber(name);
    if (port != 0) {
        char variable[16];
        snprintf(variable, sizeof variable, "CUSDLL_COM%d", port);
        const char *device = getenv(variable);
        if (device != nullptr && device[0] != '\0')
            return CopyNarrow(device, out, outSize);
        char fallback[32];
        snprintf(fallback, sizeof fallback, "/dev/ttyS%d", port - 1);
        return CopyNarrow(fallback, out, outSize);
    }
    if (!PlUtf16ToUtf8(name, out, outSize, PlUtf8Form::kFileName))
        return false;
    // A backslash is one byte in UTF-8 and never part of a longer sequence.
    for (char *p = out; *p != '\0'; ++p) {
        if (*p == '\\')
            *p = '/';
    }
    return true;
}

bool PlPathToUtf16(const char *path, char16_t *out, size_t outUnits)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(path);
    size_t at = 0;
    while (*s != 0) {
        uint32_t cp = *s;
        size_t n = 1;
        uint32_t min = 0;
        if (cp >= 0xC0 && cp < 0xE0) {
            n = 2;
            cp &= 0x1F;
            min = 0x80;
        } else if (cp >= 0xE0 && cp < 0xF0) {
            n = 3;
            cp &= 0x0F;
            min = 0x800;
        } else if (cp >= 0xF0 && cp < 0xF5) {
            n = 4;
            cp &= 0x07;
            min = 0x10000;
        }
        bool valid = *s < 0x80 || n > 1;
        for (size_t k = 1; valid && k < n; ++k) {
            if ((s[k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (s[k] & 0x3F);
        }
        if (valid && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (!valid) {
            cp = 0xDC00 + *s; // raw byte, 0x80..0xFF
            n = 1;
        }
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (at + units >= outUnits)
            return false;
        if (units == 2) {
            out[at++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[at++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[at++] = static_cast<char16_t>(cp);
        }
        s += n;
    }
    out[at] = 0;
    return true;
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD, HANDLE)
{
    PlCheckTerminate();
    char path[PATH_MAX];
    if (!PlUtf16ToPath(name, path, sizeof path) || path[0] == '\0')
        return INVALID_HANDLE_VALUE;
    bool ok = false;
    int flags = OpenFlags(access, creation, ok);
    if (!ok)
        return INVALID_HANDLE_VALUE;
    PlFileRecord *record = TakeRecord();
    if (record == nullptr)
        return INVALID_HANDLE_VALUE;
    int fd;
    do
        fd = open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        if (fd >= 0)
            close(fd);
        ReleaseRecord(record);
        return INVALID_HANDLE_VALUE;
    }
    // No sharing: a second opener of the same file or device is refused.
    if ((shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0 && PlSysFlock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        ReleaseRecord(record);
        return INVALID_HANDLE_VALUE;
    }
    record->fd = fd;
    record->isComm = isatty(fd) != 0;
    record->timeouts = COMMTIMEOUTS{};
    record->eventMask.store(0);
    record->maskGeneration.store(0);
    record->maskEvent = nullptr;
    record->aheadStart = record->aheadEnd = 0;
    record->purgeSeen = record->purgeGeneration.load();
    if (record->isComm) {
        record->maskEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (record->maskEvent == nullptr) {
            close(fd);
            ReleaseRecord(record);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        // Regular files never block; keep the descriptor in blocking mode.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    HANDLE handle = PlHandleCreate(PL_OBJ_FILE, record, CloseFileRecord);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        CloseFileRecord(record);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

BOOL ReadFile(HANDLE file, void *buffer, DWORD count, DWORD *bytesRead, void *overlapped)
{
    PlCheckTerminate();
    DWORD ignored = 0;
    DWORD *read = bytesRead != nullptr ? bytesRead : &ignored;
    *read = 0;
    PlFileRecord *record = PlFileFromHandle(file);
    if (record == nullptr || overlapped != nullptr || (buffer == nullptr && count != 0))
        return FALSE;
    if (count == 0)
        return TRUE;
    char *dst = static_cast<char *>(buffer);
    if (record->isComm)
        return ReadComm(record, dst, count, read);
    for (;;) {
        ssize_t n = PlSysRead(record->fd, dst, count);
        if (n >= 0) {
            *read = static_cast<DWORD>(n);
            return TRUE;
        }
        if (errno != EINTR)
            return FALSE;
    }
}

BOOL WriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *bytesWritten, void *overlapped)
{
    PlCheckTerminate();
    DWORD ignored = 0;
    DWORD *written = bytesWritten != nullptr ? bytesWritten : &ignored;
    *written = 0;
    PlFileRecord *record = PlFileFromHandle(file);
    if (record == nullptr || overlapped != nullptr || (buffer == nullptr && count != 0))
        return FALSE;
    const char *src = static_cast<const char *>(buffer);
    if (record->isComm)
        return WriteComm(record, src, count, written);
    DWORD total = 0;
    while (total < count) {
        ssize_t n = PlSysWrite(record->fd, src + total, count - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<DWORD>(n);
    }
    *written = total;
    return total == count ? TRUE : FALSE;
}

FILE *PlFopen(const char *path, const char *mode)
{
    PlCheckTerminate();
    if (path == nullptr || mode == nullptr)
        return nullptr;
    char local[PATH_MAX];
    size_t n = strlen(path);
    if (n >= sizeof local)
        return nullptr;
    // 8-bit paths are in the narrow code page (GBK): a byte after a lead
    // byte is the second half of a character, even when it is 0x5C.
    for (size_t i = 0; i <= n; ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c >= 0x81 && c <= 0xFE && path[i + 1] != '\0') {
            local[i] = path[i];
            ++i;
            local[i] = path[i];
            continue;
        }
        local[i] = c == '\\' ? '/' : path[i];
    }
    if (mode[0] != 'w' && mode[0] != 'a')
        return fopen(local, mode);
    // A file made here is the owner's alone whatever the umask: raw GPS
    // logs are where the car has been.
    int flags = (strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC;
    flags |= mode[0] == 'a' ? O_APPEND : O_TRUNC;
    int fd = open(local, flags, 0600);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, mode);
    if (stream == nullptr)
        close(fd);
    return stream;
}
