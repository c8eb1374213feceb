// Serial port checks for the reference host.
#include "serial_check.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Pairs a rate in plain baud with the termios constant for it. The two are kept apart because a
// speed_t constant need not equal the number in its name.
struct Rate {
    uint32_t rate;
    speed_t speed;
};

// The one list behind the rate test, the list shown to the user and the speed set on the port, so
// a rate added here reaches all three. B0 must stay out of it: CheckSerialPort uses that value to
// mean "not found".
const Rate kRates[] = {
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
};

// Falls back to the number when the group database has no entry, so the advice can still name a
// group.
std::string GroupName(gid_t gid)
{
    const group *g = getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid)
{
    const passwd *p = getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

// What to do about a port this user may not open.  Joining the device's
// group helps only when that group may read and write it and is not root's
// own: a root:root 0600 port needs its ownership changed instead.
std::string PermissionFix(const std::string &device)
{
    // When even stat fails, the empty result leaves the caller with the plain system error and no
    // advice.
    struct stat info;
    if (stat(device.c_str(), &info) != 0)
        return std::string();
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    std::string owner = UserName(info.st_uid) + ":" + GroupName(info.st_gid) + " " + mode;
    // Both group bits must be set: root:dialout 0660 gives 0060 and a non-zero group, so joining
    // dialout is enough, while 0640 gives only 0040 and takes the udev advice below.
    if ((info.st_mode & 0060) == 0060 && info.st_gid != 0)
        return " (the device is " + owner + ": sudo usermod -aG " + GroupName(info.st_gid) +
               " \"$USER\", then log in again)";
    // KERNEL== matches the kernel's own device name, so links are followed first: a by-id link
    // leading to /dev/ttyUSB0 yields ttyUSB0. Without a slash, rfind gives npos, and npos + 1
    // wraps to 0, which keeps the whole name.
    char resolved[PATH_MAX];
    std::string kernel = realpath(device.c_str(), resolved) != nullptr ? resolved : device;
    kernel = kernel.substr(kernel.rfind('/') + 1);
    return " (the device is " + owner +
           ", closed to other users and groups: have a udev rule give it to group "
           "dialout, e.g. KERNEL==\"" +
           kernel +
           "\", GROUP=\"dialout\", MODE=\"0660\" in "
           "/etc/udev/rules.d/99-gps.rules, then sudo udevadm trigger and sudo usermod -aG dialout \"$USER\"; "
           "for a quick test, sudo chmod 0666 " +
           device + ")";
}

} // namespace

// An empty name counts as COM2:. The COM form needs exactly five characters with the colon, in
// either case; "COM10:" or "COM1" is taken as a path.
std::string ResolvePortName(const std::string &portName, std::string *how)
{
    std::string name = portName.empty() ? "COM2:" : portName;
    if (name.size() == 5 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm') && name[3] >= '1' && name[3] <= '9' && name[4] == ':') {
        std::string variable = std::string("CUSDLL_COM") + name[3];
        const char *device = getenv(variable.c_str());
        if (device != nullptr && device[0] != '\0') {
            *how = name + " through " + variable;
            return device;
        }
        *how = name + " by default; " + variable + " names another device";
        // The digit moves down by one, as COM numbers start at 1 and ttyS numbers at 0: COM2:
        // becomes /dev/ttyS1.
        return std::string("/dev/ttyS") + static_cast<char>(name[3] - 1);
    }
    *how = "";
    for (char &c : name)
        if (c == '\\')
            c = '/';
    return name;
}

bool SupportedBaudRate(int64_t rate)
{
    // The comparison is made in 64 bits, so a negative rate or one past 32 bits, such as
    // 4294976896 (2^32 + 9600), matches nothing instead of wrapping to 9600.
    for (const Rate &r : kRates)
        if (r.rate == rate)
            return true;
    return false;
}

std::string SupportedBaudRates()
{
    std::string text;
    for (const Rate &r : kRates)
        text += (text.empty() ? "" : ", ") + std::to_string(r.rate);
    return text;
}

std::string CheckSerialPort(const std::string &device, uint32_t rate)
{
    int fd;
    // O_NONBLOCK keeps open from waiting for a carrier signal, and O_NOCTTY keeps the port from
    // becoming the controlling terminal. A signal during open only causes another try.
    do
        fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may change errno.
        int err = errno;
        std::string why = strerror(err);
        if (err == ENOENT)
            return why +
                   " (plug the receiver in, or give the port it is on: ls /dev/serial/by-id/ lists USB receivers)";
        if (err == EACCES || err == EPERM)
            return why + PermissionFix(device);
        if (err == EBUSY)
            return why + " (another program holds it exclusively, e.g. gpsd: fuser -v " + device + ")";
        if (err == ENXIO || err == EIO)
            return why + " (no port hardware behind this name)";
        return why;
    }
    std::string result;
    termios saved;
    if (tcgetattr(fd, &saved) != 0) {
        result = std::string("not a serial device (") + strerror(errno) + ")";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The lock is tried before any setting changes, so a port locked by another program keeps
        // its line settings.
        result = "busy: another reader has it open (another cusdll-host or module?  fuser -v " + device + ")";
    } else {
        speed_t speed = B0;
        for (const Rate &r : kRates)
            if (r.rate == rate)
                speed = r.speed;
        termios wanted = saved;
        cfsetispeed(&wanted, speed);
        cfsetospeed(&wanted, speed);
        termios got;
        // B0 is tested before tcsetattr, since applying it would ask the line to hang up.
        if (speed == B0) {
            // tcsetattr reports success if it could make any of the changes, so the speed is read
            // back and compared.
            result = std::to_string(rate) + " baud is not a rate the port can be set to (" + SupportedBaudRates() + ")";
        } else if (tcsetattr(fd, TCSANOW, &wanted) != 0 || tcgetattr(fd, &got) != 0 || cfgetospeed(&got) != speed) {
            result = "the driver does not take " + std::to_string(rate) + " baud";
        }
        // Reached on success and on failure alike, so a partly applied change is undone too. It
        // must come before close, which also gives up the lock.
        tcsetattr(fd, TCSANOW, &saved);
    }
    close(fd);
    return result;
}
