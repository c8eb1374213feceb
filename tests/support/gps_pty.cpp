// The pty that stands in for the receiver in the GPS tests (Linux).
#if !defined(_WIN32)
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "support/gps_pty.h"

namespace gpstest {

bool Pty::Open(const std::string &link)
{
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return false;
    slavePath = name;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string temp = link + ".new";
    unlink(temp.c_str());
    return symlink(name, temp.c_str()) == 0 && rename(temp.c_str(), link.c_str()) == 0;
}

bool Pty::Configured()
{
    struct termios tio;
    return tcgetattr(slave, &tio) == 0 && (tio.c_lflag & (ICANON | ECHO)) == 0;
}

} // namespace gpstest
#endif
