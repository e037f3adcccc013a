// Faults of the file system, the bus and the daemon: each gives its exact
// warning, prompts the daemon or not as it should, and leaves the old file
// as it was.
#include <cerrno>
#include <thread>

#include <sys/stat.h>

#include "dbusclient.h"
#include "fault_shim.h"
#include "plugin_fixture.h"

namespace {

// Matches @pattern, in which "<TMP>" stands for the temporary file that
// GLib makes beside @path and "<PATH>" for @path, against the whole of
// @text.
bool matches(const std::string &text, const std::string &pattern, const std::string &path)
{
  g_autofree char *escaped_path = g_regex_escape_string(path.c_str(), -1);
  g_autofree char *escaped = g_regex_escape_string(pattern.c_str(), -1);
  g_autoptr(GString) regex = g_string_new(escaped);
  g_autofree char *temporary = g_strconcat(escaped_path, "\\.[A-Za-z0-9]{6}", nullptr);
  g_string_replace(regex, "<TMP>", temporary, 0);
  g_string_replace(regex, "<PATH>", escaped_path, 0);
  g_string_prepend_c(regex, '^');
  g_string_append_c(regex, '$');
  return g_regex_match_simple(regex->str, text.c_str(), G_REGEX_DOTALL, GRegexMatchFlags(0));
}

// The warnings that were logged, as one text, for failure messages.
std::string warnings()
{
  std::string text;
  for (const LogRecord &record : log_capture_records()) {
    if (!record.has_domain && record.level == G_LOG_LEVEL_WARNING)
      text += record.message;
  }
  return text;
}

// Files in @dir other than @except.
std::vector<std::string> stray_files(const std::string &dir, const std::string &except)
{
  std::vector<std::string> names;
  g_autoptr(GDir) handle = g_dir_open(dir.c_str(), 0, nullptr);
  for (const char *name; handle != nullptr && (name = g_dir_read_name(handle)) != nullptr;) {
    if (except != name && !g_str_has_prefix(name, "bus") && !g_str_equal(name, "services") &&
        !g_str_equal(name, "system_bus_socket"))
      names.emplace_back(name);
  }
  return names;
}

class FaultTest : public PluginTest {
 protected:
  void SetUp() override
  {
    PluginTest::SetUp();
    ASSERT_TRUE(fault_shim_loaded()) << "run under LD_PRELOAD=libfault-shim.so, as ctest does";
  }

  void TearDown() override
  {
    fault_shim_disarm();
    PluginTest::TearDown();
  }

  FakeHost make_host()
  {
    return FakeHost({ fake_channel_new(1, TRUE, 2, "mic") },
                    { fake_device_new(0, "aac", 2, 48000, 128000) });
  }

  // Start-up with the daemon present, then the logs cleared.
  void start_with_daemon(FakeHost &host)
  {
    ASSERT_TRUE(stub.start());
    ASSERT_TRUE(start_plugin(host));
    ASSERT_TRUE(wait_presence(true));
    ASSERT_TRUE(stub.wait_calls(1));
    log_capture_clear();
  }

  unsigned prompts_since_startup()
  {
    stub.stop();
    return stub.calls() - 1;
  }
};

struct WriteFaultCase {
  const char *name;
  FaultCall call;
  int error;
  const char *warning;  // <TMP> is the temporary file, <PATH> the file
};

void PrintTo(const WriteFaultCase &c, std::ostream *os) { *os << c.name; }

const WriteFaultCase WRITE_FAULTS[] = {
  { "write_enospc", FaultCall::write, ENOSPC,
    "Failed to set contents full, with error Failed to write file “<TMP>”: write() failed: "
    "No space left on device\n" },
  { "write_eio", FaultCall::write, EIO,
    "Failed to set contents full, with error Failed to write file “<TMP>”: write() failed: "
    "Input/output error\n" },
  { "fsync_enospc", FaultCall::fsync, ENOSPC,
    "Failed to set contents full, with error Failed to write file “<TMP>”: fsync() failed: "
    "No space left on device\n" },
  { "fsync_eio", FaultCall::fsync, EIO,
    "Failed to set contents full, with error Failed to write file “<TMP>”: fsync() failed: "
    "Input/output error\n" },
  { "rename_enospc", FaultCall::rename, ENOSPC,
    "Failed to set contents full, with error Failed to rename file “<TMP>” to “<PATH>”: "
    "g_rename() failed: No space left on device\n" },
  { "rename_eio", FaultCall::rename, EIO,
    "Failed to set contents full, with error Failed to rename file “<TMP>” to “<PATH>”: "
    "g_rename() failed: Input/output error\n" },
};

class WriteFaultTest : public FaultTest, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaultTest, ChangeIsWarnedNotPromptedAndTheOldFileKept)
{
  const WriteFaultCase &c = GetParam();
  FakeHost host = make_host();
  start_with_daemon(host);
  const std::string before = read_conf();

