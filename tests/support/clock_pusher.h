// Keeps the virtual clock moving while a host callback holds a module thread
// (the clock counts a thread in the host's code as running, so on its own it
// would stand still until the callback returns).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace cusdlltest {

struct ClockPusher {
    std::atomic<bool> stop{false};
    std::thread thread;
    ClockPusher()
        : thread([this] {
              while (!stop.load()) {
                  PlClockAdvanceTo(PlNowMs() + 100);
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~ClockPusher()
    {
        stop = true;
        thread.join();
    }
};

} // namespace cusdlltest
