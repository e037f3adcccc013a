// How the configuration file is read and how it is replaced, one way each;
// nothing here takes a lock, and only conf_write() logs.
#pragma once

#include <atomic>

#include <glib.h>

// Path of the configuration file. Start-up stores the pointer it is given,
// once, before any change handler is connected; the string must outlive the
// process. Start-up and the change handlers read it.
extern std::atomic<const char *> conf_path;

enum ConffileLoadFlags {
  CONFFILE_LOAD_NONE = 0,
  // A file of zero bytes fails the load (G_KEY_FILE_ERROR_PARSE, "The file
  // is empty"): a file being rewritten in place by an editor is empty for a
  // moment, and must not be taken for a file with nothing in it.
  CONFFILE_LOAD_EMPTY_IS_ERROR = 1 << 0,
};

// Where a load found the file (a Place of resolve.h): the directory it is
// in, open, and its name there, for the replacement that follows, which
// then looks for nothing.
struct Place;
using ConffilePlace = Place;
void conffile_place_free(ConffilePlace *found);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(ConffilePlace, conffile_place_free)

// Loads the file at @path (resolved by find_place()) into @key_file with no
// flags, as g_key_file_load_from_file() does, but opens only what it saw as
// a regular file (see open_regular()). Anything else, a directory included,
// fails with G_KEY_FILE_ERROR_PARSE, "Not a regular file", as does
// something put in the file's place after it was looked at (opened without
// blocking, never read). What is parsed is what was read from the
// descriptor checked. A file larger than 1 MiB (1,048,576 bytes), as
// fstat() sees it or as it is read, fails with G_FILE_ERROR_FAILED, "The
// file is larger than 1 MiB"; memory short below that fails with
// G_FILE_ERROR_NOMEM, never the host. @found, when not NULL, receives
// where the file was found, also when the load failed past that (a missing
// file, say), or NULL.
gboolean conffile_load(GKeyFile *key_file, const char *path, ConffileLoadFlags flags,
                       ConffilePlace **found, GError **error);

// Replaces the file at @path with the @length bytes of @contents: they go to
// a temporary file in its directory, unnamed (O_TMPFILE) until written and
// flushed to disk, then named beside it (its name, "." and six random
// characters; named so from its creation where O_TMPFILE or the link is
// refused) and renamed over it, and the directory is flushed after. The
// path is resolved by find_place(), whose checked steps a changed path
// cannot lead elsewhere: the links stay, the file at their end is replaced
// (created, after a dangling link). @found is where a load
// of the same path found the file, or NULL to find it now. The new file has
// mode 0644 less the umask, whatever mode the old one had. FALSE, with
// @error set, the old file intact and nothing left, when the file could not
// be replaced.
gboolean conffile_replace(const char *path, const ConffilePlace *found, const char *contents,
                          gsize length, GError **error);

// Serialises @key_file and replaces the file at conf_path with it (see
// conffile_replace(); @found is where the load found it, or NULL). FALSE
// when the file could not be replaced, the old file then intact, with
// @warning set to the warning to log when the caller decides; conf_write()
// logs it at once.
gboolean conf_replace(GKeyFile *key_file, const ConffilePlace *found, char **warning);
gboolean conf_write(GKeyFile *key_file, const ConffilePlace *found);
