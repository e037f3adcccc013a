// Change propagation: the "notify" subscriptions on the host's channels and
// devices, and the handler that writes each change of a mapped property to
// the configuration file at once.
#pragma once

#include <glib-object.h>

// Connects the change handler to every "notify" of @object, with @map (one
// of the two property maps) naming its kind. The connection is never
// undone.
//
// The handler runs synchronously in whatever thread set the property. It
// holds one process-wide lock from before it loads the file until after it
// has asked the daemon to reread it, so changes are written one after the
// other, each building on the last; a daemon that does not answer holds
// every later change until the call times out.
void notify_subscribe(GObject *object, const char *const *map);

// The change handler itself, for a change that reached no handler: it reads
// @pspec's property from @object under its lock and writes it as it writes
// any change. @map is the object's property map. The caller must not hold
// the lock, nor be inside a read of the object's properties by the handler.
void on_property_notify(GObject *object, GParamSpec *pspec, gpointer map);
