// Reading the description and building the objects it describes.
#include "description.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// The types a description may give a property, by the names it uses.
const std::map<std::string, GType> &value_types()
{
  static const std::map<std::string, GType> types = {
    { "int", G_TYPE_INT },
    { "uint", G_TYPE_UINT },
    { "int64", G_TYPE_INT64 },
    { "bool", G_TYPE_BOOLEAN },
    { "string", G_TYPE_STRING },
    { "double", G_TYPE_DOUBLE },
  };
  return types;
}

GType type_from_name(const std::string &name)
{
  auto found = value_types().find(name);
  return found != value_types().end() ? found->second : G_TYPE_INVALID;
}

std::string type_label(GType type)
{
  for (const auto &[name, value_type] : value_types()) {
    if (value_type == type)
      return name;
  }
  return g_type_name(type);
}

// The number of the line of @path that starts @group, or that sets @key in
// it, for error messages; 0 when not found.
unsigned description_line(const char *path, const char *group, const char *key)
{
  g_autofree char *contents = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, nullptr))
    return 0;
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  bool in_group = false;
  for (unsigned i = 0; lines[i] != nullptr; i++) {
    g_autofree char *line = g_strstrip(g_strdup(lines[i]));
    if (line[0] == '[') {
      in_group = g_str_has_suffix(line, "]") && strlen(line) == strlen(group) + 2 &&
                 strncmp(line + 1, group, strlen(group)) == 0;
      if (in_group && key == nullptr)
        return i + 1;
    } else if (in_group && key != nullptr && g_str_has_prefix(line, key)) {
      const char *rest = line + strlen(key);
      while (*rest == ' ' || *rest == '\t')
        rest++;
      if (*rest == '=')
        return i + 1;
    }
  }
  return 0;
}

std::string description_error(const char *path, const char *group, const char *key,
                              const std::string &what)
{
  const unsigned line = description_line(path, group, key);
  return std::string(path) + (line != 0 ? ":" + std::to_string(line) : "") + ": [" + group +
         "]" + (key != nullptr ? std::string(" ") + key : "") + ": " + what;
}

// Builds one channel or device from its group of the description: a class
// of its own holding the number property ("id" or "index") and the group's
// properties with their types, and an object with the group's values.
GObject *build_object(const char *path, GKeyFile *description, const char *group,
                      const char *kind, int number, std::string *error_text)
{
  g_auto(GStrv) keys = g_key_file_get_keys(description, group, nullptr, nullptr);
  std::vector<FakeProperty> properties{ { g_str_equal(kind, "channel") ? "id" : "index",
                                          G_TYPE_INT } };
  std::vector<std::string> values;
  for (char **key = keys; *key != nullptr; key++) {
    g_autofree char *typed_value = g_key_file_get_string(description, group, *key, nullptr);
    const char *colon = typed_value != nullptr ? strchr(typed_value, ':') : nullptr;
    GType type = colon != nullptr ? type_from_name(std::string(typed_value, colon - typed_value))
                                  : G_TYPE_INVALID;
    if (type == G_TYPE_INVALID) {
      *error_text = description_error(
          path, group, *key,
          std::string("'") + (typed_value ? typed_value : "") +
              "' is not TYPE:VALUE with TYPE one of int, uint, int64, bool, string, double");
      return nullptr;
    }
    // Property names outlive the class that is made from them.
    properties.push_back({ g_intern_string(*key), type });
    values.emplace_back(colon + 1);
  }

  g_autofree char *type_name = g_strdup_printf("SampleHost%s%d", kind, number);
  GType type = fake_class(type_name, properties);
  GObject *object = G_OBJECT(g_object_new(type, properties[0].name, number, nullptr));
  for (size_t i = 1; i < properties.size(); i++) {
    g_auto(GValue) value = G_VALUE_INIT;
    std::string parse_error;
    if (!parse_value(properties[i].type, values[i - 1].c_str(), &value, &parse_error)) {
      *error_text = description_error(path, group, properties[i].name, parse_error);
      g_object_unref(object);
      return nullptr;
    }
    g_object_set_property(object, properties[i].name, &value);
  }
  return object;
}

}  // namespace

bool parse_value(GType type, const char *text, GValue *value, std::string *error_text)
{
  g_value_init(value, type);
  g_autoptr(GError) error = nullptr;
  if (type == G_TYPE_STRING) {
    g_value_set_string(value, g_str_equal(text, "\"\"") ? "" : text);
    return true;
  }
  if (type == G_TYPE_BOOLEAN) {
    if (g_str_equal(text, "true") || g_str_equal(text, "false")) {
      g_value_set_boolean(value, g_str_equal(text, "true"));
      return true;
    }
  } else if (type == G_TYPE_INT || type == G_TYPE_INT64) {
    gint64 number;
    const gint64 min = type == G_TYPE_INT ? G_MININT : G_MININT64;
    const gint64 max = type == G_TYPE_INT ? G_MAXINT : G_MAXINT64;
    if (g_ascii_string_to_signed(text, 10, min, max, &number, &error)) {
      if (type == G_TYPE_INT)
        g_value_set_int(value, static_cast<int>(number));
      else
        g_value_set_int64(value, number);
      return true;
    }
  } else if (type == G_TYPE_UINT) {
    guint64 number;
    if (g_ascii_string_to_unsigned(text, 10, 0, G_MAXUINT, &number, &error)) {
      g_value_set_uint(value, static_cast<guint>(number));
      return true;
    }
  } else if (type == G_TYPE_DOUBLE) {
    char *end = nullptr;
    errno = 0;
    double number = g_ascii_strtod(text, &end);
    if (*text != '\0' && *end == '\0' && errno == 0) {
      g_value_set_double(value, number);
      return true;
    }
  }
  g_value_unset(value);
  *error_text = std::string("'") + text + "' is not " +
                (type == G_TYPE_BOOLEAN ? "true or false" : "a valid " + type_label(type));
  return false;
}

bool load_description(const char *path, FakeHost *host, std::string *error_text)
{
  g_autoptr(GKeyFile) description = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(description, path, G_KEY_FILE_NONE, &error)) {
    *error_text = std::string(path) + ": " + error->message;
    return false;
  }
  std::vector<GObject *> channels, devices;
  auto discard = [&] {
    for (GObject *object : channels)
      g_object_unref(object);
    for (GObject *object : devices)
      g_object_unref(object);
  };
  g_auto(GStrv) groups = g_key_file_get_groups(description, nullptr);
  for (char **group = groups; *group != nullptr; group++) {
    char kind[16];
    int number;
    char rest;
    if (sscanf(*group, "%15s %d%c", kind, &number, &rest) != 2 ||
        (!g_str_equal(kind, "channel") && !g_str_equal(kind, "device"))) {
      *error_text = description_error(path, *group, nullptr,
                                      "not [channel ID] nor [device INDEX]");
      discard();
      return false;
    }
    GObject *object = build_object(path, description, *group, kind, number, error_text);
    if (object == nullptr) {
      discard();
      return false;
    }
    (g_str_equal(kind, "channel") ? channels : devices).push_back(object);
  }
  *host = FakeHost(channels, devices);
  return true;
}
