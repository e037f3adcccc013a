// A private message bus that stands in for the system bus: a dbus-daemon
// with its own configuration on a unix socket in a temporary directory,
// exported as DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <string>

#include <gio/gio.h>

struct PrivateBusOptions {
  // Milliseconds after which the bus answers an unanswered call with an
  // error; 0 keeps dbus-daemon's default.
  int reply_timeout_ms = 0;
};

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;
  ~PrivateBus();

  // Starts the bus in @dir (which must exist) and points
  // DBUS_SYSTEM_BUS_ADDRESS at it. Call before anything in the process
  // first touches the system bus. Returns false if the daemon did not start.
  bool start(const std::string &dir, const PrivateBusOptions &options = {});
  // Stops the bus. The process's shared system-bus connection, if any, is
  // first told not to end the process when the bus goes away.
  void stop();

  // Makes @name activatable: the bus runs @command_line to deliver a call.
  void add_service(const std::string &name, const std::string &command_line);

 private:
  GSubprocess *daemon_ = nullptr;
  std::string service_dir_;
};

// A launcher whose children die with the test process, so that a crashed
// test leaves no daemon behind, and run without the test's LD_PRELOAD.
GSubprocessLauncher *child_launcher_new(GSubprocessFlags flags);
