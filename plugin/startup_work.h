// Start-up's work as plain data: the values start-up read of the host's
// objects, each with its key and mark, in the order read, for the writer
// to apply (writer.h). It holds nothing of the host's.
#pragma once

#include <glib-object.h>

// A value read, to be set by the writer's rule; or, with no key, a warning
// (@group) of the reconcile's, to log once the file loads.
struct StartupItem {
  char *group;
  const char *key;
  GValue value;
  guint64 mark;
};

// One hand-over of start-up's work.
struct StartupWork {
  const char *path;  // the file of its start-up
  bool reconcile;    // else applied as a change is
  guint n_channels, n_devices;
  guint64 mark;   // the reconcile's
  GArray *items;  // of StartupItem, in the order read
  bool last;      // the start-up's last work
};

// Work of the start-up of the file at @path, whose reconcile, if it is
// one, has the mark @mark.
StartupWork *startup_work_new(guint64 mark, const char *path);
void startup_work_free(StartupWork *work);

// Adds @value (of a mirrored type, copied) for @key of @group, read after
// @mark was taken.
void startup_work_set(StartupWork *work, const char *group, const char *key, const GValue *value,
                      guint64 mark);
// Adds a warning (taken over) for the reconcile to log once the file loads.
void startup_work_warn(StartupWork *work, char *warning);
