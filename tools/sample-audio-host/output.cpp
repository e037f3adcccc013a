// Output of the sample host.
#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Lines from several threads never mix.
std::mutex output_lock;
thread_local int worker_id;
bool hide_debug;

void print_line(FILE *stream, const char *format, va_list args)
{
  std::lock_guard<std::mutex> guard(output_lock);
  if (worker_id != 0)
    fprintf(stream, "[thread %d] ", worker_id);
  vfprintf(stream, format, args);
  fputc('\n', stream);
  fflush(stream);
}

const char *level_name(GLogLevelFlags level)
{
  switch (level & G_LOG_LEVEL_MASK) {
  case G_LOG_LEVEL_ERROR: return "error";
  case G_LOG_LEVEL_CRITICAL: return "critical";
  case G_LOG_LEVEL_WARNING: return "warning";
  case G_LOG_LEVEL_MESSAGE: return "message";
  case G_LOG_LEVEL_INFO: return "info";
  default: return "debug";
  }
}

// Shows every log message, the plug-in's (which have no domain) marked as
// such, with its level and its text less the final newline.
GLogWriterOutput on_log_message(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                gpointer)
{
  const char *domain = nullptr;
  std::string message;
  for (gsize i = 0; i < n_fields; i++) {
    if (g_str_equal(fields[i].key, "GLIB_DOMAIN"))
      domain = static_cast<const char *>(fields[i].value);
    else if (g_str_equal(fields[i].key, "MESSAGE"))
      message = static_cast<const char *>(fields[i].value);
  }
  if (!message.empty() && message.back() == '\n')
    message.pop_back();
  if (hide_debug && domain == nullptr && (level & G_LOG_LEVEL_DEBUG))
    return G_LOG_WRITER_HANDLED;
  if (domain == nullptr)
    say("  plug-in %s: %s", level_name(level), message.c_str());
  else if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    say("  %s %s: %s", domain, level_name(level), message.c_str());
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void say(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  print_line(stdout, format, args);
  va_end(args);
}

void complain(const char *format, ...)
{
  fflush(stdout);
  va_list args;
  va_start(args, format);
  print_line(stderr, format, args);
  va_end(args);
}

void say_block(const std::string &text)
{
  std::lock_guard<std::mutex> guard(output_lock);
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

void output_set_worker(int id)
{
  worker_id = id;
}

void output_show_log(bool quiet)
{
  hide_debug = quiet;
  g_log_set_writer_func(on_log_message, nullptr, nullptr);
}
