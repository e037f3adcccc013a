// The path's resolution: where the configuration file is, reached in one
// call where the path has no link, else by a walk of its components, each
// opened from the directory before it and checked on that inode (kind,
// owner, link target). It reports what failed as an errno and the step it
// failed at; its callers word the error. No lock, no log.
#pragma once

#include <glib.h>
#include <sys/types.h>

// Where the file is: the directory it is in, open (for reading, as flushing
// it needs, or else O_PATH), and its name there; what stood at that name
// when looked at, never a link (opened O_PATH, and its kind; -1 when there
// was nothing); and the path to name it by in messages. After a failure,
// @shown is the path of the step that failed, and @link_owner the owner of
// a link refused.
struct Place {
  int dir_fd;
  bool dir_readable;
  char *name;
  int found_fd;
  mode_t found_mode;
  GString *shown;
  uid_t link_owner;
};

constexpr Place NO_PLACE = { -1, false, nullptr, -1, 0, nullptr, 0 };

void place_clear(Place *place);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(Place, place_clear)

// Finds where the file at @path is, into @place (cleared first). A link is
// followed only when root or this process's user owns it, at most 40 in
// all, relative ones from the directory they are in; a link at the end
// leads to the file it names (missing, after a dangling link). 0, or
// -errno: -ELOOP past 40 links; -EPERM for a link of another user; -EISDIR
// for a path that names a directory; else the errno of the step @shown.
int find_place(const char *path, Place *place);

// Opens the regular file at @path for reading, and nothing else (a FIFO
// would block the open, a device could act on it): a descriptor, or -errno
// as find_place() gives it, -ENOENT for no file and -EISDIR for anything
// but a regular file. Where the file is goes to @place, also when it could
// not be opened there.
int open_regular(const char *path, Place *place);
