// Records every message that goes through the GLib log facility, with its
// domain, level and exact text, from any thread, and gives the plug-in's
// messages (those with no domain) to the tests, with a matcher for counts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <gmock/gmock.h>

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
// Runs @hook in the logging thread with the text of each message of the
// plug-in's (no domain) before it is recorded: a host's log writer may do
// more than write. An empty hook removes it.
void log_capture_on_message(std::function<void(const std::string &message)> hook);

// Everything recorded, GLib's own messages included.
std::vector<LogRecord> log_capture_records();

// The texts of the messages with no domain whose level is one of @levels,
// in the order they were logged.
std::vector<std::string> log_messages(GLogLevelFlags levels = G_LOG_LEVEL_MASK);

// Matches a list in which exactly @n elements match @matcher, for example
// EXPECT_THAT(log_messages(G_LOG_LEVEL_WARNING), ContainsTimes(2, StartsWith("Failed"))).
MATCHER_P2(ContainsTimes, n, matcher,
           "has exactly " + ::testing::PrintToString(n) + " element(s) that " +
               ::testing::DescribeMatcher<std::string>(matcher))
{
  size_t count = 0;
  for (const auto &element : arg)
    count += ::testing::Matches(matcher)(element) ? 1 : 0;
  *result_listener << "has " << count;
  return count == static_cast<size_t>(n);
}
