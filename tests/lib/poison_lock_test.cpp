/*
 * Checks a lock that owns its value and hands it out through a guard: a guard destroyed by a
 * passing exception leaves the lock refusing later callers, while an ordinary release does not.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lib/poison_lock.h"

using namespace corvane;

TEST(PoisonLock, AbnormalEndWhileHeldBreaksTheLockForGood) {
    PoisonLock<int> lock("Undo state lock failed", 5);
    std::thread worker([&] {
        try {
            // The guard lives inside the try block, so unwinding destroys it before the handler
            // runs. That release during a throw is what breaks the lock.
            auto guard = lock.lock();
            ASSERT_TRUE(guard.ok());
            **guard = 6;
            throw std::runtime_error("fault");
        } catch (const std::runtime_error&) {
        }
    });
    worker.join();
    // The second attempt shows that a refusal does not clear the broken state.
    for (int i = 0; i < 2; ++i) {
        auto again = lock.lock();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error_text(), "Undo state lock failed");
    }
}

TEST(PoisonLock, OrdinaryReleaseAndErrorResultsKeepItUsable) {
    PoisonLock<int> lock("Settings lock failed", 1);
    {
        auto guard = lock.lock();
        ASSERT_TRUE(guard.ok());
        **guard = 2;
    }
    // An exception thrown and caught while not holding the lock changes nothing.
    try {
        throw std::runtime_error("x");
    } catch (...) {
        // The exception is already caught here, so this guard ends in the ordinary way although a
        // handler is still running.
        auto guard = lock.lock();
        ASSERT_TRUE(guard.ok());
        EXPECT_EQ(**guard, 2);
    }
    EXPECT_FALSE(lock.is_broken());
}
