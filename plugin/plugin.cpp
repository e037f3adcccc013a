// The entry points and start-up: the host's objects reconciled with the
// file, subscribed to, and caught up with what changed meanwhile.
#include "plugin.h"

#include "conf.h"
#include "conffile.h"
#include "dbusclient.h"
#include "notify.h"

namespace {

constexpr char DEFAULT_CONF_PATH[] = "/etc/audio-service/audiod.conf";

// One slot of the host's arrays, and what start-up learnt of its object.
struct HostObject {
  GObject *object;         // borrowed from the host's array; NULL when the slot holds none
  const char *const *map;  // the object's kind
  const char *kind;        // "channel" or "device", as the messages name it
  guint position;          // as the messages number it: channels from 1, devices from 0
  // Filled in by the reconciliation:
  char *group;
  GValue values[CONF_MAX_PAIRS];  // as read, by the map's pairs; unset where not mirrored
  // Filled in by the subscription, for the catch-up.
  bool subscribed;
  guint64 mark;
};

// The entries' clear function; a GDestroyNotify.
void host_object_clear(gpointer data)
{
  auto *entry = static_cast<HostObject *>(data);
  g_free(entry->group);
  for (GValue &value : entry->values) {
    if (G_IS_VALUE(&value))
      g_value_unset(&value);
  }
}

void add_host_object(GArray *entries, gpointer element, const char *const *map, const char *kind,
                     guint position)
{
  const bool is_object = element != nullptr && G_IS_OBJECT(element);
  HostObject entry{ is_object ? G_OBJECT(element) : nullptr, map, kind, position, nullptr, {}, false, 0 };
  g_array_append_val(entries, entry);
}

// Every slot of the arrays the host yielded (either may be missing): the
// channels, then the devices, each in array order.
GArray *host_objects_new(GPtrArray *channels, GArray *devices)
{
  GArray *entries = g_array_new(FALSE, FALSE, sizeof(HostObject));
  g_array_set_clear_func(entries, host_object_clear);
  for (guint i = 0; channels != nullptr && i < channels->len; i++)
    add_host_object(entries, g_ptr_array_index(channels, i), channel_property_map, "channel", i + 1);
  for (guint i = 0; devices != nullptr && i < devices->len; i++)
    add_host_object(entries, g_array_index(devices, gpointer, i), device_property_map, "device", i);
  return entries;
}

HostObject *host_object_at(GArray *entries, guint i)
{
  return &g_array_index(entries, HostObject, i);
}

// Merges one object's mapped properties into @key_file, keeping in @entry
// its group and what was read; TRUE when a key was set because it was
// missing, unreadable or different.
gboolean startup_sync_object(GKeyFile *key_file, HostObject *entry)
{
  entry->group = conf_group_name(entry->object, entry->map);
  if (entry->group == nullptr)
    return FALSE;

  gboolean changed = FALSE;
  CONF_MAP_FOREACH(pair, entry->map) {
    GValue *value = &entry->values[conf_pair_index(entry->map, pair)];
    switch (conf_read_property(entry->object, pair[0], value)) {
    case ConfRead::no_property:
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Unknown property %s\n", pair[0]);
      continue;
    case ConfRead::unmirrored_type:
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Unknown spec value type\n");
      continue;
    case ConfRead::value:
      break;
    }
    if (conf_value_differs(key_file, entry->group, pair[1], value)) {
      conf_store_value(key_file, entry->group, pair[1], value);
      changed = TRUE;
    }
  }
  return changed;
}

// Loads the configuration file for start-up, and where it was found into
// @found. A missing file gives an empty key file; any other failure gives
// NULL, and the file must then be left as it is: rewriting it from a
// partial load would lose what was not read.
GKeyFile *startup_load(const char *path, ConffilePlace **found)
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!conffile_load(key_file, path, CONFFILE_LOAD_NONE, found, &error)) {
    g_log(nullptr, G_LOG_LEVEL_INFO, "Failed to read '%s': error %s\n", path, error->message);
    if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      return nullptr;
  }
  return static_cast<GKeyFile *>(g_steal_pointer(&key_file));
}

