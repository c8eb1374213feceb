// The system-call table.  The real calls are reached through small wrappers
// of the exact signatures, so that no entry depends on how the C library
// declares a function (inline wrappers, overloads).
#include "platform/pl_syscall.h"

#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <type_traits>

#if CUSDLL_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace {

// Each wrapper passes its arguments, result and errno through unchanged. Its type is also the one
// Current casts a table entry back to, so a changed signature here changes what an override of
// that entry must match.
ssize_t RealRead(int fd, void *buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t RealWrite(int fd, const void *buffer, size_t count) { return ::write(fd, buffer, count); }
int RealPoll(pollfd *fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
int RealTcsetattr(int fd, int action, const termios *settings) { return ::tcsetattr(fd, action, settings); }
ssize_t RealSendto(int fd, const void *buffer, size_t count, int flags, const sockaddr *to, socklen_t toLength)
{
    return ::sendto(fd, buffer, count, flags, to, toLength);
}
int RealFlock(int fd, int operation) { return ::flock(fd, operation); }
int RealEventfdWrite(int fd, eventfd_t value) { return ::eventfd_write(fd, value); }

#if CUSDLL_HAVE_ALSA
// The header spells these types without including ALSA's own. Should the typedefs ever differ, the
// build stops here rather than passing frame counts of the wrong width.
static_assert(std::is_same<snd_pcm_t, _snd_pcm>::value && std::is_same<snd_pcm_uframes_t, unsigned long>::value &&
                  std::is_same<snd_pcm_sframes_t, long>::value,
              "the declaration in pl_syscall.h matches ALSA's");
long RealPcmWritei(_snd_pcm *pcm, const void *buffer, unsigned long frames)
{
    return snd_pcm_writei(pcm, buffer, frames);
}
int RealPcmDelay(_snd_pcm *pcm, long *delayFrames) { return snd_pcm_delay(pcm, delayFrames); }
long RealPcmAvailUpdate(_snd_pcm *pcm) { return snd_pcm_avail_update(pcm); }
// The state goes out as an int because the header names no ALSA enum; callers compare it with the
// snd_pcm_state_t values.
int RealPcmState(_snd_pcm *pcm) { return static_cast<int>(snd_pcm_state(pcm)); }
int RealPcmStart(_snd_pcm *pcm) { return snd_pcm_start(pcm); }
int RealPcmDrop(_snd_pcm *pcm) { return snd_pcm_drop(pcm); }
int RealPcmDrain(_snd_pcm *pcm) { return snd_pcm_drain(pcm); }
int RealPcmOpen(_snd_pcm **pcm, const char *name, int stream, int mode)
{
    return snd_pcm_open(pcm, name, static_cast<snd_pcm_stream_t>(stream), mode);
}
#else
long RealPcmWritei(_snd_pcm *, const void *, unsigned long) { return -ENODEV; }
int RealPcmDelay(_snd_pcm *, long *) { return -ENODEV; }
long RealPcmAvailUpdate(_snd_pcm *) { return -ENODEV; }
int RealPcmState(_snd_pcm *) { return -ENODEV; }
int RealPcmStart(_snd_pcm *) { return -ENODEV; }
int RealPcmDrop(_snd_pcm *) { return -ENODEV; }
int RealPcmDrain(_snd_pcm *) { return -ENODEV; }
int RealPcmOpen(_snd_pcm **, const char *, int, int) { return -ENODEV; }
#endif

// Only current changes at run time. Name and real stay as built, which is why lookups by name need
// no lock.
struct SystemCallEntry {
    const char *name;
    PlSystemCall real;
    std::atomic<PlSystemCall> current; // null: the real call
};

// Laid down at build time: the casts of function addresses are constants,
// so the table needs no load-time initialiser.
SystemCallEntry systemCalls[] = {
    {"read", reinterpret_cast<PlSystemCall>(&RealRead), {nullptr}},
    {"write", reinterpret_cast<PlSystemCall>(&RealWrite), {nullptr}},
    {"poll", reinterpret_cast<PlSystemCall>(&RealPoll), {nullptr}},
    {"tcsetattr", reinterpret_cast<PlSystemCall>(&RealTcsetattr), {nullptr}},
    {"sendto", reinterpret_cast<PlSystemCall>(&RealSendto), {nullptr}},
    {"flock", reinterpret_cast<PlSystemCall>(&RealFlock), {nullptr}},
    {"eventfd_write", reinterpret_cast<PlSystemCall>(&RealEventfdWrite), {nullptr}},
#if CUSDLL_HAVE_ALSA
    {"snd_pcm_writei", reinterpret_cast<PlSystemCall>(&RealPcmWritei), {nullptr}},
    {"snd_pcm_delay", reinterpret_cast<PlSystemCall>(&RealPcmDelay), {nullptr}},
    {"snd_pcm_avail_update", reinterpret_cast<PlSystemCall>(&RealPcmAvailUpdate), {nullptr}},
    {"snd_pcm_state", reinterpret_cast<PlSystemCall>(&RealPcmState), {nullptr}},
    {"snd_pcm_start", reinterpret_cast<PlSystemCall>(&RealPcmStart), {nullptr}},
    {"snd_pcm_drop", reinterpret_cast<PlSystemCall>(&RealPcmDrop), {nullptr}},
    {"snd_pcm_drain", reinterpret_cast<PlSystemCall>(&RealPcmDrain), {nullptr}},
    {"snd_pcm_open", reinterpret_cast<PlSystemCall>(&RealPcmOpen), {nullptr}},
#endif
};
// Each value is the position of its row in systemCalls, so kPoll, 2, must stay the third row. A
// new call goes at the same place in both lists: the assertion below compares only their lengths,
// and a swapped pair would be called through the wrong signature.
enum SystemCallIndex {
    kRead,
    kWrite,
    kPoll,
    kTcsetattr,
    kSendto,
    kFlock,
    kEventfdWrite,
#if CUSDLL_HAVE_ALSA
    kPcmWritei,
    kPcmDelay,
    kPcmAvailUpdate,
    kPcmState,
    kPcmStart,
    kPcmDrop,
    kPcmDrain,
    kPcmOpen,
#endif
    // Not a call but the number of rows: 7 without ALSA, 15 with it.
    kSystemCallCount
};
static_assert(sizeof systemCalls / sizeof systemCalls[0] == kSystemCallCount, "one index per entry");

// Exact, case-sensitive match; null for a null or unknown name. The result points into the static
// table, so it stays valid.
SystemCallEntry *Find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (SystemCallEntry &entry : systemCalls) {
        if (strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

// The entry in use, as the call's own type.
template <typename Call> Call Current(SystemCallIndex index)
{
    // Loaded once, so that the pointer tested is the pointer called even if a test restores the
    // entry in between. The acquire pairs with the release in PlSetSystemCall: what a test wrote
    // before installing its override is visible to the thread that runs it.
    PlSystemCall call = systemCalls[index].current.load(std::memory_order_acquire);
    // The table's type is only for storage; the function has to be called through its real type,
    // which the caller gives as Call.
    return reinterpret_cast<Call>(call != nullptr ? call : systemCalls[index].real);
}

} // namespace

bool PlSetSystemCall(const char *name, PlSystemCall call)
{
    SystemCallEntry *entry = Find(name);
    if (entry == nullptr)
        return false;
    // A null call needs no branch, since null already means the real one. A thread that loaded the
    // old pointer may still be inside it after this returns, so an override's data must outlive
    // such calls.
    entry->current.store(call, std::memory_order_release);
    return true;
}

PlSystemCall PlGetSystemCall(const char *name)
{
    SystemCallEntry *entry = Find(name);
    if (entry == nullptr)
        return nullptr;
    PlSystemCall call = entry->current.load(std::memory_order_acquire);
    // Never null for a known name, so a test can save the answer and later set it back; the entry
    // then holds the wrapper itself, which behaves as null does.
    return call != nullptr ? call : entry->real;
}

const char *PlNextSystemCall(const char *name)
{
    if (name == nullptr)
        return systemCalls[0].name;
    SystemCallEntry *entry = Find(name);
    // The last row has no successor, and entry[1] would lie past the table. Without ALSA,
    // "eventfd_write" is row 6, and 6 + 1 equals the count of 7.
    if (entry == nullptr || entry + 1 == systemCalls + kSystemCallCount)
        return nullptr;
    return entry[1].name;
}

void PlRestoreSystemCalls()
{
    // Entries go back one at a time, so a thread running meanwhile can meet some restored and
    // others still overridden.
    for (SystemCallEntry &entry : systemCalls)
        entry.current.store(nullptr, std::memory_order_release);
}

// The table is consulted on each call, so an override takes effect from the next one. Index and
// wrapper type must name the same row. Nothing is retried here: EINTR or a short count reaches the
// caller.
ssize_t PlSysRead(int fd, void *buffer, size_t count) { return Current<decltype(&RealRead)>(kRead)(fd, buffer, count); }

ssize_t PlSysWrite(int fd, const void *buffer, size_t count)
{
    return Current<decltype(&RealWrite)>(kWrite)(fd, buffer, count);
}

int PlSysPoll(pollfd *fds, nfds_t count, int timeoutMs)
{
    return Current<decltype(&RealPoll)>(kPoll)(fds, count, timeoutMs);
}

int PlSysTcsetattr(int fd, int action, const termios *settings)
{
    return Current<decltype(&RealTcsetattr)>(kTcsetattr)(fd, action, settings);
}

ssize_t PlSysSendto(int fd, const void *buffer, size_t count, int flags, const sockaddr *to, socklen_t toLength)
{
    return Current<decltype(&RealSendto)>(kSendto)(fd, buffer, count, flags, to, toLength);
}

int PlSysFlock(int fd, int operation) { return Current<decltype(&RealFlock)>(kFlock)(fd, operation); }

int PlSysEventfdWrite(int fd, eventfd_t value)
{
    return Current<decltype(&RealEventfdWrite)>(kEventfdWrite)(fd, value);
}

long PlSysPcmWritei(_snd_pcm *pcm, const void *buffer, unsigned long frames)
{
#if CUSDLL_HAVE_ALSA
    return Current<decltype(&RealPcmWritei)>(kPcmWritei)(pcm, buffer, frames);
#else
    return RealPcmWritei(pcm, buffer, frames);
#endif
}

// Without ALSA the table has no PCM entries: each call answers as a device
// that is not there.
#if CUSDLL_HAVE_ALSA
#define PL_PCM_CALL(index, real, ...) Current<decltype(&real)>(index)(__VA_ARGS__)
#else
// The index is dropped before it is compiled, so the kPcm names may be used below although the
// enum lacks them in this build.
#define PL_PCM_CALL(index, real, ...) real(__VA_ARGS__)
#endif

int PlSysPcmDelay(_snd_pcm *pcm, long *delayFrames) { return PL_PCM_CALL(kPcmDelay, RealPcmDelay, pcm, delayFrames); }
long PlSysPcmAvailUpdate(_snd_pcm *pcm) { return PL_PCM_CALL(kPcmAvailUpdate, RealPcmAvailUpdate, pcm); }
int PlSysPcmState(_snd_pcm *pcm) { return PL_PCM_CALL(kPcmState, RealPcmState, pcm); }
int PlSysPcmStart(_snd_pcm *pcm) { return PL_PCM_CALL(kPcmStart, RealPcmStart, pcm); }
int PlSysPcmDrop(_snd_pcm *pcm) { return PL_PCM_CALL(kPcmDrop, RealPcmDrop, pcm); }
int PlSysPcmDrain(_snd_pcm *pcm) { return PL_PCM_CALL(kPcmDrain, RealPcmDrain, pcm); }
int PlSysPcmOpen(_snd_pcm **pcm, const char *name, int stream, int mode)
{
    return PL_PCM_CALL(kPcmOpen, RealPcmOpen, pcm, name, stream, mode);
}
