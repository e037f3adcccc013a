// What the plug-in itself asks of the daemon client beyond its exports: a
// change's prompt, made now or owed by the watch until it reports the
// daemon. Not installed: a host has no use for it.
#pragma once

#include <glib.h>

// After a change's write of the file, in the writing thread: when the watch
// knows the daemon present, logs the debug message "Prompting audiod to
// reread its conf file", asks it to reread, and warns "Failed SettingsUpdated
// method call; error %s" of a failed call. A failed call, or none (before
// the watch's first report, while it knows the daemon absent, or with no
// watch), notes the write as unprompted: when a watch next reports a daemon
// present, it prompts it once for all the writes noted so, in the watch's
// main context, as start-up prompts: nothing logged, the answer neither
// waited for nor reported. A daemon that was really away is prompted once
// too many, which is harmless (it rereads the file); one that came back
// before the watch said so, or took the name from one that failed the
// call, is not missed. The write's note and the watch's report are ordered
// by one lock.
void dbusclient_prompt_after_write(void);
