// The bus-name watch, the presence flag it keeps, and the method call.
#include "dbusclient.h"

#include <atomic>

#include <gio/gio.h>

namespace {

constexpr char AUDIOD_BUS_NAME[] = "com.velk.Audiod1";
constexpr char AUDIOD_OBJECT_PATH[] = "/com/velk/Audiod1";
constexpr char AUDIOD_INTERFACE[] = "com.velk.Audiod1";

// Stored by the watch callbacks, loaded by change handlers in any thread.
// It orders nothing else, so relaxed accesses suffice.
std::atomic<gboolean> audiod_on_bus{FALSE};

void on_audiod_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer)
{
  audiod_on_bus.store(TRUE, std::memory_order_relaxed);
}

void on_audiod_vanished(GDBusConnection *, const gchar *, gpointer)
{
  audiod_on_bus.store(FALSE, std::memory_order_relaxed);
}

} // namespace

gboolean dbusclient_watch_audiod_bus_name(void)
{
  audiod_on_bus.store(FALSE, std::memory_order_relaxed);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to create dbus connection: %s\n", error->message);
    return FALSE;
  }

  // The watch keeps its own reference to the connection and lives until
  // the process ends, so its identifier is not kept.
  guint watch_id = g_bus_watch_name_on_connection(connection, AUDIOD_BUS_NAME,
                                                  G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_audiod_appeared, on_audiod_vanished,
                                                  nullptr, nullptr);
  if (watch_id == 0)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Could not setup DBus watch on %s\n", AUDIOD_BUS_NAME);
  return watch_id != 0;
}

gboolean dbusclient_get_audiod_on_bus(void)
{
  return audiod_on_bus.load(std::memory_order_relaxed);
}

void dbusclient_call_settings_updated(GError **error)
{
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (connection == nullptr)
    return;

  // No call flags: the bus may start the daemon on demand to deliver this.
  // The reply is released unread.
  GVariant *reply = g_dbus_connection_call_sync(
      connection, AUDIOD_BUS_NAME, AUDIOD_OBJECT_PATH, AUDIOD_INTERFACE, "SettingsUpdated",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  g_clear_pointer(&reply, g_variant_unref);
}
