// The stub daemon child process and the reading of its output.
#include "stub_daemon.h"

#include <csignal>
#include <cstdio>

#include "private_bus.h"
#include "wait.h"

// Runs the stub as a child and turns the lines it prints into state: name ownership, a call count
// and the file texts it saw. One asynchronous read is pending at a time; on_line() handles its
// line and queues the next until the output ends. These callbacks run only while the main context
// is iterated, which start(), stop() and wait_calls() do through wait_until().
const char *stub_daemon_path()
{
  return AUDIOD_STUB_PATH;
}

StubDaemon::~StubDaemon()
{
  stop();
}

bool StubDaemon::start(const std::vector<std::string> &args)
{
  stop();
  std::vector<const char *> argv{ stub_daemon_path() };
  for (const std::string &arg : args)
    argv.push_back(arg.c_str());
  // spawnv needs a closing NULL. The other entries point into args, which outlives the call.
  argv.push_back(nullptr);

  g_autoptr(GSubprocessLauncher) launcher = child_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_autoptr(GError) error = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  if (process_ == nullptr) {
    fprintf(stderr, "cannot start %s: %s\n", stub_daemon_path(), error->message);
    return false;
  }
  out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  owns_name_ = false;
  eof_ = false;
  calls_ = 0;
  files_seen_.clear();
  read_next_line();
  // Watching eof_ ends the wait early when the stub exits without owning its name. process_ stays
  // set then, so a later stop() still reaps the child.
  return wait_until([this] { return owns_name_ || eof_; }) && owns_name_;
}

void StubDaemon::stop()
{
  if (process_ == nullptr)
    return;
  g_subprocess_send_signal(process_, SIGTERM);
  // The pending read carries a pointer to this object, so the end of the output is awaited before
  // the stream is released.
  wait_until([this] { return eof_; });
  g_subprocess_wait(process_, nullptr, nullptr);
  g_clear_object(&out_);
  g_clear_object(&process_);
}

bool StubDaemon::wait_calls(unsigned n)
{
  return wait_until([this, n] { return calls_ >= n || eof_; }) && calls_ >= n;
}

void StubDaemon::read_next_line()
{
  g_data_input_stream_read_line_async(out_, G_PRIORITY_DEFAULT, nullptr, on_line, this);
}

void StubDaemon::on_line(GObject *source, GAsyncResult *result, gpointer data)
{
  auto *self = static_cast<StubDaemon *>(data);
  g_autofree char *line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                               nullptr, nullptr);
  // NULL means end of output or a read error; both end the reading.
  if (line == nullptr) {
    self->eof_ = true;
    return;
  }
  // The stub's parsed output, as tools/audiod-stub.cpp prints it.
  if (g_str_has_prefix(line, "audiod-stub: owns "))
    self->owns_name_ = true;
  else if (g_str_has_prefix(line, "SettingsUpdated #"))
    self->calls_++;
  else if (g_str_has_prefix(line, "  cannot read "))
    self->files_seen_.emplace_back("<unreadable>");
  else if (g_str_has_suffix(line, " now reads:"))
    self->files_seen_.emplace_back();
  else if (g_str_has_prefix(line, "  | ") && !self->files_seen_.empty())
    self->files_seen_.back() += std::string(line + 4) + "\n";
  self->read_next_line();
}
