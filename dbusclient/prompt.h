// What the plug-in itself asks of the daemon client beyond its exports:
// whether a write of the file is to be prompted now, with the watch
// prompting, once it reports the daemon, what nobody could prompt before.
// Not installed: a host has no use for it.
#pragma once

#include <glib.h>

// After a write of the file: TRUE when the watch knows the daemon present,
// and the caller is to prompt it now. Before the watch's first report (or
// while no watch is started), FALSE, and the write is noted as unprompted:
// when a watch reports the daemon present, it prompts it once for every
// write noted so, without waiting for its answer (in the watch's main
// context; a failure is warned of). While the watch knows the daemon
// absent, FALSE, and nothing is noted: a daemon that starts reads the
// file. Any thread; the write's note and the watch's report are ordered by
// one lock.
gboolean dbusclient_prompt_now(void);
