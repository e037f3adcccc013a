// The private bus daemon.
#include "private_bus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sys/prctl.h>

namespace {

void die_with_parent(gpointer)
{
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// The bus's configuration, from the one template the scripts use too.
std::string bus_config(const std::string &dir)
{
  g_autofree char *config_template = nullptr;
  if (!g_file_get_contents(PRIVATE_BUS_CONFIG, &config_template, nullptr, nullptr))
    return {};
  std::string config = config_template;
  for (size_t at; (at = config.find("@DIR@")) != std::string::npos;)
    config.replace(at, strlen("@DIR@"), dir);
  return config;
}

}  // namespace

GSubprocessLauncher *child_launcher_new(GSubprocessFlags flags)
{
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(flags);
  g_subprocess_launcher_set_child_setup(launcher, die_with_parent, nullptr, nullptr);
  // The fault shim belongs to the test process. Preloaded into a program
  // built without the sanitizers, a sanitized shim drags their runtime in
  // late, which crashed dbus-daemon at its start in emulated arm64 runs.
  g_subprocess_launcher_unsetenv(launcher, "LD_PRELOAD");
  return launcher;
}

PrivateBus::~PrivateBus()
{
  stop();
}

bool PrivateBus::start(const std::string &dir, const PrivateBusOptions &options)
{
  service_dir_ = dir + "/services";
  g_mkdir_with_parents(service_dir_.c_str(), 0755);
  const std::string config = bus_config(dir);
  if (config.empty()) {
    fprintf(stderr, "cannot read %s\n", PRIVATE_BUS_CONFIG);
    return false;
  }
  const std::string config_path = dir + "/bus.conf";
  std::ofstream(config_path) << config;
  if (options.reply_timeout_ms > 0)
    std::ofstream(dir + "/limits.conf")
        << "<busconfig>\n  <limit name=\"reply_timeout\">" << options.reply_timeout_ms
        << "</limit>\n</busconfig>\n";

  g_autoptr(GSubprocessLauncher) launcher = child_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_autoptr(GError) error = nullptr;
  const std::string config_arg = "--config-file=" + config_path;
  daemon_ = g_subprocess_launcher_spawn(launcher, &error, "dbus-daemon", config_arg.c_str(),
                                        "--nofork", "--nosyslog", "--print-address=1", nullptr);
  if (daemon_ == nullptr) {
    fprintf(stderr, "cannot start dbus-daemon: %s\n", error->message);
    return false;
  }

  // The daemon prints its address once it listens.
  g_autoptr(GDataInputStream) out =
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
  g_autofree char *line = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
  if (line == nullptr || *line == '\0') {
    fprintf(stderr, "dbus-daemon printed no address\n");
    stop();
    return false;
  }

  setenv("DBUS_SYSTEM_BUS_ADDRESS", line, 1);
  return true;
}

void PrivateBus::stop()
{
  if (daemon_ == nullptr)
    return;
  // The shared connection would otherwise raise SIGTERM in this process
  // when the bus goes away.
  g_autoptr(GDBusConnection) shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (shared != nullptr)
    g_dbus_connection_set_exit_on_close(shared, FALSE);
  g_subprocess_send_signal(daemon_, SIGTERM);
  g_subprocess_wait(daemon_, nullptr, nullptr);
  g_clear_object(&daemon_);
}

void PrivateBus::add_service(const std::string &name, const std::string &command_line)
{
  std::ofstream(service_dir_ + "/" + name + ".service")
      << "[D-BUS Service]\nName=" << name << "\nExec=" << command_line << "\n";
}
