// Endpoints for tests that receive the module's window messages, in a
// private endpoint directory per test.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cusdll_receiver.h"
#include "platform/platform.h"

namespace windowtest {

// Makes a fresh 0700 directory and points CUSDLL_WINDOW_DIR at it; the
// destructor removes it and restores the variable.
struct PrivateWindowDir {
    std::string path;
    PrivateWindowDir()
    {
        char tmpl[] = "/tmp/cusdll-win-XXXXXX";
        path = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        setenv("CUSDLL_WINDOW_DIR", path.c_str(), 1);
    }
    ~PrivateWindowDir()
    {
        unsetenv("CUSDLL_WINDOW_DIR");
        std::string cmd = "rm -rf '" + path + "'";
        int rc = system(cmd.c_str());
        (void)rc;
    }
};

struct Received {
    uint32_t message = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
    uint64_t at = 0; // platform clock when taken
};

// An endpoint that waits through PlWait, so a test thread blocked on it
// counts as blocked for the virtual clock.
struct Endpoint {
    cusdll_receiver *r = nullptr;
    Endpoint(const char *cls, const char *title) { r = cusdll_receiver_open(cls, title); }
    ~Endpoint() { cusdll_receiver_close(r); }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;
    bool ok() const { return r != nullptr; }
    HWND handle() const { return reinterpret_cast<HWND>(static_cast<uintptr_t>(cusdll_receiver_handle(r))); }

    // Waits up to ms on the platform clock for one message.
    bool Next(Received *out, DWORD ms)
    {
        cusdll_message m;
        uint64_t deadline = PlNowMs() + ms;
        for (;;) {
            if (cusdll_receiver_recv(r, &m, 0) == 1) {
                out->message = m.message;
                out->wparam = m.wparam;
                out->lparam = m.lparam;
                out->at = PlNowMs();
                return true;
            }
            uint64_t now = PlNowMs();
            if (now >= deadline)
                return false;
            PlWait(nullptr, cusdll_receiver_fd(r), POLLIN, static_cast<DWORD>(deadline - now));
        }
    }
    // Everything already queued, without waiting.
    std::vector<Received> Drain()
    {
        std::vector<Received> all;
        Received m;
        while (Next(&m, 0))
            all.push_back(m);
        return all;
    }
};

} // namespace windowtest
