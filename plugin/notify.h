// Change propagation: the "notify" subscriptions on the host's channels and
// devices, the handler that writes each change of a mapped property to the
// configuration file at once, and the write of the changes that start-up
// found the handler had missed.
//
// Locks, in the order they are taken: whatever the host holds while it
// sets a property, then the handler's one process-wide lock. The handler
// holds that lock from before it loads the file until after it has asked
// the daemon to reread it, and meanwhile calls the changed property's
// getter, logs, and makes the daemon call; a getter may take the host's
// locks again in the thread that set the property, or wait for another
// thread that takes none of the host's locks while it waits for this one.
// Start-up never waits for that lock, nor holds it while it calls the host.
#pragma once

#include <glib-object.h>

// Connects the change handler to every "notify" of @object, with @map (one
// of the two property maps) naming its kind. The connection is never
// undone.
//
// The handler runs synchronously in whatever thread set the property. It
// holds the lock from before it loads the file until after it has asked
// the daemon to reread it, so changes are written one after the other, each
// building on the last; a daemon that does not answer holds every later
// change until the call times out.
void notify_subscribe(GObject *object, const char *const *map);

// The change handler: reads @pspec's property from @object under the lock
// and writes it. @map is the object's property map.
void on_property_notify(GObject *object, GParamSpec *pspec, gpointer map);

// What the handler wrote into one group while start-up watched it: for
// each key (by its position in the map), how many of the group's watches
// had begun when the handler last wrote it. Objects with the same group
// share one. Reference counted; thread-safe.
struct NotifyWrites;
NotifyWrites *notify_writes_new(void);
NotifyWrites *notify_writes_ref(NotifyWrites *writes);
void notify_writes_unref(NotifyWrites *writes);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NotifyWrites, notify_writes_unref)

// A watch on what the handler writes for one object.
struct NotifyWatch;

// Begins a watch of @object in @writes, its group's record: from now on,
// each key that the handler writes for it is marked there, until the watch
// is freed. Start-up watches an object just before it subscribes to it. The
// watch holds a reference to @object: free it in the thread that made it,
// which may be the last to hold the object.
NotifyWatch *notify_watch_writes(GObject *object, NotifyWrites *writes);
// Frees a NotifyWatch; a GDestroyNotify.
void notify_watch_free(gpointer watch);

// A change that reached no handler: made to an object after start-up had
// read it and before start-up subscribed to it.
struct NotifyMissed {
  char *group;
  const char *key;
  guint index;   // of the key's pair in its map
  GValue value;  // the property's value as start-up read it after subscribing
  NotifyWrites *writes;
  guint since;   // the object's watch, counted in its group
};

// A missed change to the object of @watch, @value for @key of @group.
NotifyMissed *notify_missed_new(const NotifyWatch *watch, const char *group, const char *key,
                                guint index, const GValue *value);
// Frees a NotifyMissed; a GDestroyNotify.
void notify_missed_free(gpointer missed);

// Writes the changes of @missed (an array of NotifyMissed, taken over) into
// the file, in order, each unless the handler has written its key since the
// object's watch began (it then read a value at least as new, of this
// object or of a later one with the same group), and prompts the daemon
// when it set a key, as start-up does after a write. Then frees @watches (an
// array of NotifyWatch, taken over) in the calling thread.
//
// This never waits for the lock: a handler that holds it may be waiting for
// the calling thread's main context, which the host iterates only once
// start-up has returned. When the lock is busy, a thread of the plug-in's
// waits for it, writes and prompts, and then @watches are freed when the
// calling thread's thread-default main context next runs; where no thread
// can be started, that context tries the lock every few milliseconds and
// writes once it has it.
void notify_write_missed(GPtrArray *missed, GPtrArray *watches);
