// Start-up against arbitrary configuration files, with a fixed host.
//
// After start-up: every mapped key equals its property; a file that did not
// load is byte-identical; a file that needed nothing is byte-identical; and,
// unless the group-count test dropped the content or the file was left
// byte-identical, every group and key that the mirror does not own survives
// with its value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib/gstdio.h>

#include "host_objects.h"
#include "plugin.h"

namespace {

const char *conf_path;

// Fails the run: a crash is what libFuzzer records.
[[noreturn]] void violated(const char *what)
{
  fprintf(stderr, "start-up broke its promise: %s\n", what);
  abort();
}

// Start-up's own messages are expected; GLib's criticals mean misuse.
GLogWriterOutput on_log(GLogLevelFlags level, const GLogField *, gsize, gpointer)
{
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
    violated("GLib reported a critical");
  return G_LOG_WRITER_HANDLED;
}

void set_up_once()
{
  // No bus: the watch fails at once, and no daemon is called.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/audiod-fuzz-bus", 1);
  g_log_set_writer_func(on_log, nullptr, nullptr);
  // tmpfs, where the durable replacement is cheap.
  g_autofree char *dir = g_dir_make_tmp("audiod-fuzz-XXXXXX", nullptr);
  if (g_file_test("/dev/shm", G_FILE_TEST_IS_DIR)) {
    g_free(dir);
    dir = g_strdup("/dev/shm/audiod-fuzz-XXXXXX");
    if (g_mkdtemp(dir) == nullptr)
      violated("cannot make a directory");
  }
  conf_path = g_intern_string((std::string(dir) + "/audiod.conf").c_str());
}

struct Mapped {
  const char *group;
  const char *key;
  GType type;
  const char *value;  // as the file holds it when it mirrors the host
};

// The fixed host's mapped keys; channel 2's source is NULL, mirrored as "".
const Mapped MAPPED[] = {
  { "Audio.A0", "Enabled", G_TYPE_BOOLEAN, "true" },
  { "Audio.A0", "NbrOfChannels", G_TYPE_INT, "2" },
  { "Audio.A0", "Source", G_TYPE_STRING, "mic" },
  { "Audio.A1", "Enabled", G_TYPE_BOOLEAN, "false" },
  { "Audio.A1", "NbrOfChannels", G_TYPE_INT, "-1" },
  { "Audio.A1", "Source", G_TYPE_STRING, "" },
  { "AudioSource.A0", "AudioEncoding", G_TYPE_STRING, "a\\sb\\nc" },
  { "AudioSource.A0", "NbrOfChannels", G_TYPE_INT, "6" },
  { "AudioSource.A0", "SampleRate", G_TYPE_INT, "48000" },
  { "AudioSource.A0", "BitRate", G_TYPE_INT, "2147483647" },
  { "Audio", "NbrOfConfigs", G_TYPE_INT, "2" },
};

bool is_mapped(const char *group, const char *key)
{
  for (const Mapped &m : MAPPED) {
    if (g_str_equal(m.group, group) && g_str_equal(m.key, key))
      return true;
  }
  return false;
}

// Whether @file holds @m's value, read as its type.
bool holds(GKeyFile *file, const Mapped &m)
{
  g_autoptr(GKeyFile) expected = g_key_file_new();
  g_autofree char *text = g_strdup_printf("[%s]\n%s=%s\n", m.group, m.key, m.value);
  g_key_file_load_from_data(expected, text, -1, G_KEY_FILE_NONE, nullptr);
  g_autoptr(GError) error = nullptr;
  if (m.type == G_TYPE_INT) {
    int value = g_key_file_get_integer(file, m.group, m.key, &error);
    return error == nullptr && value == g_key_file_get_integer(expected, m.group, m.key, nullptr);
  }
  if (m.type == G_TYPE_BOOLEAN) {
    gboolean value = g_key_file_get_boolean(file, m.group, m.key, &error);
    return error == nullptr && value == g_key_file_get_boolean(expected, m.group, m.key, nullptr);
  }
  g_autofree char *value = g_key_file_get_string(file, m.group, m.key, &error);
  g_autofree char *want = g_key_file_get_string(expected, m.group, m.key, nullptr);
  return error == nullptr && g_strcmp0(value, want) == 0;
}

void check(GKeyFile *before, bool before_loaded, const std::string &input,
           const std::string &output)
{
  if (!before_loaded) {
    if (output != input)
      violated("a file that does not load was changed");
    return;
  }
  g_autoptr(GKeyFile) after = g_key_file_new();
  if (!g_key_file_load_from_data(after, output.data(), output.size(), G_KEY_FILE_NONE, nullptr))
    violated("the file written does not load");

  bool needed_nothing = true;
  for (const Mapped &m : MAPPED) {
    if (!holds(after, m))
      violated("a mapped key differs from its property");
    needed_nothing = needed_nothing && holds(before, m);
  }
  const bool dropped = g_key_file_has_group(before, "Audio.A2") ||
                       g_key_file_has_group(before, "AudioSource.A1");
  if (needed_nothing && !dropped && output != input)
    violated("a file that needed nothing was rewritten");
  if (dropped)
    return;
  // A file left as it was lost nothing. Compared key by key with GLib's
  // rereading of its own rewrite, it could seem to: GLib drops the carriage
  // return that ends an unterminated last line ("t=2836Au7\r").
  if (output == input)
    return;

  // Compared as GLib writes and rereads them: a value that GLib cannot
  // carry through its own file format unchanged (one that ends in a
  // carriage return, say, left by a NUL byte in its line) is GLib's to keep.
  g_autofree char *serialised = g_key_file_to_data(before, nullptr, nullptr);
  g_autoptr(GKeyFile) reread = g_key_file_new();
  g_key_file_load_from_data(reread, serialised, -1, G_KEY_FILE_NONE, nullptr);
  g_auto(GStrv) groups = g_key_file_get_groups(reread, nullptr);
  for (char **group = groups; *group != nullptr; group++) {
    g_auto(GStrv) keys = g_key_file_get_keys(reread, *group, nullptr, nullptr);
    if (keys == nullptr)
      continue;
    if (!g_key_file_has_group(after, *group))
      violated("a group was lost");
    for (char **key = keys; *key != nullptr; key++) {
      if (is_mapped(*group, *key))
        continue;
      g_autofree char *old_value = g_key_file_get_value(reread, *group, *key, nullptr);
      g_autofree char *new_value = g_key_file_get_value(after, *group, *key, nullptr);
      if (g_strcmp0(old_value, new_value) != 0)
        violated("a foreign key was lost or changed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool ready = (set_up_once(), true);
  (void)ready;

  const std::string input(reinterpret_cast<const char *>(data), size);
  if (!g_file_set_contents(conf_path, input.data(), input.size(), nullptr))
    violated("cannot write the input");
  g_autoptr(GKeyFile) before = g_key_file_new();
  const bool before_loaded =
      g_key_file_load_from_data(before, input.data(), input.size(), G_KEY_FILE_NONE, nullptr);

  {
    FakeHost host({ fake_channel_new(1, TRUE, 2, "mic"), fake_channel_new(2, FALSE, -1, nullptr) },
                  { fake_device_new(0, "a b\nc", 6, 48000, G_MAXINT) });
    plugin_init(host.object, conf_path, nullptr);
  }

  g_autofree char *output = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(conf_path, &output, &length, nullptr))
    violated("the file is gone");
  check(before, before_loaded, input, std::string(output, length));
  return 0;
}
