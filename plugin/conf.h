// The configuration file's shape as the mirror sees it: which property feeds
// which key, how an object's group is named, how each kind of value is
// compared and stored, and the one way the file is read and the one way it
// is replaced. Nothing here takes a lock; callers serialise as they need.
#pragma once

#include <atomic>

#include <glib-object.h>

// Path of the configuration file. Start-up stores the pointer it is given,
// once, before any change handler is connected; the string must outlive the
// process. Change handlers read it.
extern std::atomic<const char *> conf_path;

// Property maps: pairs of (property name, key in the object's group), ended
// by a null property name. A map also tells which kind of object is at hand,
// so maps are told apart by address, never by content.
extern const char *const channel_property_map[];
extern const char *const device_property_map[];

// Walks a map's pairs in order: a null property name, or a null key, ends
// the walk.
#define CONF_MAP_FOREACH(pair, map) \
  for (const char *const *pair = (map); pair[0] != nullptr && pair[1] != nullptr; pair += 2)

// The key that mirrors @property in @map, or NULL when the property is not
// mapped.
const char *conf_map_lookup(const char *const *map, const char *property);

// Newly allocated name of @object's group: "Audio.A<id - 1>" for a channel,
// "AudioSource.A<index>" for a device. An "id" or "index" that the object
// lacks or that is not a readable integer counts as -1. NULL when @map is
// neither of the two maps.
char *conf_group_name(GObject *object, const char *const *map);

// Whether properties of @type are mirrored: exactly int, boolean or string.
gboolean conf_type_is_mirrored(GType type);

// Whether the key's stored value differs from @value, of a mirrored type,
// compared as that type: a key that is missing or does not read as the type
// differs from every value. A null string counts as the empty one.
gboolean conf_value_differs(GKeyFile *key_file, const char *group, const char *key,
                            const GValue *value);

// Stores @value in the key, as its type; a null string is stored as the
// empty one. FALSE, with nothing stored, when the type is not mirrored.
gboolean conf_store_value(GKeyFile *key_file, const char *group, const char *key,
                          const GValue *value);

// Loads the file at @path into @key_file with no flags, as
// g_key_file_load_from_file() does, but never opens anything other than a
// regular file: a FIFO would block the open, a device could act on it.
// Anything else, a directory included, fails with G_KEY_FILE_ERROR_PARSE,
// "Not a regular file". With @empty_is_error, a file of zero bytes fails too
// (G_KEY_FILE_ERROR_PARSE, "The file is empty"): a file being rewritten in
// place by an editor is empty for a moment, and must not be taken for a file
// with nothing in it. Links are followed, whoever owns them.
gboolean conf_load(GKeyFile *key_file, const char *path, gboolean empty_is_error, GError **error);

// Serialises @key_file and replaces the file at conf_path with it, through a
// temporary file in the same directory that is flushed to disk and renamed
// over the old one. When conf_path is a symbolic link, the file at the end of
// its chain of links is replaced (created, for a dangling link) and the links
// stay; a link is followed only when root or this process's user owns it,
// and at most 40 in a row. The file ends with mode 0644 less the umask,
// whatever mode the file it replaced had. Logs the failure and returns FALSE
// when the file could not be replaced; the old file is then intact.
gboolean conf_write(GKeyFile *key_file);
