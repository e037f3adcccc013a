// The plug-in's entry points, called by the audio service host.
//
// An entry point reconciles the configuration file with the current
// properties of the host's channels and devices, rewriting the file (and
// asking the audio daemon to reread it) only when a key was missing or
// different, then follows every later property change, and starts
// watching the daemon's bus name. Call it once, from a thread whose
// thread-default main context is iterated afterwards: the watch reports
// there.
//
// @host must have the properties "channels" (a GPtrArray of channel
// objects) and "devices" (a GArray of device object pointers). @extra is
// passed on and never read.
//
// Returns TRUE when the watch on the daemon's bus name is in place; how the
// reconciliation went has no bearing on the result.
#pragma once

#include <glib-object.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

G_BEGIN_DECLS

// Uses the configuration file "/etc/audio-service/audiod.conf".
PLUGIN_EXPORT gboolean __plugin_init(GObject *host, gpointer extra);

// Uses the configuration file at @path, which is kept, not copied: it must
// stay valid for the life of the process.
PLUGIN_EXPORT gboolean plugin_init(GObject *host, const char *path, gpointer extra);

G_END_DECLS
