// The recording log writer.
#include "log_capture.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace {

std::mutex records_lock;
std::vector<LogRecord> records;
bool installed;
// Set by the test's thread while no message is logged.
std::function<void(const std::string &)> message_hook;

// Whether GLib's default writer would show the message: debug and info
// ones only when G_MESSAGES_DEBUG is "all" or names their domain.
bool shown_by_default(GLogLevelFlags level, const char *domain)
{
  if (!(level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)))
    return true;
  const char *wanted = g_getenv("G_MESSAGES_DEBUG");
  if (wanted == nullptr)
    return false;
  return g_str_equal(wanted, "all") || (domain != nullptr && strstr(wanted, domain) != nullptr);
}

GLogWriterOutput record_message(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                gpointer)
{
  LogRecord record{ false, {}, static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), {} };
  for (gsize i = 0; i < n_fields; i++) {
    const GLogField &field = fields[i];
    auto text = [&field] {
      return field.length < 0 ? std::string(static_cast<const char *>(field.value))
                              : std::string(static_cast<const char *>(field.value), field.length);
    };
    if (g_str_equal(field.key, "GLIB_DOMAIN")) {
      record.has_domain = true;
      record.domain = text();
    } else if (g_str_equal(field.key, "MESSAGE")) {
      record.message = text();
    }
  }
  if (message_hook && !record.has_domain)
    message_hook(record.message);
  {
    std::lock_guard<std::mutex> guard(records_lock);
    records.push_back(record);
  }
  // Echo without the fatal flags: aborting is g_log()'s decision, not ours.
  if (shown_by_default(record.level, record.has_domain ? record.domain.c_str() : nullptr))
    g_log_writer_standard_streams(record.level, fields, n_fields, nullptr);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void log_capture_on_message(std::function<void(const std::string &message)> hook)
{
  message_hook = std::move(hook);
}

void log_capture_install()
{
  if (!installed) {
    g_log_set_writer_func(record_message, nullptr, nullptr);
    installed = true;
  }
  log_capture_clear();
}

void log_capture_clear()
{
  std::lock_guard<std::mutex> guard(records_lock);
  records.clear();
}

std::vector<LogRecord> log_capture_records()
{
  std::lock_guard<std::mutex> guard(records_lock);
  return records;
}

std::vector<std::string> log_messages(GLogLevelFlags levels)
{
  std::lock_guard<std::mutex> guard(records_lock);
  std::vector<std::string> messages;
  for (const LogRecord &record : records) {
    if (!record.has_domain && (record.level & levels) != 0)
      messages.push_back(record.message);
  }
  return messages;
}
