/*
 * Serves the desktop portal's color-scheme setting on a bus given by address, from a connection
 * and a thread of its own. The constructor registers the object, claims the portal's name and only
 * then starts the thread, which dispatches incoming calls to on_call through a private main
 * context. The scheme is shared: set() stores and announces it from the caller's thread, while
 * on_call reads it on the service's. The kind chosen at construction decides which read methods
 * exist and whether the setting is found.
 */
#include "fake_portal.h"

#include <stdexcept>
#include <string_view>

namespace corvane::test {

namespace {

constexpr const char* k_current_xml = R"(<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>)";

// Without ReadOne in the interface, GDBus itself answers such a call with an unknown-method error.
// It never reaches on_call, so it is not counted there either.
constexpr const char* k_read_only_xml = R"(<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>)";

constexpr const char* k_path = "/org/freedesktop/portal/desktop";

}  // namespace

FakePortal::FakePortal(const std::string& bus_address, Kind kind, guint32 scheme) : m_kind(kind), m_scheme(scheme) {
    GError* error = nullptr;
    // A connection opened by address says Hello to the bus only with the MESSAGE_BUS_CONNECTION
    // flag, and it needs that before it can own a name.
    m_bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!m_bus) throw std::runtime_error(std::string("fake portal: no bus: ") + (error ? error->message : ""));
    m_node = g_dbus_node_info_new_for_xml(kind == Kind::ReadOnly ? k_read_only_xml : k_current_xml, &error);
    if (!m_node) throw std::runtime_error("fake portal: bad introspection data");
    // Calls are dispatched in the context that is the thread's default when registering.
    m_context = g_main_context_new();
    g_main_context_push_thread_default(m_context);
    static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object there. `this` comes back as `data` in on_call.
    m_registration = g_dbus_connection_register_object(m_bus, k_path, m_node->interfaces[0], &vtable, this, nullptr,
                                                       &error);
    g_main_context_pop_thread_default(m_context);
    if (!m_registration) throw std::runtime_error("fake portal: cannot register its object");
    GVariant* owned = g_dbus_connection_call_sync(
        m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the call itself failed, so that case ends in the same throw as a name owned by
    // someone else.
    guint32 answer = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
    }
    if (answer != 1 /* primary owner */) throw std::runtime_error("fake portal: cannot own the portal's name");
    // Started last, so no throw above leaves a running thread behind. Calls that arrived since the
    // registration wait in the context until the loop runs.
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        while (m_running) g_main_context_iteration(m_context, TRUE);
        g_main_context_pop_thread_default(m_context);
    });
}

FakePortal::~FakePortal() {
    g_dbus_connection_unregister_object(m_bus, m_registration);
    // Cleared before the wakeup: in the other order the thread could wake, still see true and
    // block again, and the join would hang.
    m_running = false;
    g_main_context_wakeup(m_context);
    m_thread.join();
    // The thread has ended by now, so nothing iterates the context any more. Closing the
    // connection also gives up the name.
    g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
    g_object_unref(m_bus);
    g_dbus_node_info_unref(m_node);
    g_main_context_unref(m_context);
}

void FakePortal::set(guint32 scheme) {
    // Stored before the signal goes out, so a client that reads again on hearing it gets the new
    // value.
    m_scheme = scheme;
    g_dbus_connection_emit_signal(m_bus, nullptr, k_path, "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
    // Returns once the signal has been written to the bus, which does not mean that a listener has
    // handled it.
    g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
}

void FakePortal::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    std::string_view name(method);
    (name == "ReadOne" ? self->m_read_one_calls : self->m_read_calls)++;
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    // The & forms borrow the strings from `parameters`, so they are not freed here.
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    if (self->m_kind == Kind::NoAppearance || std::string_view(name_space) != "org.freedesktop.appearance" ||
        std::string_view(key) != "color-scheme") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                   "Requested setting not found");
        return;
    }
    GVariant* value = g_variant_new_uint32(self->m_scheme);
    // Read wraps the value in one more variant than ReadOne: for scheme 1, ReadOne answers
    // (<uint32 1>) and Read answers (<<uint32 1>>).
    if (name == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

}  // namespace corvane::test
