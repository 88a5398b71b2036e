#pragma once
// A small stand-in for the desktop settings portal: owns org.freedesktop.portal.Desktop on the
// test's session bus and answers the appearance's colour scheme, with ReadOne and Read (the
// current portal) or Read alone (the older one, whose answer wraps the value in one more variant).
// Its calls are answered on a thread of its own.
#include <gio/gio.h>

#include <atomic>
#include <string>
#include <thread>

namespace corvane::test {

class FakePortal {
public:
    enum class Kind { Current, ReadOnly, NoAppearance };
    FakePortal(const std::string& bus_address, Kind kind, guint32 scheme);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;

    // Changes the value and announces it with SettingChanged.
    void set(guint32 scheme);
    int read_one_calls() const { return m_read_one_calls; }
    int read_calls() const { return m_read_calls; }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    Kind m_kind;
    std::atomic<guint32> m_scheme;
    std::atomic<int> m_read_one_calls{0}, m_read_calls{0};
    std::atomic<bool> m_running{true};
    GMainContext* m_context = nullptr;
    GDBusConnection* m_bus = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    guint m_registration = 0;
    std::thread m_thread;
};

}  // namespace corvane::test
