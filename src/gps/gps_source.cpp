// Where the reader's bytes come from: the receiver's serial port, or the
// recorded logs in baseDir\GPS_LOG replayed one after another.
#include <cstring>

#include "gps/gps_internal.h"

const char kGpsInitSentence[] = "$PSRF104,0,0,0,96000,237759,922,12,4*2E\r\n";

namespace {

constexpr int kWidePathUnits = 80;

// The host's fixed-size text fields need not be terminated; copy them out
// with a terminator.  The port name may change under the reader (its bytes
// are read one by one, each whole).
void CopyField(const char *field, size_t fieldSize, char *out)
{
    size_t i = 0;
    for (; i < fieldSize; ++i) {
        char c = __atomic_load_n(&field[i], __ATOMIC_RELAXED);
        if (c == '\0')
            break;
        out[i] = c;
    }
    out[i] = '\0';
}

// toWide into a wide buffer of kWidePathUnits, accepted only when the
// whole text made it: a cut path would name some other file.
bool ToWideWhole(const char *narrow, char16_t *wide, const char16_t *expectedTail)
{
    CusDllToWide toWide = hostConfig.toWide;
    if (toWide == nullptr)
        return false;
    PlCallHost(toWide, narrow, wide, kWidePathUnits);
    wide[kWidePathUnits - 1] = 0;
    size_t length = wcslen(wide);
    size_t tail = wcslen(expectedTail);
    return length >= tail && wcscmp(wide + (length - tail), expectedTail) == 0;
}

bool AppendWide(char16_t *wide, const char16_t *name)
{
    size_t length = wcslen(wide);
    size_t add = wcslen(name);
    if (length + add + 1 > static_cast<size_t>(kWidePathUnits))
        return false;
    memcpy(wide + length, name, (add + 1) * sizeof(char16_t));
    return true;
}

void EndLogEnumeration()
{
    FindClose(gpsState.gpsLogFind);
    gpsState.gpsLogFind = INVALID_HANDLE_VALUE;
}

// The port's name as the platform takes it, or null.
const char16_t *PortName(char16_t *wideName)
{
    char port[sizeof hostConfig.portName + 1];
    CopyField(hostConfig.portName, sizeof hostConfig.portName, port);
    if (port[0] == '\0')
        strcpy(port, "COM2:");
    memset(wideName, 0, kWidePathUnits * sizeof(char16_t));
    if (hostConfig.toWide == nullptr)
        return nullptr;
    return PlCallHost(hostConfig.toWide, port, wideName, kWidePathUnits);
}

HANDLE OpenPortNamed(const char16_t *name)
{
    HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    // Owned by the state from here, so a reader terminated during the set-up
    // leaves it for the stopper to close.
    gpsState.gpsHandle = handle;

    int32_t portMode = GpsSetting(hostConfig.gpsPortMode);
    int method = ReadMethodOf(portMode);
    bool eventDriven = WaitsForCommEvents(method);
    bool polledOrBytes = method == kReadByteByByte || method == kReadPolled;
    COMMTIMEOUTS timeouts;
    if (eventDriven)
        timeouts = COMMTIMEOUTS{0, 0, 0, 0, 600};
    else // methods 1 and 3; the others read nothing but get the same bounds
        timeouts = COMMTIMEOUTS{MAXDWORD, MAXDWORD, 1000, 0, 600};

    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    int32_t baudRate = GpsSetting(hostConfig.baudRate);
    dcb.StopBits = ONESTOPBIT;
    dcb.BaudRate = baudRate != 0 ? static_cast<DWORD>(baudRate) : 4800;
    dcb.ByteSize = 8;
    if (eventDriven) {
        dcb.Parity = NOPARITY;
    } else if (polledOrBytes) {
        dcb.fBinary = 1;
        dcb.Parity = NOPARITY;
    }
    SetCommState(handle, &dcb);
    SetCommTimeouts(handle, &timeouts);
    SetupComm(handle, 2048, 2048);
    SetCommMask(handle, 0);
    PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);

    if (portMode / 10 == 1) {
        char sentence[104];
        snprintf(sentence, sizeof sentence, "%s", kGpsInitSentence);
        DWORD written = 0;
        WriteFile(handle, sentence, static_cast<DWORD>(strlen(sentence)), &written, nullptr);
    }
    return handle;
}

