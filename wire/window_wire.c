/* The window-message wire and endpoint directory (see window_wire.h),
 * compiled into both the module and the receiver library. */
#define _GNU_SOURCE 1

#include "window_wire.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

/* Only the low 16 bits of v are kept, low byte first, whatever the byte order of the machine.
   0xC0DE becomes DE C0. The wider writers are built from this one, so the order is decided here
   alone. */
void plw_put16(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
void plw_put32(unsigned char *p, uint32_t v)
{
    plw_put16(p, v & 0xFFFFu);
    plw_put16(p + 2, v >> 16);
}
void plw_put64(unsigned char *p, uint64_t v)
{
    plw_put32(p, (uint32_t)v);
    plw_put32(p + 4, (uint32_t)(v >> 32));
}
/* Each byte is widened to uint32_t before its shift, so a high byte of 0x80 or more cannot reach a
   sign bit. plw_get32 and plw_get64 stack two halves the same way, low half at the lower address. */
uint32_t plw_get16(const unsigned char *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
uint32_t plw_get32(const unsigned char *p) { return plw_get16(p) | (plw_get16(p + 2) << 16); }
uint64_t plw_get64(const unsigned char *p) { return (uint64_t)plw_get32(p) | ((uint64_t)plw_get32(p + 4) << 32); }

/* Fills all 32 bytes of record, which the caller provides. The reserved word is written as zero so
   that no stale stack bytes go out. */
void plw_encode(unsigned char *record, uint32_t message, uint64_t wparam, int64_t lparam)
{
    plw_put32(record, PLW_MAGIC);
    plw_put16(record + 4, PLW_VERSION);
    plw_put16(record + 6, PLW_RECORD_SIZE);
    plw_put32(record + 8, message);
    plw_put32(record + 12, 0);
    plw_put64(record + 16, wparam);
    plw_put64(record + 24, (uint64_t)lparam);
}

/* The length is tested first, since the field reads below are only in bounds for a full record. On
   -1 the outputs are left untouched. The reserved word at offset 12 is not looked at. */
int plw_decode(const unsigned char *record, size_t len, uint32_t *message, uint64_t *wparam, int64_t *lparam)
{
    if (len != PLW_RECORD_SIZE || plw_get32(record) != PLW_MAGIC || plw_get16(record + 4) != PLW_VERSION ||
        plw_get16(record + 6) != PLW_RECORD_SIZE)
        return -1;
    *message = plw_get32(record + 8);
    *wparam = plw_get64(record + 16);
    *lparam = (int64_t)plw_get64(record + 24);
    return 0;
}

void plw_encode_lease(unsigned char *record, uint32_t open, uint32_t leaseMs, uint64_t voice, uint64_t renewal)
{
    plw_put32(record, PLW_LEASE_MAGIC);
    plw_put16(record + 4, PLW_VERSION);
    plw_put16(record + 6, PLW_RECORD_SIZE);
    plw_put32(record + 8, open);
    /* A closed lease carries no duration whatever the caller passed: open 0 with leaseMs 500 still
       goes out as 0. */
    plw_put32(record + 12, open ? leaseMs : 0);
    plw_put64(record + 16, voice);
    plw_put64(record + 24, renewal);
}

int plw_decode_lease(const unsigned char *record, size_t len, uint32_t *open, uint32_t *leaseMs, uint64_t *voice,
                     uint64_t *renewal)
{
    /* Same header test as plw_decode but with the lease magic, so neither decoder accepts the
       other's datagrams. A state above 1 is refused as well, which leaves callers only 0 and 1 to
       handle. */
    if (len != PLW_RECORD_SIZE || plw_get32(record) != PLW_LEASE_MAGIC || plw_get16(record + 4) != PLW_VERSION ||
        plw_get16(record + 6) != PLW_RECORD_SIZE || plw_get32(record + 8) > 1)
        return -1;
    *open = plw_get32(record + 8);
    *leaseMs = plw_get32(record + 12);
    *voice = plw_get64(record + 16);
    *renewal = plw_get64(record + 24);
    return 0;
}

int plw_check_dir(const char *path, int followLinks)
{
    struct stat st;
    /* With followLinks zero, lstat describes a link itself, so a link to a perfectly good
       directory fails the S_ISDIR test below with ENOTDIR. */
    int r = followLinks ? stat(path, &st) : lstat(path, &st);
    if (r != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    /* The mask 077 covers every group and other bit: mode 0700 passes, 0750 is refused with EPERM.
       Ownership is compared with the effective user, the same id that names the fallback
       directories. */
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

/* The shared fallback: /tmp/cusdll-windows-<uid>, or, when another user got
 * there first (or planted a link or an open directory there), the first of
 * /tmp/cusdll-windows-<uid>.1 ... .PLW_FALLBACK_SPARES that is ours and
 * private or can be made so.  The module and the receiver walk the same
 * names and so meet in the same one.  When every one is taken, out holds
 * the first name, for the refusal to name. */
static int plw_fallback_dir(char *out, size_t size)
{
    int k, n = 0;
    for (k = 0; k <= PLW_FALLBACK_SPARES; k++) {
        if (k == 0)
            n = snprintf(out, size, "/tmp/cusdll-windows-%u", (unsigned)geteuid());
        else
            n = snprintf(out, size, "/tmp/cusdll-windows-%u.%d", (unsigned)geteuid(), k);
        if (n < 0 || (size_t)n >= size || (size_t)n >= PLW_DIR_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        /* An existing name is no failure here; plw_check_dir decides whether it is usable. Any
           other mkdir error moves on to the next candidate. */
        if (mkdir(out, 0700) != 0 && errno != EEXIST)
            continue;
        if (plw_check_dir(out, 0) == 0)
            return 0;
    }
    /* The result is still 0 although no candidate was usable, so success from here does not mean
       the directory may be used. plw_resolve_dir checks the path again and refuses it there. */
    n = snprintf(out, size, "/tmp/cusdll-windows-%u", (unsigned)geteuid());
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

int plw_dir_path(char *out, size_t size, int *shared)
{
    const char *env = getenv("CUSDLL_WINDOW_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    *shared = 0;
    /* A variable that is set but empty counts as unset and the next choice is tried. These two
       branches only build the path, while the fallback branch also creates directories as it looks
       for a usable one. */
    if (env != NULL && env[0] != '\0')
        n = snprintf(out, size, "%s", env);
    else if (xdg != NULL && xdg[0] != '\0')
        n = snprintf(out, size, "%s/cusdll-windows", xdg);
    else {
        *shared = 1;
        return plw_fallback_dir(out, size);
    }
    /* The limit is PLW_DIR_MAX even when out is larger: a path of at most 79 bytes plus the 15 of
       "/xxxxxxxx.lease" still fits a socket address. A longer one is refused here rather than at
       the first bind or send. */
    if (n < 0 || (size_t)n >= size || (size_t)n >= PLW_DIR_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int plw_resolve_dir(char *out, size_t size)
{
    int shared;
    if (plw_dir_path(out, size, &shared) != 0)
        return -1;
    /* Only the last path component is made; its parent must exist. EEXIST passes because the check
       below judges whatever is already there, including a directory the fallback search has just
       created. */
    if (mkdir(out, 0700) != 0 && errno != EEXIST)
        return -1;
    /* a shared directory: never follow a planted link */
    return plw_check_dir(out, !shared);
}

/* Reading stops at the first character that is not a digit of the token, so a short name such as
   "." is never read past its end. Upper case is refused, giving each token one spelling, the one
   plw_socket_path_of prints. "0000c0de.win" with suffix ".win" yields 0xC0DE; "0000c0de.win.tmp"
   yields 0. */
int plw_is_hex_token(const char *name, const char *suffix, uint32_t *token)
{
    uint32_t value = 0;
    int i;
    for (i = 0; i < 8; i++) {
        char c = name[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = (uint32_t)(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = (uint32_t)(c - 'a' + 10);
        else
            return 0;
        value = (value << 4) | d;
    }
    if (strcmp(name + 8, suffix) != 0)
        return 0;
    *token = value;
    return 1;
}

/* A line break inside a name would split its registry line or info field in two, so names are
   tested before anything is written. An empty name passes; the registry functions refuse it
   themselves. */
int plw_name_ok(const char *name)
{
    size_t len = strlen(name);
    return len <= PLW_NAME_MAX && strchr(name, '\n') == NULL && strchr(name, '\r') == NULL;
}

size_t plw_read_all(int fd, char *buf, size_t size)
{
    size_t used = 0;
    while (used < size - 1) {
        ssize_t got = read(fd, buf + used, size - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        /* An error ends the text just as the end of the file does, so callers see whatever arrived
           before it. One read may return less than asked, hence the loop. */
        if (got <= 0)
            break;
        used += (size_t)got;
    }
    buf[used] = '\0';
    return used;
}

int plw_read_info(int dirfd, const char *fileName, char *cls, char *title)
{
    char buf[PLW_INFO_MAX];
    /* O_NONBLOCK keeps a FIFO under this name from stalling the open, and O_NOFOLLOW refuses a
       link. */
    int fd = openat(dirfd, fileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return 0;
    /* The probe asks for a shared lock, which clashes with the receiver's exclusive one but not
       with other probes; two scans at once would otherwise take each other for a live receiver.
       Any failure other than EWOULDBLOCK also counts as no receiver. */
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        close(fd); /* nobody holds it: the receiver is gone */
        return 0;
    }
    plw_read_all(fd, buf, sizeof buf);
    close(fd);
    {
        static const char kHead[] = "cusdll-window 1\nclass=";
        char *c, *cEnd, *t, *tEnd;
        if (strncmp(buf, kHead, sizeof kHead - 1) != 0)
            return 0;
        c = buf + sizeof kHead - 1;
        cEnd = strchr(c, '\n');
        if (cEnd == NULL || strncmp(cEnd + 1, "title=", 6) != 0)
            return 0;
        t = cEnd + 7;
        tEnd = strchr(t, '\n');
        /* Both lengths are checked before either copy, so cls and title are written together or
           not at all. The longest valid text is 22 + 255 + 1 + 6 + 255 + 1 = 540 bytes, well
           within buf. */
        if (tEnd == NULL || (size_t)(cEnd - c) > PLW_NAME_MAX || (size_t)(tEnd - t) > PLW_NAME_MAX)
            return 0;
        memcpy(cls, c, (size_t)(cEnd - c));
        cls[cEnd - c] = '\0';
        memcpy(title, t, (size_t)(tEnd - t));
        title[tEnd - t] = '\0';
    }
    return 1;
}

int plw_each_endpoint_at(int dirfd, plw_visit_fn visit, void *ctx)
{
    char cls[PLW_NAME_MAX + 1];
    char title[PLW_NAME_MAX + 1];
    long buf[1024]; /* aligned for the records */
    int seen = 0;
    int result = 0;
    /* The directory offset belongs to the open descriptor, so a caller that keeps dirfd open for
       repeated scans needs it rewound each time. */
    if (lseek(dirfd, 0, SEEK_SET) != 0)
        return 0;
    while (result == 0 && seen < PLW_MAX_DIR_ENTRIES) {
        long got = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        long pos = 0;
        if (got <= 0)
            break;
        while (pos < got && result == 0 && seen < PLW_MAX_DIR_ENTRIES) {
            const struct plw_dirent64 *e = (const struct plw_dirent64 *)((const char *)buf + pos);
            uint32_t token;
            /* A zero record length would leave pos where it is and loop on the same entry. */
            if (e->d_reclen == 0)
                break;
            pos += e->d_reclen;
            /* Every entry counts towards the bound, not just endpoints, so a directory full of
               unrelated files cannot prolong the scan. */
            seen++;
            if (plw_is_hex_token(e->d_name, ".win", &token) && plw_read_info(dirfd, e->d_name, cls, title))
                result = visit(ctx, token, cls, title);
        }
    }
    return result;
}

int plw_each_endpoint(const char *dir, plw_visit_fn visit, void *ctx)
{
    int result;
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return 0;
    result = plw_each_endpoint_at(dirfd, visit, ctx);
    close(dirfd);
    return result;
}

int plw_socket_path_of(struct sockaddr_un *addr, const char *dir, uint32_t token, const char *suffix)
{
    int n;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    /* The token is padded to eight digits to match the file names: 0xC0DE in /run/x gives
       /run/x/0000c0de.sock. A truncated path would name a different socket, so it is reported as
       -1. */
    n = snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%08x%s", dir, (unsigned)token, suffix);
    return (n > 0 && (size_t)n < sizeof addr->sun_path) ? 0 : -1;
}

int plw_socket_path(struct sockaddr_un *addr, const char *dir, uint32_t token)
{
    return plw_socket_path_of(addr, dir, token, PLW_SOCKET_SUFFIX);
}

/* Only ASCII letters change and the locale plays no part, so all processes agree. Bytes of
   multi-byte UTF-8 characters pass through as they are. */
static unsigned char plw_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

/* a is a slice of the line buffer without a terminating zero, so its length is passed in. */
static int plw_name_equal(const char *a, size_t aLen, const char *b)
{
    size_t i;
    if (strlen(b) != aLen)
        return 0;
    for (i = 0; i < aLen; i++)
        if (plw_lower((unsigned char)a[i]) != plw_lower((unsigned char)b[i]))
            return 0;
    return 1;
}

/* The hash must fold case exactly as plw_name_equal does, or two spellings would start from
   different slots. For "a" and "A" alike h ends as 0xE40C292C, whose remainder is 0x292C, giving
   0xE92C. */
uint32_t plw_name_hash(const char *name)
{
    uint32_t h = 2166136261u;
    const unsigned char *p;
    for (p = (const unsigned char *)name; *p != '\0'; p++) {
        h ^= plw_lower(*p);
        h *= 16777619u;
    }
    return PLW_REG_FIRST + h % PLW_REG_COUNT;
}

/* Takes one registry line (without its line break) into a scan; see
 * plw_registry_scan. */
static void plw_registry_line(const char *line, size_t lineLen, const char *name, unsigned char *usedBits,
                              uint32_t number, char *nameOut, uint32_t *found)
{
    uint32_t value = 0;
    int j, ok = 1;
    /* The shortest entry is four digits, a space and one byte of name. */
    if (lineLen < 6 || line[4] != ' ')
        return;
    for (j = 0; j < 4; j++) {
        char h = line[j];
        if (h >= '0' && h <= '9')
            value = value * 16 + (uint32_t)(h - '0');
        else if (h >= 'A' && h <= 'F')
            value = value * 16 + (uint32_t)(h - 'A' + 10);
        else
            ok = 0;
    }
    /* Four hex digits cannot exceed 0xFFFF, so with this lower bound the bit index stays within
       0..0x3FFF. 0xC00A, for instance, is offset 10: byte 1, bit 2. */
    if (ok && value >= PLW_REG_FIRST) {
        const char *entry = line + 5;
        size_t entryLen = lineLen - 5;
        if (name != NULL) {
            usedBits[(value - PLW_REG_FIRST) / 8] |= (unsigned char)(1u << ((value - PLW_REG_FIRST) % 8));
            /* The first matching line wins, but later lines still mark their numbers, since a
               registration needs the full set in use. */
            if (*found == 0 && plw_name_equal(entry, entryLen, name))
                *found = value;
        } else if (*found == 0 && value == number && entryLen <= PLW_NAME_MAX) {
            memcpy(nameOut, entry, entryLen);
            nameOut[entryLen] = '\0';
            *found = 1;
        }
    }
}

/* Reads the registry line by line.  With name non-null: returns its number
 * (0 if absent) and marks every number in use in usedBits (PLW_REG_COUNT
 * bits).  With name null: returns 1 and copies the name of number into
 * nameOut (PLW_NAME_MAX + 1 bytes) if present, else 0.  *endsClean tells
 * whether the file ends with a line break (or is empty).  A torn last line
 * counts as the entry it becomes once the next registration ends it. */
static uint32_t plw_registry_scan_lines(int fd, const char *name, unsigned char *usedBits, uint32_t number,
                                        char *nameOut, int *endsClean, int takeTornTail)
{
    char chunk[4096];
    char line[PLW_NAME_MAX + 8];
    size_t lineLen = 0;
    int overlong = 0;
    uint32_t found = 0;
    *endsClean = 1;
    if (lseek(fd, 0, SEEK_SET) < 0)
        return 0;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        ssize_t i;
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        *endsClean = chunk[got - 1] == '\n';
        for (i = 0; i < got; i++) {
            char c = chunk[i];
            if (c != '\n') {
                /* A line too long for the buffer is dropped whole at its line break; a cut-off
                   name could otherwise match a different one. */
                if (lineLen < sizeof line)
                    line[lineLen++] = c;
                else
                    overlong = 1;
                continue;
            }
            if (!overlong)
                plw_registry_line(line, lineLen, name, usedBits, number, nameOut, &found);
            lineLen = 0;
            overlong = 0;
        }
    }
    if (!*endsClean && !overlong && takeTornTail)
        plw_registry_line(line, lineLen, name, usedBits, number, nameOut, &found);
    return found;
}

static uint32_t plw_registry_scan(int fd, const char *name, unsigned char *usedBits, uint32_t number, char *nameOut,
                                  int *endsClean)
{
    return plw_registry_scan_lines(fd, name, usedBits, number, nameOut, endsClean, 1);
}

uint32_t plw_registry_lookup_unlocked(int fd, const char *name)
{
    unsigned char used[PLW_REG_COUNT / 8];
    char unusedName[PLW_NAME_MAX + 1];
    int endsClean;
    if (name[0] == '\0' || !plw_name_ok(name))
        return 0;
    return plw_registry_scan_lines(fd, name, used, 0, unusedName, &endsClean, 0);
}

static int plw_registry_open(const char *dir, int lockKind)
{
    char path[PLW_DIR_MAX + 16];
    int fd;
    if (snprintf(path, sizeof path, "%s/registry", dir) >= (int)sizeof path)
        return -1;
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    /* The lock call waits for other holders and is restarted when a signal interrupts it. The
       caller owns the returned descriptor and with it the lock. */
    while (flock(fd, lockKind) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

uint32_t plw_register_locked(int fd, const char *name)
{
    unsigned char used[PLW_REG_COUNT / 8];
    char unusedName[PLW_NAME_MAX + 1]; /* keeps every path of the scan well defined */
    uint32_t number;
    int endsClean;
    if (name[0] == '\0' || !plw_name_ok(name))
        return 0;
    memset(used, 0, sizeof used);
    number = plw_registry_scan(fd, name, used, 0, unusedName, &endsClean);
    if (number == 0) {
        uint32_t start = plw_name_hash(name) - PLW_REG_FIRST;
        uint32_t i;
        /* Probing covers every slot once and wraps: if 0xFFFF is wanted but taken, slot 0 (0xC000)
           comes next. With all slots taken number stays 0 and nothing is written. */
        for (i = 0; i < PLW_REG_COUNT; i++) {
            uint32_t slot = (start + i) % PLW_REG_COUNT;
            if ((used[slot / 8] & (1u << (slot % 8))) == 0) {
                number = PLW_REG_FIRST + slot;
                break;
            }
        }
        if (number != 0) {
            char entry[PLW_NAME_MAX + 8];
            /* A torn last line (a writer that died) gets its own line end. */
            int n = snprintf(entry, sizeof entry, "%s%04X %s\n", endsClean ? "" : "\n", (unsigned)number, name);
            /* A short write counts as failure too. The fragment it may leave is the torn line that
               the next registration ends. */
            if (n <= 0 || lseek(fd, 0, SEEK_END) < 0 || write(fd, entry, (size_t)n) != n)
                number = 0;
        }
    }
    return number;
}

uint32_t plw_register(const char *dir, const char *name)
{
    uint32_t number;
    int fd;
    if (name[0] == '\0' || !plw_name_ok(name))
        return 0;
    /* One exclusive lock spans both scan and append, so two processes cannot pick the same free
       number or add the same name twice. */
    fd = plw_registry_open(dir, LOCK_EX);
    if (fd < 0)
        return 0;
    number = plw_register_locked(fd, name);
    close(fd); /* releases the lock */
    return number;
}

int plw_registered_name(const char *dir, uint32_t number, char *out)
{
    /* With a null name the scan never touches the bitmap, so one byte is enough here. */
    unsigned char unusedBits[1];
    int endsClean;
    int fd;
    uint32_t found;
    if (number < PLW_REG_FIRST || number > 0xFFFFu)
        return 0;
    fd = plw_registry_open(dir, LOCK_SH);
    if (fd < 0)
        return 0;
    found = plw_registry_scan(fd, NULL, unusedBits, number, out, &endsClean);
    close(fd);
    return found != 0;
}
