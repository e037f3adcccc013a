// The entry points and start-up: the host's objects read for the reconcile,
// subscribed to, and read again for what changed meanwhile, each step's
// values handed to the writer.
#include "plugin.h"

#include "conf.h"
#include "dbusclient.h"
#include "notify.h"

namespace {

constexpr char DEFAULT_CONF_PATH[] = "/etc/audio-service/audiod.conf";

// One slot of the host's arrays, and what start-up learnt of its object.
struct HostObject {
  GObject *object;         // a reference of start-up's own; NULL when the slot holds none
  const char *const *map;  // the object's kind
  const char *kind;        // "channel" or "device", as the messages name it
  guint position;          // as the messages number it: channels from 1, devices from 0
  // Filled in by the reconcile:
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
  g_clear_object(&entry->object);
  g_free(entry->group);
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
  HostObject entry{ is_object ? G_OBJECT(g_object_ref(element)) : nullptr, map, kind, position, nullptr, {},
                    false, 0 };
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

// Reads one object's mapped properties for the reconcile, keeping in
// @entry its group and what was read.
void startup_read_object(StartupWork *work, HostObject *entry)
{
  entry->group = conf_group_name(entry->object, entry->map);
  if (entry->group == nullptr)
    return;
  CONF_MAP_FOREACH(pair, entry->map) {
    GValue *value = &entry->values[conf_pair_index(entry->map, pair)];
    switch (conf_read_property(entry->object, pair[0], value)) {
    case ConfRead::no_property:
      writer_startup_warn(work, g_strdup_printf("Unknown property %s\n", pair[0]));
      break;
    case ConfRead::unmirrored_type:
      writer_startup_warn(work, g_strdup("Unknown spec value type\n"));
      break;
    case ConfRead::value:
      writer_startup_set(work, entry->group, pair[1], value, writer_startup_mark(work));
      break;
    }
  }
}

// Reads every object and hands the reconcile to the writer; returns the
// work that follows. Slots that hold no object are reported when the
// objects are subscribed.
StartupWork *startup_reconcile(StartupWork *work, GArray *entries, guint n_channels,
                               guint n_devices)
{
  for (guint i = 0; i < entries->len; i++) {
    HostObject *entry = host_object_at(entries, i);
    if (entry->object != nullptr)
      startup_read_object(work, entry);
  }
  return writer_startup_reconcile(work, n_channels, n_devices);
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
          !conf_values_equal(&now, read))
        writer_startup_set(work, group, pair[1], &now, entry->mark);
    }
  }
}

// Whether @host has a readable property @name whose values are of @type.
// Reading any other property into the array pointer would corrupt memory.
gboolean host_has_array(GObject *host, const char *name, GType type)
{
  return conf_readable_type(host, name) == type;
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

  StartupWork *work = notify_startup_begin(path);
  g_autoptr(GPtrArray) channels = nullptr;
  g_autoptr(GArray) devices = nullptr;
  read_host_arrays(host, &channels, &devices);
  g_autoptr(GArray) entries = host_objects_new(channels, devices);
  const bool reconciling = channels != nullptr && devices != nullptr;
  if (reconciling)
    work = startup_reconcile(work, entries, channels->len, devices->len);
  startup_subscribe(entries);
  if (reconciling)
    startup_catch_up(work, entries);
  g_clear_pointer(&entries, g_array_unref);
  g_clear_pointer(&channels, g_ptr_array_unref);
  g_clear_pointer(&devices, g_array_unref);

  const gboolean watching = dbusclient_watch_audiod_bus_name();
  notify_startup_end(work);
  return watching;
}
