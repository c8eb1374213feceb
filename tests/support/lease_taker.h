// The module's voice lease records as a head unit gets them: taken on a
// thread of the platform's as they come, each stamped with the platform
// clock when it arrived (on the virtual clock the time does not move on
// while a record waits to be taken), and what a receiver makes of them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "window_wire.h"

namespace leasetest {

struct LeaseSeen {
    uint32_t open, leaseMs;
    uint64_t voice, renewal;
    uint64_t at; // platform clock when taken
};

// Binds the lease socket beside an endpoint (token, in the endpoint
// directory dir) and takes what comes until Stop.
class LeaseTaker {
  public:
    bool Start(const std::string &dir, uint32_t token)
    {
        sockaddr_un addr;
        if (plw_socket_path_of(&addr, dir.c_str(), token, PLW_LEASE_SUFFIX) != 0)
            return false;
        unlink(addr.sun_path); // the test's own endpoint: a socket left there is taken over
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return false;
        thread_ = CreateThread(nullptr, 0, Main, this, 0, nullptr);
        return thread_ != nullptr;
    }
    // Everything taken; the thread has ended.
    std::vector<LeaseSeen> Stop()
    {
        done_.store(true);
        if (thread_ != nullptr && WaitForSingleObject(thread_, 1000) == WAIT_OBJECT_0)
            CloseHandle(thread_);
        thread_ = nullptr;
        Take();
        return seen_;
    }
    ~LeaseTaker()
    {
        Stop();
        if (fd_ >= 0)
            close(fd_);
    }

  private:
    static DWORD WINAPI Main(LPVOID self)
    {
        auto *t = static_cast<LeaseTaker *>(self);
        while (!t->done_.load()) {
            t->Take();
            PlWait(nullptr, t->fd_, POLLIN, 5);
        }
        return 0;
    }
    void Take()
    {
        unsigned char record[PLW_RECORD_SIZE + 1];
        ssize_t n;
        while (fd_ >= 0 && (n = recv(fd_, record, sizeof record, 0)) > 0) {
            LeaseSeen l;
            if (plw_decode_lease(record, static_cast<size_t>(n), &l.open, &l.leaseMs, &l.voice, &l.renewal) == 0) {
                l.at = PlNowMs();
                seen_.push_back(l);
            }
        }
    }
    int fd_ = -1;
    HANDLE thread_ = nullptr;
    std::atomic<bool> done_{false};
    std::vector<LeaseSeen> seen_;
};

// A lapse as the receiver sees it: the lease ran out at stalledAt, and the
// next renewal came at resumedAt (0: none came; the voice was closed or
// nothing followed).
struct Lapse {
    uint64_t stalledAt, resumedAt;
};

// The lapses of one voice's records, the last one (a close, or an open that
// nothing followed) included.
inline std::vector<Lapse> Lapses(const std::vector<LeaseSeen> &seen, uint64_t until)
{
    std::vector<Lapse> out;
    for (size_t i = 0; i < seen.size(); i++) {
        if (seen[i].open == 0)
            continue;
        uint64_t end = seen[i].at + seen[i].leaseMs;
        bool last = i + 1 == seen.size();
        if (last ? end < until : seen[i + 1].at > end)
            out.push_back(Lapse{end, !last && seen[i + 1].open != 0 ? seen[i + 1].at : 0});
    }
    return out;
}

// Renewals: open records after the first.
inline size_t Renewals(const std::vector<LeaseSeen> &seen)
{
    size_t n = 0;
    for (size_t i = 1; i < seen.size(); i++)
        n += seen[i].open != 0 ? 1 : 0;
    return n;
}

} // namespace leasetest
