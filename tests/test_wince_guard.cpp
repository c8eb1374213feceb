// The CE build's guards of function-local statics: of threads that reach a
// static at once, one initialises it and every other returns only after
// that, seeing it initialised; an aborted initialisation is taken up again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/wince/pl_wince_guard.cpp"

TEST(WinceGuard, OneThreadInitialisesAndTheOthersWaitForIt)
{
    for (int round = 0; round < 50; ++round) {
        uint32_t guard = 0;
        std::atomic<int> initialisers{0};
        std::atomic<int> value{0};
        std::atomic<int> sawUnset{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                if (PlGuardAcquire(&guard) == 1) {
                    initialisers.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // others arrive meanwhile
                    value.store(42);
                    PlGuardRelease(&guard);
                } else if (value.load() != 42) {
                    sawUnset.fetch_add(1);
                }
            });
        }
        go.store(true);
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(initialisers.load(), 1) << "round " << round;
        EXPECT_EQ(sawUnset.load(), 0) << "round " << round;
        // What the compiler's inline check reads: bit 0 of the first byte.
        EXPECT_EQ(*reinterpret_cast<unsigned char *>(&guard) & 1, 1);
        EXPECT_EQ(PlGuardAcquire(&guard), 0);
    }
}

TEST(WinceGuard, AnAbortedInitialisationIsTakenUpAgain)
{
    uint32_t guard = 0;
    ASSERT_EQ(PlGuardAcquire(&guard), 1);
    PlGuardAbort(&guard);
    EXPECT_EQ(*reinterpret_cast<unsigned char *>(&guard) & 1, 0);
    ASSERT_EQ(PlGuardAcquire(&guard), 1);
    PlGuardRelease(&guard);
    EXPECT_EQ(PlGuardAcquire(&guard), 0);
}
