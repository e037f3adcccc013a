// Reading the configuration file from a checked descriptor, and replacing it
// through the directory reached by a checked walk of its path.
#include "conffile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
// The kernel's headers name the call where the C library may not (glibc
// before 2.32 has no SYS_openat2).
#ifdef __NR_openat2
#include <linux/openat2.h>
#endif

namespace {

// The longest chain of symbolic links a write follows, as the kernel does.
constexpr int MAX_LINKS = 40;

gboolean set_errno_error(GError **error, int errsv)
{
  g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(errsv), g_strerror(errsv));
  return FALSE;
}

// An error about @path, for the steps of a replacement.
gboolean set_path_error(GError **error, int errsv, const char *what, const char *path)
{
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errsv), "Cannot %s “%s”: %s", what, path,
              g_strerror(errsv));
  return FALSE;
}

gboolean set_not_regular_error(GError **error)
{
  g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "Not a regular file");
  return FALSE;
}

void close_fd(int *fd)
{
  if (*fd >= 0)
    close(*fd);
  *fd = -1;
}

// The path that opens the file open as @fd anew: through this thread's own
// descriptors, which a thread that unshared its table does not share with
// the process.
struct SameFile {
  char path[40];
};

SameFile same_file(int fd)
{
  SameFile same;
  g_snprintf(same.path, sizeof same.path, "/proc/thread-self/fd/%d", fd);
  return same;
}

// Files of this size or more are parsed by GLib from the file itself;
// smaller ones from a copy on the stack.
constexpr gsize COPY_SIZE = 4096;

// Loads @key_file from a copy of what the open file @fd holds from its
// current position to its end: on the stack while it fits, else on the
// heap. The empty-file rule looks at the bytes read.
gboolean load_copy(GKeyFile *key_file, int fd, ConffileLoadFlags flags, GError **error)
{
  char stack[COPY_SIZE];
  char *data = stack;
  g_autofree char *heap = nullptr;
  gsize capacity = sizeof stack;
  gsize length = 0;
  for (;;) {
    if (length == capacity) {
      // Tried, not demanded: a file too large for memory fails the load
      // rather than the host.
      capacity *= 2;
      char *larger = static_cast<char *>(g_try_realloc(heap, capacity));
      if (larger == nullptr)
        return set_errno_error(error, ENOMEM);
      heap = larger;
      if (data == stack)
        memcpy(heap, stack, length);
      data = heap;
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
  return g_key_file_load_from_data(key_file, data, length, G_KEY_FILE_NONE, error);
}

// What having GLib read the file itself gave.
enum class Pieces { loaded, failed, not_read };

// Has GLib load @key_file from the open file @fd itself, reading and parsing
// it a piece at a time: a copy of a large file on the heap makes the C
// library merge the small free blocks that parsing then reuses, which costs
// a change on a file of 256 objects about 3 % more than this does (1.03 to
// 1.06 times the benchmark's floor, against 1.01 to 1.02). GLib opens
// the descriptor's own file through /proc/thread-self, this thread's own
// descriptors. Pieces::not_read when that failed, or read no group at all
// (an emptied file, perhaps): the caller then reads a copy.
Pieces load_in_pieces(GKeyFile *key_file, int fd, GError **error)
{
  g_autoptr(GError) local_error = nullptr;
  if (g_key_file_load_from_file(key_file, same_file(fd).path, G_KEY_FILE_NONE, &local_error)) {
    g_autofree char *first_group = g_key_file_get_start_group(key_file);
    return first_group != nullptr ? Pieces::loaded : Pieces::not_read;
  }
  // What GLib read does not parse; any other failure is its opening.
  if (local_error->domain != G_KEY_FILE_ERROR)
    return Pieces::not_read;
  g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&local_error)));
  return Pieces::failed;
}

// Where the file is, as a load and a replacement reach it: the directory it
// is in, open, and its name there; what stood at that name when it was
// looked at; and the path to name it by in messages.
struct Place {
  int dir_fd;
  // Whether dir_fd was opened for reading, as flushing it needs; else it is
  // an O_PATH descriptor.
  bool dir_readable;
  char *name;
  // What the name was when looked at, never a link: opened O_PATH, and its
  // kind; -1 when there was nothing.
  int found_fd;
  mode_t found_mode;
  GString *shown;
};

constexpr Place NO_PLACE = { -1, false, nullptr, -1, 0, nullptr };

void place_clear(Place *target)
{
  close_fd(&target->dir_fd);
  close_fd(&target->found_fd);
  g_clear_pointer(&target->name, g_free);
  if (target->shown != nullptr)
    g_string_free(target->shown, TRUE);
  target->shown = nullptr;
}

G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(Place, place_clear)

