// The configuration file's shape as the mirror sees it: which property feeds
// which key, how an object's group is named, how a mapped property is read
// from its object, and how each kind of value is compared and stored.
// Nothing here takes a lock; callers serialise as they need.
#pragma once

#include <glib-object.h>

// Property maps: pairs of (property name, key in the object's group), ended
// by a null property name. A map also tells which kind of object is at hand,
// so maps are told apart by address, never by content.
extern const char *const channel_property_map[];
extern const char *const device_property_map[];

// The most pairs a map holds.
constexpr guint CONF_MAX_PAIRS = 4;

// Walks a map's pairs in order: a null property name, or a null key, ends
// the walk.
// @pair names the loop's variable, which parentheses would not.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define CONF_MAP_FOREACH(pair, map) \
  for (const char *const *pair = (map); pair[0] != nullptr && pair[1] != nullptr; pair += 2)
// NOLINTEND(bugprone-macro-parentheses)

// The position of @pair in @map, counted in pairs from 0.
inline guint conf_pair_index(const char *const *map, const char *const *pair)
{
  return static_cast<guint>((pair - map) / 2);
}

// The pair of @map whose property is @property, or NULL when the property
// is not mapped.
const char *const *conf_map_find(const char *const *map, const char *property);

// Newly allocated name of @object's group: "Audio.A<id - 1>" for a channel,
// "AudioSource.A<index>" for a device. An "id" or "index" that the object
// lacks or that is not a readable integer counts as -1. NULL when @map is
// neither of the two maps.
char *conf_group_name(GObject *object, const char *const *map);

// Gives @key_file the reconcile's shape for a host of @n_channels channels
// and @n_devices devices. When it holds the channel group numbered
// @n_channels or the device group numbered @n_devices (a file built for
// more objects than the host has now), it is replaced by a file built anew,
// holding of it only the keys that @keep(@data) accepts. Either way
// "NbrOfConfigs" of the group "Audio" holds @n_channels, the length of the
// host's channel array. TRUE when it changed.
typedef gboolean (*ConfKeep)(const char *group, const char *key, gpointer data);
gboolean conf_reshape(GKeyFile **key_file, guint n_channels, guint n_devices, ConfKeep keep,
                      gpointer data);

// The value type of @object's property @name when the object has it and it
// can be read, else G_TYPE_INVALID.
GType conf_readable_type(GObject *object, const char *name);

// What reading one mapped property gave.
enum class ConfRead {
  value,            // @value holds it
  no_property,      // the object's class has no such property, or it cannot be read
  unmirrored_type,  // its type is not exactly int, boolean or string
};

// Reads @object's @property as its type into @value, which must be unset
// (G_VALUE_INIT) and is left so unless the result is ConfRead::value. This
// calls the host's getter.
ConfRead conf_read_property(GObject *object, const char *property, GValue *value);

// Whether two values of mirrored types mirror alike: the same type and
// value, a null string being the empty one.
gboolean conf_values_equal(const GValue *a, const GValue *b);

// Whether the key's stored value differs from @value, of a mirrored type,
// compared as that type: a key that is missing or does not read as the type
// differs from every value. A null string counts as the empty one.
gboolean conf_differs(GKeyFile *key_file, const char *group, const char *key, const GValue *value);

// Stores @value, of a mirrored type, in the key; a null string is stored as
// the empty one.
void conf_store_value(GKeyFile *key_file, const char *group, const char *key, const GValue *value);
