// The bus-name watch, the presence flag it keeps, the writes it is to
// prompt for when it reports the daemon, and the method call.
#include "dbusclient.h"
#include "prompt.h"

#include <mutex>

#include <gio/gio.h>

namespace {

constexpr char AUDIOD_BUS_NAME[] = "com.velk.Audiod1";
constexpr char AUDIOD_OBJECT_PATH[] = "/com/velk/Audiod1";
constexpr char AUDIOD_INTERFACE[] = "com.velk.Audiod1";

// Guards what the watch callbacks and the writes tell each other; held only
// to read or update it. (A standard mutex, which ThreadSanitizer sees, as it
// does not see GLib's.)
std::mutex presence_mutex;
gboolean audiod_on_bus = FALSE;  // as a watch last reported
gboolean unprompted = FALSE;     // a write not prompted since the last appearance

void on_audiod_appeared(GDBusConnection *connection, const gchar *, const gchar *, gpointer)
{
  gboolean owed = FALSE;
  {
    std::lock_guard<std::mutex> locked(presence_mutex);
    owed = unprompted;
    audiod_on_bus = TRUE;
    unprompted = FALSE;
  }
  // As start-up prompts: nothing logged (a log writer of the host's could
  // not set a property here without a log call inside its own), the
  // outcome not waited for nor reported.
  if (owed)
    g_dbus_connection_call(connection, AUDIOD_BUS_NAME, AUDIOD_OBJECT_PATH, AUDIOD_INTERFACE,
                           "SettingsUpdated", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
}

void on_audiod_vanished(GDBusConnection *, const gchar *, gpointer)
{
  std::lock_guard<std::mutex> locked(presence_mutex);
  audiod_on_bus = FALSE;
}

}  // namespace

gboolean dbusclient_watch_audiod_bus_name(void)
{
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
  std::lock_guard<std::mutex> locked(presence_mutex);
  return audiod_on_bus;
}

void dbusclient_prompt_after_write(void)
{
  {
    std::lock_guard<std::mutex> locked(presence_mutex);
    unprompted = unprompted || !audiod_on_bus;
    if (!audiod_on_bus)
      return;
  }
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "Prompting audiod to reread its conf file");
  g_autoptr(GError) error = nullptr;
  dbusclient_call_settings_updated(&error);
  if (error == nullptr)
    return;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed SettingsUpdated method call; error %s\n", error->message);
  // Owed to whichever daemon the watch reports next.
  std::lock_guard<std::mutex> locked(presence_mutex);
  unprompted = TRUE;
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
