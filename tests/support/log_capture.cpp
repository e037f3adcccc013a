// The recording log writer.
#include "log_capture.h"

#include <mutex>

namespace {

std::mutex records_lock;
std::vector<LogRecord> records;
bool installed;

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
  {
    std::lock_guard<std::mutex> guard(records_lock);
    records.push_back(record);
  }
  // Echo without the fatal flags: aborting is g_log()'s decision, not ours.
  if (!g_log_writer_default_would_drop(record.level, record.has_domain ? record.domain.c_str() : nullptr))
    g_log_writer_standard_streams(record.level, fields, n_fields, nullptr);
  return G_LOG_WRITER_HANDLED;
}

size_t count_if(GLogLevelFlags level, bool (*match)(const std::string &, const std::string &),
                const std::string &text)
{
  std::lock_guard<std::mutex> guard(records_lock);
  size_t n = 0;
  for (const LogRecord &record : records) {
    if (!record.has_domain && record.level == level && match(record.message, text))
      n++;
  }
  return n;
}

} // namespace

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

size_t log_capture_count(GLogLevelFlags level, const std::string &message)
{
  return count_if(level, [](const std::string &m, const std::string &t) { return m == t; },
                  message);
}

size_t log_capture_count_prefix(GLogLevelFlags level, const std::string &prefix)
{
  return count_if(level, [](const std::string &m, const std::string &p) { return m.rfind(p, 0) == 0; },
                  prefix);
}

size_t log_capture_count_level(GLogLevelFlags level)
{
  return count_if(level, [](const std::string &, const std::string &) { return true; }, {});
}

size_t log_capture_count_all()
{
  std::lock_guard<std::mutex> guard(records_lock);
  size_t n = 0;
  for (const LogRecord &record : records)
    n += record.has_domain ? 0 : 1;
  return n;
}
