// Descriptors, and the GError of a failed file call: the small helpers that
// the resolver and the file's reads and replacements share.
#pragma once

#include <cerrno>

#include <glib.h>
#include <unistd.h>

// Closes @fd when it is open, and marks it closed.
inline void close_fd(int *fd)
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

inline SameFile same_file(int fd)
{
  SameFile same;
  g_snprintf(same.path, sizeof same.path, "/proc/thread-self/fd/%d", fd);
  return same;
}

// @shown with @name after it: the path of a step, for messages.
inline char *step_path(const GString *shown, const char *name)
{
  if (shown->len == 0)
    return g_strdup(name);
  return g_strconcat(shown->str, shown->str[shown->len - 1] == '/' ? "" : "/", name, nullptr);
}

// Each sets @error and returns FALSE: the error's own text; "Cannot @what
// “@path”: ..."; a thing that is not a regular file.
inline gboolean set_errno_error(GError **error, int errsv)
{
  g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(errsv), g_strerror(errsv));
  return FALSE;
}

inline gboolean set_path_error(GError **error, int errsv, const char *what, const char *path)
{
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errsv), "Cannot %s “%s”: %s", what, path,
              g_strerror(errsv));
  return FALSE;
}

inline gboolean set_not_regular_error(GError **error)
{
  g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "Not a regular file");
  return FALSE;
}
