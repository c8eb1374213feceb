// Shared by the file, serial and directory-search families; not for module
// code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/io/pl_path.h"
#include "platform/io/pl_serial.h"
#include "platform/pl_types.h"

constexpr unsigned kPlReadAheadSize = 4096;

struct PlFileRecord;

// What kind of device a path names, and how it differs from a file or a
// serial line.  The first kind of kPlDeviceKinds that names a path opens it.
struct PlDeviceKind {
    bool (*names)(const char *path); // null: every path
    // A descriptor for the path, or -1.
    int (*open)(const char *path, int flags);
    bool shared;        // others read it too: no exclusive lock
    bool port;          // read as a port even though no terminal
    bool writable;      // WriteFile reaches it
    bool zeroReadIsEnd; // a read of 0 bytes is the end (a socket)
    // Takes out of bytes just read what is not the device's data; returns
    // what is left (in place, towards the front).  Null: all of it is.
    DWORD (*keep)(PlFileRecord *record, char *bytes, DWORD count);
};
extern const PlDeviceKind kPlGpsdKind; // pl_gpsd.cpp

// The state of gpsd's stream filter (pl_gpsd.cpp) between reads.
struct PlGpsdFilter {
    uint8_t state;
    uint8_t depth;   // of a JSON report's braces
    uint16_t length; // of the sentence being kept
    bool carried;    // the report went on past a line feed in a string
};

// One open file or device.  Records come from a static pool; a record is
// reached only through its handle (PlFileFromHandle).
struct PlFileRecord {
    std::atomic<bool> inUse;
    // The handle that reaches this record while it is open, else null; set
    // once the record is ready, cleared when the handle closes.
    std::atomic<HANDLE> handle;
    int fd;
    bool isComm; // a terminal device: comm calls work, reads follow the time-outs
    const PlDeviceKind *kind;
    PlGpsdFilter gpsdFilter;
    COMMTIMEOUTS timeouts;
    std::atomic<DWORD> eventMask;
    std::atomic<unsigned> maskGeneration; // bumped by SetCommMask to release waits
    // Signalled by SetCommMask; a pending WaitCommEvent waits on it too.  A
    // stopper may set it while the reader closes the handle.
    std::atomic<HANDLE> maskEvent;
    // Serial read-ahead: what one non-blocking read(2) brought beyond what
    // the ReadFile that made it asked for, served to the next reads.  The
    // reading thread's alone; PurgeComm (from any thread) bumps
    // purgeGeneration, and the reader drops the bytes when it sees that.
    char readAhead[kPlReadAheadSize];
    unsigned aheadStart, aheadEnd;
    std::atomic<unsigned> purgeGeneration;
    unsigned purgeSeen;
    // The last read(2) took all the device had (it came back short or
    // empty), so the next one would most likely find nothing: a read that
    // has to wait for bytes waits first.  Reading thread only.
    bool deviceDrained;
    // Calls from other threads in progress (PlFilePin), and kPlCloseRequested
    // once the handle is closed while some still are: the last of them then
    // gives the record back.
    std::atomic<unsigned> pins;
};

constexpr unsigned kPlCloseRequested = 0x80000000u;

// Bytes in the read-ahead, after dropping them if a purge came meanwhile.
// Reading thread only.
unsigned PlReadAheadCount(PlFileRecord *record);

// ReadFile and WriteFile on a serial device (pl_serial.cpp), following the
// port's time-outs (a read of 0 bytes never gets here).
BOOL PlReadComm(PlFileRecord *record, char *dst, DWORD count, DWORD *bytesRead);
BOOL PlWriteComm(PlFileRecord *record, const char *src, DWORD count, DWORD *bytesWritten);

// The record behind a file handle, or null.  For the thread that reads the
// handle and closes it (ReadFile, WaitCommEvent): the record stays only while
// the handle is open.  Takes no lock, so a reader taking a byte at a time
// does not contend with every other handle of the process.
PlFileRecord *PlFileFromHandle(HANDLE handle);

// The record behind a file handle, or null, kept until PlFileUnpin even if
// another thread closes the handle meanwhile: that close waits for it, or
// leaves the release to the unpin.  For short calls any thread may make
// (SetCommMask, PurgeComm...); nothing between pin and unpin may block or
// let the thread be made to leave.
PlFileRecord *PlFilePin(HANDLE handle);
void PlFileUnpin(PlFileRecord *record);

// gpsd's stream filter (pl_gpsd.cpp): keeps only the receiver's sentences
// of what gpsd sends; the state carries over from read to read.
void PlGpsdStartFilter(PlGpsdFilter *filter);
DWORD PlGpsdKeepSentences(PlGpsdFilter *filter, char *bytes, DWORD count);
