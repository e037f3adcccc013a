// Reading the configuration file from a checked descriptor, and replacing it
// through the directory its resolution reached.
#include "conffile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"

namespace {

// Past the bound: @what, "is" or "would be".
gboolean set_too_large_error(GError **error, const char *what)
{
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "The file %s larger than %" G_GSIZE_FORMAT " MiB",
              what, CONFFILE_MAX_SIZE >> 20);
  return FALSE;
}

// Whether the @length bytes of @data keep to CONFFILE_MAX_LINES; else FALSE,
// with the error saying what the file @what ("has", "would have").
gboolean check_lines(const char *data, gsize length, const char *what, GError **error)
{
  // Never more lines than bytes; a last line without its newline counts.
  gsize lines = length > 0 && data[length - 1] != '\n' ? 1 : 0;
  for (const char *at = data;
       length > CONFFILE_MAX_LINES && (at = static_cast<const char *>(memchr(at, '\n', data + length - at)));
       at++) {
    if (++lines > CONFFILE_MAX_LINES) {
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "The file %s more than %" G_GSIZE_FORMAT " lines",
                  what, CONFFILE_MAX_LINES);
      return FALSE;
    }
  }
  return TRUE;
}

// Loads @key_file from a copy of the open file @fd, @size bytes as fstat()
// saw it, read into a buffer of @size and a byte more, which tells a file
// that grew; at most CONFFILE_MAX_SIZE and that byte. The empty-file rule
// looks at the bytes read.
gboolean load_copy(GKeyFile *key_file, int fd, gsize size, ConffileLoadFlags flags,
                   GError **error)
{
  if (size > CONFFILE_MAX_SIZE)
    return set_too_large_error(error, "is");
  g_autofree char *data = nullptr;
  gsize capacity = 0, length = 0;
  for (;;) {
    if (length == capacity) {
      if (capacity > CONFFILE_MAX_SIZE)
        return set_too_large_error(error, "is");
      // Tried, not demanded: memory short fails the load, not the host.
      capacity = MIN(MAX(capacity * 2, size + 1), CONFFILE_MAX_SIZE + 1);
      char *larger = static_cast<char *>(g_try_realloc(data, capacity));
      if (larger == nullptr)
        return set_errno_error(error, ENOMEM);
      data = larger;
    }
    const ssize_t n = read(fd, data + length, capacity - length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return set_errno_error(error, errno);
    if (n == 0)
      break;
    length += static_cast<gsize>(n);
  }
  if (length == 0 && (flags & CONFFILE_LOAD_EMPTY_IS_ERROR)) {
    g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "The file is empty");
    return FALSE;
  }
  return check_lines(data, length, "has", error) &&
         g_key_file_load_from_data(key_file, data, length, G_KEY_FILE_NONE, error);
}

// The characters of a temporary name's random part.
constexpr char RANDOM_CHARACTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A temporary name beside @target's file, its random part "XXXXXX".
char *temporary_pattern(const Place *target)
{
  return g_strconcat(target->name, TEMPORARY_INFIX, "XXXXXX", nullptr);
}

// Gives the temporary file a free name beside @target's file (its name,
// TEMPORARY_INFIX and six random characters), to @name: @make(candidate)
// makes it (a descriptor, or 0) or fails with errno, EEXIST for a name
// taken; -errno.
template <typename Make> int make_named(const Place *target, char **name, Make make)
{
  g_autofree char *candidate = temporary_pattern(target);
  char *random_part = candidate + strlen(candidate) - 6;
  for (int attempt = 0; attempt < 100; attempt++) {
    // Six characters of 62 from two draws (62 to the sixth needs 36 bits).
    guint64 bits = (guint64{ g_random_int() } << 32) | g_random_int();
    for (int i = 0; i < 6; i++, bits /= sizeof RANDOM_CHARACTERS - 1)
      random_part[i] = RANDOM_CHARACTERS[bits % (sizeof RANDOM_CHARACTERS - 1)];
    const int made = make(candidate);
    if (made >= 0) {
      *name = static_cast<char *>(g_steal_pointer(&candidate));
      return made;
    }
    if (errno != EEXIST)
      break;
  }
  return -errno;
}