  fault_shim_arm(c.call, c.error, conf_path);
  g_object_set(host.channels[0], "source", "usb", nullptr);
  fault_shim_disarm();

  EXPECT_TRUE(matches(warnings(), c.warning, conf_path)) << warnings();
  EXPECT_EQ(read_conf(), before);
  EXPECT_EQ(stray_files(dir, "audiod.conf"), std::vector<std::string>{});
  // The next change goes through as if nothing had happened.
  g_object_set(host.channels[0], "source", "hdmi", nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
  EXPECT_EQ(prompts_since_startup(), 1u);
}

TEST_P(WriteFaultTest, StartupIsWarnedStillPromptsAndKeepsTheOldFile)
{
  const WriteFaultCase &c = GetParam();
  write_conf("[Audio]\nNbrOfConfigs=1\n[Audio.A0]\nEnabled=false\n");
  const std::string before = read_conf();
  ASSERT_TRUE(stub.start());
  FakeHost host = make_host();

  fault_shim_arm(c.call, c.error, conf_path);
  start_plugin(host);
  fault_shim_disarm();

  EXPECT_TRUE(matches(warnings(), c.warning, conf_path)) << warnings();
  EXPECT_EQ(read_conf(), before);
  EXPECT_EQ(stray_files(dir, "audiod.conf"), std::vector<std::string>{});
  stub.stop();
  EXPECT_EQ(stub.calls(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteFaultTest, ::testing::ValuesIn(WRITE_FAULTS),
                         [](const auto &info) { return std::string(info.param.name); });

// How the configuration file's place can be broken in a way that holds
// also for root.
enum class Layout { directory_missing, parent_is_a_file, path_is_a_directory };

struct LayoutCase {
  const char *name;
  Layout layout;
  const char *startup_info;     // <PATH> is the file
  const char *startup_warning;  // "" for none
  unsigned startup_prompts;
  const char *change_warning;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

const LayoutCase LAYOUTS[] = {
  { "directory_missing", Layout::directory_missing,
    "Failed to read '<PATH>': error No such file or directory\n",
    "Failed to set contents full, with error Failed to create file “<TMP>”: "
    "No such file or directory\n",
    1, "Failed to read conf file; error No such file or directory\n" },
  { "parent_is_a_file", Layout::parent_is_a_file,
    "Failed to read '<PATH>': error Not a directory\n", "", 0,
    "Failed to read conf file; error Not a directory\n" },
  { "path_is_a_directory", Layout::path_is_a_directory,
    "Failed to read '<PATH>': error Not a regular file\n", "", 0,
    "Failed to read conf file; error Not a regular file\n" },
};

class LayoutTest : public FaultTest, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  // The file lives in a directory of its own, which the layout breaks.
  void SetUp() override
  {
    FaultTest::SetUp();
    sub = dir + "/etc";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    conf_path = g_intern_string((sub + "/audiod.conf").c_str());
  }

  void break_layout()
  {
    unlink(conf_path);
    switch (GetParam().layout) {
    case Layout::directory_missing:
      rmdir(sub.c_str());
      break;
    case Layout::parent_is_a_file:
      rmdir(sub.c_str());
      write_file(sub, "a plain file\n");
      break;
    case Layout::path_is_a_directory:
      mkdir(conf_path, 0755);
      break;
    }
  }

  std::string sub;
};

TEST_P(LayoutTest, AtStartup)
{
  const LayoutCase &c = GetParam();
  break_layout();
  ASSERT_TRUE(stub.start());
  FakeHost host = make_host();

  EXPECT_TRUE(start_plugin(host));

  std::string infos;
  for (const LogRecord &record : log_capture_records()) {
    if (!record.has_domain && record.level == G_LOG_LEVEL_INFO)
      infos += record.message;
  }
  EXPECT_TRUE(matches(infos, c.startup_info, conf_path)) << infos;
  EXPECT_TRUE(matches(warnings(), c.startup_warning, conf_path)) << warnings();
  if (c.layout == Layout::parent_is_a_file) {
    EXPECT_EQ(read_file(sub), "a plain file\n");
  }
  stub.stop();
  EXPECT_EQ(stub.calls(), c.startup_prompts);
}

TEST_P(LayoutTest, AtAChange)
{
  const LayoutCase &c = GetParam();
  FakeHost host = make_host();
  start_with_daemon(host);
  break_layout();

  g_object_set(host.channels[0], "enabled", FALSE, nullptr);

  EXPECT_EQ(warnings(), c.change_warning);
  EXPECT_FALSE(g_file_test(conf_path, G_FILE_TEST_IS_REGULAR));
  EXPECT_EQ(prompts_since_startup(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Places, LayoutTest, ::testing::ValuesIn(LAYOUTS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FaultTest, FailedDirectoryFlushAfterTheRename)
{
  FakeHost host = make_host();
  start_with_daemon(host);

  fault_shim_arm(FaultCall::fsync, EIO, dir.c_str(), true);
  g_object_set(host.channels[0], "source", "usb", nullptr);
  fault_shim_disarm();

  // Once renamed, the new file is in place whatever the directory flush
  // says; GLib does not report it, and neither is the daemon left behind.
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");
  EXPECT_EQ(log_capture_count_level(G_LOG_LEVEL_WARNING), 0u) << warnings();
  EXPECT_EQ(prompts_since_startup(), 1u);
}

} // namespace

namespace {

TEST_F(FaultTest, BusGoneAtAChange)
{
  FakeHost host = make_host();
  start_with_daemon(host);

  // Also tells the process's shared connection not to end the process, as
  // a host that outlives its bus must.
  bus.stop();
  g_object_set(host.channels[0], "source", "usb", nullptr);

  // The watch has not reported yet, so the daemon still counts as present.
  EXPECT_EQ(log_capture_count_prefix(G_LOG_LEVEL_WARNING,
                                     "Failed SettingsUpdated method call; error "),
            1u)
      << warnings();
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "usb");

  ASSERT_TRUE(wait_presence(false));
  log_capture_clear();
  g_object_set(host.channels[0], "source", "hdmi", nullptr);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "hdmi");
  EXPECT_EQ(log_capture_count_all(), 0u);
}

// A daemon that takes the call and never answers: the bus gives up after
// its reply timeout, kept short here.
class HangingDaemonTest : public FaultTest {
 protected:
  PrivateBusOptions bus_options() const override
  {
    PrivateBusOptions options;
    options.reply_timeout_ms = 1000;
    return options;
  }
};

TEST_F(HangingDaemonTest, HoldsEveryLaterChangeUntilTheTimeoutAndLosesNone)
{
  FakeHost host({ fake_channel_new(1, TRUE, 2, "a0"), fake_channel_new(2, TRUE, 2, "b0"),
                  fake_channel_new(3, TRUE, 2, "c0") },
                {});
  ASSERT_TRUE(start_plugin(host));
  ASSERT_TRUE(stub.start({ "--no-reply" }));
  ASSERT_TRUE(wait_presence(true));
  log_capture_clear();

  std::thread first([&] {
    g_object_set(host.channels[0], "source", "a1", nullptr);
    g_log("test", G_LOG_LEVEL_MESSAGE, "first change returned");
  });
  // The first change now waits for its answer, holding the lock.
  ASSERT_TRUE(stub.wait_calls(1));
  std::thread second([&] { g_object_set(host.channels[1], "source", "b1", nullptr); });
  std::thread third([&] { g_object_set(host.channels[2], "source", "c1", nullptr); });
  first.join();
  second.join();
  third.join();

  // Each change waited for the one before it to time out.
  std::vector<std::string> sequence;
  for (const LogRecord &record : log_capture_records()) {
    if (record.level == G_LOG_LEVEL_DEBUG || record.level == G_LOG_LEVEL_WARNING ||
        record.level == G_LOG_LEVEL_MESSAGE)
      sequence.push_back(record.message.substr(0, 40));
  }
  const std::string prompt = "Prompting audiod to reread its conf file";
  const std::string failed = std::string("Failed SettingsUpdated method call; error GDBus.Error:"
                                         "org.freedesktop.DBus.Error.NoReply: ")
                                 .substr(0, 40);
  ASSERT_EQ(sequence.size(), 7u);
  EXPECT_EQ(sequence[0], prompt);
  EXPECT_EQ(sequence[1], failed);
  EXPECT_EQ(sequence[2], "first change returned");
  for (size_t i = 3; i < 7; i += 2) {
    EXPECT_EQ(sequence[i], prompt);
    EXPECT_EQ(sequence[i + 1], failed);
  }
  EXPECT_EQ(log_capture_count_prefix(G_LOG_LEVEL_WARNING,
                                     "Failed SettingsUpdated method call; error GDBus.Error:"
                                     "org.freedesktop.DBus.Error.NoReply: "),
            3u);
  EXPECT_EQ(conf_value("Audio.A0", "Source"), "a1");
  EXPECT_EQ(conf_value("Audio.A1", "Source"), "b1");
  EXPECT_EQ(conf_value("Audio.A2", "Source"), "c1");
  EXPECT_TRUE(stub.wait_calls(3));
}

} // namespace