// @shown with @name after it: the path of a step, for messages.
char *step_path(const GString *shown, const char *name)
{
  if (shown->len == 0)
    return g_strdup(name);
  return g_strconcat(shown->str, shown->str[shown->len - 1] == '/' ? "" : "/", name, nullptr);
}

// Opens what stands at @name in @dir_fd without following it (O_PATH), and
// tells its kind and owner in @st; -1 with errno set when there is nothing
// there or it cannot be looked at.
int look_at(int dir_fd, const char *name, struct stat *st)
{
  int fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, st) != 0) {
    const int errsv = errno;
    close_fd(&fd);
    errno = errsv;
  }
  return fd;
}

// The common case, a path with no link anywhere, resolved by the kernel in
// one call that fails when it meets a link: the walk costs about 10 µs more
// a change here (a change of 8 objects on tmpfs, 1.22 times the
// benchmark's floor with it, 0.96 without). FALSE when the walk must
// decide, whatever the reason (a link on the way or at the end, an error,
// a kernel without openat2()).
gboolean find_place_at_once(const char *path, Place *target)
{
#ifdef __NR_openat2
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  if (*name == '\0' || g_str_equal(name, ".") || g_str_equal(name, ".."))
    return FALSE;
  g_autofree char *dir =
      slash == nullptr ? g_strdup(".") : slash == path ? g_strdup("/") : g_strndup(path, slash - path);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int dir_fd = static_cast<int>(syscall(__NR_openat2, AT_FDCWD, dir, &how, sizeof how));
  if (dir_fd < 0)
    return FALSE;
  struct stat st {};
  int found_fd = look_at(dir_fd, name, &st);
  if (found_fd >= 0 ? S_ISLNK(st.st_mode) : errno != ENOENT) {
    close_fd(&found_fd);
    close(dir_fd);
    return FALSE;
  }
  target->dir_fd = dir_fd;
  target->dir_readable = true;
  target->name = g_strdup(name);
  target->found_fd = found_fd;
  target->found_mode = st.st_mode;
  target->shown = g_string_new(slash != nullptr ? dir : nullptr);
  return TRUE;
#else
  (void)path;
  (void)target;
  return FALSE;
#endif
}

// Moves @shown, the path of the directory a walk is in, into its entry
// @name. Each entry a walk moves into is a directory, not a link, so the
// text stays the directory's own path and ".." its parent.
void step_into(GString *shown, const char *name)
{
  const char *last = strrchr(shown->str, '/');
  const char *last_name = last != nullptr ? last + 1 : shown->str;
  if (g_str_equal(name, "..") && *last_name != '\0' && !g_str_equal(last_name, "..")) {
    g_string_truncate(shown, last == nullptr ? 0 : last == shown->str ? 1 : last - shown->str);
    return;
  }
  if (g_str_equal(name, "..") && g_str_equal(shown->str, "/"))
    return;
  if (shown->len > 0 && shown->str[shown->len - 1] != '/')
    g_string_append_c(shown, '/');
  g_string_append(shown, name);
}

// Adds @path's components to @todo, the last one first: @todo is taken from
// its end. Empty and "." components go, but for a last one, which says the
// path names a directory: it stays as ".".
void push_components(GPtrArray *todo, const char *path)
{
  g_auto(GStrv) components = g_strsplit(path, "/", -1);
  const guint n = g_strv_length(components);
  for (guint i = n; i-- > 0;) {
    const char *component = components[i];
    const bool skipped = component[0] == '\0' || g_str_equal(component, ".");
    if (!skipped)
      g_ptr_array_add(todo, g_strdup(component));
    else if (i == n - 1 && n > 1)
      g_ptr_array_add(todo, g_strdup("."));
  }
}

// The target of the link open as @fd, which is @size bytes long as fstat()
// saw it.
char *read_link(int fd, gsize size, const char *shown, GError **error)
{
  for (gsize capacity = size + 1;; capacity *= 2) {
    g_autofree char *target = static_cast<char *>(g_malloc(capacity));
    const ssize_t n = readlinkat(fd, "", target, capacity);
    if (n < 0) {
      set_path_error(error, errno, "read the link", shown);
      return nullptr;
    }
    if (static_cast<gsize>(n) < capacity) {
      target[n] = '\0';
      return static_cast<char *>(g_steal_pointer(&target));
    }
  }
}

