// Property maps, group naming, value comparison and storage, and the
// whole-file read and write.
#include "conf.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The longest chain of symbolic links a write follows, as the kernel does.
constexpr int MAX_LINKS = 40;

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

gboolean set_errno_error(GError **error, int errsv)
{
  g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(errsv), g_strerror(errsv));
  return FALSE;
}

gboolean set_not_regular_error(GError **error)
{
  g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "Not a regular file");
  return FALSE;
}

// Reads from @fd until @buffer is full or the file ends; the bytes read, or
// -1 with @error set.
gssize read_up_to(int fd, char *buffer, gsize size, GError **error)
{
  gsize done = 0;
  while (done < size) {
    const ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      set_errno_error(error, errno);
      return -1;
    }
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

// Loads the rest of the open file @fd, whose first @head_length bytes were
// read into @head, from a copy of the whole file.
gboolean load_whole_file(GKeyFile *key_file, int fd, const char *head, gsize head_length,
                         GError **error)
{
  g_autoptr(GByteArray) contents = g_byte_array_new();
  g_byte_array_append(contents, reinterpret_cast<const guint8 *>(head), head_length);
  char buffer[4096];
  gssize n;
  while ((n = read_up_to(fd, buffer, sizeof buffer, error)) > 0)
    g_byte_array_append(contents, reinterpret_cast<const guint8 *>(buffer), n);
  if (n < 0)
    return FALSE;
  return g_key_file_load_from_data(key_file, reinterpret_cast<const char *>(contents->data),
                                   contents->len, G_KEY_FILE_NONE, error);
}

// Loads the open file @fd, which must be a regular file.
gboolean load_open_file(GKeyFile *key_file, int fd, gboolean empty_is_error, GError **error)
{
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return set_errno_error(error, errno);
  // The path may have been replaced between the caller's check and the open.
  if (!S_ISREG(st.st_mode))
    return set_not_regular_error(error);

  // A small file is read whole and parsed from here; one that turns out
  // larger than it said is loaded as a large one.
  char head[4096];
  gssize n = 0;
  if (st.st_size < static_cast<off_t>(sizeof head)) {
    n = read_up_to(fd, head, sizeof head, error);
    if (n < 0)
      return FALSE;
    if (n == 0 && empty_is_error) {
      g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "The file is empty");
      return FALSE;
    }
    if (static_cast<gsize>(n) < sizeof head)
      return g_key_file_load_from_data(key_file, head, n, G_KEY_FILE_NONE, error);
  }

  // A larger one GLib reads and parses piece by piece, which costs less than
  // a copy of the whole file: an allocation that large makes the C library
  // merge the small free blocks that the parse would have reused. It reopens
  // this very file, through /proc; without /proc, the file is copied.
  g_autofree char *same_file = g_strdup_printf("/proc/self/fd/%d", fd);
  g_autoptr(GError) local_error = nullptr;
  if (g_key_file_load_from_file(key_file, same_file, G_KEY_FILE_NONE, &local_error))
    return TRUE;
  if (!g_error_matches(local_error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&local_error)));
    return FALSE;
  }
  return load_whole_file(key_file, fd, head, n, error);
}

// The file a write to @path replaces: @path itself, or, when it is a
// symbolic link, the file at the end of its chain of links, each relative
// link read against its own directory. NULL, with @error set, for a chain
// that loops or runs too long, and for a link that neither root nor this
// process's user owns: whoever owns it chooses which file is replaced.
char *resolve_write_target(const char *path, GError **error)
{
  g_autofree char *current = g_strdup(path);
  for (int hops = 0;; hops++) {
    struct stat st {};
    // Anything else wrong with the path is for the replacement to report.
    if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode))
      return static_cast<char *>(g_steal_pointer(&current));
    if (hops == MAX_LINKS) {
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_LOOP, "Cannot follow the links from “%s”: %s",
                  path, g_strerror(ELOOP));
      return nullptr;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
                  "Refusing to follow the link “%s”: it is owned by uid %u, neither root nor "
                  "this process's uid %u",
                  current, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
      return nullptr;
    }
    g_autofree char *target = g_file_read_link(current, error);
    if (target == nullptr)
      return nullptr;
    if (!g_path_is_absolute(target)) {
      g_autofree char *dir = g_path_get_dirname(current);
      g_free(g_steal_pointer(&current));
      current = g_build_filename(dir, target, nullptr);
    } else {
      g_free(g_steal_pointer(&current));
      current = static_cast<char *>(g_steal_pointer(&target));
    }
  }
}

