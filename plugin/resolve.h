// The path's resolution: where the configuration file is, reached in one
// call where the path has no link, else by a walk of its components, each
// opened from the directory before it and checked on that inode (kind,
// owner, link target); and the errors of both. No lock, no log.
#pragma once

#include <glib.h>
#include <sys/types.h>

// Where the file is: the directory it is in, open (for reading, as flushing
// it needs, or else O_PATH), and its name there; what stood at that name
// when looked at, never a link (opened O_PATH, and its kind; -1 when there
// was nothing); and the path to name it by in messages.
struct Place {
  int dir_fd;
  bool dir_readable;
  char *name;
  int found_fd;
  mode_t found_mode;
  GString *shown;
};

constexpr Place NO_PLACE = { -1, false, nullptr, -1, 0, nullptr };

void place_clear(Place *target);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(Place, place_clear)

// What a place is found for, which decides how a failed step is told: a
// load, as the open of the path would tell it; a replacement, by the step.
enum class Purpose { load, replace };

// Finds where the file at @path is. A link is followed only when root or
// this process's user owns it, at most 40 in all, relative ones from the
// directory they are in; a link at the end leads to the file it names
// (missing, after a dangling link). On failure @place is left clear.
gboolean find_place(const char *path, Place *place, Purpose purpose, GError **error);

// Opens the regular file at @path for reading, and nothing else (a FIFO
// would block the open, a device could act on it), or -1. Where the file was
// found goes to @place, also when it could not be opened there.
int open_regular(const char *path, Place *place, GError **error);

// The path that opens the file open as @fd anew: through this thread's own
// descriptors, which a thread that unshared its table does not share with
// the process.
struct SameFile {
  char path[40];
};
SameFile same_file(int fd);

// @shown with @name after it: the path of a step, for messages.
char *step_path(const GString *shown, const char *name);
void close_fd(int *fd);

// The errors of a load and a replacement, each returning FALSE; a path's is
// "Cannot @what “@path”: ...".
gboolean set_errno_error(GError **error, int errsv);
gboolean set_path_error(GError **error, int errsv, const char *what, const char *path);
gboolean set_not_regular_error(GError **error);
