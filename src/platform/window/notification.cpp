// Desktop notifications straight over the session bus (the freedesktop Notify call), so that
// sending one, headless too, needs neither the window module nor a notification library.
#include <gio/gio.h>
#include <unistd.h>

#include "platform/window/window.h"

namespace corvane::platform {
namespace {

constexpr const char* kAppName = "Corvane";
constexpr int kServerDefaultExpiry = -1;

std::string take_message(GError* error, const char* fallback) {
  std::string reason = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return reason;
}

}  // namespace

Status show_notification(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return Error::plain(take_message(error, "no session bus"));

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Lets the service tie the notification to this process, as the desktop's own senders do.
  g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(::getpid()));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", title.c_str(), body.c_str(), &actions,
                    &hints, kServerDefaultExpiry),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return Error::plain(take_message(error, "no notification service"));
  g_variant_unref(reply);
  return {};
}

}  // namespace corvane::platform
