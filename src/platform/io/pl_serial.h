// Serial ports on a handle from CreateFileW: line settings (DCB), time-outs,
// events and purges, on termios.
//
// The line is always raw: bytes pass through unchanged (no echo, no CR/LF
// translation, no software or hardware flow control), the receiver is on
// and modem status lines are ignored.  The DCB carries speed, data bits,
// parity and stop bits; its flow-control members are reported as off and
// not applied.  Every comm call on a handle that is not a terminal device
// (a regular file) fails, as on the original platform.
#pragma once

#include "platform/pl_types.h"

// The original platform's 28-byte line-settings record.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB keeps the platform's size");

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define DTR_CONTROL_ENABLE 1
#define RTS_CONTROL_ENABLE 1

// Read and write time-outs in milliseconds, with the platform's meanings:
//  - all read members 0: a read returns only when the full count arrived;
//  - interval MAXDWORD, multiplier 0, constant 0: a read returns at once
//    with whatever is buffered;
//  - interval MAXDWORD, multiplier MAXDWORD, 0 < constant < MAXDWORD: a
//    read returns at once with what is buffered, else waits up to the
//    constant for a first byte and returns what came;
//  - otherwise the interval bounds the gap between bytes and
//    multiplier * count + constant the whole read (0 = no bound).
// Write: multiplier * count + constant bounds a write (0 = no bound).
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

#define EV_RXCHAR 0x0001u

#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// Reports the line's current settings.
BOOL GetCommState(HANDLE file, DCB *dcb);

// Puts the line in raw mode with the DCB's speed, data bits, parity and stop
// bits.  Speeds are the standard ones from 1200 to 921600; any other speed
// leaves the line's speed as it was (the rest is applied) and fails.
BOOL SetCommState(HANDLE file, const DCB *dcb);

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS *timeouts);
BOOL SetCommTimeouts(HANDLE file, const COMMTIMEOUTS *timeouts);

// Queue sizes are the kernel's on Linux; accepted and not applied.
BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);

// Sets the events WaitCommEvent waits for (only EV_RXCHAR is supported).
// Any change releases a WaitCommEvent pending on another thread at once.
BOOL SetCommMask(HANDLE file, DWORD mask);
BOOL GetCommMask(HANDLE file, DWORD *mask);

// Waits until a masked event occurs (EV_RXCHAR: received bytes are waiting)
// and reports it in *events; returns TRUE with *events 0 when SetCommMask
// changed the mask meanwhile.  Fails at once when the mask is 0, and when
// CancelSynchronousIo cancels it.  A device that has gone away counts as an
// event, so the next read reports it.
BOOL WaitCommEvent(HANDLE file, DWORD *events, void *overlapped);

// Line errors (always none here) and queue counts.  cbInQue counts the
// bytes this layer has already read ahead (a read of that many returns at
// once), not what may still sit in the driver; cbOutQue is 0.
struct COMSTAT {
    DWORD flags; // fCtsHold ... fTxim, all 0
    DWORD cbInQue;
    DWORD cbOutQue;
};
BOOL ClearCommError(HANDLE file, DWORD *errors, COMSTAT *stat);

// Discards queued input (PURGE_RXCLEAR) and output (PURGE_TXCLEAR).  The
// abort flags concern overlapped I/O, which this layer does not do.
BOOL PurgeComm(HANDLE file, DWORD flags);

// A one-byte ReadFile that goes on, with no wait and no system call, through
// the bytes this layer has already read ahead, up to and including the first
// `stop` byte, count bytes at most: the bytes and the result one-byte reads
// would have given, for one call per line rather than per byte.  On a handle
// that is not a serial device it is a one-byte ReadFile.
BOOL PlReadCommThrough(HANDLE file, char *dst, DWORD count, char stop, DWORD *bytesRead);
