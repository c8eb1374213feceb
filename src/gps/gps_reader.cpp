// The GPS reader thread: opens the source, reads it with the configured
// method, records what it read, and hands it to the framing.  Also the
// host-side start and stop.
#include <cstdlib>
#include <cstring>

#include "gps/gps.h"
#include "gps/gps_internal.h"

// Filled in at build time: loading the module runs no code of ours.
GpsState gpsState = {{INVALID_HANDLE_VALUE}, nullptr, 0, nullptr, nullptr, 0, 0, 0, false, nullptr,
                     INVALID_HANDLE_VALUE,   {},      {}};

namespace {

const char kOpenFailedLine[] = "Com Open Failed\r\n";

bool Cooperative() { return CooperativeStops(); }
// The cooperative stop cancels the reader's serial wait; the methods then
// look at the flag instead of retrying.
bool CooperativeStopSeen() { return Cooperative() && GpsStopRequested(); }
bool Recording()
{
    return GpsSetting(hostConfig.gpsSourceMode) == kGpsSourceRecorded && gpsState.rawLogFile != nullptr;
}

// The read buffer as the methods need it, or false when there is none
// (allocation failed, or no start-up): then nothing is read.
bool ReadBuffer(char *&buffer, int &size)
{
    buffer = GpsBufferNow();
    size = hostConfig.gpsBufferSize;
    return buffer != nullptr && size >= kMinGpsBufferSize;
}

void CloseRawLog()
{
    fflush(gpsState.rawLogFile);
    fclose(gpsState.rawLogFile);
    gpsState.rawLogFile = nullptr;
}

// A name taken by something that is not written through (see PlFopen:
// a link, a fifo, another user's file) is passed over for the host's next
// one at once, so the log still begins with the port's opening.
constexpr int kRawLogNameTries = 4;

void OpenRawLog()
{
    CusDllGpsLogName logName = hostConfig.gpsLogName;
    if (logName == nullptr)
        return;
    for (int attempt = 0; attempt < kRawLogNameTries && gpsState.rawLogFile == nullptr; ++attempt) {
        char name[64];
        char path[256];
        memset(name, 0, sizeof name);
        memset(path, 0, sizeof path);
        PlCallHost(logName, name);
        name[sizeof name - 1] = '\0';
        snprintf(path, sizeof path, "%.*s\\%s",
                 static_cast<int>(strnlen(hostConfig.baseDir, sizeof hostConfig.baseDir)), hostConfig.baseDir, name);
        gpsState.rawLogFile = PlFopen(path, "ab");
        if (gpsState.rawLogFile == nullptr && !PlFopenRefusedName())
            break;
    }
}

// Cleared only after the close: a reader terminated on its way into
// CloseHandle leaves the handle in the state for the stopper to close.
void CloseSource()
{
    HANDLE handle = gpsState.gpsHandle.load();
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        gpsState.gpsHandle = INVALID_HANDLE_VALUE;
    }
}

// Read methods by the units digit of gpsPortMode.
typedef int (*ReadMethodFn)(HANDLE handle, int offset);
const ReadMethodFn kReadMethods[] = {ReadEventDriven, ReadByteByByte, ReadEventDriven, ReadPolled};

int ReadWithMethod(int method, HANDLE handle, int offset)
{
    if (method < 0 || method >= static_cast<int>(sizeof kReadMethods / sizeof kReadMethods[0]))
        return -1; // no method: counts as a failed read
    return kReadMethods[method](handle, offset);
}

// One empty attempt more; true when the method should give up.
bool GiveUpAfterEmpty(int16_t &retryCount)
{
    if (retryCount >= kEmptyReadRetries) {
        retryCount = 0;
        return true;
    }
    ++retryCount;
    GpsPause(kEmptyReadPauseMs);
    return false;
}

// The bytes of a read that failed (the device went away mid-read) are
// delivered like any others; the failure itself is taken up at the
// method's next call, as the empty attempt it always was.
// A source that a failed read loses (a closed connection) gets no empty
// attempts.
enum ReadOutcome { kReadBytes, kReadBytesThenFailed, kReadNothing, kReadGone };

ReadOutcome ReadOnce(HANDLE handle, char *destination, DWORD count, DWORD *got)
{
    BOOL ok = ReadAndRecord(handle, destination, count, got);
    if (*got == 0)
        return !ok && gpsState.source->failedReadIsLoss ? kReadGone : kReadNothing;
    return ok ? kReadBytes : kReadBytesThenFailed;
}

