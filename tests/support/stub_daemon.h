// Runs the stub audio daemon (tools/audiod-stub) as a child process on the
// private bus and follows what it prints: whether it owns the daemon's name
// and how many "SettingsUpdated" calls it received.
#pragma once

#include <string>
#include <vector>

#include <gio/gio.h>

class StubDaemon {
 public:
  StubDaemon() = default;
  StubDaemon(const StubDaemon &) = delete;
  StubDaemon &operator=(const StubDaemon &) = delete;
  ~StubDaemon();

  // Starts the stub with @args (for example "--fail" or "--no-reply") and
  // waits until it owns its name. The count of calls starts again from 0.
  bool start(const std::vector<std::string> &args = {});
  // Stops the stub and waits until it has exited and everything it printed
  // has been read, so that calls() is then exact.
  void stop();
  bool running() const { return process_ != nullptr; }

  // Calls received so far, as far as its output has been read; the default
  // main context must be iterated for it to advance.
  unsigned calls() const { return calls_; }
  // Waits until at least @n calls have been received.
  bool wait_calls(unsigned n);
  // With "--conf PATH" among the arguments: the file as the stub read it
  // at each call ("<unreadable>" when it could not), as far as its output
  // has been read; after stop(), exactly.
  const std::vector<std::string> &files_seen() const { return files_seen_; }

 private:
  static void on_line(GObject *source, GAsyncResult *result, gpointer self);
  void read_next_line();

  GSubprocess *process_ = nullptr;
  GDataInputStream *out_ = nullptr;
  bool owns_name_ = false;
  bool eof_ = false;
  unsigned calls_ = 0;
  std::vector<std::string> files_seen_;
};

// Path of the stub program.
const char *stub_daemon_path();
