// The endpoint directory as the user sees it: its path even when it is
// refused, the owner of a directory someone else holds, and the way out.
#include "window_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "window_wire.h"

namespace {

// A uid without an account entry, as can happen in a container, is shown by number alone. The name
// is copied at once because getpwuid reuses its storage.
std::string UserName(uid_t uid)
{
    const passwd *p = getpwuid(uid);
    return p != nullptr ? std::string(p->pw_name) + " (uid " + std::to_string(uid) + ")" : "uid " + std::to_string(uid);
}

} // namespace

WindowDirState InspectWindowDir()
{
    WindowDirState state;
    const char *env = getenv("CUSDLL_WINDOW_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    bool fallback = false;
    // An empty variable counts as unset. This only words the source; the path itself comes from
    // plw_dir_path, so the order of preference here has to match the one used there.
    if (env != nullptr && env[0] != '\0') {
        state.source = "CUSDLL_WINDOW_DIR";
    } else if (xdg != nullptr && xdg[0] != '\0') {
        state.source = "XDG_RUNTIME_DIR";
    } else {
        state.source = "neither CUSDLL_WINDOW_DIR nor XDG_RUNTIME_DIR set: the fallback under /tmp";
        fallback = true;
    }
    char dir[PLW_DIR_MAX + 1];
    int shared = 0;
    if (plw_dir_path(dir, sizeof dir, &shared) != 0) {
        state.path = env != nullptr && env[0] != '\0' ? env : "";
        state.problem = "is too long for a socket address";
        state.fix = "set CUSDLL_WINDOW_DIR to a directory with a path under 80 bytes";
        return state;
    }
    state.path = dir;
    if (plw_resolve_dir(dir, sizeof dir) == 0)
        return state;
    // Saved at once, because lstat and other calls below may overwrite errno.
    int err = errno;
    struct stat info;
    const std::string own = fallback ? "set XDG_RUNTIME_DIR or CUSDLL_WINDOW_DIR to a directory of your own with "
                                       "mode 0700, or have root remove " +
                                           state.path
                                     : "set CUSDLL_WINDOW_DIR to a directory of your own with mode 0700";
    // The cases run from nothing there to wrong mode, and each relies on the earlier ones having
    // failed. Here there is no entry at all, so the saved error tells why it could not be made.
    if (lstat(state.path.c_str(), &info) != 0) {
        state.problem = std::string("cannot be made: ") + strerror(err);
        state.fix = "make its parent writable, or " + own;
    } else if (S_ISLNK(info.st_mode) && fallback) {
        state.problem = "is a symbolic link planted by " + UserName(info.st_uid);
        // stat follows links where lstat did not, so info now describes the target, and the owner
        // and mode below are the target's. A dangling link ends here too.
        state.fix = own;
    } else if (stat(state.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        state.problem = "is not a directory";
        state.fix = own;
    } else if (info.st_uid != geteuid()) {
        state.problem = "belongs to " + UserName(info.st_uid) + ", not to this user";
        state.fix = own;
    } else {
        // Reached by elimination: a directory of this user that was still refused. Mode 0755
        // prints as "0755"; the mask leaves at most four octal digits, so the buffer suffices.
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        state.problem = std::string("is open to others (mode ") + mode + ")";
        state.fix = "chmod 700 " + state.path;
    }
    return state;
}
