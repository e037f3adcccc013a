// The entry points and start-up reconciliation of the configuration file.
#include "plugin.h"

#include "conf.h"
#include "dbusclient.h"
#include "notify.h"

namespace {

constexpr char DEFAULT_CONF_PATH[] = "/etc/audio-service/audiod.conf";

// Merges one object's mapped properties into @key_file; TRUE when a key was
// set because it was missing, unreadable or different.
gboolean conf_sync_object(GKeyFile *key_file, GObject *object, const char *const *map)
{
  g_autofree char *group = conf_group_name(object, map);
  if (group == nullptr)
    return FALSE;

  gboolean changed = FALSE;
  CONF_MAP_FOREACH(pair, map) {
    const char *property = pair[0];
    const char *key = pair[1];

    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
    if (pspec == nullptr) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Unknown property %s\n", property);
      continue;
    }

    if (!conf_type_is_mirrored(pspec->value_type)) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Unknown spec value type\n");
      continue;
    }
    g_auto(GValue) value = G_VALUE_INIT;
    g_value_init(&value, pspec->value_type);
    g_object_get_property(object, property, &value);
    if (conf_value_differs(key_file, group, key, &value)) {
      conf_store_value(key_file, group, key, &value);
      changed = TRUE;
    }
  }
  return changed;
}

gboolean is_object(gpointer element)
{
  return element != nullptr && G_IS_OBJECT(element);
}

// The object in a slot of the host's arrays, or NULL (with a warning) when
// the slot holds none. @position is the number the logs give the slot.
GObject *host_object_at(gpointer element, const char *kind, guint position)
{
  if (is_object(element))
    return G_OBJECT(element);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Skipping %s %u: not an object\n", kind, position);
  return nullptr;
}

// Loads the configuration file for start-up. A missing file gives an empty
// key file; any other failure gives NULL, and the file must then be left as
// it is: rewriting it from a partial load would lose what was not read.
GKeyFile *conf_load_for_startup(const char *path)
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!conf_load(key_file, path, FALSE, &error)) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "Failed to read '%s': error %s\n", path, error->message);
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      return nullptr;
  }
  return static_cast<GKeyFile *>(g_steal_pointer(&key_file));
}

// A file that holds a group numbered with the current channel or device
// count was built for more objects than the host has now; its content is
// dropped and rebuilt from the objects alone.
gboolean conf_has_stale_groups(GKeyFile *key_file, guint n_channels, guint n_devices)
{
  g_autofree char *channel_group = g_strdup_printf("Audio.A%d", static_cast<int>(n_channels));
  if (g_key_file_has_group(key_file, channel_group))
    return TRUE;
  g_autofree char *device_group = g_strdup_printf("AudioSource.A%d", static_cast<int>(n_devices));
  return g_key_file_has_group(key_file, device_group);
}

// Reconciles the file with the objects, writing it and prompting the daemon
// when a key was set. Returns what the file now holds as start-up sees it,
// or NULL when the file was left alone because it does not load.
GKeyFile *conf_reconcile(GPtrArray *channels, GArray *devices)
{
  g_autoptr(GKeyFile) key_file = conf_load_for_startup(conf_path.load());
  if (key_file == nullptr)
    return nullptr;

  if (conf_has_stale_groups(key_file, channels->len, devices->len)) {
    g_key_file_unref(key_file);
    key_file = g_key_file_new();
  }

  gboolean changed = FALSE;
  g_autoptr(GError) error = nullptr;
  const int n_configs = static_cast<int>(channels->len);
  if (g_key_file_get_integer(key_file, "Audio", "NbrOfConfigs", &error) != n_configs ||
      error != nullptr) {
    g_key_file_set_integer(key_file, "Audio", "NbrOfConfigs", n_configs);
    changed = TRUE;
  }

  // Every object is synced, also once something has changed. Slots that
  // hold no object are reported when the objects are subscribed.
  for (guint i = 0; i < channels->len; i++) {
    gpointer channel = g_ptr_array_index(channels, i);
    if (is_object(channel) && conf_sync_object(key_file, G_OBJECT(channel), channel_property_map))
      changed = TRUE;
  }
  for (guint i = 0; i < devices->len; i++) {
    gpointer device = g_array_index(devices, gpointer, i);
    if (is_object(device) && conf_sync_object(key_file, G_OBJECT(device), device_property_map))
      changed = TRUE;
  }

  if (changed) {
    // The daemon is asked to reread even when the write failed; start-up
    // wants no report of the call's outcome.
    conf_write(key_file);
    dbusclient_call_settings_updated(nullptr);
  }
  return static_cast<GKeyFile *>(g_steal_pointer(&key_file));
}