// Returns true when the method should return `result` before reading.
bool TakePendingFailure(int16_t &retryCount, int &result)
{
    if (!gpsState.readFailurePending)
        return false;
    gpsState.readFailurePending = false;
    if (CooperativeStopSeen()) {
        result = 0;
        return true;
    }
    if (gpsState.source->failedReadIsLoss || GiveUpAfterEmpty(retryCount)) {
        result = -1;
        return true;
    }
    return false;
}

} // namespace

void GpsStateReset()
{
    HANDLE handle = gpsState.gpsHandle.exchange(INVALID_HANDLE_VALUE);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    HANDLE thread = gpsState.gpsThread.exchange(nullptr);
    if (thread != nullptr)
        CloseHandle(thread);
    gpsState.gpsStopFlag = 0;
    HANDLE stopEvent = gpsState.stopEvent.exchange(nullptr);
    if (stopEvent != nullptr)
        CloseHandle(stopEvent);
    if (gpsState.rawLogFile != nullptr)
        CloseRawLog();
    gpsState.eventRetryCount = 0;
    gpsState.byteRetryCount = 0;
    gpsState.pollRetryCount = 0;
    gpsState.readFailurePending = false;
    gpsState.source = nullptr;
    gpsState.gate.mode = kGatePass;
    for (std::atomic<uint32_t> &count : gpsState.gate.counts)
        count.store(0);
    gpsState.gate.countsLogged = 0;
    if (gpsState.gpsLogFind != nullptr && gpsState.gpsLogFind != INVALID_HANDLE_VALUE)
        FindClose(gpsState.gpsLogFind);
    gpsState.gpsLogFind = INVALID_HANDLE_VALUE;
    memset(&gpsState.gpsLogFindData, 0, sizeof gpsState.gpsLogFindData);
}

namespace {

// What was read goes to disk at every line's end and before the reader can
// wait for more (nothing read ahead is left), not after every byte.
bool RawLogFlushDue(HANDLE handle, const char *bytes, DWORD count)
{
    if (memchr(bytes, '\n', count) != nullptr)
        return true;
    COMSTAT stat;
    return !ClearCommError(handle, nullptr, &stat) || stat.cbInQue == 0;
}

} // namespace

namespace {

void Record(HANDLE handle, const char *bytes, BOOL ok, DWORD count)
{
    // A failed read keeps the bytes it delivered before the failure.
    if (Recording() && !GpsStopRequested() && count > 0) {
        fwrite(bytes, 1, count, gpsState.rawLogFile);
        if (!ok || RawLogFlushDue(handle, bytes, count))
            fflush(gpsState.rawLogFile);
    }
}

} // namespace

BOOL ReadAndRecord(HANDLE handle, char *destination, DWORD count, DWORD *bytesRead)
{
    BOOL ok = ReadFile(handle, destination, count, bytesRead, nullptr);
    Record(handle, destination, ok, *bytesRead);
    return ok;
}

namespace {

// One-byte reads, as many as run without a wait up to the line's end: the
// bytes, the raw log and the result are those of the reads one at a time.
ReadOutcome ReadLinePiece(HANDLE handle, char *destination, DWORD room, DWORD *got)
{
    BOOL ok = PlReadCommThrough(handle, destination, room, '\n', got);
    Record(handle, destination, ok, *got);
    if (*got == 0)
        return !ok && gpsState.source->failedReadIsLoss ? kReadGone : kReadNothing;
    return ok ? kReadBytes : kReadBytesThenFailed;
}

} // namespace

int ReadEventDriven(HANDLE handle, int offset)
{
    char *buffer;
    int size;
    if (!ReadBuffer(buffer, size))
        return -1;
    SetCommMask(handle, EV_RXCHAR);
    memset(buffer + offset, 0, static_cast<size_t>(size - offset));
    int result = 0;
    if (TakePendingFailure(gpsState.eventRetryCount, result))
        return result;
    for (;;) {
        DWORD events = 0;
        while (!WaitCommEvent(handle, &events, nullptr)) {
            // The stopper's cleared mask fails every wait from here on.
            if (GpsStopRequested())
                return 0;
            GpsPause(kFailedWaitPauseMs);
        }
        DWORD got = 0;
        ReadOutcome outcome = ReadOnce(handle, buffer + offset, static_cast<DWORD>(size - offset - 1), &got);
        if (outcome == kReadBytes) {
            gpsState.eventRetryCount = 0;
            return static_cast<int>(got);
        }
        if (outcome == kReadBytesThenFailed) {
            gpsState.readFailurePending = true;
            return static_cast<int>(got);
        }
        if (CooperativeStopSeen())
            return 0;
        if (outcome == kReadGone || GiveUpAfterEmpty(gpsState.eventRetryCount))
            return -1;
    }
}

