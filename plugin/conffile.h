// How the configuration file is read and how it is replaced, one way each,
// at the place the resolver finds (resolve.h). Failures are reported
// through GError only: nothing here takes a lock or logs.
#pragma once

#include <glib.h>

#include "resolve.h"

// The largest file a load reads and a replacement writes: 64 MiB, in at
// most 262,144 lines. No file's size decides the host's memory (a change of
// a file at both bounds, its copy read, GLib's parse and the text written,
// takes about 250 MB at most), and no write leaves a file that a load would
// refuse. Far above the largest host the
// integrators' guide allows, 8,192 channels and 8,192 devices whose every
// mapped value is a string of 300 bytes: about 18 MB (36 MB were every
// byte escaped) in 90,115 lines.
constexpr gsize CONFFILE_MAX_SIZE = gsize{ 64 } << 20;
constexpr gsize CONFFILE_MAX_LINES = gsize{ 1 } << 18;

enum ConffileLoadFlags {
  CONFFILE_LOAD_NONE = 0,
  // A file of zero bytes fails the load (G_KEY_FILE_ERROR_PARSE, "The file
  // is empty"): a file being rewritten in place by an editor is empty for a
  // moment, and must not be taken for a file with nothing in it.
  CONFFILE_LOAD_EMPTY_IS_ERROR = 1 << 0,
};

// Loads the file at @path into @key_file with no flags, as
// g_key_file_load_from_file() does, but opens only what it saw as a
// regular file (see open_regular()). Anything else, a directory included,
// fails with G_KEY_FILE_ERROR_PARSE, "Not a regular file", as does
// something put in the file's place after it was looked at (opened without
// blocking, never read). What is parsed is what was read from the
// descriptor checked. A file larger than CONFFILE_MAX_SIZE, as fstat() sees
// it or as it is read, fails with G_FILE_ERROR_FAILED, "The file is larger
// than 64 MiB", and one of more than CONFFILE_MAX_LINES lines with "The file
// has more than 262144 lines", before it is parsed; memory short for the
// copy fails with G_FILE_ERROR_NOMEM (GLib's parse then allocates as GLib
// does). @found receives where the file was
// found, also when the load failed past that (a missing file, say), for
// the replacement that follows, which then looks for nothing.
gboolean conffile_load(GKeyFile *key_file, const char *path, ConffileLoadFlags flags, Place *found,
                       GError **error);

// What names a temporary file beside the file, after the file's name and
// before six random characters of [A-Za-z0-9]: "audiod.conf.mirror-Ab3dE9".
// No other writer of the directory names its files so (GLib and the daemon
// use "audiod.conf.XXXXXX").
constexpr char TEMPORARY_INFIX[] = ".mirror-";

// Replaces the file at @path with the @length bytes of @contents: they go to
// a temporary file in its directory, unnamed (O_TMPFILE) until written and
// flushed to disk, then named beside it (see TEMPORARY_INFIX; named so from
// its creation where O_TMPFILE or the link is refused) and renamed over it, and the directory is flushed after. The
// path is resolved by find_place(), whose checked steps a changed path
// cannot lead elsewhere: the links stay, the file at their end is replaced
// (created, after a dangling link). @found is where a load of the same path
// found the file, or NULL to find it now. The new file has mode 0644 less
// the umask, whatever mode the old one had. FALSE, with @error set, the old
// file intact and nothing left, when the file could not be replaced; so
// also, with G_FILE_ERROR_FAILED, "The file would be larger than 64 MiB" or
// "The file would have more than 262144 lines", past the bounds.
gboolean conffile_replace(const char *path, const Place *found, const char *contents, gsize length,
                          GError **error);

// Removes the temporary files that a crash left beside the file at @found
// (which a load found): regular files named as above and owned by this
// process's user, last modified more than @age seconds ago. A writer's last
// write of its temporary file comes just before its flush, its link and its
// rename, so one that old is not in flight (in this process a start-up
// removes them under the writer's lock, where none is); a flush that takes
// longer, in another process writing the same file, would find its file
// gone and fail that write, which it then warns of. Links are never
// followed. The name is looked up twice, for the check and for the removal
// (no call removes by descriptor): whoever could swap an entry of that
// directory in between could remove it as well. Returns how many it
// removed.
guint conffile_remove_leftovers(const Place *found, gint64 age);
