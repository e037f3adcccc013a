// The private bus daemon.
#include "private_bus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/prctl.h>

namespace {

void die_with_parent(gpointer)
{
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

std::string bus_config(const std::string &dir, const std::string &service_dir,
                       const PrivateBusOptions &options)
{
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <listen>unix:path=" + dir + "/system_bus_socket</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <servicedir>" + service_dir + "</servicedir>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n";
  if (options.reply_timeout_ms > 0)
    config += "  <limit name=\"reply_timeout\">" + std::to_string(options.reply_timeout_ms) +
              "</limit>\n";
  return config + "</busconfig>\n";
}

} // namespace

GSubprocessLauncher *child_launcher_new(GSubprocessFlags flags)
{
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(flags);
  g_subprocess_launcher_set_child_setup(launcher, die_with_parent, nullptr, nullptr);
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
  const std::string config_path = dir + "/bus.conf";
  std::ofstream(config_path) << bus_config(dir, service_dir_, options);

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
