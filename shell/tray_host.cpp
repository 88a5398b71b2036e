/*
 * Follows whether the desktop's status notifier watcher has a host that can show tray icons. The
 * constructor asks once and waits; after that, name changes and D-Bus signals either give the new
 * value directly or start an asynchronous query(). Results after the first pass through set(),
 * which reports real changes alone. At most one question is current: newer knowledge cancels it,
 * so a late answer cannot overwrite a fresher state.
 */
#include "tray_host.h"

#include <string_view>

namespace corvane::shell {

namespace {

constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";
constexpr const char* k_watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr const char* k_property = "IsStatusNotifierHostRegistered";

// One question in flight: the answer finds the watch only while the question is current.
struct Question {
    // Borrowed, and possibly dangling once the cancellable is cancelled; on_answer() checks that
    // before using it.
    TrayHostWatch* watch;
    // The question owns this reference and on_answer() releases it; m_pending merely points to it.
    GCancellable* cancellable;
};

// Returns a floating variant that the D-Bus call consumes, so each call needs a new one.
GVariant* get_call_parameters() { return g_variant_new("(ss)", k_watcher_interface, k_property); }

}  // namespace

// A null reply, another reply type or a value that is not a boolean all count as no host.
bool host_registered_from_reply(GVariant* reply) {
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    return registered;
}

// Blocks for up to `timeout`. The first result goes straight into m_present, so `changed` is not
// called for it. Without a session bus nothing is subscribed and m_present keeps its initial
// value.
TrayHostWatch::TrayHostWatch(std::chrono::milliseconds timeout, Changed changed) : m_changed(std::move(changed)) {
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!m_bus) return;
    // A watcher is part of the running desktop; asking must not start one.
    GVariant* reply = g_dbus_connection_call_sync(m_bus, k_watcher_name, k_watcher_path, "org.freedesktop.DBus.Properties",
                                                  "Get", get_call_parameters(), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()),
                                                  nullptr, nullptr);
    m_present = host_registered_from_reply(reply);
    if (reply) g_variant_unref(reply);

    m_watcher_signals = g_dbus_connection_signal_subscribe(m_bus, k_watcher_name, k_watcher_interface, nullptr,
                                                           k_watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           &TrayHostWatch::on_signal, this, nullptr);
    // The interface name filters on the signal's first argument, which leaves out property changes
    // of other interfaces on the same object.
    m_property_signals = g_dbus_connection_signal_subscribe(
        m_bus, k_watcher_name, "org.freedesktop.DBus.Properties", "PropertiesChanged", k_watcher_path,
        k_watcher_interface, G_DBUS_SIGNAL_FLAGS_NONE, &TrayHostWatch::on_signal, this, nullptr);
    // GLib also reports the state at the start: a watcher already there leads to on_appeared() and
    // a new query, which catches a change between the first answer and the subscriptions.
    m_watch = g_bus_watch_name_on_connection(m_bus, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &TrayHostWatch::on_appeared, &TrayHostWatch::on_vanished, this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    // The cancelled call still ends in on_answer(), which then leaves this object alone.
    drop_question();
    if (m_watch) g_bus_unwatch_name(m_watch);
    if (m_bus) {
        g_dbus_connection_signal_unsubscribe(m_bus, m_watcher_signals);
        g_dbus_connection_signal_unsubscribe(m_bus, m_property_signals);
        g_object_unref(m_bus);
    }
}

void TrayHostWatch::set(bool present) {
    if (present == m_present) return;
    // Stored before the call, so code run by the handler already meets the new state.
    m_present = present;
    if (m_changed) m_changed(present);
}

void TrayHostWatch::drop_question() {
    // There is no unref here: the reference belongs to the Question, which lives until
    // on_answer().
    if (m_pending) g_cancellable_cancel(m_pending);
    m_pending = nullptr;
}

void TrayHostWatch::query() {
    drop_question();
    m_pending = g_cancellable_new();
    auto* question = new Question{this, m_pending};
    g_dbus_connection_call(m_bus, k_watcher_name, k_watcher_path, "org.freedesktop.DBus.Properties", "Get",
                           get_call_parameters(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, m_pending,
                           &TrayHostWatch::on_answer, question);
}

void TrayHostWatch::on_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* question = static_cast<Question*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    // A cancelled question belongs to a watch that moved on (or no longer exists).
    if (!g_cancellable_is_cancelled(question->cancellable)) {
        // Cleared before set() runs the handler and before the unref below, so m_pending cannot
        // point to a freed cancellable.
        question->watch->m_pending = nullptr;
        question->watch->set(host_registered_from_reply(reply));
    }
    g_object_unref(question->cancellable);
    if (reply) g_variant_unref(reply);
    delete question;
}

void TrayHostWatch::on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<TrayHostWatch*>(self)->query();
}

void TrayHostWatch::on_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* watch = static_cast<TrayHostWatch*>(self);
    // An answer from the watcher that left could otherwise arrive late and turn the state back to
    // present.
    watch->drop_question();
    watch->set(false);
}

void TrayHostWatch::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                              GVariant* parameters, gpointer self) {
    auto* watch = static_cast<TrayHostWatch*>(self);
    std::string_view name(signal);
    if (name == "PropertiesChanged") {
        // (sa{sv}as): the new value when it is given; only its invalidation otherwise.
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        GVariant* value = g_variant_lookup_value(changed, k_property, G_VARIANT_TYPE_BOOLEAN);
        g_variant_unref(changed);
        if (value) {
            // The signal brings the value itself, so an answer still on its way is no longer
            // needed and might be older.
            watch->drop_question();
            watch->set(g_variant_get_boolean(value));
            g_variant_unref(value);
            return;
        }
        const gchar** invalidated = nullptr;
        // This format allocates the array but borrows its strings from `parameters`, hence the
        // plain g_free() after the loop.
        g_variant_get_child(parameters, 2, "^a&s", &invalidated);
        bool ours = false;
        for (const gchar** p = invalidated; p && *p; ++p) ours = ours || std::string_view(*p) == k_property;
        g_free(invalidated);
        if (ours) watch->query();
    } else if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
        // Another host may still be registered when one leaves: the watcher's property tells.
        watch->query();
    }
}

}  // namespace corvane::shell
