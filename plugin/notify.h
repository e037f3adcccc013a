// Change propagation: the "notify" subscriptions on the host's channels and
// devices, and the handler that writes each change of a mapped property to
// the file at once, through the writer (writer.h, which states the locks).
//
// The handler runs synchronously in whatever thread set the property, and
// makes one run of the writer (writer_change()): changes are written one
// after the other, each building on the last, and a daemon that does not
// answer holds every later change until the call times out. A "notify"
// that reaches the handler in a thread already inside it (from a getter, a
// log handler) is written once the run it came in has finished, in the
// order they came. (GObject itself holds back a "notify" of the object
// whose "notify" is being emitted until its handlers return, on some
// releases; either way it is written after.)
#pragma once

#include <glib-object.h>

#include "writer.h"

// Connects the change handler to every "notify" of @object, with @map (one
// of the two property maps) naming its kind. The connection is never
// undone. Returns the mark (see writer.h) of @object's first subscription,
// by this start-up or another: from then on, every change of it reaches a
// handler.
guint64 notify_subscribe(GObject *object, const char *const *map);

// The change handler: writes @pspec's property of @object, @map its map.
void on_property_notify(GObject *object, GParamSpec *pspec, gpointer map);

// Start-up's first and last steps, in the calling thread, which must never
// wait for the writer's lock: notify_startup_begin() is
// writer_startup_begin(), and from then until notify_startup_end() a
// "notify" that reaches the handler in this thread (from a getter that
// start-up calls, or the host's log writer) is held back.
// notify_startup_held() reads those held back so far into @work, each with
// the mark it was held with, in order; notify_startup_end() reads the rest,
// then calls writer_startup_end().
StartupWork *notify_startup_begin(const char *path, guint64 *mark);
void notify_startup_held(StartupWork *work);
void notify_startup_end(StartupWork *work);
