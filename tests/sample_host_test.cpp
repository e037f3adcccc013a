// The sample host as a user meets it: each bad input gets one clear line,
// a script stops at its first error, an interactive session goes on.
#include <algorithm>
#include <cerrno>
#include <sstream>

#include "plugin_fixture.h"

namespace {

struct HostRun {
  int exit_status;
  std::vector<std::string> lines;  // standard output and error together

  bool has_line(const std::string &wanted) const
  {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }
};

class SampleHostTest : public PluginTest {
 protected:
  // Runs the host on @description with @args, feeding it @input.
  HostRun run_host(const std::string &description, std::vector<std::string> args,
                   const std::string &input)
  {
    std::vector<const char *> argv{ SAMPLE_HOST_PATH, "--plugin", PLUGIN_LIBRARY_PATH, "--conf",
                                    conf_path };
    for (const std::string &arg : args)
      argv.push_back(arg.c_str());
    argv.push_back(description.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocessLauncher) launcher = child_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
        G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_autoptr(GSubprocess) host = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    EXPECT_NE(host, nullptr) << error->message;
    if (host == nullptr)
      return {};
    g_autofree char *output = nullptr;
    EXPECT_TRUE(g_subprocess_communicate_utf8(host, input.c_str(), nullptr, &output, nullptr,
                                              &error))
        << error->message;
    HostRun run{ g_subprocess_get_exit_status(host), {} };
    std::istringstream stream(output != nullptr ? output : "");
    for (std::string line; std::getline(stream, line);)
      run.lines.push_back(line);
    return run;
  }

  std::string script_file(const std::string &text)
  {
    const std::string path = dir + "/script";
    write_file(path, text);
    return path;
  }

  std::string description_file(const std::string &text)
  {
    const std::string path = dir + "/host.ini";
    write_file(path, text);
    return path;
  }

  static std::string output_of(const HostRun &run)
  {
    std::string text;
    for (const std::string &line : run.lines)
      text += line + "\n";
    return text;
  }
};

struct BadScriptCase {
  const char *name;
  const char *script;
  const char *error_line;
};

void PrintTo(const BadScriptCase &c, std::ostream *os) { *os << c.name; }

class BadScriptTest : public SampleHostTest, public ::testing::WithParamInterface<BadScriptCase> {};

TEST_P(BadScriptTest, StopsWithOneClearLine)
{
  const BadScriptCase &c = GetParam();
  // The change after the bad line must never run.
  const std::string script = std::string(c.script) + "\nset channel 1 source after\n";

  HostRun run = run_host(SAMPLE_DESCRIPTION, { "--script", script_file(script) }, "");

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.has_line(c.error_line)) << output_of(run);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "microphone");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadScriptTest,
    ::testing::Values(
        BadScriptCase{ "unknown_command", "bogus 1", "line 1: unknown command 'bogus 1' (try help)" },
        BadScriptCase{ "line_numbers_count_comments", "# a comment\n\nshow extra",
                       "line 3: unknown command 'show extra' (try help)" },
        BadScriptCase{ "unknown_kind", "set speaker 1 enabled true",
                       "line 1: 'speaker' is neither channel nor device" },
        BadScriptCase{ "unknown_channel", "set channel 9 enabled true",
                       "line 1: no channel with id 9" },
        BadScriptCase{ "unknown_device", "set device 4 bit-rate 1",
                       "line 1: no device with index 4" },
        BadScriptCase{ "unknown_property", "set channel 1 volume 3",
                       "line 1: channel 1 has no property 'volume'" },
        BadScriptCase{ "int_not_a_number", "set device 0 sample-rate fast",
                       "line 1: sample-rate: 'fast' is not a valid int" },
        BadScriptCase{ "int_out_of_range", "set device 0 bit-rate 99999999999",
                       "line 1: bit-rate: '99999999999' is not a valid int" },
        BadScriptCase{ "bool_not_true_or_false", "set channel 1 enabled yes",
                       "line 1: enabled: 'yes' is not true or false" },
        BadScriptCase{ "set_without_value", "set channel 1 enabled",
                       "line 1: usage: set channel ID|device INDEX PROPERTY VALUE" },
        BadScriptCase{ "wait_for_what", "wait-daemon soon",
                       "line 1: usage: wait-daemon present|absent [SECONDS]" },
        BadScriptCase{ "daemon_never_came", "wait-daemon present 1",
                       "line 1: the daemon was not present within 1 s" },
        BadScriptCase{ "bad_thread_number", "thread 0 show",
                       "line 1: usage: thread K COMMAND, with K from 1 to 64" },
        BadScriptCase{ "failure_in_a_thread", "thread 2 set channel 9 enabled true\njoin",
                       "[thread 2] line 1: no channel with id 9" }),
    [](const auto &info) { return std::string(info.param.name); });