HANDLE OpenReplayLog(const char16_t *) { return OpenNextGpsLog(); }

// gpsd restarting is a moment's loss: the reader is back within 2 s of
// gpsd answering again, rather than after the serial pauses.  A
// connection that closed never reads again.
const GpsSource kSerialSource = {OpenPortNamed, kOpenFailedPauseMs, kReadFailedPauseMs, false};
const GpsSource kGpsdSource = {OpenPortNamed, kGpsdRetryPauseMs, kGpsdRetryPauseMs, true};
const GpsSource kReplaySource = {OpenReplayLog, kOpenFailedPauseMs, kReadFailedPauseMs, false};
// By what the platform says a port name reaches.
const GpsSource *const kPortSources[PL_PORT_KINDS] = {&kSerialSource, &kGpsdSource};

} // namespace

HANDLE OpenGpsPort()
{
    char16_t wideName[kWidePathUnits];
    const char16_t *name = PortName(wideName);
    // A name that does not resolve is retried as a port is.
    gpsState.source = name != nullptr ? kPortSources[PlPortKindOf(name)] : &kSerialSource;
    return name != nullptr ? gpsState.source->open(name) : INVALID_HANDLE_VALUE;
}

HANDLE OpenGpsSource()
{
    if (!GpsReplaying())
        return OpenGpsPort();
    gpsState.source = &kReplaySource;
    return kReplaySource.open(nullptr);
}

HANDLE OpenNextGpsLog()
{
    char narrowPath[256];
    char16_t widePath[kWidePathUnits];
    memset(narrowPath, 0, sizeof narrowPath);
    memset(widePath, 0, sizeof widePath);
    char baseDir[sizeof hostConfig.baseDir + 1];
    CopyField(hostConfig.baseDir, sizeof hostConfig.baseDir, baseDir);
    HANDLE result = INVALID_HANDLE_VALUE;
    bool pathFits = true;

    if (gpsState.gpsLogFind == INVALID_HANDLE_VALUE) {
        snprintf(narrowPath, sizeof narrowPath, "%s\\GPS_LOG\\*.*", baseDir);
        if (!ToWideWhole(narrowPath, widePath, u"\\GPS_LOG\\*.*"))
            goto done; // the pattern does not fit: no search at all
        gpsState.gpsLogFind = FindFirstFileW(widePath, &gpsState.gpsLogFindData);
        char16_t *lastSeparator = wcsrchr(widePath, u'\\');
        if (lastSeparator != nullptr)
            lastSeparator[1] = 0;
        if (gpsState.gpsLogFind == INVALID_HANDLE_VALUE)
            goto done;
    }
    // A first match with a one-character name is passed over; after the
    // wipe below only a search started just now can leave a name here.
    if (wcslen(PlFoundName(gpsState.gpsLogFindData)) >= 2) {
        pathFits = AppendWide(widePath, PlFoundName(gpsState.gpsLogFindData));
    } else {
        if (FindNextFileW(gpsState.gpsLogFind, &gpsState.gpsLogFindData) != 1) {
            EndLogEnumeration();
            goto done;
        }
        snprintf(narrowPath, sizeof narrowPath, "%s\\GPS_LOG\\", baseDir);
        pathFits = ToWideWhole(narrowPath, widePath, u"\\GPS_LOG\\") &&
                   AppendWide(widePath, PlFoundName(gpsState.gpsLogFindData));
    }
    if (pathFits)
        result = CreateFileW(widePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (result == INVALID_HANDLE_VALUE && gpsState.gpsLogFind != INVALID_HANDLE_VALUE)
        EndLogEnumeration(); // the next call starts again at the first file

done:
    memset(&gpsState.gpsLogFindData, 0, sizeof gpsState.gpsLogFindData);
    return result;
}

void EndGpsLogReplay()
{
    // A reader that could not be stopped still owns the search.
    if (gpsState.gpsThread.load() != nullptr)
        return;
    if (gpsState.gpsLogFind != INVALID_HANDLE_VALUE)
        EndLogEnumeration();
}