// Links the unnamed file open as @fd as @name in @dir_fd: by descriptor where
// the process may (CAP_DAC_READ_SEARCH, or from Linux 6.10 a file it opened
// itself), else through /proc/thread-self.
int link_unnamed(int fd, int dir_fd, const char *name)
{
  const int linked = linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);
  if (linked == 0 || errno != ENOENT)
    return linked;
  return linkat(AT_FDCWD, same_file(fd).path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

// The path a failure of @target's temporary file names it by.
gboolean set_temporary_error(GError **error, int errsv, const char *what, const Place *target)
{
  g_autofree char *pattern = temporary_pattern(target);
  g_autofree char *shown = step_path(target->shown, pattern);
  return set_path_error(error, errsv, what, shown);
}

// Writes the temporary file @fd, flushes it to disk and, with @closing, closes it.
gboolean fill_temporary(int fd, bool closing, const char *contents, gsize length,
                        const Place *target, GError **error)
{
  const char *what = nullptr;
  for (gsize done = 0; done < length && what == nullptr;) {
    const ssize_t n = write(fd, contents + done, length - done);
    if (n >= 0)
      done += static_cast<gsize>(n);
    else if (errno != EINTR)
      what = "write";
  }
  if (what == nullptr && fsync(fd) != 0)
    what = "flush";
  int errsv = errno;
  if (closing && close(fd) != 0 && what == nullptr) {
    errsv = errno;
    what = "write";
  }
  return what == nullptr || set_temporary_error(error, errsv, what, target);
}

// Writes @contents to a temporary file beside @target's file, flushed, and
// names it (@name): unnamed (O_TMPFILE) until then, so that a crash leaves
// nothing, where the file system has it and the link can be made; else,
// per call, named from the start. FALSE, with nothing left, on failure.
gboolean write_temporary(const Place *target, const char *contents, gsize length, char **name,
                         GError **error)
{
  const int unnamed = openat(target->dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (unnamed >= 0) {
    const gboolean filled = fill_temporary(unnamed, false, contents, length, target, error);
    const bool linked = filled && make_named(target, name, [&](const char *candidate) {
                                    return link_unnamed(unnamed, target->dir_fd, candidate);
                                  }) == 0;
    close(unnamed);
    if (linked || !filled)
      return filled;
  }
  const int fd = make_named(target, name, [&](const char *candidate) {
    return openat(target->dir_fd, candidate,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  });
  if (fd < 0)
    return set_temporary_error(error, -fd, "create", target);
  if (fill_temporary(fd, true, contents, length, target, error))
    return TRUE;
  unlinkat(target->dir_fd, *name, 0);
  g_clear_pointer(name, g_free);
  return FALSE;
}

// Flushes the directory of @target, which the rename changed. Failing that,
// the new file is in place all the same, so nothing is reported.
void flush_directory(const Place *target)
{
  int fd = target->dir_readable ? target->dir_fd
                                : openat(target->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(fd);
  if (fd != target->dir_fd)
    close_fd(&fd);
}

// How a failed resolution reads: for a load, as the open of the path would
// tell it; for a replacement (@what), by the step that failed.
gboolean set_place_error(GError **error, int errsv, const Place &place, const char *path,
                         const char *what)
{
  if (errsv == ELOOP)
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_LOOP, "Cannot follow the links from “%s”: %s",
                path, g_strerror(ELOOP));
  else if (errsv == EPERM)
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
                "Refusing to follow the link “%s”: it is owned by uid %u, neither root nor this "
                "process's uid %u",
                place.shown->str, static_cast<unsigned>(place.link_owner),
                static_cast<unsigned>(geteuid()));
  else if (what == nullptr)
    return errsv == EISDIR ? set_not_regular_error(error) : set_errno_error(error, errsv);
  else if (errsv == EISDIR)
    set_path_error(error, EISDIR, "replace", path);
  else
    set_path_error(error, errsv, what, place.shown->str);
  return FALSE;
}

}  // namespace

gboolean conffile_load(GKeyFile *key_file, const char *path, ConffileLoadFlags flags, Place *found,
                       GError **error)
{
  const int fd = open_regular(path, found);
  // The replacement needs the directory and the name, not the look.
  close_fd(&found->found_fd);
  if (fd < 0)
    return set_place_error(error, -fd, *found, path, nullptr);
  // Checked again on the descriptor, which is what is read.
  struct stat st {};
  const gboolean loaded =
      fstat(fd, &st) != 0    ? set_errno_error(error, errno)
      : !S_ISREG(st.st_mode) ? set_not_regular_error(error)
                             : load_copy(key_file, fd, static_cast<gsize>(st.st_size), flags, error);
  close(fd);
  return loaded;
}

gboolean conffile_replace(const char *path, const Place *found, const char *contents, gsize length,
                          GError **error)
{
  if (length > CONFFILE_MAX_SIZE)
    return set_too_large_error(error, "would be");
  if (!check_lines(contents, length, "would have", error))
    return FALSE;
  g_auto(Place) own = NO_PLACE;
  const bool known = found != nullptr && found->dir_fd >= 0;
  const int resolved = known ? 0 : find_place(path, &own);
  if (resolved < 0)
    return set_place_error(error, -resolved, own, path, "open");
  const Place &target = known ? *found : own;

  g_autofree char *temporary = nullptr;
  if (!write_temporary(&target, contents, length, &temporary, error))
    return FALSE;
  // Nothing between the link and the rename, where a crash leaves a name.
  if (renameat(target.dir_fd, temporary, target.dir_fd, target.name) != 0) {
    const int errsv = errno;
    unlinkat(target.dir_fd, temporary, 0);
    g_autofree char *shown_temporary = step_path(target.shown, temporary);
    g_autofree char *shown = step_path(target.shown, target.name);
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errsv), "Cannot move “%s” to “%s”: %s",
                shown_temporary, shown, g_strerror(errsv));
    return FALSE;
  }
  flush_directory(&target);
  return TRUE;
}

guint conffile_remove_leftovers(const Place *found, gint64 age)
{
  const int fd = openat(found->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0)
      close(fd);
    return 0;
  }
  g_autofree char *prefix = g_strconcat(found->name, TEMPORARY_INFIX, nullptr);
  const gint64 before = g_get_real_time() / G_USEC_PER_SEC - age;
  guint removed = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this stream is this call's alone.
  for (const dirent *entry; (entry = readdir(dir)) != nullptr;) {
    const char *random_part = entry->d_name + strlen(prefix);
    if (!g_str_has_prefix(entry->d_name, prefix) || strlen(random_part) != 6 ||
        strspn(random_part, RANDOM_CHARACTERS) != 6)
      continue;
    struct stat st {};
    int look = openat(fd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const bool leftover = look >= 0 && fstat(look, &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_uid == geteuid() && st.st_mtime < before;
    close_fd(&look);
    if (leftover && unlinkat(fd, entry->d_name, 0) == 0)
      removed++;
  }
  closedir(dir);
  return removed;
}
