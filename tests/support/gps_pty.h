// The pty that stands in for the receiver in the GPS tests.
#pragma once

#include <string>
#include <unistd.h>

#include "platform/platform.h"

namespace gpstest {

// A pty pair; the module opens the slave through a symlink, so the device
// can vanish and come back under the same name.
struct Pty {
    int master = -1;
    int slave = -1; // kept open by the test to look at the line settings
    std::string slavePath;

    // Opens a pair and points link at its slave (gps_pty.cpp: Linux only;
    // the Windows build has no pty and builds no case that needs one).
    bool Open(const std::string &link);
    void Close()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        master = slave = -1;
    }
    void Write(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                Sleep(1);
        }
    }
    // What the module wrote to the device so far.
    std::string Drain()
    {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // True once the module has put the line in raw mode.
    bool Configured();
};

} // namespace gpstest