// The process's umask, read without changing it: umask() sets it too, for a
// moment in which a file created by another thread would get the wrong one.
// -1 when it cannot be read.
int read_umask()
{
  g_autofree char *status = nullptr;
  if (!g_file_get_contents("/proc/self/status", &status, nullptr, nullptr))
    return -1;
  const char *field = strstr(status, "\nUmask:");
  if (field == nullptr)
    return -1;
  return static_cast<int>(g_ascii_strtoull(field + strlen("\nUmask:"), nullptr, 8) & 0777);
}

// Gives the file that conf_write() just put at @target the mode of a new
// file, 0644 less the umask. GLib from 2.86 on, and Debian's GLib from
// 2.84, keep the mode of a file they replace instead; before, the file is
// always new. Until then the file keeps the mode of the file it replaced,
// never a wider one.
void reset_replaced_mode(const char *target)
{
  if (glib_check_version(2, 84, 0) != nullptr)
    return;
  const int mask = read_umask();
  if (mask < 0)
    return;
  const mode_t wanted = 0644 & ~static_cast<mode_t>(mask);
  struct stat st {};
  if (stat(target, &st) != 0 || (st.st_mode & 07777) == wanted)
    return;

  // Through a descriptor, so that the mode set is that of the file checked,
  // and flushed, as the contents were.
  const int fd = open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int errsv = 0;
  if (fd < 0)
    errsv = errno;
  else if (fstat(fd, &st) != 0)
    errsv = errno;
  else if (!S_ISREG(st.st_mode))
    errsv = EINVAL;
  else if (fchmod(fd, wanted) != 0 || fsync(fd) != 0)
    errsv = errno;
  if (fd >= 0)
    close(fd);
  // The new contents are in place; only the mode is not as it should be.
  if (errsv != 0)
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to set the mode of %s, with error %s\n", target,
          g_strerror(errsv));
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

gboolean conf_load(GKeyFile *key_file, const char *path, gboolean empty_is_error, GError **error)
{
  // Checked before the open, which is what would block or act.
  struct stat st {};
  if (stat(path, &st) != 0)
    return set_errno_error(error, errno);
  if (!S_ISREG(st.st_mode))
    return set_not_regular_error(error);

  // Non-blocking, should a FIFO take the file's place after the check.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return set_errno_error(error, errno);
  const gboolean loaded = load_open_file(key_file, fd, empty_is_error, error);
  close(fd);
  return loaded;
}

gboolean conf_write(GKeyFile *key_file)
{
  g_autoptr(GError) error = nullptr;
  g_autofree char *data = g_key_file_to_data(key_file, nullptr, &error);
  if (data == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed key file to data, with error %s\n", error->message);
    return FALSE;
  }

  // GLib replaces a link rather than its target, and puts the temporary
  // file beside the link, where the directory may not even be writable.
  g_autofree char *target = resolve_write_target(conf_path.load(), &error);
  const auto flags = static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                        G_FILE_SET_CONTENTS_DURABLE);
  if (target == nullptr || !g_file_set_contents_full(target, data, -1, flags, 0644, &error)) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to set contents full, with error %s\n",
          error->message);
    return FALSE;
  }
  reset_replaced_mode(target);
  return TRUE;
}
