// What the sample host prints: one line at a time from any thread, those
// of a worker thread marked with its number, and the log's messages.
#pragma once

#include <string>

#include <glib.h>

// Prints one line to standard output, or to standard error.
void say(const char *format, ...) G_GNUC_PRINTF(1, 2);
void complain(const char *format, ...) G_GNUC_PRINTF(1, 2);
// Prints @text, lines of its own, to standard output at once, unmarked.
void say_block(const std::string &text);

// Marks what this thread prints with "[thread @id] "; 0 for none.
void output_set_worker(int id);

// A log writer that shows every message, the plug-in's (which have no
// domain) marked as such, with its level; with @quiet, not the plug-in's
// debug messages.
void output_show_log(bool quiet);
