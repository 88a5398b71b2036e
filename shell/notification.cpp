/*
 * Builds one Notify call and sends it over the session bus, either blocking for the reply or
 * leaving it to the bus connection. Failures are dropped silently on both paths.
 */
#include "notification.h"

#include <gio/gio.h>

#include "app_config.h"

namespace corvane::shell {

void show_notification(const std::string& summary, const std::string& body, bool wait) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    std::string product(config::k_product_name);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Id 0 asks for a new notification instead of replacing one, and -1 leaves the display time to
    // the service. The call below takes over the floating parameters, so nothing here frees them.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", product.c_str(), 0u, "corvane", summary.c_str(),
                                         body.c_str(), &actions, &hints, -1);
    // The service may be started on demand, as desktops do for their notification daemon.
    if (wait) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                      "org.freedesktop.Notifications", "Notify", parameters,
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    } else {
        // This only queues the message; a process exiting right afterwards could lose it.
        g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify", parameters, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    }
    g_object_unref(bus);
}

}  // namespace corvane::shell