int ReadByteByByte(HANDLE handle, int offset)
{
    char *buffer;
    int size;
    if (!ReadBuffer(buffer, size))
        return -1;
    memset(buffer + offset, 0, static_cast<size_t>(size - offset));
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    int result = 0;
    if (TakePendingFailure(gpsState.byteRetryCount, result))
        return result;
    int count = 0;
    for (;;) {
        DWORD got = 0;
        char *at = buffer + offset + count;
        ReadOutcome outcome = ReadLinePiece(handle, at, static_cast<DWORD>(size - offset - count), &got);
        if (outcome == kReadBytes || outcome == kReadBytesThenFailed) {
            count += static_cast<int>(got);
            bool lineDone = offset + count >= size || at[got - 1] == '\n';
            if (outcome == kReadBytes) {
                gpsState.byteRetryCount = 0;
                if (lineDone)
                    return count;
                continue;
            }
            // The failed read's byte ended a line: the line goes out first.
            if (lineDone) {
                gpsState.readFailurePending = true;
                return count;
            }
        }
        if (CooperativeStopSeen())
            return 0; // the unfinished line is dropped (it is in the raw log)
        if (outcome == kReadGone || GiveUpAfterEmpty(gpsState.byteRetryCount))
            return -1;
    }
}

int ReadPolled(HANDLE handle, int offset)
{
    char *buffer;
    int size;
    if (handle == INVALID_HANDLE_VALUE || !ReadBuffer(buffer, size))
        return -1;
    memset(buffer + offset, 0, static_cast<size_t>(size - offset));
    int result = 0;
    if (TakePendingFailure(gpsState.pollRetryCount, result))
        return result;
    for (;;) {
        if (CooperativeStopSeen())
            return 0;
        DWORD got = 0;
        ReadOutcome outcome = ReadOnce(handle, buffer + offset, static_cast<DWORD>(size - offset - 1), &got);
        if (outcome == kReadBytes) {
            gpsState.pollRetryCount = 0;
            return static_cast<int>(got);
        }
        if (outcome == kReadBytesThenFailed) {
            gpsState.readFailurePending = true;
            return static_cast<int>(got);
        }
        if (CooperativeStopSeen())
            return 0; // a cancelled attempt: no pause
        if (outcome == kReadGone || GiveUpAfterEmpty(gpsState.pollRetryCount))
            return -1;
    }
}

DWORD WINAPI GpsReaderThread(LPVOID)
{
    gpsState.gpsHandle = INVALID_HANDLE_VALUE;
    gpsState.readFailurePending = false;
    int carryLength = 0;
    bool needOpen = true;
    int lastReadLength = 0;
    if (!GpsStopRequested()) {
        do {
            if (GpsSetting(hostConfig.gpsSourceMode) == kGpsSourceRecorded && gpsState.rawLogFile == nullptr)
                OpenRawLog();
            if (GpsSetting(hostConfig.gpsSourceMode) == kGpsSourcePort && gpsState.rawLogFile != nullptr)
                CloseRawLog();
            if (needOpen) {
                CloseSource();
                HANDLE opened = OpenGpsSource();
                gpsState.gpsHandle = opened;
                if (opened == INVALID_HANDLE_VALUE) {
                    if (Recording()) {
                        fwrite(kOpenFailedLine, 1, sizeof kOpenFailedLine - 1, gpsState.rawLogFile);
                        fflush(gpsState.rawLogFile);
                    }
                    GpsPause(gpsState.source->openFailedPauseMs);
                    continue;
                }
                needOpen = false;
                gpsState.readFailurePending = false; // a fresh source
                if (Recording()) {
                    fprintf(gpsState.rawLogFile, "Com Open Succeed %d\r\n", GpsSetting(hostConfig.baudRate));
                    fflush(gpsState.rawLogFile);
                }
            }
            int method = GpsReadMethod();
            int offset = carryLength;
            lastReadLength = ReadWithMethod(method, gpsState.gpsHandle.load(), offset);
            carryLength = 0; // the carried bytes now lie in front of the new ones
            if (lastReadLength < 1) {
                if (!(Cooperative() && GpsStopRequested()))
                    GpsPause(gpsState.source->readFailedPauseMs);
                needOpen = true;
                continue;
            }
            DeliverGpsData(method, offset + lastReadLength, &carryLength);
            if (Recording())
                GpsGateLogCounts(gpsState.rawLogFile);
        } while (!GpsStopRequested());
    }
    CloseSource();
    if (gpsState.gpsLogFind != INVALID_HANDLE_VALUE) {
        FindClose(gpsState.gpsLogFind);
        gpsState.gpsLogFind = INVALID_HANDLE_VALUE;
    } else if (Recording()) {
        CloseRawLog();
    }
    gpsState.gpsThread = nullptr;
    return 0;
}

