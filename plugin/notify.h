// Change propagation: the "notify" subscriptions on the host's channels and
// devices, and the handler that writes each change of a mapped property to
// the file at once, through the writer (writer.h, which states the locks).
//
// The handler runs synchronously in whatever thread set the property. It
// holds the writer's lock from before it loads the file until after it has
// asked the daemon to reread it, so changes are written one after the
// other, each building on the last; a daemon that does not answer holds
// every later change until the call times out. A "notify" that reaches the
// handler in a thread already inside it (from a getter, a log handler) is
// written once the run it came in has finished, in the order they came.
// (GObject itself holds back a "notify" of the object whose "notify" is
// being emitted until its handlers return, on some releases; either way it
// is written after.)
#pragma once

#include <glib-object.h>

#include "writer.h"

// Connects the change handler to every "notify" of @object, with @map (one
// of the two property maps) naming its kind. The connection is never
// undone. Returns the subscription's mark (see writer.h).
guint64 notify_subscribe(GObject *object, const char *const *map);

// The change handler: reads @pspec's property from @object under the
// writer's lock and writes it. @map is the object's property map.
void on_property_notify(GObject *object, GParamSpec *pspec, gpointer map);

// Start-up's first and last steps, in the calling thread, which must never
// wait for the writer's lock: notify_startup_begin() begins the writer's
// start-up of the file at @path (writer_startup_begin()), and from then until notify_startup_end()
// a "notify" that reaches the handler in this thread (from a getter that
// start-up calls, or the host's log writer) is held back.
// notify_startup_held() reads those held back so far and hands each to the
// writer (writer_startup_set()) with the mark it was held with, in order;
// notify_startup_end() does so for the rest, then ends the start-up's work
// (writer_startup_end()).
StartupWork *notify_startup_begin(const char *path, guint64 *mark);
void notify_startup_held(StartupWork *work);
void notify_startup_end(StartupWork *work);
