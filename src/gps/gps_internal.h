// The GPS feed's module state and its internal operations, shared by the
// source, reader and framing files and reachable from tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "config/host_config.h"
#include "gps/gps.h"
#include "platform/platform.h"

// Capacity of one framed sentence; the sentence buffer has one byte more so
// that a 255-byte line and its line feed still get their terminator.
constexpr int kSentenceCapacity = 256;
constexpr int kSentenceBufferSize = kSentenceCapacity + 1;
// Below this the buffer cannot hold a carried piece and a read.
constexpr int kMinGpsBufferSize = 256;

constexpr DWORD kOpenFailedPauseMs = 5000;
constexpr DWORD kReadFailedPauseMs = 3000;
constexpr DWORD kEmptyReadPauseMs = 50;
constexpr DWORD kFailedWaitPauseMs = 50; // a failing WaitCommEvent must not spin
constexpr DWORD kReplayPauseMs = 100;
constexpr DWORD kCooperativeStopWaitMs = 5000;
constexpr DWORD kStopCancelEveryMs = 10;
constexpr int kEmptyReadRetries = 100;
constexpr DWORD kGpsdRetryPauseMs = 1000; // see the gpsd source's entry

// The 41-byte receiver initialisation sentence (navigation initialisation
// with a zero position, sent for gpsPortMode 10 to 19).
extern const char kGpsInitSentence[];

// The integrity gate (gps_gate.cpp), set by CUSDLL_GPS_CHECKSUM at every
// start of the reader.
enum GpsGateMode { kGatePass, kGateFlag, kGateDrop };
enum GpsGateReason { kGateBadChecksum, kGateNoChecksum, kGateOverLong, kGateBinary, kGateReasons, kGateValid };
struct GpsGate {
    GpsGateMode mode;
    // Written by the reader, read by anyone (tests, while it runs).
    std::atomic<uint32_t> counts[kGateReasons];
    uint32_t countsLogged; // the total the raw log's last status line gave
};

// A handle word shared by the host's thread and the reader.  Plain storage
// with atomic accesses, so that its "no handle" initial value is laid down
// at build time (std::atomic cannot take it as a constant).
struct GpsHandleWord {
    HANDLE value;
    HANDLE load() const { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
    HANDLE exchange(HANDLE next) { return __atomic_exchange_n(&value, next, __ATOMIC_SEQ_CST); }
    GpsHandleWord &operator=(HANDLE next)
    {
        __atomic_store_n(&value, next, __ATOMIC_SEQ_CST);
        return *this;
    }
};

// Everything the feed keeps between calls.  The host's thread (start, stop)
// and the reader thread both touch the first three, hence the atomics; the
// rest belongs to whichever reader is running.
struct GpsState {
    GpsHandleWord gpsHandle;
    std::atomic<HANDLE> gpsThread;
    std::atomic<int16_t> gpsStopFlag;
    // Set with the flag: every pause of the reader waits on it, so a stop
    // cuts them short.  The reader's, closed once it has ended.
    std::atomic<HANDLE> stopEvent;
    FILE *rawLogFile;
    int16_t eventRetryCount;
    int16_t byteRetryCount;
    int16_t pollRetryCount;
    // A read failed after delivering bytes: they were handed on first, and
    // the method's next call takes the failure as an empty attempt.
    bool readFailurePending;
    // What is being opened or read (gps_source.cpp): the pauses after a
    // failure and whether a failed read means it is gone.
    const struct GpsSource *source;
    HANDLE gpsLogFind;
    WIN32_FIND_DATAW gpsLogFindData;
    GpsGate gate;
};
extern GpsState gpsState;

// Back to the initial state, closing whatever a terminated reader left open.
// Only while no reader runs (tests).
void GpsStateReset();

// Settings that the host's thread may change while the reader runs.
inline int32_t GpsSetting(const int32_t &field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }
inline bool GpsStopRequested() { return gpsState.gpsStopFlag.load(std::memory_order_relaxed) != 0; }
inline bool GpsReplaying() { return GpsSetting(hostConfig.gpsSourceMode) == kGpsSourceReplay; }
inline int GpsReadMethod() { return ReadMethodOf(GpsSetting(hostConfig.gpsPortMode)); }
inline bool WaitsForCommEvents(int method) { return method == kReadEventDriven || method == kReadEventDrivenAlias; }
// The read buffer as it stands: CusDLL_ExitNavi may take it away while a
// reader that could not be stopped still runs.
inline char *GpsBufferNow() { return __atomic_load_n(&hostConfig.gpsBuffer, __ATOMIC_ACQUIRE); }

// Where the bytes come from: a serial port, a gpsd connection or the
// replayed logs.  The reader and the read methods look only at the entry.
struct GpsSource {
    HANDLE (*open)(const char16_t *portName); // the replay takes no name
    DWORD openFailedPauseMs;
    DWORD readFailedPauseMs;
    // A failed read means the source has gone for good (a connection that
    // closed), so the method gives up at once instead of retrying.
    bool failedReadIsLoss;
};

// Source (gps_source.cpp).  Opens what the settings name now and makes it
// gpsState.source, also when the open fails.
HANDLE OpenGpsSource();
// The port alone, whatever the settings name (tests).
HANDLE OpenGpsPort();
HANDLE OpenNextGpsLog();

// Waits ms on the platform clock, or less once a stop is requested; true
// when the stop ended it.
bool GpsPause(DWORD ms);

// Framing (gps_framing.cpp).  FrameSentence copies one sentence from source
// (never reading at or past end) into destination, which must hold
// capacity + 1 bytes; returns where the next step begins.
const char *FrameSentence(const char *source, const char *end, char *destination, int capacity, int16_t *length);
// length: in the byte-by-byte method the line's length; in the framed
// methods the bytes at the start of gpsBuffer, carried piece included.
void DeliverGpsData(int readMethod, int length, int *carryLength);

// Gate (gps_gate.cpp).  Mode names "pass", "flag", "drop"; anything else
// is pass.
GpsGateMode GpsGateModeFromText(const char *text);
const char *GpsGateModeName(GpsGateMode mode);
void GpsGateStart(); // reads the setting, counts from 0
// What keeps a framed sentence (its delivered bytes) from passing, or
// kGateValid.
GpsGateReason GpsSentenceFault(const char *text, int length);
// Where a framed sentence goes to the host from (0, or past bytes in front
// of it when dropping), or -1 when it is dropped; counts what fails.
int GpsGateAdmit(const char *text, int length);
// Counts bytes that are not delivered as a sentence (a 255-byte run the
// framing drops, a line cut to fit, bytes in front of a sentence): as a
// binary run when they hold a byte that is not text, else as textReason.
void GpsGateCountDropped(const char *run, int length, GpsGateReason textReason);
uint32_t GpsGateCount(GpsGateReason reason);
// One status line with the counts, when they changed since the last one.
void GpsGateLogCounts(FILE *rawLog);

// Reader (gps_reader.cpp).
DWORD WINAPI GpsReaderThread(LPVOID parameter);
BOOL ReadAndRecord(HANDLE handle, char *destination, DWORD count, DWORD *bytesRead);
int ReadEventDriven(HANDLE handle, int offset);
int ReadByteByByte(HANDLE handle, int offset);
int ReadPolled(HANDLE handle, int offset);