void StartGpsReader()
{
    // Only one reader may use the state: a running one is stopped first,
    // and while one that could not be stopped lives, none is started.
    if (gpsState.gpsThread.load() != nullptr)
        StopGpsReader();
    if (gpsState.gpsThread.load() != nullptr)
        return;
    gpsState.gpsStopFlag = 0;
    // Without its stop event a reader could not be stopped at once: it is
    // not started, as when the thread cannot be made.
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr)
        return;
    HANDLE previous = gpsState.stopEvent.exchange(stopEvent);
    if (previous != nullptr)
        CloseHandle(previous); // its reader has ended
    GpsGateStart();
    gpsState.gpsThread = CreateThread(nullptr, 0, GpsReaderThread, nullptr, 0, nullptr);
}

namespace {

bool StillActive(HANDLE thread)
{
    DWORD exitCode = 0;
    return GetExitCodeThread(thread, &exitCode) && exitCode == STILL_ACTIVE;
}

} // namespace

void StopGpsReader()
{
    // Taken before the flag is raised: a reader that ends at once clears
    // gpsThread itself, and its handle must still be closed here.
    HANDLE thread = gpsState.gpsThread.load();
    gpsState.gpsStopFlag = 1;
    if (thread == nullptr)
        return;
    int method = GpsReadMethod();
    if (WaitsForCommEvents(method))
        SetCommMask(gpsState.gpsHandle.load(), 0); // releases a pending WaitCommEvent
    bool ended;
    if (Cooperative()) {
        // The reader's serial wait is cancelled and its pause ended so that
        // it sees the flag and ends itself.  Again and again: a reader
        // between two waits (in the framing or the sink) has nothing to
        // cancel yet.  The plain stop wakes nothing: a reader woken would
        // run on into its own end, where terminating it could leave the
        // system's locks of a thread's end held.
        SetEvent(gpsState.stopEvent.load());
        for (DWORD waited = 0; waited < kCooperativeStopWaitMs; waited += kStopCancelEveryMs) {
            PlReleaseBlockedRead(thread, gpsState.gpsHandle.load());
            if (WaitForSingleObject(thread, kStopCancelEveryMs) != WAIT_TIMEOUT)
                break;
        }
        ended = !StillActive(thread) || TerminateThread(thread, 1);
    } else {
        SetCommMask(gpsState.gpsHandle.load(), 0);
        ended = !StillActive(thread) || TerminateThread(thread, 1);
    }
    if (!ended) {
        // Still inside a host callback after the grace: it leaves when the
        // callback returns.  It keeps its handle, its source and the state
        // until a later stop or start finds it gone.
        return;
    }
    CloseHandle(thread);
    CloseSource();
    gpsState.gpsThread = nullptr;
    HANDLE stopEvent = gpsState.stopEvent.exchange(nullptr);
    if (stopEvent != nullptr)
        CloseHandle(stopEvent);
}

bool GpsPause(DWORD ms)
{
    HANDLE stopEvent = gpsState.stopEvent.load();
    if (stopEvent == nullptr) { // a method called outside a reader (tests)
        Sleep(ms);
        return false;
    }
    return WaitForSingleObject(stopEvent, ms) == WAIT_OBJECT_0;
}

void ReleaseGpsBuffer()
{
    char *buffer = TakeHostConfigGpsBuffer();
    if (buffer == nullptr)
        return;
    HANDLE thread = gpsState.gpsThread.load();
    if (thread != nullptr && PlFreeWhenThreadEnds(thread, buffer))
        return;
    free(buffer);
}
