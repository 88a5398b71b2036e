#pragma once
// Whether the desktop shows tray icons: a StatusNotifierWatcher (org.kde.StatusNotifierWatcher on
// the session bus) that reports a registered host. Many desktops have none (GNOME without an
// extension, several tiling window managers); the tray icon is then nowhere to be seen.
// Followed as the watcher comes and goes and as hosts register and unregister.
// Threads: main thread only.
#include <gio/gio.h>

#include <chrono>
#include <functional>

namespace corvane::shell {

class TrayHostWatch {
public:
    using Changed = std::function<void(bool present)>;

    // Asks the bus once, waiting at most `timeout` for the answer, so that present() holds the
    // desktop's state from the start; then follows it and calls `changed` on each change.
    TrayHostWatch(std::chrono::milliseconds timeout, Changed changed);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    bool present() const { return m_present; }

private:
    void query();
    void drop_question();
    void set(bool present);
    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void on_vanished(GDBusConnection*, const gchar*, gpointer self);
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer self);
    static void on_answer(GObject* bus, GAsyncResult* result, gpointer data);

    Changed m_changed;
    bool m_present = false;
    GDBusConnection* m_bus = nullptr;
    // The question in flight, owned by it; cancelled when the watcher vanishes, a signal tells the
    // value or a newer question is asked: only the latest answer counts.
    GCancellable* m_pending = nullptr;
    guint m_watch = 0;
    guint m_watcher_signals = 0;
    guint m_property_signals = 0;
};

// The answer of Properties.Get for IsStatusNotifierHostRegistered: (v) holding a boolean.
// Anything else reads as no host.
bool host_registered_from_reply(GVariant* reply);

}  // namespace corvane::shell
