#pragma once
// A mutex-guarded value whose lock breaks for good when an operation ends abnormally (an
// exception unwinds) while holding it. Every later attempt to lock answers the lock's fixed text.
// Safe from any thread.
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "lib/result.h"

namespace corvane {

template <typename T>
class PoisonLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions(other.m_exceptions) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_owner && std::uncaught_exceptions() > m_exceptions) m_owner->m_broken.store(true);
        }
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }
        T& get() { return m_owner->m_value; }
        void unlock() {
            if (!m_owner) return;
            if (std::uncaught_exceptions() > m_exceptions) m_owner->m_broken.store(true);
            m_lock.unlock();
            m_owner = nullptr;
        }

    private:
        friend class PoisonLock;
        explicit Guard(PoisonLock* owner)
            : m_owner(owner), m_lock(owner->m_mutex), m_exceptions(std::uncaught_exceptions()) {}
        PoisonLock* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    template <typename... Args>
    explicit PoisonLock(const char* text, Args&&... args)
        : m_text(text), m_value(std::forward<Args>(args)...) {}

    // Takes the lock, or answers the fixed text when it is broken (released again at once).
    Result<Guard> lock() {
        if (m_broken.load()) return Error(m_text);
        Guard guard(this);
        if (m_broken.load()) return Error(m_text);
        return guard;
    }

    // Whether the lock is broken; lock() then answers text().
    bool is_broken() const { return m_broken.load(); }
    const char* text() const { return m_text; }

#ifdef CORVANE_TEST_HOOKS
    // Test seam: marks the lock broken as an abnormal end would.
    void mark_broken_for_test() { m_broken.store(true); }
#endif

private:
    const char* m_text;
    std::mutex m_mutex;
    std::atomic<bool> m_broken{false};
    T m_value;
};

// The value of a lock that guards a sequence of operations rather than data.
struct Nothing {};

}  // namespace corvane
