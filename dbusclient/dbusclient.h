// The audio daemon client: whether the daemon owns its name on the system
// bus, and the call that asks it to reread its configuration file.
//
// The daemon is "com.velk.Audiod1", serving the method "SettingsUpdated"
// (no arguments) on the object "/com/velk/Audiod1", interface
// "com.velk.Audiod1".
#pragma once

#include <glib.h>

#define DBUSCLIENT_EXPORT __attribute__((visibility("default")))

G_BEGIN_DECLS

// Starts watching the daemon's name on the system bus. The watch reports in
// the main context that is the calling thread's default, and only while
// that context is iterated; it is never cancelled. A second watch leaves
// the presence flag as an earlier one reported it: it watches the same
// name on the same bus. Returns TRUE when it is in place; on failure logs a
// warning and returns FALSE.
DBUSCLIENT_EXPORT gboolean dbusclient_watch_audiod_bus_name(void);

// Whether the daemon owned its name when a watch last reported. FALSE
// until a watch has been started and its main context iterated. Safe from
// any thread; the answer may be one transition old.
DBUSCLIENT_EXPORT gboolean dbusclient_get_audiod_on_bus(void);

// Calls "SettingsUpdated" synchronously, blocking until the reply or the
// bus library's default timeout. The bus may start the daemon to deliver
// it. @error, if not NULL, must hold no error; it receives the failure
// (no bus, no owner, error reply, timeout). Nothing is logged.
DBUSCLIENT_EXPORT void dbusclient_call_settings_updated(GError **error);

G_END_DECLS
