// The sample host's commands: set a property, show the file, wait for the
// daemon, run commands in worker threads. Each change runs the plug-in's
// handler in the thread that makes it.
#pragma once

#include <string>

#include <glib.h>

#include "host_objects.h"

// What the commands act on: the host's objects, the configuration file's
// path, and the plug-in's presence flag. All must outlive the commands.
void commands_use(const FakeHost *host, const char *conf_path, gboolean (*get_audiod_on_bus)());

// Runs one command line; FALSE with @error_text set when it failed.
// @line_number is 0 in a worker thread, where "thread" and "join" are not
// commands.
bool run_command(const char *line, std::string *error_text, unsigned line_number = 0);

// Waits for every worker thread to finish its commands; FALSE if one failed.
bool join_workers();
