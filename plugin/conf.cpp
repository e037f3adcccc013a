// Property maps, group naming, value comparison and storage, and the
// whole-file write.
#include "conf.h"

std::atomic<const char *> conf_path{nullptr};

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

namespace {

// Reads an integer property, leaving -1 when the object has no readable
// property of exactly that type: g_object_get() into an int would otherwise
// write past it or emit a critical.
int read_int_property(GObject *object, const char *name)
{
  int value = -1;
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  if (pspec != nullptr && pspec->value_type == G_TYPE_INT && (pspec->flags & G_PARAM_READABLE))
    g_object_get(object, name, &value, nullptr);
  return value;
}

} // namespace

const char *conf_map_lookup(const char *const *map, const char *property)
{
  CONF_MAP_FOREACH(pair, map) {
    if (g_str_equal(pair[0], property))
      return pair[1];
  }
  return nullptr;
}

char *conf_group_name(GObject *object, const char *const *map)
{
  // The channel number is computed in 64 bits so that an id of G_MININT
  // does not overflow.
  if (map == channel_property_map)
    return g_strdup_printf("Audio.A%" G_GINT64_FORMAT,
                           static_cast<gint64>(read_int_property(object, "id")) - 1);
  if (map == device_property_map)
    return g_strdup_printf("AudioSource.A%d", read_int_property(object, "index"));
  return nullptr;
}

gboolean conf_type_is_mirrored(GType type)
{
  return type == G_TYPE_INT || type == G_TYPE_BOOLEAN || type == G_TYPE_STRING;
}

gboolean conf_value_differs(GKeyFile *key_file, const char *group, const char *key,
                            const GValue *value)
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
  const char *current = g_value_get_string(value);
  g_autofree char *stored = g_key_file_get_string(key_file, group, key, &error);
  return error != nullptr || g_strcmp0(stored, current != nullptr ? current : "") != 0;
}

gboolean conf_store_value(GKeyFile *key_file, const char *group, const char *key,
                          const GValue *value)
{
  const GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_INT) {
    g_key_file_set_integer(key_file, group, key, g_value_get_int(value));
  } else if (type == G_TYPE_BOOLEAN) {
    g_key_file_set_boolean(key_file, group, key, g_value_get_boolean(value));
  } else if (type == G_TYPE_STRING) {
    const char *current = g_value_get_string(value);
    g_key_file_set_string(key_file, group, key, current != nullptr ? current : "");
  } else {
    return FALSE;
  }
  return TRUE;
}

gboolean conf_write(GKeyFile *key_file)
{
  g_autoptr(GError) error = nullptr;
  g_autofree char *data = g_key_file_to_data(key_file, nullptr, &error);
  if (data == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed key file to data, with error %s\n", error->message);
    return FALSE;
  }

  const auto flags = static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                        G_FILE_SET_CONTENTS_DURABLE);
  if (!g_file_set_contents_full(conf_path.load(), data, -1, flags, 0644, &error)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to set contents full, with error %s\n",
          error->message);
    return FALSE;
  }
  return TRUE;
}
