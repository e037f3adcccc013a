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
// undone. Returns the subscription's mark, for notify_missed_new().
//
// The handler runs synchronously in whatever thread set the property. It
// holds the lock from before it loads the file until after it has asked
// the daemon to reread it, so changes are written one after the other, each
// building on the last; a daemon that does not answer holds every later
// change until the call times out. A "notify" that reaches the handler in a
// thread already inside it (from a getter, a log handler) is written once
// the run it came in has finished, in the order they came. (GObject itself
// holds back a "notify" of the object whose "notify" is being emitted
// until its handlers return, on some releases; either way it is written
// after.)
guint64 notify_subscribe(GObject *object, const char *const *map);

// The change handler: reads @pspec's property from @object under the lock
// and writes it. @map is the object's property map.
void on_property_notify(GObject *object, GParamSpec *pspec, gpointer map);

// A start-up that will write what the handler missed: from this call, made
// before its first subscription, until its notify_write_missed(), the
// handler keeps which run last wrote each key.
void notify_catch_up_begin(void);

// Start-up in the calling thread, which must never wait for the lock: from
// notify_startup_begin() to notify_startup_end(), a "notify" that reaches
// the handler in this thread (from a getter start-up calls, or the host's
// log writer) is held back, and at the end left to be written as a missed
// change, with the value its property has then, unless a run that began
// after it has written its key.
void notify_startup_begin(void);
void notify_startup_end(void);
// Adds to @missed (of NotifyMissed) what was held back so far, in order.
void notify_missed_held_back(GPtrArray *missed);

// A change that reached no handler: made to an object after start-up had
// read it and before start-up subscribed to it; @value for @key of @group,
// as start-up read it after subscribing; @mark, the object's subscription.
struct NotifyMissed;
NotifyMissed *notify_missed_new(const char *group, const char *key, const GValue *value,
                                guint64 mark);
// Frees a NotifyMissed; a GDestroyNotify.
void notify_missed_free(gpointer missed);

// Writes @missed (an array of NotifyMissed, taken over; empty for none), in
// order, each unless a handler run that began after its object's
// subscription has written its key since, and prompts the daemon when it
// set a key, as start-up does after a write. Ends the catch-up that
// notify_catch_up_begin() began.
//
// This never waits for the lock: a handler that holds it may be waiting for
// the calling thread's main context, which the host iterates only once
// start-up has returned. When the lock is busy, the changes are left to
// whoever holds it, who writes them before it unlocks and logs and prompts
// after, in its own thread.
void notify_write_missed(GPtrArray *missed);
