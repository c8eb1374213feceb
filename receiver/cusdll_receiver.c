/* The receiving side of the module's window messages (see the header). */
#define _GNU_SOURCE 1

#include "cusdll_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "window_wire.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434 /* the same on every architecture that has it */
#endif

enum { WATCH_FREE, WATCH_LIVE, WATCH_ENDED };

/* One sender process, from its first message until its end is taken. */
struct watch {
    int state;
    int fd; /* pidfd while live; -1 otherwise or with /proc checks */
    uint32_t pid;
    unsigned long long start; /* start time in /proc/<pid>/stat, 0 = unknown */
    uint64_t born;            /* order of watching, newest wins for a pid */
    uint64_t ended;           /* order of ending, peer-lost events go out in it */
    cusdll_message last;
    uint64_t lastMs;
    uint64_t lostMs;
    /* Its voice lease. */
    int leaseOpen;
    int stalled;   /* lapsed, and no sign of life since */
    int closedAny; /* closedVoice holds a voice */
    uint32_t leaseMs;
    uint64_t leaseVoice;
    uint64_t closedVoice; /* the newest voice closed: later renewals of it are stale */
    uint64_t renewedMs;
    /* Events waiting to be taken, in the order of r->leaseSeq; 0 = none. */
    uint64_t stallSeq;
    uint64_t resumeSeq;
    uint32_t stallLeaseMs;
    uint64_t stallRenewedMs;
    uint64_t stalledMs;
    uint64_t resumedMs;
};

struct cusdll_receiver {
    int fd;
    int leaseFd; /* bound once watching is on, -1 before */
    int infoFd;  /* holds the exclusive lock that marks the endpoint alive */
    uint32_t token;
    char dir[PLW_DIR_MAX];
    /* Watching senders (watches == NULL: off). */
    struct watch *watches;
    int usePidfd;
    int waitFd;  /* epoll over the socket, the pidfds and the timer */
    int timerFd; /* ticks for the /proc checks */
    int timerArmed;
    int leaseTimerFd;      /* fires when the first open lease runs out */
    uint64_t leaseArmedAt; /* ms it is set for, 0 = not set */
    uint64_t leaseSeq;
    uint64_t born;
    uint64_t ended;
    int first; /* a watch whose end goes out before anything else, or -1 */
    int held;  /* a message waits behind that end */
    cusdll_message heldMessage;
    uint32_t heldFlags;
};

/* Removes the files of receivers that died without closing.  A .win that
 * can be locked exclusively has no owner left. */
static void clean_stale(const char *dir)
{
    long buf[512];
    int seen = 0;
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return;
    while (seen < PLW_MAX_DIR_ENTRIES) {
        long got = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        long pos = 0;
        if (got <= 0)
            break;
        while (pos < got && seen < PLW_MAX_DIR_ENTRIES) {
            const struct plw_dirent64 *e = (const struct plw_dirent64 *)((const char *)buf + pos);
            uint32_t token;
            if (e->d_reclen == 0)
                break;
            pos += e->d_reclen;
            seen++;
            if (plw_is_hex_token(e->d_name, ".win", &token)) {
                int fd = openat(dirfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
                if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    char sock[32];
                    snprintf(sock, sizeof sock, "%08x.sock", (unsigned)token);
                    unlinkat(dirfd, e->d_name, 0);
                    unlinkat(dirfd, sock, 0);
                    snprintf(sock, sizeof sock, "%08x.lease", (unsigned)token);
                    unlinkat(dirfd, sock, 0);
                }
                if (fd >= 0)
                    close(fd);
            }
        }
    }
    close(dirfd);
}

static uint32_t new_token(void)
{
    uint32_t token = 0;
    if (getrandom(&token, sizeof token, GRND_NONBLOCK) != (ssize_t)sizeof token) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        token = (uint32_t)ts.tv_nsec * 2654435761u ^ (uint32_t)getpid();
    }
    /* Never 0 (no window) nor below 0x10000 (where HWND_BROADCAST lives). */
    if (token < 0x10000u)
        token += 0x10000u;
    return token;
}

