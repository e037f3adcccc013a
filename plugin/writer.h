// The one writer of the configuration file. Every write goes through it,
// under its one lock: a change's run of the handler, and start-up's work
// (its reconcile, its catch-up of what the handler missed, the
// notifications held back in its thread), which start-up hands over as
// plain data and never writes itself.
//
// The process-wide objects it owns:
//   conf_mutex   the file's lock, held for each write's whole load, change
//                and replacement; start-up never waits for it
//   state_mutex  guards the rest; held only to read or update it, never
//                while waiting for anything
//   conf_path    the file's path for a change, as the last start-up gave
//                it (each start-up's work keeps its own)
//   runs         the handler runs begun, counted from 1
//   startups     the start-ups whose work is not all applied yet
//   last_writes  while startups is not 0: for each key of each file, the
//                highest number of a write of it (see the rule)
//   queue        start-up's work handed over, first in, first out
// and, for each thread, whether it holds conf_mutex.
//
// Locks, in the order they are taken: whatever the host holds while it sets
// a property, then conf_mutex, then state_mutex. A run of the handler calls
// the changed property's getter, logs and asks the daemon to reread while it
// holds conf_mutex; applying start-up's work calls nothing of the host's,
// and logs and prompts for it only once conf_mutex is released.
//
// The rule: start-up's work sets each key where the file differs, unless a
// write numbered above the key's mark has been made since. Every write is
// numbered, and the number is taken before its value is read: a run's, as
// the run begins; start-up's, by its mark: for the reconcile, the count of
// runs as start-up begins; for a catch-up, the later of that and the count
// once the object was first subscribed (by this start-up or another), from
// when every change of it reaches a run; for a notification held back in
// start-up's thread (which no run writes), a number of its own, taken when
// it is held. So a write numbered above a mark is of a value read after
// the mark was taken, or of one that a later write replaces: nothing read
// before a change that has been written is written over it. A write is
// recorded once it is made (a replacement that failed numbers nothing), and
// so is start-up's value that the file held already.
//
// The hand-over: start-up's work is pushed on the queue under state_mutex,
// then conf_mutex is tried once (unless the calling thread holds it, a
// start-up nested in a run); if it is free, the work is applied in the
// calling thread, else by its holder as it unlocks: it pops and applies
// until it finds the queue empty, and releases conf_mutex while it still
// holds state_mutex. No work is left with nobody to apply it: a push whose
// try failed came while conf_mutex was held, so before its holder's last
// look at the queue (made under state_mutex, which it keeps until
// conf_mutex is released), and that look finds it.
#pragma once

#include <glib-object.h>

#include "startup_work.h"

// One run of the change handler, in the thread that set the property: takes
// the run's number, waits for conf_mutex, loads the file (a missing or empty
// one is warned of, and ends the run), asks @read what the change sets
// (FALSE: nothing; it is called under conf_mutex, and returns a newly
// allocated group, the key and the value), sets it whether or not the file
// held it, replaces the file (a failure is warned of, and ends the run),
// and prompts the daemon as dbusclient_prompt_after_write() says. Then it
// applies what start-up queued meanwhile and releases conf_mutex.
typedef gboolean (*WriterRead)(gpointer data, char **group, const char **key, GValue *value);
void writer_change(WriterRead read, gpointer data);

// The mark of a value about to be read: the runs begun so far.
guint64 writer_mark(void);
// A number of its own for a value about to be read, above every run begun
// so far: the mark of a notification held back in start-up's thread.
guint64 writer_number(void);

// Start-up's work (startup_work.h): writer_startup_begin(); a value added
// for each read (with a warning for what a read found missing);
// writer_startup_reconcile() once, when the host's arrays were read; more
// values on the work it returns; writer_startup_end(). A hand-over takes
// the work over and applies it in the calling thread when conf_mutex is
// free, else leaves it to the holder: it never waits for conf_mutex.

// Begins a start-up of the file at @path, which must outlive the process:
// from here until its last work is applied, runs keep which keys they
// write. The reconcile's mark is taken here, into @mark.
StartupWork *writer_startup_begin(const char *path, guint64 *mark);
// Hands over @work as the reconcile of a host with @n_channels channels and
// @n_devices devices: it sets "NbrOfConfigs" too, and, when the file holds
// a group beyond them, rebuilds it from nothing but the keys that a write
// numbered above its mark made. A missing file is created; one that does
// not load is left as it is. It writes the file and prompts the daemon when
// it set a key. It also removes the temporary files a crash left beside
// the file more than a minute ago (conffile_remove_leftovers()), with a
// debug message when it removed any. Returns the work that follows.
StartupWork *writer_startup_reconcile(StartupWork *work, guint n_channels, guint n_devices);
// Hands over @work as the start-up's last, applied as a change would be (a
// missing or empty file does not load).
void writer_startup_end(StartupWork *work);
