// Files and devices by name on POSIX descriptors.  See pl_file.h.
#include "platform/io/pl_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/io/pl_file_internal.h"
#include "platform/io/pl_path.h"
#include "platform/io/pl_serial.h"
#include "platform/pl_syscall.h"

namespace {

// Enough for every file the module keeps open at once (one GPS source, a
// few in tests); a full pool makes CreateFileW fail, never allocate.
constexpr int kFilePoolSize = 32;
PlFileRecord filePool[kFilePoolSize];

// The record each handle-table slot last opened a file in.  An entry is
// good while the record is still bound to the handle asked about: a handle
// value comes back only once its slot's generation has come round (some
// four million handles made in that one slot).
std::atomic<PlFileRecord *> fileBySlot[kPlHandleSlots];

int OpenPath(const char *path, int flags)
{
    int fd;
    do
        fd = open(path, flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Files and serial devices: whatever isatty says.
const PlDeviceKind kFileKind = {nullptr, OpenPath, false, false, true, false, nullptr};
const PlDeviceKind *const kPlDeviceKinds[] = {&kPlGpsdKind, &kFileKind};

const PlDeviceKind *KindOf(const char *path)
{
    for (const PlDeviceKind *kind : kPlDeviceKinds)
        if (kind->names == nullptr || kind->names(path))
            return kind;
    return &kFileKind;
}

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
    record->kind = nullptr;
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
    record->handle.store(nullptr, std::memory_order_release);
    for (int i = 0; i < kCloseYields && record->pins.load() != 0; ++i)
        sched_yield();
    if (record->pins.fetch_or(kPlCloseRequested) == 0)
        FinishClose(record);
    // Otherwise the last PlFileUnpin finishes the close.
}

void PinRecord(void *payload) { static_cast<PlFileRecord *>(payload)->pins.fetch_add(1); }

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

} // namespace

PlFileRecord *PlFileFromHandle(HANDLE handle)
{
    int slot = PlHandleSlot(handle);
    if (handle == INVALID_HANDLE_VALUE || slot < 0)
        return nullptr;
    PlFileRecord *record = fileBySlot[slot].load(std::memory_order_acquire);
    return record != nullptr && record->handle.load(std::memory_order_acquire) == handle ? record : nullptr;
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
    const PlDeviceKind *kind = KindOf(path);
    int fd = kind->open(path, flags);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        if (fd >= 0)
            close(fd);
        ReleaseRecord(record);
        return INVALID_HANDLE_VALUE;
    }
    // No sharing: a second opener of the same file or device is refused.
    if (!kind->shared && (shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0 &&
        PlSysFlock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        ReleaseRecord(record);
        return INVALID_HANDLE_VALUE;
    }
    record->fd = fd;
    record->isComm = kind->port || isatty(fd) != 0;
    record->kind = kind;
    PlGpsdStartFilter(&record->gpsdFilter);
    record->timeouts = COMMTIMEOUTS{};
    record->eventMask.store(0);
    record->maskGeneration.store(0);
    record->maskEvent = nullptr;
    record->aheadStart = record->aheadEnd = 0;
    record->deviceDrained = false;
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
    record->handle.store(handle, std::memory_order_release);
    fileBySlot[PlHandleSlot(handle)].store(record, std::memory_order_release);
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
        return PlReadComm(record, dst, count, read);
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
    if (!record->kind->writable)
        return FALSE;
    if (record->isComm)
        return PlWriteComm(record, src, count, written);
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

bool PlFopenRefusedName() { return errno == EPERM || errno == ELOOP || errno == ENXIO; }

FILE *PlFopen(const char *path, const char *mode)
{
    PlCheckTerminate();
    errno = 0; // PlFopenRefusedName reads only what this call set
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
    // logs are where the car has been.  What another user put in its place
    // is not written through: a link (not followed), a fifo (not waited
    // on), a file of theirs or a second name of one of ours (not truncated,
    // not appended to).
    int flags = (strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (mode[0] == 'a')
        flags |= O_APPEND;
    int fd = open(local, flags, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            fprintf(stderr, "cusdll: %s: refused: it is a symbolic link\n", local);
        return nullptr;
    }
    struct stat info;
    bool own = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
    if (!own) {
        fprintf(stderr, "cusdll: %s: refused: not a file of this user's own with no other name (owner %u, %u links)\n",
                local, static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_nlink));
        close(fd);
        errno = EPERM;
        return nullptr;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || (mode[0] == 'w' && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE *stream = fdopen(fd, mode);
    if (stream == nullptr)
        close(fd);
    return stream;
}