// Hands the change handler every mapped property of @object that no longer
// holds what start-up merged into @merged: a change made by another thread
// after start-up read the object and before it subscribed to it reached no
// handler. @owners holds the groups of the objects already compared; a
// group is compared for the object that wrote it last, the one that comes
// last in its array. Properties are read without the handler's lock, since
// a getter may itself make a change, or wait for a thread that makes one.
void conf_catch_up_object(GKeyFile *merged, GHashTable *owners, GObject *object,
                          const char *const *map)
{
  // @owners takes the name over, also when it holds the group already (it
  // then keeps this copy and frees its own).
  char *group = conf_group_name(object, map);
  if (group == nullptr || !g_hash_table_add(owners, group))
    return;
  CONF_MAP_FOREACH(pair, map) {
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), pair[0]);
    if (pspec == nullptr || !conf_type_is_mirrored(pspec->value_type))
      continue;
    g_auto(GValue) value = G_VALUE_INIT;
    g_value_init(&value, pspec->value_type);
    g_object_get_property(object, pair[0], &value);
    // The handler reads the value again, under its lock, so that a later
    // change written meanwhile is never overwritten with this one.
    if (conf_value_differs(merged, group, pair[1], &value))
      on_property_notify(object, pspec, const_cast<char **>(map));
  }
}

// Catches up with the changes made during start-up, once every object is
// subscribed: from then on, every change reaches the handler.
void conf_catch_up(GKeyFile *merged, GPtrArray *channels, GArray *devices)
{
  g_autoptr(GHashTable) owners = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  for (guint i = channels->len; i-- > 0;) {
    gpointer channel = g_ptr_array_index(channels, i);
    if (is_object(channel))
      conf_catch_up_object(merged, owners, G_OBJECT(channel), channel_property_map);
  }
  for (guint i = devices->len; i-- > 0;) {
    gpointer device = g_array_index(devices, gpointer, i);
    if (is_object(device))
      conf_catch_up_object(merged, owners, G_OBJECT(device), device_property_map);
  }
}

// Whether @host has a readable property @name whose values are of @type.
// Reading any other property into the array pointer would corrupt memory.
gboolean host_has_array(GObject *host, const char *name, GType type)
{
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(host), name);
  return pspec != nullptr && pspec->value_type == type && (pspec->flags & G_PARAM_READABLE);
}

// Takes a new reference to each of the host's arrays, in one g_object_get()
// when the host has both; an array the host does not yield stays NULL, with
// a warning, and the file is then not reconciled.
void read_host_arrays(GObject *host, GPtrArray **channels, GArray **devices)
{
  const gboolean has_channels = host_has_array(host, "channels", G_TYPE_PTR_ARRAY);
  const gboolean has_devices = host_has_array(host, "devices", G_TYPE_ARRAY);
  if (has_channels && has_devices)
    g_object_get(host, "channels", channels, "devices", devices, nullptr);
  else if (has_channels)
    g_object_get(host, "channels", channels, nullptr);
  else if (has_devices)
    g_object_get(host, "devices", devices, nullptr);

  if (*channels == nullptr)
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "Host object yields no channels array; conf file not reconciled\n");
  if (*devices == nullptr)
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "Host object yields no devices array; conf file not reconciled\n");
}

// Channels count from 1 in these messages, devices from 0.
void subscribe_channels(GPtrArray *channels)
{
  for (guint i = 0; channels != nullptr && i < channels->len; i++) {
    GObject *channel = host_object_at(g_ptr_array_index(channels, i), "channel", i + 1);
    if (channel == nullptr)
      continue;
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "connect to notifications from channel %d",
          static_cast<int>(i + 1));
    notify_subscribe(channel, channel_property_map);
  }
}

void subscribe_devices(GArray *devices)
{
  for (guint i = 0; devices != nullptr && i < devices->len; i++) {
    GObject *device = host_object_at(g_array_index(devices, gpointer, i), "device", i);
    if (device == nullptr)
      continue;
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "connect to notifications from device %d",
          static_cast<int>(i));
    notify_subscribe(device, device_property_map);
  }
}

} // namespace

gboolean __plugin_init(GObject *host, gpointer extra)
{
  return plugin_init(host, DEFAULT_CONF_PATH, extra);
}

gboolean plugin_init(GObject *host, const char *path, gpointer extra)
{
  (void)extra;
  g_return_val_if_fail(G_IS_OBJECT(host), FALSE);
  g_return_val_if_fail(path != nullptr, FALSE);

  conf_path.store(path);

  GPtrArray *channels = nullptr;
  GArray *devices = nullptr;
  read_host_arrays(host, &channels, &devices);
  g_autoptr(GKeyFile) merged = nullptr;
  if (channels != nullptr && devices != nullptr)
    merged = conf_reconcile(channels, devices);

  subscribe_channels(channels);
  subscribe_devices(devices);
  if (merged != nullptr)
    conf_catch_up(merged, channels, devices);
  g_clear_pointer(&channels, g_ptr_array_unref);
  g_clear_pointer(&devices, g_array_unref);

  return dbusclient_watch_audiod_bus_name();
}