// Reconciles the file with the objects, writing it and prompting the daemon
// when a key was set. FALSE when the file was left alone because it does
// not load.
gboolean startup_reconcile(GArray *entries, guint n_channels, guint n_devices)
{
  g_autoptr(ConffilePlace) found = nullptr;
  g_autoptr(GKeyFile) key_file = startup_load(conf_path.load(), &found);
  if (key_file == nullptr)
    return FALSE;

  if (conf_has_stale_groups(key_file, n_channels, n_devices)) {
    g_key_file_unref(key_file);
    key_file = g_key_file_new();
  }

  gboolean changed = FALSE;
  g_autoptr(GError) error = nullptr;
  const int n_configs = static_cast<int>(n_channels);
  if (g_key_file_get_integer(key_file, "Audio", "NbrOfConfigs", &error) != n_configs ||
      error != nullptr) {
    g_key_file_set_integer(key_file, "Audio", "NbrOfConfigs", n_configs);
    changed = TRUE;
  }

  // Every object is synced, also once something has changed. Slots that
  // hold no object are reported when the objects are subscribed.
  for (guint i = 0; i < entries->len; i++) {
    HostObject *entry = host_object_at(entries, i);
    if (entry->object != nullptr && startup_sync_object(key_file, entry))
      changed = TRUE;
  }

  if (changed) {
    // The daemon is asked to reread even when the write failed; start-up
    // wants no report of the call's outcome.
    conf_write(key_file, found);
    dbusclient_call_settings_updated(nullptr);
  }
  return TRUE;
}

// Subscribes to every object, in order.
void startup_subscribe(GArray *entries)
{
  for (guint i = 0; i < entries->len; i++) {
    HostObject *entry = host_object_at(entries, i);
    if (entry->object == nullptr) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Skipping %s %u: not an object\n", entry->kind,
            entry->position);
      continue;
    }
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "connect to notifications from %s %d", entry->kind,
          static_cast<int>(entry->position));
    entry->mark = notify_subscribe(entry->object, entry->map);
    entry->subscribed = true;
  }
}

// Writes the handler's missed changes: once every object is subscribed,
// every later change reaches the handler, but one made after start-up read
// an object and before it subscribed reached none. Each object is compared
// with what start-up read of it, in the order the file was written, so
// that a change to any of several objects with the same id lands as it
// would later. Properties are read without the handler's lock, since a
// getter may wait for a thread that holds it.
void startup_catch_up(GArray *entries)
{
  g_autoptr(GPtrArray) missed = g_ptr_array_new_with_free_func(notify_missed_free);
  // Changes held back in this thread came before what is read now.
  notify_missed_held_back(missed);
  for (guint i = 0; i < entries->len; i++) {
    const HostObject *entry = host_object_at(entries, i);
    if (!entry->subscribed || entry->group == nullptr)
      continue;
    // Named again: a change after start-up goes to the group the object has
    // then, also when its "id" or "index" changed meanwhile.
    g_autofree char *group = conf_group_name(entry->object, entry->map);
    CONF_MAP_FOREACH(pair, entry->map) {
      const GValue *read = &entry->values[conf_pair_index(entry->map, pair)];
      if (!G_IS_VALUE(read))
        continue;
      g_auto(GValue) now = G_VALUE_INIT;
      if (conf_read_property(entry->object, pair[0], &now) == ConfRead::value &&
          conf_values_differ(&now, read))
        g_ptr_array_add(missed, notify_missed_new(group, pair[1], &now, entry->mark));
    }
  }
  notify_write_missed(static_cast<GPtrArray *>(g_steal_pointer(&missed)));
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
  notify_startup_begin();

  g_autoptr(GPtrArray) channels = nullptr;
  g_autoptr(GArray) devices = nullptr;
  read_host_arrays(host, &channels, &devices);
  g_autoptr(GArray) entries = host_objects_new(channels, devices);
  const gboolean reconciled = channels != nullptr && devices != nullptr &&
                              startup_reconcile(entries, channels->len, devices->len);

  if (reconciled)
    notify_catch_up_begin();
  startup_subscribe(entries);
  if (reconciled)
    startup_catch_up(entries);
  g_clear_pointer(&entries, g_array_unref);
  g_clear_pointer(&channels, g_ptr_array_unref);
  g_clear_pointer(&devices, g_array_unref);

  const gboolean watching = dbusclient_watch_audiod_bus_name();
  notify_startup_end();
  return watching;
}
