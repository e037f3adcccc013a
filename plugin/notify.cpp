// The change handler and its subscriptions.
#include "notify.h"

#include "conf.h"
#include "dbusclient.h"

namespace {

// Serialises whole runs of the change handler: load, write and prompt.
GMutex conf_mutex;

// Sets @key from the property's current value; FALSE (with a warning) when
// the property's type is not mirrored.
gboolean conf_set_from_property(GKeyFile *key_file, const char *group, const char *key,
                                GObject *object, GParamSpec *pspec)
{
  const char *property = g_param_spec_get_name(pspec);
  if (pspec->value_type == G_TYPE_INT) {
    int value = -1;
    g_object_get(object, property, &value, nullptr);
    g_key_file_set_integer(key_file, group, key, value);
  } else if (pspec->value_type == G_TYPE_STRING) {
    g_autofree char *value = nullptr;
    g_object_get(object, property, &value, nullptr);
    // A null string is mirrored as the empty one, as start-up does.
    g_key_file_set_string(key_file, group, key, value != nullptr ? value : "");
  } else if (pspec->value_type == G_TYPE_BOOLEAN) {
    gboolean value = FALSE;
    g_object_get(object, property, &value, nullptr);
    g_key_file_set_boolean(key_file, group, key, value);
  } else {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unknown spec value type\n");
    return FALSE;
  }
  return TRUE;
}

void on_property_notify(GObject *object, GParamSpec *pspec, gpointer user_data)
{
  const auto *map = static_cast<const char *const *>(user_data);

  // Taken first and released last: declared first, so cleaned up last.
  G_GNUC_UNUSED g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&conf_mutex);
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  // Every notification loads the file, so a missing one is reported even
  // for a property that is not mirrored; it is not created here.
  if (!g_key_file_load_from_file(key_file, conf_path.load(), G_KEY_FILE_NONE, &error)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to read conf file; error %s\n", error->message);
    return;
  }

  g_autofree char *group = conf_group_name(object, map);
  if (group == nullptr)
    return;
  const char *key = conf_map_lookup(map, g_param_spec_get_name(pspec));
  if (key == nullptr)
    return;
  // Set whether or not the file already held the value.
  if (!conf_set_from_property(key_file, group, key, object, pspec))
    return;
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

} // namespace

void notify_subscribe(GObject *object, const char *const *map)
{
  g_signal_connect_data(object, "notify", G_CALLBACK(on_property_notify),
                        const_cast<char **>(map), nullptr, GConnectFlags(0));
}
