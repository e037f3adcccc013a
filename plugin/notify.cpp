// The change handler and its subscriptions.
#include "notify.h"

#include "conf.h"
#include "dbusclient.h"

namespace {

// Serialises whole runs of the change handler: load, write and prompt.
GMutex conf_mutex;

} // namespace

void on_property_notify(GObject *object, GParamSpec *pspec, gpointer user_data)
{
  const auto *map = static_cast<const char *const *>(user_data);

  // Taken first and released last: declared first, so cleaned up last.
  G_GNUC_UNUSED g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&conf_mutex);
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  // Every notification loads the file, so a missing one is reported even
  // for a property that is not mirrored; it is not created here. An empty
  // file is one being rewritten in place: rebuilding it from one key would
  // lose every other.
  if (!conf_load(key_file, conf_path.load(), TRUE, &error)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to read conf file; error %s\n", error->message);
    return;
  }

  g_autofree char *group = conf_group_name(object, map);
  if (group == nullptr)
    return;
  const char *key = conf_map_lookup(map, g_param_spec_get_name(pspec));
  if (key == nullptr)
    return;
  if (!conf_type_is_mirrored(pspec->value_type)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unknown spec value type\n");
    return;
  }
  // Set whether or not the file already held the value.
  g_auto(GValue) value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  g_object_get_property(object, g_param_spec_get_name(pspec), &value);
  conf_store_value(key_file, group, key, &value);
  if (!conf_write(key_file))
    return;

  if (dbusclient_get_audiod_on_bus()) {
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "Prompting audiod to reread its conf file");
    dbusclient_call_settings_updated(&error);
    if (error != nullptr)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed SettingsUpdated method call; error %s\n",
            error->message);
  }
}

void notify_subscribe(GObject *object, const char *const *map)
{
  g_signal_connect_data(object, "notify", G_CALLBACK(on_property_notify),
                        const_cast<char **>(map), nullptr, GConnectFlags(0));
}
