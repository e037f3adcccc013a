// audiod-stub: a stand-in for the audio daemon on a D-Bus bus. It owns
// "com.velk.Audiod1", serves "SettingsUpdated" on "/com/velk/Audiod1" and
// prints a numbered line for every call, so that a person (or a test) can see
// when the plug-in prompts the daemon.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gio/gio.h>
#include <glib-unix.h>

namespace {

constexpr char AUDIOD_BUS_NAME[] = "com.velk.Audiod1";
constexpr char AUDIOD_OBJECT_PATH[] = "/com/velk/Audiod1";

constexpr char INTROSPECTION_XML[] =
    "<node>"
    "  <interface name='com.velk.Audiod1'>"
    "    <method name='SettingsUpdated'/>"
    "  </interface>"
    "</node>";

struct Options {
  char *address = nullptr;
  char *conf = nullptr;
  gboolean fail = FALSE;
  gboolean no_reply = FALSE;
};

Options options;
guint call_count;
int exit_status = EXIT_SUCCESS;
GMainLoop *loop;
// Calls held unanswered under --no-reply; they are dropped on exit, which
// makes the bus answer each caller with an error.
GPtrArray *held_calls;

// The configuration file as the daemon would reread it now, as lines to
// print. Parsed output: tests/support/stub_daemon.cpp reads "  cannot read
// ", "... now reads:" and "  | LINE".
std::string conf_file_lines()
{
  g_autofree char *contents = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(options.conf, &contents, nullptr, &error))
    return std::string("  cannot read ") + options.conf + ": " + error->message + "\n";
  std::string text = std::string("  ") + options.conf + " now reads:\n";
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  for (char **line = lines; *line != nullptr; line++) {
    if (**line != '\0' || line[1] != nullptr)
      text += std::string("  | ") + *line + "\n";
  }
  return text;
}

void on_method_call(GDBusConnection *, const char *, const char *, const char *,
                    const char *method, GVariant *, GDBusMethodInvocation *invocation, gpointer)
{
  if (g_strcmp0(method, "SettingsUpdated") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method");
    return;
  }

  // Read when the call arrives, before it is answered, as a daemon would.
  const std::string conf = options.conf != nullptr ? conf_file_lines() : "";
  call_count++;
  // Parsed output: "SettingsUpdated #N" is counted by
  // tests/support/stub_daemon.cpp and scripts/demo-session.
  if (options.no_reply) {
    printf("SettingsUpdated #%u (held, no reply)\n", call_count);
    g_ptr_array_add(held_calls, g_object_ref(invocation));
  } else if (options.fail) {
    printf("SettingsUpdated #%u (answered with an error)\n", call_count);
    g_dbus_method_invocation_return_dbus_error(invocation, "com.velk.Audiod1.Error.Failed",
                                               "audiod-stub was told to fail");
  } else {
    printf("SettingsUpdated #%u\n", call_count);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  fputs(conf.c_str(), stdout);
  fflush(stdout);
}

void on_name_acquired(GDBusConnection *, const char *name, gpointer)
{
  // Parsed output: tests/support/stub_daemon.cpp and scripts/demo-session
  // wait for "audiod-stub: owns ".
  printf("audiod-stub: owns %s\n", name);
  fflush(stdout);
}

void on_name_lost(GDBusConnection *connection, const char *name, gpointer)
{
  if (connection == nullptr || g_dbus_connection_is_closed(connection))
    fprintf(stderr, "audiod-stub: lost the bus connection\n");
  else
    fprintf(stderr, "audiod-stub: cannot own %s: it has another owner\n", name);
  exit_status = EXIT_FAILURE;
  g_main_loop_quit(loop);
}

gboolean on_stop_signal(gpointer)
{
  printf("audiod-stub: stopping after %u call(s)\n", call_count);
  fflush(stdout);
  g_main_loop_quit(loop);
  return G_SOURCE_CONTINUE;
}

GDBusConnection *connect_to_bus(GError **error)
{
  // A bus that starts the stub on demand tells it where it is.
  const char *address = options.address != nullptr ? options.address
                                                   : g_getenv("DBUS_STARTER_ADDRESS");
  if (address == nullptr)
    return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  const auto flags = static_cast<GDBusConnectionFlags>(
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, error);
}

}  // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);

  const GOptionEntry entries[] = {
    { "address", 'a', 0, G_OPTION_ARG_STRING, &options.address,
      "Bus to serve on (default: the system bus, DBUS_SYSTEM_BUS_ADDRESS if set; "
      "when the bus starts the stub on demand, that bus)",
      "ADDRESS" },
    { "conf", 'c', 0, G_OPTION_ARG_FILENAME, &options.conf,
      "Print this configuration file at each call, as the daemon would reread it", "PATH" },
    { "fail", 0, 0, G_OPTION_ARG_NONE, &options.fail,
      "Answer every call with the error com.velk.Audiod1.Error.Failed", nullptr },
    { "no-reply", 0, 0, G_OPTION_ARG_NONE, &options.no_reply,
      "Accept calls and never answer them", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(
      context,
      "Stands in for the audio daemon: owns com.velk.Audiod1 and prints every\n"
      "SettingsUpdated call it receives on /com/velk/Audiod1.\n"
      "\n"
      "Prints \"audiod-stub: owns com.velk.Audiod1\" once it serves, then\n"
      "\"SettingsUpdated #N\" for the Nth call (with \" (answered with an error)\"\n"
      "under --fail, \" (held, no reply)\" under --no-reply) and, with --conf,\n"
      "\"  PATH now reads:\" and the file's lines, each after \"  | \".\n"
      "Stops on SIGINT or SIGTERM, printing \"audiod-stub: stopping after N call(s)\".");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    fprintf(stderr, "audiod-stub: %s (see --help)\n", error->message);
    return EXIT_FAILURE;
  }

  g_autoptr(GDBusConnection) connection = connect_to_bus(&error);
  if (connection == nullptr) {
    fprintf(stderr, "audiod-stub: cannot connect to the bus: %s\n", error->message);
    return EXIT_FAILURE;
  }
  // A vanished bus ends the stub through on_name_lost, not through SIGTERM.
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(INTROSPECTION_XML, nullptr);
  const GDBusInterfaceVTable vtable = { on_method_call, nullptr, nullptr, { nullptr } };
  guint registration = g_dbus_connection_register_object(connection, AUDIOD_OBJECT_PATH,
                                                         node->interfaces[0], &vtable,
                                                         nullptr, nullptr, &error);
  if (registration == 0) {
    fprintf(stderr, "audiod-stub: cannot serve %s: %s\n", AUDIOD_OBJECT_PATH, error->message);
    return EXIT_FAILURE;
  }

  held_calls = g_ptr_array_new_with_free_func(g_object_unref);
  loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  guint owner = g_bus_own_name_on_connection(connection, AUDIOD_BUS_NAME,
                                             G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, on_name_lost, nullptr, nullptr);
  g_main_loop_run(loop);

  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(connection, registration);
  g_ptr_array_unref(held_calls);
  g_main_loop_unref(loop);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_free(options.address);
  g_free(options.conf);
  return exit_status;
}
