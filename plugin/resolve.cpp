// The path's resolution: the quick path, the walk, the look at the last
// component they share, and the open of what a load may read.
#include "resolve.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
// The kernel's headers name the call where the C library may not (glibc
// before 2.32 has no SYS_openat2); a kernel without it answers ENOSYS.
#include <linux/openat2.h>

#include "files.h"

void place_clear(Place *place)
{
  close_fd(&place->dir_fd);
  close_fd(&place->found_fd);
  g_clear_pointer(&place->name, g_free);
  if (place->shown != nullptr)
    g_string_free(static_cast<GString *>(g_steal_pointer(&place->shown)), TRUE);
  place->link_owner = 0;
}

namespace {

constexpr int MAX_LINKS = 40;  // the longest chain of links followed, as the kernel's

// Opens what stands at @name in @dir_fd without following it (O_PATH), and
// tells its kind and owner in @st; -1 with errno set when there is nothing
// there or it cannot be looked at.
int look_at(int dir_fd, const char *name, struct stat *st)
{
  int fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // The close of an O_PATH descriptor succeeds, and keeps errno.
  if (fd >= 0 && fstat(fd, st) != 0)
    close_fd(&fd);
  return fd;
}

// The look at the path's last component, @name in @place's directory (@fd
// as look_at() gave it), for the quick path and the walk alike: nothing
// there, or anything but a link, is the place's file. FALSE for a link or
// a failed look (errno kept), which the walk follows or tells.
gboolean take_last(Place *place, const char *name, int fd, const struct stat &st)
{
  if (fd >= 0 ? S_ISLNK(st.st_mode) : errno != ENOENT)
    return FALSE;
  place->found_fd = fd;
  place->found_mode = st.st_mode;
  place->name = g_strdup(name);
  return TRUE;
}

// The common case, a path with no link anywhere, resolved by the kernel in
// one call that fails when it meets a link, sparing the walk's calls.
// FALSE, @target then for the caller to clear, when the walk must decide:
// a link on the way or at the end, an error, a kernel without openat2().
gboolean find_place_at_once(const char *path, Place *target)
{
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  if (*name == '\0' || g_str_equal(name, ".") || g_str_equal(name, ".."))
    return FALSE;
  // The directory's path, as messages name it too.
  target->shown = slash == nullptr ? g_string_new(nullptr)
                                   : g_string_new_len(path, slash == path ? 1 : slash - path);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const char *dir = slash == nullptr ? "." : target->shown->str;
  target->dir_fd = static_cast<int>(syscall(__NR_openat2, AT_FDCWD, dir, &how, sizeof how));
  if (target->dir_fd < 0)
    return FALSE;
  target->dir_readable = true;
  struct stat st {};
  int fd = look_at(target->dir_fd, name, &st);
  if (take_last(target, name, fd, st))
    return TRUE;
  close_fd(&fd);
  return FALSE;
}

// Moves @shown, the path of the directory a walk is in, into its entry
// @name. Each entry a walk moves into is a directory, not a link, so the
// text stays the directory's own path and ".." its parent.
void step_into(GString *shown, const char *name)
{
  const char *last = strrchr(shown->str, '/');
  const char *last_name = last != nullptr ? last + 1 : shown->str;
  if (g_str_equal(name, "..") && *last_name != '\0' && !g_str_equal(last_name, "..")) {
    g_string_truncate(shown, last == nullptr ? 0 : last == shown->str ? 1
                                                                      : last - shown->str);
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
// saw it; NULL with @errsv set when it cannot be read.
char *read_link(int fd, gsize size, int *errsv)
{
  // The analyzer of clang 14 does not see g_autofree free the buffer.
  // NOLINTBEGIN(clang-analyzer-unix.Malloc)
  for (gsize capacity = size + 1;; capacity *= 2) {
    g_autofree char *target = static_cast<char *>(g_malloc(capacity));
    const ssize_t n = readlinkat(fd, "", target, capacity);
    *errsv = errno;
    if (n < 0)
      return nullptr;
    if (static_cast<gsize>(n) < capacity) {
      target[n] = '\0';
      return static_cast<char *>(g_steal_pointer(&target));
    }
  }
  // NOLINTEND(clang-analyzer-unix.Malloc)
}

// Opens the directory a walk starts from: the root, or the working directory.
int open_start(bool absolute, GString *shown)
{
  g_string_assign(shown, absolute ? "/" : "");
  return open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Fails a walk at the step @name (NULL: the directory the walk is in) with
// -@errsv, leaving that step's path in @place.
int fail_at(Place *place, const char *name, int errsv)
{
  g_autofree char *shown = name != nullptr ? step_path(place->shown, name) : nullptr;
  if (shown != nullptr || place->shown->len == 0)
    g_string_assign(place->shown, shown != nullptr ? shown : ".");
  return -errsv;
}

// Walks @path a component at a time, each opened without following it from
// the directory before it, so that what is checked (kind, owner, link
// target) is the inode then used. A link is followed only when root or this
// process's user owns it: whoever owns it chooses which file is read and
// replaced. A step that turns out not to be a link is taken as what it is.
int walk_to_place(const char *path, Place *place)
{
  g_autoptr(GPtrArray) todo = g_ptr_array_new_with_free_func(g_free);
  push_components(todo, path);
  place->shown = g_string_new(nullptr);
  place->dir_fd = open_start(g_path_is_absolute(path), place->shown);
  if (place->dir_fd < 0)
    return fail_at(place, nullptr, errno);
  int links = 0;
  // Its g_autofree link targets, as in read_link().
  // NOLINTBEGIN(clang-analyzer-unix.Malloc)
  while (todo->len > 0) {
    g_autofree char *name = static_cast<char *>(g_ptr_array_steal_index(todo, todo->len - 1));
    const bool last = todo->len == 0;
    if (last && (g_str_equal(name, ".") || g_str_equal(name, "..")))
      break;
    if (g_str_equal(name, "."))
      continue;
    struct stat st {};
    int fd = look_at(place->dir_fd, name, &st);
    if (last && take_last(place, name, fd, st))
      return 0;
    if (fd < 0)
      return fail_at(place, name, errno);

    if (S_ISLNK(st.st_mode)) {
      g_autofree char *link_target = nullptr;
      int errsv = ELOOP;
      if (++links <= MAX_LINKS && st.st_uid != 0 && st.st_uid != geteuid()) {
        place->link_owner = st.st_uid;
        errsv = EPERM;
      } else if (links <= MAX_LINKS) {
        link_target = read_link(fd, static_cast<gsize>(st.st_size), &errsv);
      }
      close_fd(&fd);
      if (link_target == nullptr)
        return errsv == ELOOP ? -ELOOP : fail_at(place, name, errsv);
      if (g_path_is_absolute(link_target)) {
        close_fd(&place->dir_fd);
        place->dir_fd = open_start(true, place->shown);
        if (place->dir_fd < 0)
          return fail_at(place, nullptr, errno);
      }
      push_components(todo, link_target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      close_fd(&fd);
      return fail_at(place, name, ENOTDIR);
    }
    close_fd(&place->dir_fd);
    place->dir_fd = fd;
    step_into(place->shown, name);
  }
  // NOLINTEND(clang-analyzer-unix.Malloc)
  // The path names a directory ("/", "dir/", "dir/.", "dir/..").
  return -EISDIR;
}

}  // namespace

// At once when the path has no link, else by walking it. What a failure
// keeps is the step's path and a refused link's owner.
int find_place(const char *path, Place *place)
{
  place_clear(place);
  // An empty path names nothing, as open() has it.
  if (*path == '\0') {
    place->shown = g_string_new(nullptr);
    return -ENOENT;
  }
  if (find_place_at_once(path, place))
    return 0;
  place_clear(place);
  const int found = walk_to_place(path, place);
  if (found < 0) {
    close_fd(&place->dir_fd);
    g_clear_pointer(&place->name, g_free);
  }
  return found;
}

// What the name was when looked at decides; a link that took its place
// since is not followed: the file looked at is opened through its own
// descriptor, and where that cannot be done (no /proc), the name is looked
// at again, at most as many times as links may be followed.
int open_regular(const char *path, Place *place)
{
  for (int attempt = 0; attempt <= MAX_LINKS; attempt++) {
    const int found = find_place(path, place);
    if (found < 0)
      return found;
    if (place->found_fd < 0 || !S_ISREG(place->found_mode))
      return place->found_fd < 0 ? -ENOENT : -EISDIR;
    // Neither following a link nor blocking, should something else take the
    // name's place after the look.
    int fd = openat(place->dir_fd, place->name,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != ELOOP)
      return fd >= 0 ? fd : -errno;
    fd = open(same_file(place->found_fd).path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0)
      return fd;
  }
  return -ELOOP;
}
