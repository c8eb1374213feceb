/*
 * cusdll_receiver.h - receive the window messages that the cusdll module
 * posts (voice start/end notifications) in a program of your own, such as a
 * head unit's HMI.
 *
 * A receiver is an endpoint with a class name and a title; the module finds
 * it with FindWindowW(class, NULL) or FindWindowW(NULL, title), as the host
 * names it in notifyWindowName.  Messages are {message, wParam, lParam}.
 * Only processes of the same user reach the endpoint.
 *
 * The endpoint directory is $CUSDLL_WINDOW_DIR, else $XDG_RUNTIME_DIR/cusdll-windows,
 * else /tmp/cusdll-windows-<uid>; the wire format is described in doc/integrating.md, so a
 * program in another language can receive without this library.
 *
 * Not thread-safe per receiver: use one receiver from one thread at a time.
 */
#ifndef CUSDLL_RECEIVER_H
#define CUSDLL_RECEIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cusdll_receiver cusdll_receiver;

typedef struct cusdll_message {
    uint32_t message;
    uint32_t sender_pid; /* from the kernel's credentials of the datagram */
    uint64_t wparam;
    int64_t lparam;
} cusdll_message;

/* Opens an endpoint.  class_name and title are UTF-8 (NULL = empty), at most
 * 255 bytes, no line breaks.  NULL on failure, with errno set (EPERM: the
 * endpoint directory is not private to this user). */
cusdll_receiver *cusdll_receiver_open(const char *class_name, const char *title);

/* Removes the endpoint and frees the receiver.  NULL is ignored. */
void cusdll_receiver_close(cusdll_receiver *receiver);

/* The descriptor to poll for POLLIN. */
int cusdll_receiver_fd(const cusdll_receiver *receiver);

/* The handle the module's FindWindowW returns for this endpoint. */
uint32_t cusdll_receiver_handle(const cusdll_receiver *receiver);

/* Takes one message: waits up to timeout_ms (0 = do not wait, negative =
 * for ever).  1 = a message, 0 = none in time, -1 = error (errno).
 * Datagrams that are malformed or come from another user are dropped. */
int cusdll_receiver_recv(cusdll_receiver *receiver, cusdll_message *out, int timeout_ms);

/*
 * Watching senders.  The notifications are datagrams: when the process that
 * posted a voice start dies before its voice end, nothing else would ever
 * arrive.  With watching on, the receiver keeps an eye on the process behind
 * every message it takes and, when that process ends, reports one peer-lost
 * event with the last message the process posted.  A head unit treats it as
 * the end of any voice that sender started (see doc/integrating.md).
 *
 * - Every sender that posted since watching began is watched until it ends;
 *   its peer-lost comes once per process life, whatever it posted last (a
 *   sender that posted its end and exited yields one too), after every
 *   message it posted.  A new process that gets the pid of one that ended is
 *   a new sender: the old one's peer-lost comes before the new one's first
 *   message.
 * - Ends are seen without polling through a pidfd per sender (Linux 5.3 and
 *   later).  Without pidfds, or with CUSDLL_WATCH_PROC, /proc/<pid>/stat (the
 *   process's state and start time) is checked every
 *   CUSDLL_WATCH_PROC_INTERVAL_MS while a sender is watched, and kill(pid, 0)
 *   where /proc cannot be read (a pid reused within the same clock tick of
 *   the start time, or at all without /proc, is then not told apart).
 * - At most CUSDLL_WATCH_MAX senders are watched at once.  A message whose
 *   sender cannot be watched (the table is full, descriptors ran out, the
 *   sender is outside this pid namespace) is still delivered, flagged
 *   CUSDLL_EVENT_UNWATCHED.
 * - The descriptor of a sender is closed when its end is seen; its record
 *   goes when its peer-lost is taken or the receiver closes.
 * - A pid that ends and is reused by another process of this user between
 *   the post and the moment the receiver takes the message (a wrap of the
 *   whole pid space in that time) is attributed to the new process.
 */

/*
 * Voice leases.  While a voice of the module is open (its start posted, its
 * end not yet) the module renews a lease on the wire as its sound plays
 * (every 250 ms by default, each renewal holding for 1 s).  With watching
 * on, the receiver follows every sender's lease and reports:
 * - one peer-stalled when an open voice goes unrenewed past its lease (the
 *   sender is stopped, or its sound has stopped playing), judged only once
 *   every datagram already queued has been taken, so a receiver that was
 *   slow to read never sees a stall that did not happen;
 * - one peer-resumed when a stalled sender shows life again (a renewal, the
 *   close of its lease, or a message: the event comes before that message).
 * A sender with no voice open (one that only posts) is never reported.  A
 * sender that ends gets its peer-lost and nothing more.  Leases are not
 * messages: cusdll_receiver_recv never returns them, and a receiver without
 * watching drops them, as receivers that predate them do.
 */