static int write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

cusdll_receiver *cusdll_receiver_open(const char *class_name, const char *title)
{
    struct sockaddr_un addr;
    char info[PLW_INFO_MAX];
    char tmpPath[PLW_DIR_MAX + 32];
    char winPath[PLW_DIR_MAX + 32];
    cusdll_receiver *r;
    int one = 1;
    int attempt;
    int n;
    if (class_name == NULL)
        class_name = "";
    if (title == NULL)
        title = "";
    if (!plw_name_ok(class_name) || !plw_name_ok(title)) {
        errno = EINVAL;
        return NULL;
    }
    r = (cusdll_receiver *)calloc(1, sizeof *r);
    if (r == NULL)
        return NULL;
    r->fd = -1;
    r->leaseFd = -1;
    r->infoFd = -1;
    r->waitFd = -1;
    r->timerFd = -1;
    r->leaseTimerFd = -1;
    r->first = -1;
    if (plw_resolve_dir(r->dir, sizeof r->dir) != 0)
        goto fail;
    clean_stale(r->dir);
    r->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (r->fd < 0)
        goto fail;
    /* The kernel attaches the sender's credentials to every datagram. */
    if (setsockopt(r->fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
        goto fail;
    for (attempt = 0;; attempt++) {
        r->token = new_token();
        if (plw_socket_path(&addr, r->dir, r->token) != 0)
            goto fail;
        if (bind(r->fd, (struct sockaddr *)&addr, sizeof addr) == 0)
            break;
        if (errno != EADDRINUSE || attempt >= 64)
            goto fail;
    }
    if (chmod(addr.sun_path, 0600) != 0)
        goto fail_bound;
    /* Published whole and locked: finders never see a half-written file. */
    snprintf(tmpPath, sizeof tmpPath, "%s/%08x.tmp", r->dir, (unsigned)r->token);
    snprintf(winPath, sizeof winPath, "%s/%08x.win", r->dir, (unsigned)r->token);
    r->infoFd = open(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (r->infoFd < 0)
        goto fail_bound;
    n = snprintf(info, sizeof info, "cusdll-window 1\nclass=%s\ntitle=%s\n", class_name, title);
    if (flock(r->infoFd, LOCK_EX) != 0 || n <= 0 || write_all(r->infoFd, info, (size_t)n) != 0 ||
        rename(tmpPath, winPath) != 0) {
        unlink(tmpPath);
        goto fail_bound;
    }
    return r;

fail_bound:
    unlink(addr.sun_path);
fail : {
    int saved = errno;
    if (r->fd >= 0)
        close(r->fd);
    if (r->infoFd >= 0)
        close(r->infoFd);
    free(r);
    errno = saved;
    return NULL;
}
}

void cusdll_receiver_close(cusdll_receiver *r)
{
    char path[PLW_DIR_MAX + 32];
    if (r == NULL)
        return;
    /* Stop being found first, then stop receiving. */
    snprintf(path, sizeof path, "%s/%08x.win", r->dir, (unsigned)r->token);
    unlink(path);
    snprintf(path, sizeof path, "%s/%08x.sock", r->dir, (unsigned)r->token);
    unlink(path);
    if (r->leaseFd >= 0) {
        snprintf(path, sizeof path, "%s/%08x.lease", r->dir, (unsigned)r->token);
        unlink(path);
        close(r->leaseFd);
    }
    close(r->fd);
    close(r->infoFd);
    if (r->watches != NULL) {
        int i;
        for (i = 0; i < CUSDLL_WATCH_MAX; i++)
            if (r->watches[i].fd >= 0)
                close(r->watches[i].fd);
        free(r->watches);
    }
    if (r->waitFd >= 0)
        close(r->waitFd);
    if (r->timerFd >= 0)
        close(r->timerFd);
    if (r->leaseTimerFd >= 0)
        close(r->leaseTimerFd);
    free(r);
}

int cusdll_receiver_fd(const cusdll_receiver *r) { return r->fd; }

uint32_t cusdll_receiver_handle(const cusdll_receiver *r) { return r->token; }

static uint64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* A lease datagram as taken. */
struct lease_record {
    uint32_t pid;
    uint32_t open;
    uint32_t leaseMs;
    uint64_t voice;
};

/* Takes one datagram without waiting: 1 = a message, 2 = a lease (only
 * with watching on; dropped otherwise), 0 = none queued, -1 = error.
 * Datagrams that are malformed or come from another user are dropped. */
static int take_datagram(cusdll_receiver *r, int fd, cusdll_message *out, struct lease_record *lease)
{
    for (;;) {
        unsigned char record[PLW_RECORD_SIZE + 1];
        union {
            struct cmsghdr align;
            char bytes[CMSG_SPACE(sizeof(struct ucred))];
        } control;
        struct iovec iov;
        struct msghdr mh;
        struct cmsghdr *c;
        const struct ucred *cred = NULL;
        ssize_t got;
        iov.iov_base = record;
        iov.iov_len = sizeof record;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control.bytes;
        mh.msg_controllen = sizeof control.bytes;
        got = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        for (c = CMSG_FIRSTHDR(&mh); c != NULL; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct ucred)))
                cred = (const struct ucred *)CMSG_DATA(c);
        if (cred == NULL || cred->uid != geteuid() || (mh.msg_flags & MSG_TRUNC) != 0)
            continue;
        if (fd == r->fd && plw_decode(record, (size_t)got, &out->message, &out->wparam, &out->lparam) == 0) {
            out->sender_pid = (uint32_t)cred->pid;
            return 1;
        }
        if (fd == r->leaseFd && cred->pid > 0) {
            uint64_t renewal;
            if (plw_decode_lease(record, (size_t)got, &lease->open, &lease->leaseMs, &lease->voice, &renewal) == 0) {
                lease->pid = (uint32_t)cred->pid;
                return 2;
            }
        }
    }
}

/* Reads the state letter and start time of pid: 1 when read, 0 when there is
 * no such process, -1 when /proc cannot tell. */
static int proc_stat(uint32_t pid, char *state, unsigned long long *start)
{
    char path[40];
    char buf[1024];
    size_t used = 0;
    const char *p;
    int field;
    int fd;
    snprintf(path, sizeof path, "/proc/%u/stat", (unsigned)pid);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    used = plw_read_all(fd, buf, sizeof buf);
    close(fd);
    if (used == 0)
        return 0; /* the process went while we read */
    /* The name in parentheses may hold anything, ')' included. */
    p = strrchr(buf, ')');
    if (p == NULL || p[1] != ' ' || p[2] == '\0')
        return -1;
    *state = p[2];
    p += 2;
    /* Fields after the name: state is the 3rd, the start time the 22nd. */
    for (field = 3; field < 22; field++) {
        p = strchr(p, ' ');
        if (p == NULL)
            return -1;
        p++;
    }
    *start = strtoull(p, NULL, 10);
    return 1;
}

/* What holds a pid right now. */
struct holder {
    int exists;
    int alive;                /* running: not a zombie */
    unsigned long long start; /* 0 = unknown */
    int fd;                   /* a pidfd on it, or -1 */
};

static int pidfd_ended(int fd)
{
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    return poll(&p, 1, 0) > 0;
}

static void probe(const cusdll_receiver *r, uint32_t pid, struct holder *h)
{
    char state = '?';
    int known = proc_stat(pid, &state, &h->start);
    h->fd = -1;
    if (known <= 0)
        h->start = 0;
    if (r->usePidfd) {
        h->fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
        if (h->fd < 0 && errno == ESRCH) {
            h->exists = 0;
            h->alive = 0;
            return;
        }
        if (h->fd >= 0) {
            h->exists = 1;
            h->alive = !pidfd_ended(h->fd);
            return;
        }
        /* No descriptor to spare: fall through to what /proc says. */
    }
    if (known >= 0) {
        h->exists = known;
        h->alive = known && state != 'Z' && state != 'X';
    } else {
        h->exists = kill((pid_t)pid, 0) == 0 || errno == EPERM;
        h->alive = h->exists;
    }
}

/* Whether the live watch w has ended. */
static int watch_ended(const cusdll_receiver *r, const struct watch *w)
{
    struct holder h;
    if (w->fd >= 0)
        return pidfd_ended(w->fd);
    probe(r, w->pid, &h);
    if (h.fd >= 0)
        close(h.fd);
    return !h.alive || (h.start != 0 && w->start != 0 && h.start != w->start);
}

static void arm_timer(cusdll_receiver *r)
{
    struct itimerspec its;
    int want = 0;
    int i;
    for (i = 0; i < CUSDLL_WATCH_MAX && !want; i++)
        want = r->watches[i].state == WATCH_LIVE && r->watches[i].fd < 0;
    if (want == r->timerArmed || r->timerFd < 0)
        return;
    memset(&its, 0, sizeof its);
    if (want) {
        its.it_value.tv_nsec = CUSDLL_WATCH_PROC_INTERVAL_MS * 1000000L;
        its.it_interval = its.it_value;
    }
    if (timerfd_settime(r->timerFd, 0, &its, NULL) == 0)
        r->timerArmed = want;
}

static void end_watch(cusdll_receiver *r, struct watch *w, uint64_t now)
{
    w->state = WATCH_ENDED;
    w->lostMs = now;
    w->ended = ++r->ended;
    if (w->fd >= 0)
        close(w->fd); /* also leaves the epoll set */
    w->fd = -1;
}

/* Marks the ends of watched senders.  Called before the socket is read, so
 * that every message a sender posted before its end is queued by then and
 * comes out ahead of its peer-lost. */
static void check_watches(cusdll_receiver *r, uint64_t now)
{
    uint64_t ticks;
    int i;
    if (r->timerFd >= 0)
        while (read(r->timerFd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
        }
    for (i = 0; i < CUSDLL_WATCH_MAX; i++) {
        struct watch *w = &r->watches[i];
        if (w->state == WATCH_LIVE && watch_ended(r, w))
            end_watch(r, w, now);
    }
    arm_timer(r);
}

static struct watch *find_watch(cusdll_receiver *r, uint32_t pid)
{
    struct watch *best = NULL;
    int i;
    for (i = 0; i < CUSDLL_WATCH_MAX; i++) {
        struct watch *w = &r->watches[i];
        if (w->state != WATCH_FREE && w->pid == pid && (best == NULL || w->born > best->born))
            best = w;
    }
    return best;
}

#define HOLD_BACK 0x80000000u

#define RESUMED_FIRST 0x40000000u

/* A stalled sender has shown life: its peer-resumed is due, unless the
 * stall has not been taken yet either (then both go out, in order). */
static void resume(cusdll_receiver *r, struct watch *w, uint64_t now)
{
    if (!w->stalled)
        return;
    w->stalled = 0;
    w->resumeSeq = ++r->leaseSeq;
    w->resumedMs = now;
}

/* Watches the sender of m (a message, or with isLease the sender of a
 * lease, whose last message stays as it was); *which is the live watch
 * or NULL.  Returns the event flags, with HOLD_BACK when an ended sender
 * with the same pid must be reported first and RESUMED_FIRST when the
 * sender was stalled and its peer-resumed goes out before m. */
static uint32_t watch_message(cusdll_receiver *r, const cusdll_message *m, uint64_t now, int isLease,
                              struct watch **which)
{
    struct watch *w;
    struct holder h;
    uint32_t flags = 0;
    int i;
    *which = NULL;
    if (m->sender_pid == 0)
        return CUSDLL_EVENT_UNWATCHED; /* outside our pid namespace */
    w = find_watch(r, m->sender_pid);
    if (w != NULL && w->state == WATCH_LIVE && !watch_ended(r, w)) {
        *which = w;
        if (isLease)
            return 0;
        w->last = *m;
        w->lastMs = now;
        if (w->stalled) {
            resume(r, w, now);
            return RESUMED_FIRST;
        }
        return 0;
    }
    if (w != NULL && w->state == WATCH_LIVE)
        end_watch(r, w, now);
    probe(r, m->sender_pid, &h);
    /* The watched one has ended, so a live holder of the pid is another
     * process; a dead one is another only when its start time says so. */
    if (w != NULL && !(h.exists && (h.alive || (h.start != 0 && w->start != 0 && h.start != w->start)))) {
        /* Posted before the end and queued until now: the end is news no
         * older than its last message. */
        if (h.fd >= 0)
            close(h.fd);
        if (isLease)
            return 0;
        w->last = *m;
        w->lastMs = now;
        w->lostMs = now;
        return 0;
    }
    if (w != NULL) {
        r->first = (int)(w - r->watches);
        flags = HOLD_BACK;
    }
    for (i = 0; i < CUSDLL_WATCH_MAX && r->watches[i].state != WATCH_FREE; i++) {
    }
    if (i == CUSDLL_WATCH_MAX || (r->usePidfd && h.exists && h.fd < 0)) {
        if (h.fd >= 0)
            close(h.fd);
        return flags | CUSDLL_EVENT_UNWATCHED;
    }
    w = &r->watches[i];
    if (h.fd >= 0 && h.alive) {
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.u32 = (uint32_t)i;
        if (epoll_ctl(r->waitFd, EPOLL_CTL_ADD, h.fd, &ev) != 0) {
            close(h.fd);
            return flags | CUSDLL_EVENT_UNWATCHED;
        }
    }
    memset(w, 0, sizeof *w);
    w->fd = h.fd;
    w->pid = m->sender_pid;
    w->start = h.start;
    w->born = ++r->born;
    if (!isLease) {
        w->last = *m;
        w->lastMs = now;
    }
    w->state = WATCH_LIVE;
    *which = w;
    if (!h.alive) {
        end_watch(r, w, now); /* it ended before its message was taken */
        *which = NULL;
    }
    arm_timer(r);
    return flags;
}

/* A lease datagram from the live watch w. */
static void apply_lease(cusdll_receiver *r, struct watch *w, const struct lease_record *l, uint64_t now)
{
    if (l->open) {
        /* A renewal that raced its voice's close, or an older voice's. */
        if ((w->closedAny && l->voice <= w->closedVoice) || (w->leaseOpen && l->voice < w->leaseVoice))
            return;
        w->leaseOpen = 1;
        w->leaseVoice = l->voice;
        w->leaseMs = l->leaseMs;
        w->renewedMs = now;
    } else {
        if (!w->closedAny || l->voice > w->closedVoice) {
            w->closedVoice = l->voice;
            w->closedAny = 1;
        }
        if (w->leaseOpen && l->voice >= w->leaseVoice)
            w->leaseOpen = 0;
    }
    resume(r, w, now);
}

/* Marks the open leases that have run out.  Only called with the socket
 * drained, so a renewal that is queued already counts. */
static void check_leases(cusdll_receiver *r, uint64_t now)
{
    int i;
    for (i = 0; i < CUSDLL_WATCH_MAX; i++) {
        struct watch *w = &r->watches[i];
        if (w->state != WATCH_LIVE || !w->leaseOpen || w->stalled || now < w->renewedMs + w->leaseMs)
            continue;
        w->stalled = 1;
        if (w->resumeSeq != 0) {
            /* Its resume has not been taken: to the taker it never ended. */
            w->resumeSeq = 0;
            continue;
        }
        w->stallSeq = ++r->leaseSeq;
        w->stallLeaseMs = w->leaseMs;
        w->stallRenewedMs = w->renewedMs;
        w->stalledMs = now;
    }
}

/* Sets the lease timer for the first open lease to run out, so that the
 * wait descriptor wakes for it.  A timer that fires for a lease renewed
 * since only makes one empty wake. */
static void arm_lease_timer(cusdll_receiver *r, uint64_t now)
{
    uint64_t first = 0;
    int i;
    if (r->leaseTimerFd < 0)
        return;
    if (r->leaseArmedAt != 0 && now >= r->leaseArmedAt) {
        uint64_t ticks;
        while (read(r->leaseTimerFd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
        }
        r->leaseArmedAt = 0;
    }
    for (i = 0; i < CUSDLL_WATCH_MAX; i++) {
        const struct watch *w = &r->watches[i];
        uint64_t at;
        if (w->state != WATCH_LIVE || !w->leaseOpen || w->stalled)
            continue;
        at = w->renewedMs + w->leaseMs;
        if (first == 0 || at < first)
            first = at;
    }
    if (first != 0 && (r->leaseArmedAt == 0 || first < r->leaseArmedAt)) {
        struct itimerspec its;
        memset(&its, 0, sizeof its);
        its.it_value.tv_sec = (time_t)(first / 1000u);
        its.it_value.tv_nsec = (long)(first % 1000u) * 1000000L;
        if (timerfd_settime(r->leaseTimerFd, TFD_TIMER_ABSTIME, &its, NULL) == 0)
            r->leaseArmedAt = first;
    }
}

/* The oldest lease event waiting, taken into out; 0 when none waits. */
static int take_lease_event(cusdll_receiver *r, cusdll_event *out)
{
    struct watch *best = NULL;
    uint64_t bestSeq = 0;
    int resumed = 0;
    int i;
    for (i = 0; i < CUSDLL_WATCH_MAX; i++) {
        struct watch *w = &r->watches[i];
        if (w->state == WATCH_FREE)
            continue;
        if (w->stallSeq != 0 && (best == NULL || w->stallSeq < bestSeq)) {
            best = w;
            bestSeq = w->stallSeq;
            resumed = 0;
        }
        if (w->resumeSeq != 0 && (best == NULL || w->resumeSeq < bestSeq)) {
            best = w;
            bestSeq = w->resumeSeq;
            resumed = 1;
        }
    }
    if (best == NULL)
        return 0;
    memset(out, 0, sizeof *out);
    out->kind = resumed ? CUSDLL_EVENT_PEER_RESUMED : CUSDLL_EVENT_PEER_STALLED;
    out->peer_stall.pid = best->pid;
    out->peer_stall.lease_ms = best->stallLeaseMs;
    out->peer_stall.last = best->last;
    out->peer_stall.last_ms = best->lastMs;
    out->peer_stall.renewed_ms = best->stallRenewedMs;
    out->peer_stall.stalled_ms = best->stalledMs;
    if (resumed) {
        out->peer_stall.resumed_ms = best->resumedMs;
        best->resumeSeq = 0;
    } else {
        best->stallSeq = 0;
    }
    return 1;
}

static void report(cusdll_receiver *r, struct watch *w, cusdll_event *out)
{
    (void)r;
    memset(out, 0, sizeof *out);
    out->kind = CUSDLL_EVENT_PEER_LOST;
    out->peer_lost.pid = w->pid;
    out->peer_lost.last = w->last;
    out->peer_lost.last_ms = w->lastMs;
    out->peer_lost.lost_ms = w->lostMs;
    w->state = WATCH_FREE;
}

static struct watch *oldest_ended(cusdll_receiver *r)
{
    struct watch *best = NULL;
    int i;
    for (i = 0; i < CUSDLL_WATCH_MAX; i++) {
        struct watch *w = &r->watches[i];
        if (w->state == WATCH_ENDED && (best == NULL || w->ended < best->ended))
            best = w;
    }
    return best;
}

static void put_message(cusdll_event *out, const cusdll_message *m, uint32_t flags)
{
    memset(out, 0, sizeof *out);
    out->kind = CUSDLL_EVENT_MESSAGE;
    out->flags = flags;
    out->message = *m;
}

/* The one wait behind cusdll_receiver_next and cusdll_receiver_recv;
 * withLost = 0 leaves peer-lost, -stalled and -resumed events pending. */
static int take_event_once(cusdll_receiver *r, cusdll_event *out, int timeout_ms, int withLost)
{
    uint64_t deadline = now_ms() + (timeout_ms > 0 ? (uint64_t)timeout_ms : 0u);
    for (;;) {
        cusdll_message m;
        struct lease_record lease;
        uint64_t now = now_ms();
        int got;
        int ready;
        /* Lease events are older than anything still to be taken. */
        if (r->watches != NULL && withLost && take_lease_event(r, out))
            return 1;
        if (r->first >= 0 && withLost) {
            report(r, &r->watches[r->first], out);
            r->first = -1;
            return 1;
        }
        if (r->held && (r->first < 0 || !withLost)) {
            r->held = 0;
            put_message(out, &r->heldMessage, r->heldFlags);
            return 1;
        }
        if (r->watches != NULL)
            check_watches(r, now);
        /* Messages first: a message from a stalled sender resumes it before
         * its renewals are read. */
        got = take_datagram(r, r->fd, &m, &lease);
        if (got == 0 && r->leaseFd >= 0)
            got = take_datagram(r, r->leaseFd, &m, &lease);
        if (got < 0)
            return -1;
        if (got == 2) {
            struct watch *w;
            memset(&m, 0, sizeof m);
            m.sender_pid = lease.pid;
            watch_message(r, &m, now, 1, &w);
            if (w != NULL)
                apply_lease(r, w, &lease, now);
            continue;
        }
        if (got == 1) {
            struct watch *w;
            uint32_t flags = r->watches != NULL ? watch_message(r, &m, now, 0, &w) : 0;
            if ((flags & (HOLD_BACK | RESUMED_FIRST)) && (withLost || (flags & HOLD_BACK))) {
                r->held = 1;
                r->heldMessage = m;
                r->heldFlags = flags & ~(HOLD_BACK | RESUMED_FIRST);
                continue;
            }
            put_message(out, &m, flags & ~RESUMED_FIRST);
            return 1;
        }
        if (r->watches != NULL) {
            check_leases(r, now);
            if (withLost) {
                struct watch *w;
                if (take_lease_event(r, out))
                    return 1;
                w = oldest_ended(r);
                if (w != NULL) {
                    report(r, w, out);
                    return 1;
                }
            }
            arm_lease_timer(r, now);
        }
        if (timeout_ms == 0 || (timeout_ms > 0 && now >= deadline))
            return 0;
        if (r->watches != NULL) {
            struct epoll_event evs[8];
            ready = epoll_wait(r->waitFd, evs, 8, timeout_ms < 0 ? -1 : (int)(deadline - now));
        } else {
            struct pollfd p;
            p.fd = r->fd;
            p.events = POLLIN;
            p.revents = 0;
            ready = poll(&p, 1, timeout_ms < 0 ? -1 : (int)(deadline - now));
        }
        if (ready < 0 && errno != EINTR)
            return -1;
    }
}

/* Whatever was taken, the lease timer is left set for what is open now. */
static int take_event(cusdll_receiver *r, cusdll_event *out, int timeout_ms, int withLost)
{
    int got = take_event_once(r, out, timeout_ms, withLost);
    if (r->watches != NULL)
        arm_lease_timer(r, now_ms());
    return got;
}

int cusdll_receiver_recv(cusdll_receiver *r, cusdll_message *out, int timeout_ms)
{
    cusdll_event ev;
    int got = take_event(r, &ev, timeout_ms, 0);
    if (got == 1)
        *out = ev.message;
    return got;
}

int cusdll_receiver_next(cusdll_receiver *r, cusdll_event *out, int timeout_ms)
{
    return take_event(r, out, timeout_ms, 1);
}

int cusdll_receiver_wait_fd(const cusdll_receiver *r) { return r->watches != NULL ? r->waitFd : r->fd; }

/* The socket leases come to, beside the endpoint's own. */
static int open_lease_socket(cusdll_receiver *r)
{
    struct sockaddr_un addr;
    int one = 1;
    r->leaseFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (r->leaseFd < 0)
        return -1;
    if (setsockopt(r->leaseFd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
        plw_socket_path_of(&addr, r->dir, r->token, PLW_LEASE_SUFFIX) != 0)
        return -1;
    /* One left by a receiver of this token that died is not ours to keep. */
    unlink(addr.sun_path);
    if (bind(r->leaseFd, (struct sockaddr *)&addr, sizeof addr) != 0)
        return -1;
    return chmod(addr.sun_path, 0600);
}

int cusdll_receiver_watch_senders(cusdll_receiver *r, unsigned flags)
{
    struct epoll_event ev;
    int i;
    if (r->watches != NULL)
        return r->usePidfd ? CUSDLL_WATCH_PIDFD : CUSDLL_WATCH_PROCFS;
    if ((flags & ~CUSDLL_WATCH_PROC) != 0) {
        errno = EINVAL;
        return -1;
    }
    r->usePidfd = 0;
    if ((flags & CUSDLL_WATCH_PROC) == 0) {
        int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
        if (self >= 0) {
            close(self);
            r->usePidfd = 1;
        }
    }
    r->waitFd = epoll_create1(EPOLL_CLOEXEC);
    if (r->waitFd < 0)
        goto fail;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u32 = UINT32_MAX;
    if (epoll_ctl(r->waitFd, EPOLL_CTL_ADD, r->fd, &ev) != 0)
        goto fail;
    if (!r->usePidfd) {
        r->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (r->timerFd < 0 || epoll_ctl(r->waitFd, EPOLL_CTL_ADD, r->timerFd, &ev) != 0)
            goto fail;
    }
    r->leaseTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (r->leaseTimerFd < 0 || epoll_ctl(r->waitFd, EPOLL_CTL_ADD, r->leaseTimerFd, &ev) != 0)
        goto fail;
    if (open_lease_socket(r) != 0 || epoll_ctl(r->waitFd, EPOLL_CTL_ADD, r->leaseFd, &ev) != 0)
        goto fail;
    r->watches = (struct watch *)calloc(CUSDLL_WATCH_MAX, sizeof *r->watches);
    if (r->watches == NULL)
        goto fail;
    for (i = 0; i < CUSDLL_WATCH_MAX; i++)
        r->watches[i].fd = -1;
    return r->usePidfd ? CUSDLL_WATCH_PIDFD : CUSDLL_WATCH_PROCFS;

fail : {
    int saved = errno;
    if (r->waitFd >= 0)
        close(r->waitFd);
    if (r->timerFd >= 0)
        close(r->timerFd);
    if (r->leaseTimerFd >= 0)
        close(r->leaseTimerFd);
    if (r->leaseFd >= 0) {
        char path[PLW_DIR_MAX + 32];
        snprintf(path, sizeof path, "%s/%08x.lease", r->dir, (unsigned)r->token);
        unlink(path);
        close(r->leaseFd);
    }
    r->leaseFd = -1;
    r->waitFd = -1;
    r->timerFd = -1;
    r->leaseTimerFd = -1;
    errno = saved;
    return -1;
}
}

uint32_t cusdll_register_message(const char *name)
{
    char dir[PLW_DIR_MAX];
    if (name == NULL || plw_resolve_dir(dir, sizeof dir) != 0)
        return 0;
    return plw_register(dir, name);
}

int cusdll_message_name(uint32_t message, char *buf, size_t size)
{
    char dir[PLW_DIR_MAX];
    char name[PLW_NAME_MAX + 1];
    if (buf == NULL || size == 0 || plw_resolve_dir(dir, sizeof dir) != 0 || !plw_registered_name(dir, message, name))
        return 0;
    snprintf(buf, size, "%s", name);
    return 1;
}

int cusdll_window_dir(char *buf, size_t size)
{
    char dir[PLW_DIR_MAX];
    if (plw_resolve_dir(dir, sizeof dir) != 0)
        return -1;
    if (snprintf(buf, size, "%s", dir) >= (int)size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}
