/* The receiving side of the module's window messages (see the header). */
#define _GNU_SOURCE 1

#include "cusdll_receiver.h"

#include <poll.h>
#include <sys/random.h>
#include <time.h>

#include "pl_window_wire.h"

struct cusdll_receiver {
    int fd;
    int infoFd; /* holds the exclusive lock that marks the endpoint alive */
    uint32_t token;
    char dir[PLW_DIR_MAX];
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
    r->infoFd = -1;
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
    close(r->fd);
    close(r->infoFd);
    free(r);
}

int cusdll_receiver_fd(const cusdll_receiver *r) { return r->fd; }

uint32_t cusdll_receiver_handle(const cusdll_receiver *r) { return r->token; }

int cusdll_receiver_recv(cusdll_receiver *r, cusdll_message *out, int timeout_ms)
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
        if (timeout_ms != 0) {
            struct pollfd p;
            int ready;
            p.fd = r->fd;
            p.events = POLLIN;
            p.revents = 0;
            ready = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return -1;
            if (ready == 0)
                return 0;
        }
        iov.iov_base = record;
        iov.iov_len = sizeof record;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control.bytes;
        mh.msg_controllen = sizeof control.bytes;
        got = recvmsg(r->fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        for (c = CMSG_FIRSTHDR(&mh); c != NULL; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct ucred)))
                cred = (const struct ucred *)CMSG_DATA(c);
        if (cred != NULL && cred->uid == geteuid() && (mh.msg_flags & MSG_TRUNC) == 0 &&
            plw_decode(record, (size_t)got, &out->message, &out->wparam, &out->lparam) == 0) {
            out->sender_pid = (uint32_t)cred->pid;
            return 1;
        }
        /* Dropped: wait for the next one. */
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