enum {
    CUSDLL_EVENT_MESSAGE = 1,      /* event.message holds a message */
    CUSDLL_EVENT_PEER_LOST = 2,    /* event.peer_lost: a watched sender ended */
    CUSDLL_EVENT_PEER_STALLED = 3, /* event.peer_stall: an open voice's lease lapsed */
    CUSDLL_EVENT_PEER_RESUMED = 4, /* event.peer_stall: a stalled sender showed life again */
};

/* event.flags */
#define CUSDLL_EVENT_UNWATCHED 1u /* this message's sender is not watched */

/* cusdll_receiver_watch_senders: flags and results */
#define CUSDLL_WATCH_PROC 1u  /* flag: check /proc instead of using pidfds */
#define CUSDLL_WATCH_PIDFD 1  /* result: ends are seen through pidfds */
#define CUSDLL_WATCH_PROCFS 2 /* result: ends are seen by checking /proc */

#define CUSDLL_WATCH_MAX 256
#define CUSDLL_WATCH_PROC_INTERVAL_MS 50

typedef struct cusdll_peer_lost {
    uint32_t pid;        /* the sender that ended */
    uint32_t reserved;   /* 0 */
    cusdll_message last; /* the last message it posted */
    uint64_t last_ms;    /* CLOCK_MONOTONIC ms when that message was taken */
    uint64_t lost_ms;    /* CLOCK_MONOTONIC ms when its end was seen, >= last_ms */
} cusdll_peer_lost;

typedef struct cusdll_peer_stall {
    uint32_t pid;        /* the sender */
    uint32_t lease_ms;   /* how long its last renewal held */
    cusdll_message last; /* the last message it posted (zero if none) */
    uint64_t last_ms;    /* CLOCK_MONOTONIC ms when that message was taken */
    uint64_t renewed_ms; /* when its last renewal before the stall was taken */
    uint64_t stalled_ms; /* when the lapse was seen, >= renewed_ms + lease_ms */
    uint64_t resumed_ms; /* peer-resumed: when it showed life again; else 0 */
} cusdll_peer_stall;

typedef struct cusdll_event {
    uint32_t kind;                /* CUSDLL_EVENT_* */
    uint32_t flags;               /* CUSDLL_EVENT_UNWATCHED */
    cusdll_message message;       /* kind CUSDLL_EVENT_MESSAGE, else zero */
    cusdll_peer_lost peer_lost;   /* kind CUSDLL_EVENT_PEER_LOST, else zero */
    cusdll_peer_stall peer_stall; /* kinds PEER_STALLED and PEER_RESUMED, else zero */
} cusdll_event;

/* Turns watching on (again: no effect).  flags: 0 or CUSDLL_WATCH_PROC.
 * Returns how ends are seen (CUSDLL_WATCH_PIDFD or CUSDLL_WATCH_PROCFS), or
 * -1 with errno. */
int cusdll_receiver_watch_senders(cusdll_receiver *receiver, unsigned flags);

/* Takes one event: a message or, with watching on, a peer-lost,
 * peer-stalled or peer-resumed.  Waits up to
 * timeout_ms (0 = do not wait, negative = for ever).  1 = an event, 0 = none
 * in time, -1 = error (errno).  With watching on, cusdll_receiver_recv still
 * takes messages and watches their senders, but leaves peer-lost, -stalled
 * and -resumed events for this call. */
int cusdll_receiver_next(cusdll_receiver *receiver, cusdll_event *out, int timeout_ms);

/* The descriptor to poll for POLLIN before cusdll_receiver_next: with
 * watching on it is readable also when a watched sender ends, when an open
 * voice's lease runs out (and, checking /proc, at every check).  It can be readable with nothing to take; after a
 * wake, call cusdll_receiver_next with timeout 0 until it returns 0, since
 * one wake can stand for several events.  Without watching it is
 * cusdll_receiver_fd. */
int cusdll_receiver_wait_fd(const cusdll_receiver *receiver);

/* The number RegisterWindowMessageW gives name (UTF-8) in every process of
 * this user, registering it if new; 0 on failure. */
uint32_t cusdll_register_message(const char *name);

/* Copies the registered name of message into buf; 1 if it has one, else 0
 * (buf untouched).  A name is at most 255 bytes. */
int cusdll_message_name(uint32_t message, char *buf, size_t size);

/* Writes the endpoint directory into buf, making it if missing; 0, or -1
 * with errno (EPERM: not private to this user). */
int cusdll_window_dir(char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
