// The system calls the platform layer makes on devices, files and sockets,
// through one table that tests can override an entry at a time to inject
// what real devices do only now and then: EINTR, EAGAIN, EIO, a short
// transfer, a full disk, a receiver that has gone.
//
// Every entry starts at the real call and nothing but a test changes it.
// An override takes the real call's exact signature; it is stored and read
// atomically, so a test may swap an entry while module threads run, but the
// override itself must be safe to call from any of them.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

// Any entry, as the table holds it.
typedef void (*PlSystemCall)();

// Replaces the named call ("read", "write", "poll", "tcsetattr", "sendto",
// "flock", "eventfd_write", and where the build has ALSA "snd_pcm_writei",
// "snd_pcm_delay", "snd_pcm_avail_update", "snd_pcm_state", "snd_pcm_start",
// "snd_pcm_drop", "snd_pcm_drain" and "snd_pcm_open") with `call`; null
// puts the real call back.  False, and nothing changed, for a name the
// table does not hold.
bool PlSetSystemCall(const char *name, PlSystemCall call);
// The entry now in use for a name (the real call unless overridden), or
// null for a name the table does not hold.
PlSystemCall PlGetSystemCall(const char *name);
// The first name in the table after `name` (null: the first of all), or
// null after the last.
const char *PlNextSystemCall(const char *name);
// Every entry back to its real call.
void PlRestoreSystemCalls();

// The calls, as the platform files make them.
ssize_t PlSysRead(int fd, void *buffer, size_t count);
ssize_t PlSysWrite(int fd, const void *buffer, size_t count);
int PlSysPoll(pollfd *fds, nfds_t count, int timeoutMs);
int PlSysTcsetattr(int fd, int action, const termios *settings);
ssize_t PlSysSendto(int fd, const void *buffer, size_t count, int flags, const sockaddr *to, socklen_t toLength);
int PlSysFlock(int fd, int operation);
// The wake-up of a thread's message queue: apart from "write", so that what
// a test counts of the bytes written to devices is not mixed with it.
int PlSysEventfdWrite(int fd, eventfd_t value);

// The ALSA PCM calls whose answers decide when a stream starts, what it has
// played and how it ends (snd_pcm_t, snd_pcm_uframes_t, snd_pcm_sframes_t
// and snd_pcm_state_t in ALSA's own names); only where the build has ALSA.
struct _snd_pcm;
long PlSysPcmWritei(_snd_pcm *pcm, const void *buffer, unsigned long frames);
int PlSysPcmDelay(_snd_pcm *pcm, long *delayFrames);
long PlSysPcmAvailUpdate(_snd_pcm *pcm);
int PlSysPcmState(_snd_pcm *pcm);
int PlSysPcmStart(_snd_pcm *pcm);
int PlSysPcmDrop(_snd_pcm *pcm);
int PlSysPcmDrain(_snd_pcm *pcm);
// snd_pcm_open; stream and mode as ALSA's snd_pcm_stream_t and mode bits.
int PlSysPcmOpen(_snd_pcm **pcm, const char *name, int stream, int mode);
