// GPS feed: the reader thread and its source.
#pragma once

#include <cstdint>

// The read methods, by the units digit of gpsPortMode, toward zero (negative
// settings select none).  Methods 0 and 2 wait for serial events and read
// what came; 1 reads a byte at a time; 3 polls into a buffer whose size the
// hundreds give (KiB).
enum GpsReadMethodKind {
    kReadEventDriven = 0,
    kReadByteByByte = 1,
    kReadEventDrivenAlias = 2, // the same method as 0
    kReadPolled = 3,
};
inline int ReadMethodOf(int32_t portMode) { return portMode % 10; }

// Starts the reader thread (stopping a running one first).
void StartGpsReader();
// Stops the reader thread, cooperatively or plainly by the device variant.
void StopGpsReader();
// Gives up the read buffer (CusDLL_ExitNavi): freed now, or when the reader
// thread ends if a reader that could not be stopped may still use it.
void ReleaseGpsBuffer();
// Ends the log search a stopped reader may have left open (a reader made to
// leave does not end it, so a restart goes on with the next log); the next
// reader starts again at the first log.  The reader must not be running.
void EndGpsLogReplay();
