#include "bus_services.h"

#include <memory>
#include <stdexcept>
#include <string_view>

#include "app_process.h"

namespace corvane::test {

// Connects, registers the object and takes the name, throwing with the service's name in the text
// if one of these steps fails. The XML must describe the served interface first, since only
// interfaces[0] is registered.
void BusService::start(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable) {
    m_path = path;
    GError* error = nullptr;
    // Opens a private connection instead of sharing the process-wide one, so that closing it in
    // stop affects this service alone.
    m_bus = g_dbus_connection_new_for_address_sync(
        Desktop::get().bus().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_bus) throw std::runtime_error(std::string(name) + ": no bus: " + (error ? error->message : ""));
    m_node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!m_node) throw std::runtime_error(std::string(name) + ": bad introspection data");
    // Calls are dispatched in the context that is the thread's default when registering.
    m_context = g_main_context_new();
    g_main_context_push_thread_default(m_context);
    // The callbacks get this as a BusService pointer, so they must cast back to BusService before
    // casting to the derived class.
    m_registration = g_dbus_connection_register_object(m_bus, path, m_node->interfaces[0], vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(m_context);
    if (!m_registration) throw std::runtime_error(std::string(name) + ": cannot register its object");
    // The name is requested after the object is registered, so a peer that sees the name appear
    // finds the object already there.
    GVariant* owned = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Stays 0 if the call itself fails, so that case ends in the same exception as a name that is
    // already taken.
    guint32 answer = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
    }
    if (answer != 1 /* primary owner */) throw std::runtime_error(std::string(name) + ": cannot own the name");
    m_loop = g_main_loop_new(m_context, FALSE);
    m_thread = std::thread([this] {
        // Makes the context the default on this thread as well, so that asynchronous calls started
        // from here, such as the one in ping, report back to this loop.
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
}

// Does nothing when there is no connection, so calling it again after a stop is harmless.
void BusService::stop() {
    if (!m_bus) return;
    g_dbus_connection_unregister_object(m_bus, m_registration);
    if (m_loop) {
        g_main_loop_quit(m_loop);
        // Once the thread has been joined no callback can be running, so what the callbacks use
        // may be released after this point.
        m_thread.join();
        g_main_loop_unref(m_loop);
    }
    // Closing the connection gives the name up.
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
    m_bus = nullptr;
    if (m_node) g_dbus_node_info_unref(m_node);
    g_main_context_unref(m_context);
}

// Sends the signal without a destination, so it goes to every subscriber, and flushes so that it
// has left this process on return. A null parameters stands for a signal without arguments.
void BusService::emit(const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(m_bus, nullptr, m_path.c_str(), interface, signal, parameters, nullptr);
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
}

// Returns true only if the peer answers. It blocks the calling thread and needs the service's loop
// to be running, so it must not be called from one of the service's own callbacks.
bool BusService::ping(const std::string& peer) {
    struct Ping {
        GDBusConnection* bus;
        std::string peer;
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        bool ok = false;
    };
    // Shared between this function and the callbacks, so that an answer arriving after the wait
    // has given up still finds valid memory.
    auto ping = std::make_shared<Ping>();
    ping->bus = m_bus;
    ping->peer = peer;
    // Sent from this service's thread, so the answer is handled in its context after every call
    // the peer made before answering.
    g_main_context_invoke_full(
        m_context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // The C callback can carry only a raw pointer, so the call gets its own heap copy of
            // the shared pointer. The copy passed to the outer callback is deleted by its destroy
            // function.
            auto* held = new std::shared_ptr<Ping>(*static_cast<std::shared_ptr<Ping>*>(data));
            g_dbus_connection_call(
                (*held)->bus, (*held)->peer.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                [](GObject* bus, GAsyncResult* result, gpointer data) {
                    // Declared before the lock and so destroyed after it: the mutex is unlocked
                    // before what may be the last reference to it goes away.
                    std::unique_ptr<std::shared_ptr<Ping>> held(static_cast<std::shared_ptr<Ping>*>(data));
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                    if (reply) g_variant_unref(reply);
                    Ping& ping = **held;
                    std::lock_guard lock(ping.mutex);
                    ping.done = true;
                    ping.ok = reply != nullptr;
                    ping.answered.notify_all();
                },
                held);
            // Removes the source after one run, so a single ping is sent.
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Ping>(ping), [](gpointer data) { delete static_cast<std::shared_ptr<Ping>*>(data); });
    std::unique_lock lock(ping->mutex);
    // Longer than the 10 seconds given to the call itself, so a silent peer normally ends in the
    // call's own timeout. If even that does not arrive, ok is still false.
    ping->answered.wait_for(lock, std::chrono::seconds(15), [&] { return ping->done; });
    return ping->ok;
}

namespace {

// The argument types must agree with the format string in on_call, since GDBus checks incoming
// calls against this description before passing them on.
constexpr const char* k_notifications_xml =
    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method></interface></node>";

constexpr const char* k_watcher_xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>)";

}  // namespace

FakeNotifications::FakeNotifications() {
    static const GDBusInterfaceVTable vtable{&FakeNotifications::on_call, nullptr, nullptr, {}};
    start("org.freedesktop.Notifications", "/org/freedesktop/Notifications", k_notifications_xml, &vtable);
}

// Records app name, summary and body of a notification and answers with the fixed id 1. Notify is
// the only method in the description, so the method name is not checked.
void FakeNotifications::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // The & forms borrow the strings from parameters, so they are copied into m_shown before this
    // returns. The null targets skip the actions, hints and timeout.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, nullptr);
    auto* me = static_cast<FakeNotifications*>(static_cast<BusService*>(self));
    {
        std::lock_guard lock(me->m_mutex);
        me->m_shown.push_back({app, summary, body});
        me->m_sender = sender ? sender : "";
    }
    me->m_changed.notify_all();
    // Answered after recording, so a caller that has its reply can rely on the notification being
    // listed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
}

