// Records every message that goes through the GLib log facility, with its
// domain, level and exact text, from any thread.
#pragma once

#include <string>
#include <vector>

#include <glib.h>

struct LogRecord {
  bool has_domain;
  std::string domain;
  GLogLevelFlags level;
  std::string message;
};

// Installs the recording writer. GLib allows one writer per process, so the
// first call installs it and later calls only clear what was recorded.
// Messages are also echoed to stderr (debug ones only with G_MESSAGES_DEBUG),
// so that a failing test shows them.
void log_capture_install();
void log_capture_clear();
std::vector<LogRecord> log_capture_records();

// How many messages with no domain had exactly this level and text.
size_t log_capture_count(GLogLevelFlags level, const std::string &message);
// How many messages with no domain had this level and a text starting so.
size_t log_capture_count_prefix(GLogLevelFlags level, const std::string &prefix);
// How many messages with no domain there were, whatever their level.
size_t log_capture_count_all();
// How many messages with no domain had this level, whatever their text.
size_t log_capture_count_level(GLogLevelFlags level);
