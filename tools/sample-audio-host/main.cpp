// sample-audio-host: a small audio service host that loads the plug-in the
// way a real host does and lets a person drive it.
//
// It builds its channels and devices from a description file, opens the
// plug-in with GModule, calls an entry point from the main thread, and then
// runs the main loop there (the plug-in's bus-name watch reports in it)
// while a command thread reads commands from a script or standard input
// and sets properties, each change running the plug-in's handler in the
// thread that made it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gmodule.h>

#include "commands.h"
#include "description.h"
#include "host_objects.h"
#include "output.h"

namespace {

using PluginInit = gboolean (*)(GObject *host, const char *path, gpointer extra);
using DefaultPluginInit = gboolean (*)(GObject *host, gpointer extra);
using GetOnBus = gboolean (*)();

struct Options {
  char *plugin = nullptr;
  char *conf = nullptr;
  char *script = nullptr;
  gboolean quiet = FALSE;
};

Options options;
FakeHost host;
GMainLoop *loop;
std::atomic<int> exit_status{ EXIT_SUCCESS };

// Ends the main loop from within it: a quit before the loop has started
// running would be lost.
void quit_main_loop()
{
  g_idle_add(
      [](gpointer) {
        g_main_loop_quit(loop);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The command thread: runs the script, or standard input, line by line. A
// script stops at its first error; an interactive session goes on.
void command_main()
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GInputStream) input = nullptr;
  const bool script = options.script != nullptr;
  if (!script || g_str_equal(options.script, "-")) {
    input = G_INPUT_STREAM(g_unix_input_stream_new(0, FALSE));
  } else {
    g_autoptr(GFile) file = g_file_new_for_commandline_arg(options.script);
    input = G_INPUT_STREAM(g_file_read(file, nullptr, &error));
    if (input == nullptr) {
      complain("cannot read the script: %s", error->message);
      exit_status = EXIT_FAILURE;
      quit_main_loop();
      return;
    }
  }
  g_autoptr(GDataInputStream) lines = g_data_input_stream_new(input);
  for (unsigned number = 1;; number++) {
    g_autofree char *line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, &error);
    if (line == nullptr) {
      if (error != nullptr) {
        complain("line %u: %s", number, error->message);
        exit_status = EXIT_FAILURE;
      }
      break;
    }
    g_strstrip(line);
    if (g_str_equal(line, "quit"))
      break;
    if (script && *line != '\0' && *line != '#')
      say("> %s", line);
    std::string error_text;
    if (!run_command(line, &error_text, number)) {
      complain("line %u: %s", number, error_text.c_str());
      if (script) {
        exit_status = EXIT_FAILURE;
        break;
      }
    }
  }
  if (!join_workers())
    exit_status = EXIT_FAILURE;
  quit_main_loop();
}

template <typename T> T plugin_symbol(GModule *module, const char *name)
{
  gpointer symbol = nullptr;
  if (!g_module_symbol(module, name, &symbol))
    return nullptr;
  return reinterpret_cast<T>(symbol);
}

}  // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const GOptionEntry entries[] = {
    { "plugin", 'p', 0, G_OPTION_ARG_FILENAME, &options.plugin,
      "The plug-in library to load (default: " DEFAULT_PLUGIN_PATH ")", "PATH" },
    { "conf", 'c', 0, G_OPTION_ARG_FILENAME, &options.conf,
      "Start the plug-in with plugin_init and this configuration file "
      "(default: __plugin_init, which uses /etc/audio-service/audiod.conf)",
      "PATH" },
    { "script", 's', 0, G_OPTION_ARG_FILENAME, &options.script,
      "Run the commands of this file (- for standard input) and stop at the first error", "FILE" },
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &options.quiet,
      "Hide the plug-in's debug messages", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new("DESCRIPTION");
  g_option_context_set_summary(
      context,
      "Builds the channels and devices of DESCRIPTION (a key file; see the commented\n"
      "/usr/share/doc/audio-service-plugin-audiod-tools/examples/host.ini),\n"
      "loads the audio daemon plug-in, starts it, and runs commands from\n"
      "standard input or a script. Type 'help' for them.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error) || argc != 2) {
    fprintf(stderr, "sample-audio-host: %s (see --help)\n",
            error != nullptr ? error->message : "give one DESCRIPTION file");
    return EXIT_FAILURE;
  }

  output_show_log(options.quiet);

  std::string error_text;
  if (!load_description(argv[1], &host, &error_text)) {
    complain("%s", error_text.c_str());
    return EXIT_FAILURE;
  }
  say("host: %u channel(s) and %u device(s) from %s", unsigned(host.channels.size()),
      unsigned(host.devices.size()), argv[1]);

  const char *plugin_path = options.plugin != nullptr ? options.plugin : DEFAULT_PLUGIN_PATH;
  GModule *module = g_module_open(plugin_path, G_MODULE_BIND_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "sample-audio-host: %s\n", g_module_error());
    return EXIT_FAILURE;
  }
  auto plugin_init = plugin_symbol<PluginInit>(module, "plugin_init");
  auto default_plugin_init = plugin_symbol<DefaultPluginInit>(module, "__plugin_init");
  auto get_audiod_on_bus = plugin_symbol<GetOnBus>(module, "dbusclient_get_audiod_on_bus");
  if (plugin_init == nullptr || default_plugin_init == nullptr || get_audiod_on_bus == nullptr) {
    fprintf(stderr, "sample-audio-host: %s lacks the plug-in's entry points\n", plugin_path);
    return EXIT_FAILURE;
  }
  say("host: loaded %s", plugin_path);
  commands_use(&host, options.conf != nullptr ? options.conf : "/etc/audio-service/audiod.conf",
               get_audiod_on_bus);

  // The watch reports in this thread's main context, which the loop below
  // runs; the path string stays valid for the life of the process.
  gboolean watching;
  if (options.conf != nullptr) {
    say("host: plugin_init(host, \"%s\", NULL)", options.conf);
    watching = plugin_init(host.object, options.conf, nullptr);
  } else {
    say("host: __plugin_init(host, NULL)");
    watching = default_plugin_init(host.object, nullptr);
  }
  say("host: the plug-in returned %s%s", watching ? "TRUE" : "FALSE",
      watching ? " (watching the daemon's bus name)" : " (no watch on the daemon's bus name)");

  loop = g_main_loop_new(nullptr, FALSE);
  // By its address: UBSan on 32-bit ARM takes a reference bound to a
  // Thumb function, whose address is odd, for a misaligned object.
  std::thread commands(&command_main);
  g_main_loop_run(loop);
  commands.join();
  g_main_loop_unref(loop);
  // The plug-in stays loaded: its handlers and watch live as long as the
  // process.
  return exit_status;
}
