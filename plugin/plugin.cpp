// The entry points and start-up: the host's objects read for the reconcile,
// subscribed to, and read again for what changed meanwhile, each step's
// values handed to the writer.
#include "plugin.h"

#include <algorithm>

#include "conf.h"
#include "dbusclient.h"
#include "notify.h"

namespace {

constexpr char DEFAULT_CONF_PATH[] = "/etc/audio-service/audiod.conf";

// One slot of the host's arrays, and what start-up read of its object.
struct HostObject {
  GObject *object;                // a reference of start-up's own; NULL when the slot holds none
  const char *const *map;         // the object's kind
  const char *kind;               // "channel" or "device", as the messages name it
  guint position;                 // as the messages number it: channels from 1, devices from 0
  GValue values[CONF_MAX_PAIRS];  // as the reconcile read them, by the map's pairs
  guint64 mark;                   // its catch-up's
};

void host_object_clear(gpointer data)
{
  auto *entry = static_cast<HostObject *>(data);
  g_clear_object(&entry->object);
  for (GValue &value : entry->values) {
    if (G_IS_VALUE(&value))
      g_value_unset(&value);
  }
}

// A reference to each object is taken as soon as it is seen: the host may
// drop its own meanwhile, from another thread.
void add_host_object(GArray *entries, gpointer element, const char *const *map, const char *kind,
                     guint position)
{
  const bool is_object = element != nullptr && G_IS_OBJECT(element);
  HostObject entry{ is_object ? G_OBJECT(g_object_ref(element)) : nullptr, map, kind, position, {}, 0 };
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

// Reads every object's mapped properties for the reconcile, keeping what
// was read, and hands the reconcile to the writer; returns the work that
// follows. Slots that hold no object are reported at the subscription.
StartupWork *startup_reconcile(StartupWork *work, guint64 mark, GArray *entries, guint n_channels,
                               guint n_devices)
{
  for (guint i = 0; i < entries->len; i++) {
    HostObject *entry = &g_array_index(entries, HostObject, i);
    g_autofree char *group = entry->object != nullptr ? conf_group_name(entry->object, entry->map) : nullptr;
    if (group == nullptr)
      continue;
    CONF_MAP_FOREACH(pair, entry->map) {
      GValue *value = &entry->values[conf_pair_index(entry->map, pair)];
      const ConfRead read = conf_read_property(entry->object, pair[0], value);
      if (read == ConfRead::value)
        startup_work_set(work, group, pair[1], value, mark);
      else if (read == ConfRead::no_property)
        startup_work_warn(work, g_strdup_printf("Unknown property %s\n", pair[0]));
      else
        startup_work_warn(work, g_strdup("Unknown spec value type\n"));
    }
  }
  return writer_startup_reconcile(work, n_channels, n_devices);
}

// Subscribes to every object, in order. Each object's catch-up takes the
// later of the reconcile's @mark and the mark of the object's first
// subscription (by this start-up or another): a change after it reached a
// handler, whose write the catch-up must not undo; one before it reached
// none.
void startup_subscribe(GArray *entries, guint64 mark)
{
  for (guint i = 0; i < entries->len; i++) {
    HostObject *entry = &g_array_index(entries, HostObject, i);
    if (entry->object == nullptr) {
      g_log(nullptr, G_LOG_LEVEL_WARNING, "Skipping %s %u: not an object\n", entry->kind,
            entry->position);
      continue;
    }
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "connect to notifications from %s %d", entry->kind,
          static_cast<int>(entry->position));
    entry->mark = std::max(mark, notify_subscribe(entry->object, entry->map));
  }
}

// Hands over the handler's missed changes: once every object is subscribed,
// every later change reaches the handler, but one made after start-up read
// an object and before it subscribed reached none. Each object is compared
// with what start-up read of it, in the order the file was written, so
// that a change to any of several objects with the same id lands as it
// would later.
void startup_catch_up(StartupWork *work, GArray *entries)
{
  // Changes held back in this thread came before what is read now.
  notify_startup_held(work);
  for (guint i = 0; i < entries->len; i++) {
    const HostObject *entry = &g_array_index(entries, HostObject, i);
    if (entry->object == nullptr)
      continue;
    // Named again: a change after start-up goes to the group the object has
    // then, also when its "id" or "index" changed meanwhile.
    g_autofree char *group = conf_group_name(entry->object, entry->map);
    CONF_MAP_FOREACH(pair, entry->map) {
      const GValue *read = &entry->values[conf_pair_index(entry->map, pair)];
      g_auto(GValue) now = G_VALUE_INIT;
      if (G_IS_VALUE(read) && conf_read_property(entry->object, pair[0], &now) == ConfRead::value &&
          !conf_values_equal(&now, read))
        startup_work_set(work, group, pair[1], &now, entry->mark);
    }
  }
}

// Takes a new reference to each of the host's arrays, in one g_object_get()
// when the host has both; an array the host does not yield stays NULL, with
// a warning, and the file is then not reconciled.
void read_host_arrays(GObject *host, GPtrArray **channels, GArray **devices)
{
  // Reading any other property into an array pointer would corrupt memory.
  const bool has_channels = conf_readable_type(host, "channels") == G_TYPE_PTR_ARRAY;
  const bool has_devices = conf_readable_type(host, "devices") == G_TYPE_ARRAY;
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

}  // namespace

gboolean __plugin_init(GObject *host, gpointer extra)
{
  return plugin_init(host, DEFAULT_CONF_PATH, extra);
}

gboolean plugin_init(GObject *host, const char *path, gpointer extra)
{
  (void)extra;
  g_return_val_if_fail(G_IS_OBJECT(host), FALSE);
  g_return_val_if_fail(path != nullptr, FALSE);

  guint64 mark = 0;
  StartupWork *work = notify_startup_begin(path, &mark);
  g_autoptr(GPtrArray) channels = nullptr;
  g_autoptr(GArray) devices = nullptr;
  read_host_arrays(host, &channels, &devices);
  g_autoptr(GArray) entries = host_objects_new(channels, devices);
  const bool reconciling = channels != nullptr && devices != nullptr;
  if (reconciling)
    work = startup_reconcile(work, mark, entries, channels->len, devices->len);
  startup_subscribe(entries, mark);
  if (reconciling)
    startup_catch_up(work, entries);
  g_clear_pointer(&entries, g_array_unref);
  g_clear_pointer(&channels, g_ptr_array_unref);
  g_clear_pointer(&devices, g_array_unref);

  const gboolean watching = dbusclient_watch_audiod_bus_name();
  notify_startup_end(work);
  return watching;
}
