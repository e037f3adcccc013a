// Property maps, group naming, and reading, comparing and storing mapped
// values.
#include "conf.h"

#include <charconv>

// The maps, a pair a line.
// clang-format off
const char *const channel_property_map[] = {
  "enabled", "Enabled",
  "nbr-of-channels", "NbrOfChannels",
  "source", "Source",
  nullptr,
};

const char *const device_property_map[] = {
  "encoder-type", "AudioEncoding",
  "nbr-of-channels", "NbrOfChannels",
  "sample-rate", "SampleRate",
  "bit-rate", "BitRate",
  nullptr,
};
// clang-format on

static_assert((G_N_ELEMENTS(channel_property_map) - 1) / 2 <= CONF_MAX_PAIRS &&
                  (G_N_ELEMENTS(device_property_map) - 1) / 2 <= CONF_MAX_PAIRS,
              "CONF_MAX_PAIRS holds every map");

namespace {

// The group names, the one place each format is written. A channel's
// number is 64 bits wide so that an id of G_MININT less one does not
// overflow.
char *group_name(const char *prefix, gint64 number)
{
  char digits[24];  // a gint64 in decimal, its sign and the NUL
  *std::to_chars(digits, digits + sizeof digits - 1, number).ptr = '\0';
  return g_strconcat(prefix, digits, nullptr);
}

char *channel_group(gint64 number)
{
  return group_name("Audio.A", number);
}

char *device_group(gint64 number)
{
  return group_name("AudioSource.A", number);
}

// Reads an integer property, leaving -1 when the object has no readable
// property of exactly that type: g_object_get() into an int would otherwise
// write past it or emit a critical.
int read_int_property(GObject *object, const char *name)
{
  int value = -1;
  if (conf_readable_type(object, name) == G_TYPE_INT)
    g_object_get(object, name, &value, nullptr);
  return value;
}

gboolean is_mirrored(GType type)
{
  return type == G_TYPE_INT || type == G_TYPE_BOOLEAN || type == G_TYPE_STRING;
}

// A string as it is mirrored: null as the empty one.
const char *mirrored_string(const GValue *value)
{
  const char *text = g_value_get_string(value);
  return text != nullptr ? text : "";
}

}  // namespace

const char *const *conf_map_find(const char *const *map, const char *property)
{
  CONF_MAP_FOREACH(pair, map) {
    if (g_str_equal(pair[0], property))
      return pair;
  }
  return nullptr;
}

char *conf_group_name(GObject *object, const char *const *map)
{
  if (map == channel_property_map)
    return channel_group(static_cast<gint64>(read_int_property(object, "id")) - 1);
  if (map == device_property_map)
    return device_group(read_int_property(object, "index"));
  return nullptr;
}

gboolean conf_reshape(GKeyFile **key_file, guint n_channels, guint n_devices, ConfKeep keep,
                      gpointer data)
{
  g_autofree char *channels = channel_group(n_channels);
  g_autofree char *devices = device_group(n_devices);
  const gboolean stale =
      g_key_file_has_group(*key_file, channels) || g_key_file_has_group(*key_file, devices);
  if (stale) {
    g_autoptr(GKeyFile) old = static_cast<GKeyFile *>(g_steal_pointer(key_file));
    *key_file = g_key_file_new();
    g_key_file_set_integer(*key_file, "Audio", "NbrOfConfigs", static_cast<int>(n_channels));
    g_auto(GStrv) groups = g_key_file_get_groups(old, nullptr);
    for (char **group = groups; *group != nullptr; group++) {
      g_auto(GStrv) keys = g_key_file_get_keys(old, *group, nullptr, nullptr);
      for (char **key = keys; key != nullptr && *key != nullptr; key++) {
        g_autofree char *value = g_key_file_get_value(old, *group, *key, nullptr);
        if (keep(*group, *key, data))
          g_key_file_set_value(*key_file, *group, *key, value);
      }
    }
  }
  g_autoptr(GError) error = nullptr;
  const int count = static_cast<int>(n_channels);
  if (g_key_file_get_integer(*key_file, "Audio", "NbrOfConfigs", &error) == count && error == nullptr)
    return stale;
  g_key_file_set_integer(*key_file, "Audio", "NbrOfConfigs", count);
  return TRUE;
}

GType conf_readable_type(GObject *object, const char *name)
{
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  return pspec != nullptr && (pspec->flags & G_PARAM_READABLE) ? pspec->value_type : G_TYPE_INVALID;
}

ConfRead conf_read_property(GObject *object, const char *property, GValue *value)
{
  // One that cannot be read is as good as missing: reading it would give
  // GLib's warning and an empty value.
  const GType type = conf_readable_type(object, property);
  if (type == G_TYPE_INVALID)
    return ConfRead::no_property;
  if (!is_mirrored(type))
    return ConfRead::unmirrored_type;
  g_value_init(value, type);
  g_object_get_property(object, property, value);
  return ConfRead::value;
}

gboolean conf_values_equal(const GValue *a, const GValue *b)
{
  const GType type = G_VALUE_TYPE(a);
  if (type != G_VALUE_TYPE(b))
    return FALSE;
  if (type == G_TYPE_INT)
    return g_value_get_int(a) == g_value_get_int(b);
  if (type == G_TYPE_BOOLEAN)
    return g_value_get_boolean(a) == g_value_get_boolean(b);
  return g_str_equal(mirrored_string(a), mirrored_string(b));
}

gboolean conf_differs(GKeyFile *key_file, const char *group, const char *key, const GValue *value)
{
  g_autoptr(GError) error = nullptr;
  const GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_INT) {
    const int stored = g_key_file_get_integer(key_file, group, key, &error);
    return error != nullptr || stored != g_value_get_int(value);
  }
  if (type == G_TYPE_BOOLEAN) {
    const gboolean stored = g_key_file_get_boolean(key_file, group, key, &error);
    return error != nullptr || stored != g_value_get_boolean(value);
  }
  // A null string is mirrored as the empty one, so that it compares equal
  // to what was written for it last time.
  g_autofree char *stored = g_key_file_get_string(key_file, group, key, &error);
  return error != nullptr || !g_str_equal(stored, mirrored_string(value));
}

void conf_store_value(GKeyFile *key_file, const char *group, const char *key, const GValue *value)
{
  const GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_INT)
    g_key_file_set_integer(key_file, group, key, g_value_get_int(value));
  else if (type == G_TYPE_BOOLEAN)
    g_key_file_set_boolean(key_file, group, key, g_value_get_boolean(value));
  else
    g_key_file_set_string(key_file, group, key, mirrored_string(value));
}
