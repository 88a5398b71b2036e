#pragma once
// Stand-ins for desktop services on the test's session bus, each owning its well-known name and
// answering on a thread of its own: the notification service, recording what it is asked to
// show, and a StatusNotifierWatcher whose host comes and goes as the test says.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// One object with one interface, served under a name of its own until the object ends (the name
// then vanishes from the bus).
class BusService {
public:
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

protected:
    BusService() = default;
    ~BusService() = default;
    // Registers the interface of `xml` at `path` and owns `name`; calls and property reads reach
    // `vtable` with this object. Derived classes call it last in their constructor.
    void start(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable);
    // Leaves the bus and ends the thread; derived classes call it first in their destructor.
    void stop();
    void emit(const char* interface, const char* signal, GVariant* parameters);
    // Pings `peer` (org.freedesktop.DBus.Peer) from this service's own connection and thread, and
    // waits (bounded) for the answer to be handled there. A peer's messages arrive in the order it
    // sent them, so once this answers true, every call `peer` made to this service before it
    // answered the ping has been handled. False when the ping fails or goes unanswered.
    bool ping(const std::string& peer);

    std::string m_path;

private:
    GDBusConnection* m_bus = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    guint m_registration = 0;
    std::thread m_thread;
};

class FakeNotifications : public BusService {
public:
    FakeNotifications();
    ~FakeNotifications() { stop(); }
    // [app name, summary, body] of each notification.
    std::vector<std::vector<std::string>> shown();
    // Waits (bounded) until at least `count` were shown; answers whether they were.
    bool wait_shown(size_t count);
    // A round trip to the process that sent the last notification: once it answers true, every
    // notification that process had sent before it has been recorded. False when none was shown.
    bool round_trip();

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<std::string>> m_shown;
    std::string m_sender;
};

class FakeTrayWatcher : public BusService {
public:
    // How a change of the host is announced: the watcher's own signals, or only a change of its
    // property.
    enum class Announce { HostSignals, PropertiesChanged };
    FakeTrayWatcher(bool host_registered, Announce announce = Announce::HostSignals);
    ~FakeTrayWatcher() { stop(); }
    void set_host(bool registered);
    // The items that registered with the watcher (the app's tray icon among them).
    std::vector<std::string> items();

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer self);
    Announce m_announce;
    std::mutex m_mutex;
    bool m_host;
    std::vector<std::string> m_items;
};

}  // namespace corvane::test