// Opens the directory a walk starts from: the root for an absolute path,
// else the working directory.
int open_start(bool absolute, GString *shown)
{
  g_string_assign(shown, absolute ? "/" : "");
  return open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// What a place is found for, which decides how a failed step is told: a
// load, as the open of the path would tell it; a replacement, naming the
// step.
enum class Purpose { load, replace };

gboolean set_step_error(GError **error, int errsv, const char *shown, Purpose purpose)
{
  if (purpose == Purpose::load)
    return set_errno_error(error, errsv);
  return set_path_error(error, errsv, "open", shown);
}

// Walks @path a component at a time, each opened without following it from
// the directory before it, so that what is checked (kind, owner, link
// target) is the inode then used. A link is followed only when root or this
// process's user owns it: whoever owns it chooses which file is read and
// replaced. A step that turns out not to be a link is taken as what it is.
gboolean walk_to_place(const char *path, Place *place, Purpose purpose, GError **error)
{
  g_autoptr(GPtrArray) todo = g_ptr_array_new_with_free_func(g_free);
  push_components(todo, path);
  const bool absolute = g_path_is_absolute(path);
  place->shown = g_string_new(nullptr);
  place->dir_fd = open_start(absolute, place->shown);
  if (place->dir_fd < 0)
    return set_step_error(error, errno, absolute ? "/" : ".", purpose);
  int links = 0;
  while (todo->len > 0) {
    g_autofree char *name = static_cast<char *>(g_ptr_array_steal_index(todo, todo->len - 1));
    const bool last = todo->len == 0;
    const bool directory_name = g_str_equal(name, ".") || g_str_equal(name, "..");
    if (last && directory_name)
      break;
    if (g_str_equal(name, "."))
      continue;
    g_autofree char *shown = step_path(place->shown, name);
    struct stat st {};
    int fd = look_at(place->dir_fd, name, &st);
    if (fd < 0 && last && errno == ENOENT) {
      place->name = static_cast<char *>(g_steal_pointer(&name));
      return TRUE;
    }
    if (fd < 0)
      return set_step_error(error, errno, shown, purpose);

    if (S_ISLNK(st.st_mode)) {
      g_autofree char *link_target = nullptr;
      if (++links > MAX_LINKS) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_LOOP,
                    "Cannot follow the links from “%s”: %s", path, g_strerror(ELOOP));
      } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM,
                    "Refusing to follow the link “%s”: it is owned by uid %u, neither root nor "
                    "this process's uid %u",
                    shown, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
      } else {
        link_target = read_link(fd, static_cast<gsize>(st.st_size), shown, error);
      }
      close_fd(&fd);
      if (link_target == nullptr)
        return FALSE;
      if (g_path_is_absolute(link_target)) {
        close_fd(&place->dir_fd);
        place->dir_fd = open_start(true, place->shown);
        if (place->dir_fd < 0)
          return set_step_error(error, errno, "/", purpose);
      }
      push_components(todo, link_target);
      continue;
    }
    if (last) {
      // The file, or whatever the load is to refuse or the rename to
      // replace.
      place->found_fd = fd;
      place->found_mode = st.st_mode;
      place->name = static_cast<char *>(g_steal_pointer(&name));
      return TRUE;
    }
    if (!S_ISDIR(st.st_mode)) {
      close_fd(&fd);
      return set_step_error(error, ENOTDIR, shown, purpose);
    }
    close_fd(&place->dir_fd);
    place->dir_fd = fd;
    step_into(place->shown, name);
  }
  // The path names a directory ("/", "dir/", "dir/.", "dir/..").
  if (purpose == Purpose::load)
    return set_not_regular_error(error);
  return set_path_error(error, EISDIR, "replace", path);
}

// Finds where the file at @path is, at once when the path has no link,
// else by walking it. On failure @place is left clear.
gboolean find_place(const char *path, Place *place, Purpose purpose, GError **error)
{
  // An empty path names nothing, as open() has it.
  if (*path == '\0')
    return set_step_error(error, ENOENT, path, purpose);
  if (find_place_at_once(path, place))
    return TRUE;
  place_clear(place);
  if (walk_to_place(path, place, purpose, error))
    return TRUE;
  place_clear(place);
  return FALSE;
}

// Opens the regular file at @path for reading, and nothing else: a FIFO
// would block the open, a device could act on it. What the name was when
// looked at decides; a link that took its place since is not followed: the
// file looked at is opened through its own descriptor, and where that
// cannot be done (no /proc), the name is looked at again, at most as many
// times as links may be followed. Where the file was found goes to @place,
// also when it could not be opened there.
int open_regular(const char *path, Place *place, GError **error)
{
  for (int attempt = 0; attempt <= MAX_LINKS; attempt++) {
    place_clear(place);
    if (!find_place(path, place, Purpose::load, error))
      return -1;
    if (place->found_fd < 0) {
      set_errno_error(error, ENOENT);
      return -1;
    }
    if (!S_ISREG(place->found_mode)) {
      set_not_regular_error(error);
      return -1;
    }
    // Neither following a link nor blocking, should something else take the
    // name's place after the look.
    int fd = openat(place->dir_fd, place->name,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0)
      return fd;
    if (errno != ELOOP) {
      set_errno_error(error, errno);
      return -1;
    }
    fd = open(same_file(place->found_fd).path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0)
      return fd;
  }
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_LOOP, "Cannot follow the links from “%s”: %s", path,
              g_strerror(ELOOP));
  return -1;
}

