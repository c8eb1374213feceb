/*
 * The window-message wire: what the module's FindWindowW / PostMessageW /
 * RegisterWindowMessageW and the receiver library (receiver/) agree on.
 * Written in C and compiled once into each of them (window_wire.c), so
 * that both speak the same code; nothing in it allocates.
 *
 * Endpoint directory (one per user, owner-only):
 *   $CUSDLL_WINDOW_DIR, else $XDG_RUNTIME_DIR/cusdll-windows, else /tmp/cusdll-windows-<uid>
 *   (or, when another user holds that name, the first free of
 *   /tmp/cusdll-windows-<uid>.1 to .8); created with mode 0700 when missing,
 *   refused unless it is a directory owned by the effective user with no
 *   group or other permission bits.
 *
 * An endpoint with token T (32 bits, lower-case hex, 8 digits):
 *   T.sock  the receiving AF_UNIX SOCK_DGRAM socket, mode 0600;
 *   T.lease a second such socket for voice leases, bound by a receiver that
 *           follows them; apart, so that renewals waiting in a slow
 *           receiver's queue never crowd a message out;
 *   T.win   "cusdll-window 1\nclass=<UTF-8>\ntitle=<UTF-8>\n", kept under an
 *           exclusive flock by the live receiver; a T.win that can be locked
 *           belongs to a receiver that has died.
 *   The window handle the module uses for the endpoint is T itself.
 *
 * A message is one 32-byte little-endian datagram:
 *   0 u32 magic 0x57535543 ("CUSW")   4 u16 version 1   6 u16 size 32
 *   8 u32 message                    12 u32 reserved 0
 *  16 u64 wParam                     24 i64 lParam (sign-extended)
 *
 * A voice lease is one 32-byte little-endian datagram of its own, sent to
 * T.lease (a receiver without it gets none; one that read it from T.sock
 * would drop it for its magic):
 *   0 u32 magic 0x4C535543 ("CUSL")   4 u16 version 1   6 u16 size 32
 *   8 u32 state: 1 open (held for lease ms from now), 0 closed
 *  12 u32 lease ms (0 when closed)
 *  16 u64 voice: the sender's voice number, one more at every voice start
 *  24 u64 renewal: 0 at the voice start, one more at every renewal
 *
 * Registered messages: the file "registry" in the directory, one line per
 * name, "HHHH NAME\n" (4 upper-case hex digits, a space, the UTF-8 name).
 * A new name takes 0xC000 + (FNV-1a-32 of its ASCII-lower-cased UTF-8 bytes
 * mod 0x4000), or the next free number after it (wrapping within
 * 0xC000..0xFFFF) when that one is taken; the file is read and extended
 * under an exclusive flock.  Names compare ignoring ASCII case.
 */
#ifndef CUSDLL_WINDOW_WIRE_H
#define CUSDLL_WINDOW_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLW_MAGIC 0x57535543u
#define PLW_LEASE_MAGIC 0x4C535543u
#define PLW_VERSION 1u
#define PLW_RECORD_SIZE 32u
#define PLW_NAME_MAX 255u /* bytes of UTF-8 in a class, title or registered name */
#define PLW_REG_FIRST 0xC000u
#define PLW_REG_COUNT 0x4000u
#define PLW_DIR_MAX 80u /* room for "/xxxxxxxx.lease" within sun_path */
#define PLW_INFO_MAX 1024u
#define PLW_MAX_DIR_ENTRIES 100000 /* bound on a directory scan */
#define PLW_SOCKET_SUFFIX ".sock"
#define PLW_LEASE_SUFFIX ".lease"
/* Spare fallback directories, /tmp/cusdll-windows-<uid>.1 to .8. */
#define PLW_FALLBACK_SPARES 8

/* Little-endian fields. */
void plw_put16(unsigned char *p, uint32_t v);
void plw_put32(unsigned char *p, uint32_t v);
void plw_put64(unsigned char *p, uint64_t v);
uint32_t plw_get16(const unsigned char *p);
uint32_t plw_get32(const unsigned char *p);
uint64_t plw_get64(const unsigned char *p);

void plw_encode(unsigned char *record, uint32_t message, uint64_t wparam, int64_t lparam);
/* 0 when record is a well-formed message datagram of length len. */
int plw_decode(const unsigned char *record, size_t len, uint32_t *message, uint64_t *wparam, int64_t *lparam);

void plw_encode_lease(unsigned char *record, uint32_t open, uint32_t leaseMs, uint64_t voice, uint64_t renewal);
/* 0 when record is a well-formed lease datagram of length len. */
int plw_decode_lease(const unsigned char *record, size_t len, uint32_t *open, uint32_t *leaseMs, uint64_t *voice,
                     uint64_t *renewal);

/* A directory is usable when it is ours and closed to everyone else. */
int plw_check_dir(const char *path, int followLinks);
/* The endpoint directory's path into out; *shared is set when it is the
 * fallback in the shared temporary directory. */
int plw_dir_path(char *out, size_t size, int *shared);
/* Resolves (and makes, if missing) the endpoint directory into out. */
int plw_resolve_dir(char *out, size_t size);

/* 1 when name is eight lower-case hex digits and then suffix; the digits'
 * value into *token. */
int plw_is_hex_token(const char *name, const char *suffix, uint32_t *token);
/* Names used at the interface: no control line breaks, bounded. */
int plw_name_ok(const char *name);
/* Reads fd until its end, an error or size - 1 bytes, and ends the text
 * with a zero byte; the count read.  size must be at least 1. */
size_t plw_read_all(int fd, char *buf, size_t size);

/* Reads a live endpoint's names; 1 if t.win is held by a live receiver and
 * well formed, else 0.  cls and title get PLW_NAME_MAX + 1 bytes each. */
int plw_read_info(int dirfd, const char *fileName, char *cls, char *title);

/* A getdents64 record. */
struct plw_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

/* Calls visit(ctx, token, cls, title) for each live endpoint in dir until
 * it returns non-zero.  No allocation: entries are read with getdents64
 * into a stack buffer.  Returns what the last visit returned, or 0. */
typedef int (*plw_visit_fn)(void *ctx, uint32_t token, const char *cls, const char *title);
int plw_each_endpoint_at(int dirfd, plw_visit_fn visit, void *ctx);
int plw_each_endpoint(const char *dir, plw_visit_fn visit, void *ctx);

/* The address of endpoint token's socket with suffix (PLW_SOCKET_SUFFIX or
 * PLW_LEASE_SUFFIX) in dir; -1 when it does not fit. */
int plw_socket_path_of(struct sockaddr_un *addr, const char *dir, uint32_t token, const char *suffix);
int plw_socket_path(struct sockaddr_un *addr, const char *dir, uint32_t token);

/* The first number a name asks for. */
uint32_t plw_name_hash(const char *name);
/* The number of name in a registry read without its lock: only complete
 * lines count, since a writer may be half-way through the last one (lines
 * are only ever appended, so a complete one is final).  0 if absent. */
uint32_t plw_registry_lookup_unlocked(int fd, const char *name);
/* The number of name in the registry open on fd, which the caller holds
 * under an exclusive lock, registering it if new; 0 on failure. */
uint32_t plw_register_locked(int fd, const char *name);
/* The number of name, registering it if new; 0 on failure. */
uint32_t plw_register(const char *dir, const char *name);
/* Copies the registered name of number into out (PLW_NAME_MAX + 1 bytes);
 * 1 if there is one. */
int plw_registered_name(const char *dir, uint32_t number, char *out);

#ifdef __cplusplus
}
#endif

#endif