struct BadDescriptionCase {
  const char *name;
  const char *description;  // nullptr: no such file
  const char *error;        // after "<path>"; nullptr: ": " and GLib's reason it does not load
};

void PrintTo(const BadDescriptionCase &c, std::ostream *os) { *os << c.name; }

class BadDescriptionTest : public SampleHostTest,
                           public ::testing::WithParamInterface<BadDescriptionCase> {};

TEST_P(BadDescriptionTest, IsRefusedWithOneClearLine)
{
  const BadDescriptionCase &c = GetParam();
  const std::string path = c.description != nullptr ? description_file(c.description)
                                                    : dir + "/no-such-host.ini";

  const std::string error = c.error != nullptr ? c.error : ": " + load_error(path);

  HostRun run = run_host(path, {}, "");

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(output_of(run), path + error + "\n");
  EXPECT_FALSE(file_stamp(conf_path).exists);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, BadDescriptionTest,
    ::testing::Values(
        BadDescriptionCase{ "missing", nullptr, nullptr },
        BadDescriptionCase{ "not_a_key_file", "enabled=bool:true\n", nullptr },
        BadDescriptionCase{ "unknown_group", "[channel 1]\n\n[speaker 2]\n",
                            ":3: [speaker 2]: not [channel ID] nor [device INDEX]" },
        BadDescriptionCase{ "unknown_type", "[channel 1]\nenabled=maybe:true\n",
                            ":2: [channel 1] enabled: 'maybe:true' is not TYPE:VALUE with TYPE "
                            "one of int, uint, int64, bool, string, double" },
        BadDescriptionCase{ "value_does_not_parse", "[device 0]\n\nsample-rate = int:fast\n",
                            ":3: [device 0] sample-rate: 'fast' is not a valid int" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SampleHostTest, InteractiveSessionGoesOnAfterAnError)
{
  HostRun run = run_host(SAMPLE_DESCRIPTION, {}, "bogus\nset channel 1 enabled false\n");

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.has_line("line 1: unknown command 'bogus' (try help)")) << output_of(run);
  EXPECT_TRUE(run.has_line("channel 1: enabled = false")) << output_of(run);
  EXPECT_EQ(conf_value("Audio.A0", "Enabled"), "false");
}

TEST_F(SampleHostTest, ShowsThePluginsMessagesAndTheChangesFromThreads)
{
  ASSERT_TRUE(stub.start());
  HostRun run = run_host(SAMPLE_DESCRIPTION, { "--script", "-" },
                         "wait-daemon present\n"
                         "thread 1 set channel 1 nbr-of-channels 4\n"
                         "thread 2 set device 0 bit-rate 64000\n"
                         "join\n");

  EXPECT_EQ(run.exit_status, 0) << output_of(run);
  EXPECT_TRUE(run.has_line(std::string("  plug-in info: Failed to read '") + conf_path +
                           "': error " + g_strerror(ENOENT)))
      << output_of(run);
  EXPECT_TRUE(run.has_line("  plug-in debug: connect to notifications from device 0"));
  EXPECT_TRUE(run.has_line("[thread 1] channel 1: nbr-of-channels = 4"));
  EXPECT_TRUE(run.has_line("[thread 2]   plug-in debug: Prompting audiod to reread its conf file"));
  EXPECT_EQ(conf_value("Audio.A0", "NbrOfChannels"), "4");
  EXPECT_EQ(conf_value("AudioSource.A0", "BitRate"), "64000");
  stub.stop();
  EXPECT_EQ(stub.calls(), 3u);
}

}  // namespace