// Creates the temporary file beside @target's file, named after it with six
// random characters; its name goes to @name.
int create_temporary(const Place *target, char **name, GError **error)
{
  static const char characters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  g_autofree char *candidate = g_strconcat(target->name, ".XXXXXX", nullptr);
  char *random_part = candidate + strlen(candidate) - 6;
  for (int attempt = 0; attempt < 100; attempt++) {
    for (int i = 0; i < 6; i++)
      random_part[i] = characters[g_random_int_range(0, static_cast<gint32>(sizeof characters - 1))];
    const int fd = openat(target->dir_fd, candidate,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *name = static_cast<char *>(g_steal_pointer(&candidate));
      return fd;
    }
    if (errno != EEXIST)
      break;
  }
  const int errsv = errno;
  g_autofree char *shown = step_path(target->shown, candidate);
  set_path_error(error, errsv, "create", shown);
  return -1;
}

gboolean write_all(int fd, const char *contents, gsize length)
{
  while (length > 0) {
    const ssize_t n = write(fd, contents, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return FALSE;
    contents += n;
    length -= static_cast<gsize>(n);
  }
  return TRUE;
}

// Writes the temporary file open as @fd, flushes it to disk and closes it.
gboolean fill_temporary(int fd, const char *contents, gsize length, const char *shown,
                        GError **error)
{
  int errsv = 0;
  const char *what = nullptr;
  if (!write_all(fd, contents, length)) {
    errsv = errno;
    what = "write";
  } else if (fsync(fd) != 0) {
    errsv = errno;
    what = "flush";
  }
  if (close(fd) != 0 && what == nullptr) {
    errsv = errno;
    what = "write";
  }
  return what == nullptr || set_path_error(error, errsv, what, shown);
}

// Flushes the directory of @target, which the rename changed. Failing that,
// the new file is in place all the same, so nothing is reported.
void flush_directory(const Place *target)
{
  if (target->dir_readable) {
    fsync(target->dir_fd);
    return;
  }
  const int fd = openat(target->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

} // namespace

struct ConffilePlace {
  Place place;
};

void conffile_place_free(ConffilePlace *found)
{
  place_clear(&found->place);
  g_free(found);
}

gboolean conffile_load(GKeyFile *key_file, const char *path, ConffileLoadFlags flags,
                       ConffilePlace **found, GError **error)
{
  if (found != nullptr)
    *found = nullptr;
  g_auto(Place) place = NO_PLACE;
  int fd = open_regular(path, &place, error);
  // The replacement needs the directory and the name, not the look.
  close_fd(&place.found_fd);
  if (found != nullptr && place.dir_fd >= 0) {
    *found = g_new(ConffilePlace, 1);
    (*found)->place = place;
    place = NO_PLACE;
  }
  if (fd < 0)
    return FALSE;
  // Checked again on the descriptor, which is what is read.
  struct stat st {};
  gboolean loaded = FALSE;
  if (fstat(fd, &st) != 0) {
    set_errno_error(error, errno);
  } else if (!S_ISREG(st.st_mode)) {
    set_not_regular_error(error);
  } else {
    const Pieces pieces = static_cast<gsize>(st.st_size) >= COPY_SIZE
                              ? load_in_pieces(key_file, fd, error)
                              : Pieces::not_read;
    loaded = pieces == Pieces::loaded ||
             (pieces == Pieces::not_read && load_copy(key_file, fd, flags, error));
  }
  close_fd(&fd);
  return loaded;
}

gboolean conffile_replace(const char *path, const ConffilePlace *found, const char *contents,
                          gsize length, GError **error)
{
  g_auto(Place) own = NO_PLACE;
  if (found == nullptr && !find_place(path, &own, Purpose::replace, error))
    return FALSE;
  const Place &target = found != nullptr ? found->place : own;

  g_autofree char *temporary = nullptr;
  const int fd = create_temporary(&target, &temporary, error);
  if (fd < 0)
    return FALSE;
  g_autofree char *shown_temporary = step_path(target.shown, temporary);
  g_autofree char *shown = step_path(target.shown, target.name);
  if (!fill_temporary(fd, contents, length, shown_temporary, error)) {
    unlinkat(target.dir_fd, temporary, 0);
    return FALSE;
  }
  if (renameat(target.dir_fd, temporary, target.dir_fd, target.name) != 0) {
    const int errsv = errno;
    unlinkat(target.dir_fd, temporary, 0);
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errsv), "Cannot move “%s” to “%s”: %s",
                shown_temporary, shown, g_strerror(errsv));
    return FALSE;
  }
  flush_directory(&target);
  return TRUE;
}
