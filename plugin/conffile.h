// How the configuration file is read and how it is replaced, one way each,
// at the place the resolver finds (resolve.h). Failures are reported
// through GError only: nothing here takes a lock or logs.
#pragma once

#include <glib.h>

#include "resolve.h"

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
// descriptor checked. A file larger than 1 MiB (1,048,576 bytes), as
// fstat() sees it or as it is read, fails with G_FILE_ERROR_FAILED, "The
// file is larger than 1 MiB"; memory short below that fails with
// G_FILE_ERROR_NOMEM, never the host. @found receives where the file was
// found, also when the load failed past that (a missing file, say), for
// the replacement that follows, which then looks for nothing.
gboolean conffile_load(GKeyFile *key_file, const char *path, ConffileLoadFlags flags, Place *found,
                       GError **error);

// Replaces the file at @path with the @length bytes of @contents: they go to
// a temporary file in its directory, unnamed (O_TMPFILE) until written and
// flushed to disk, then named beside it (its name, "." and six random
// characters; named so from its creation where O_TMPFILE or the link is
// refused) and renamed over it, and the directory is flushed after. The
// path is resolved by find_place(), whose checked steps a changed path
// cannot lead elsewhere: the links stay, the file at their end is replaced
// (created, after a dangling link). @found is where a load of the same path
// found the file, or NULL to find it now. The new file has mode 0644 less
// the umask, whatever mode the old one had. FALSE, with @error set, the old
// file intact and nothing left, when the file could not be replaced.
gboolean conffile_replace(const char *path, const Place *found, const char *contents, gsize length,
                          GError **error);
