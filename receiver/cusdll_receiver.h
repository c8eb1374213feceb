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
 * else /tmp/cusdll-windows-<uid>; the wire format is described in the README, so a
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