std::vector<std::vector<std::string>> FakeNotifications::shown() {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

// Waits until at least count notifications have arrived, and returns at once if they already have.
// False means that 10 seconds passed without enough of them.
bool FakeNotifications::wait_shown(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_shown.size() >= count; });
}

// Pings whoever sent the latest notification, so that calls made before the answer are recorded by
// the time this returns true. Gives false if nobody has sent one yet.
bool FakeNotifications::round_trip() {
    std::string sender;
    {
        // Only the copy is made under the lock. Holding it during the ping would block on_call on
        // the service's thread, and the answer could not be handled.
        std::lock_guard lock(m_mutex);
        sender = m_sender;
    }
    return !sender.empty() && ping(sender);
}

// Both values are set before start, because a peer may ask for the host property as soon as the
// service is running.
FakeTrayWatcher::FakeTrayWatcher(bool host_registered, Announce announce) : m_announce(announce), m_host(host_registered) {
    static const GDBusInterfaceVTable vtable{&FakeTrayWatcher::on_call, &FakeTrayWatcher::on_property, nullptr, {}};
    start("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", k_watcher_xml, &vtable);
}

void FakeTrayWatcher::set_host(bool registered) {
    {
        // The state changes before the announcement, so a peer that reads the property on
        // receiving the signal gets the new value.
        std::lock_guard lock(m_mutex);
        m_host = registered;
    }
    if (m_announce == Announce::HostSignals) {
        emit("org.kde.StatusNotifierWatcher", registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
             nullptr);
        return;
    }
    // The other way to announce it is the standard PropertiesChanged signal: the interface, a map
    // with the new value, and an empty list of invalidated names.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(registered));
    GVariantBuilder invalidated;
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
    emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.kde.StatusNotifierWatcher", &changed, &invalidated));
}

std::vector<std::string> FakeTrayWatcher::items() {
    std::lock_guard lock(m_mutex);
    return m_items;
}

void FakeTrayWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<FakeTrayWatcher*>(static_cast<BusService*>(self));
    // Only item registrations are recorded; a host registration gets the same empty reply but
    // leaves no trace.
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const gchar* item = nullptr;
        g_variant_get(parameters, "(&s)", &item);
        std::lock_guard lock(me->m_mutex);
        // An item given as a path belongs to the caller.
        me->m_items.push_back(item && item[0] == '/' ? std::string(sender) + item : std::string(item ? item : ""));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeTrayWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                       GError**, gpointer self) {
    auto* me = static_cast<FakeTrayWatcher*>(static_cast<BusService*>(self));
    std::lock_guard lock(me->m_mutex);
    std::string_view name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(me->m_host);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // Reached for RegisteredStatusNotifierItems, the one property left. A property added to the
    // XML needs its own branch above, or it would be answered with this list.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : me->m_items) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
}

}  // namespace corvane::test
